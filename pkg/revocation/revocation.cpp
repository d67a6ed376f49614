/*
 * Validates, matches and serialises revocation entries, and converts their timestamps to and from
 * RFC 3339 text. Matching checks expiry, then namespace scope, then each non-empty selector list.
 * Plain patterns in those lists are compared exactly and all others go to the sovereignty glob
 * matcher. Validate uses the same plain-or-glob split, so a pattern it accepts can be matched.
 * Encode sorts its own copy of the entries by id, emits only the fields that are set and writes
 * timestamps through FormatTime, which ParseTime inverts to nanosecond precision.
 */
#include "pkg/revocation/revocation.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pkg/sovereignty/text.h"
#include "support/docjson.h"
#include "support/format.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace revocation {
namespace {

// A pattern with none of "*", "?", "[" or a backslash is compared byte for byte and never reaches
// the glob engine.
bool IsPlain(std::string_view pattern) { return pattern.find_first_of("*?[\\") == std::string_view::npos; }

bool PatternMatches(std::string_view pattern, std::string_view value) {
  if (IsPlain(pattern)) return pattern == value;
  return sovereignty::GlobMatch(pattern, value);
}

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view value) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [value](const std::string& p) { return PatternMatches(p, value); });
}

// An empty subject token is never listed, so a subject with no jti or parent jti cannot match
// through a jti list.
bool Listed(const std::vector<std::string>& jtis, std::string_view jti) {
  return !jti.empty() && std::find(jtis.begin(), jtis.end(), jti) != jtis.end();
}

// Returns the error for the first bad pattern in list order; plain patterns skip ValidGlob because
// they are matched by equality.
support::Status CheckPatterns(const std::string& id, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (p.empty()) return support::Error("revocation " + id + ": empty pattern");
    if (!IsPlain(p) && !sovereignty::ValidGlob(p)) {
      return support::Error("revocation " + id + ": bad glob " + support::Quote(p));
    }
  }
  return support::Ok();
}

// PutList and PutString drop empty values, so the encoded object carries only fields that are set.
void PutList(nlohmann::ordered_json& out, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) out[key] = v;
}
void PutString(nlohmann::ordered_json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

}  // namespace

// An empty action ranks like block; the 0 returned for unknown actions is what Validate reports as
// an invalid action.
int ActionRank(std::string_view action) {
  if (action.empty() || action == kActionBlock) return 1;
  if (action == kActionSuspend) return 2;
  if (action == kActionTerminate) return 3;
  return 0;
}

support::Status Entry::Validate() const {
  // Checks run in a fixed order and the first failure is returned: id, something to match, action,
  // then the session, agent and user patterns, then the jtis.
  if (support::TrimSpace(id).empty()) return support::Error("id is required");
  if (!all && sessions.empty() && agents.empty() && users.empty() && jtis.empty()) {
    return support::Error("revocation " + id + ": match must set all or at least one of sessions, agents, users, jtis");
  }
  if (ActionRank(action) == 0) {
    return support::Error("revocation " + id + ": invalid action " + support::Quote(action));
  }
  // Pointers avoid copying the lists; sessions are checked before agents and users, so a bad
  // session pattern is the one reported.
  for (const auto* list : {&sessions, &agents, &users}) {
    if (support::Status st = CheckPatterns(id, *list); !st) return st;
  }
  for (const std::string& j : jtis) {
    if (j.empty()) return support::Error("revocation " + id + ": empty jti");
  }
  return support::Ok();
}

bool Entry::Matches(TimePoint now, const Subject& s) const {
  // An entry whose expiry equals now already fails to match.
  if (ExpiredAt(now)) return false;
  if (!namespace_.empty() && namespace_ != s.namespace_) return false;
  if (all) return true;
  // Keeps an unvalidated entry with no lists and no "all" from matching every subject.
  if (sessions.empty() && agents.empty() && users.empty() && jtis.empty()) return false;
  if (!sessions.empty() && !AnyMatches(sessions, s.session)) return false;
  if (!agents.empty() && !AnyMatches(agents, s.agent)) return false;
  if (!users.empty() && !AnyMatches(users, s.user)) return false;
  // The jti list is checked last, after every other non-empty list has matched; either the
  // subject's own jti or its parent jti is enough.
  if (!jtis.empty()) return Listed(jtis, s.jti) || Listed(jtis, s.parent_jti);
  return true;
}

support::Result<std::string> Encode(std::vector<Entry> entries) {
  // The vector is taken by value, so the sort reorders only the copy; std::sort is not stable, so
  // entries with equal ids have no fixed order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& e : entries) {
    // ordered_json keeps insertion order, so members always appear as id, namespace, sessions,
    // agents, users, jtis, all, action, reason, expiresAt, createdAt, createdBy.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = e.id;
    PutString(out, "namespace", e.namespace_);
    PutList(out, "sessions", e.sessions);
    PutList(out, "agents", e.agents);
    PutList(out, "users", e.users);
    PutList(out, "jtis", e.jtis);
    if (e.all) out["all"] = true;
    PutString(out, "action", e.action);
    PutString(out, "reason", e.reason);
    if (e.expires_at) out["expiresAt"] = FormatTime(*e.expires_at);
    if (e.created_at) out["createdAt"] = FormatTime(*e.created_at);
    PutString(out, "createdBy", e.created_by);
    list.push_back(std::move(out));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["revocations"] = std::move(list);
  return support::EncodeDocument(doc);
}

std::string FormatTime(TimePoint t) {
  // Flooring rather than truncating keeps the fraction non-negative before the epoch: half a
  // second before it floors to -1 s with 500000000 ns left, which is written ".5".
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = support::FormatRFC3339(std::chrono::sys_seconds(secs));
  const auto nanos = (t - secs).count();
  if (nanos == 0) return out;
  char frac[16];
  // Pads to nine digits, then strips trailing zeros: 250000000 ns becomes ".250000000" and then
  // ".25". Because nanos is non-zero, the stripping stops before the dot.
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f(frac);
  while (f.back() == '0') f.pop_back();
  out.insert(out.size() - 1, f);  // before the "Z"
  return out;
}

support::Result<TimePoint> ParseTime(std::string_view text) {
  // ParseRFC3339 handles the layout and the offset; the fraction is added afterwards and is the
  // same whatever the offset.
  ASSIGN_OR_RETURN(std::chrono::sys_seconds secs, support::ParseRFC3339(text));
  TimePoint out = secs;
  // The fraction, when there is one, follows the seconds at offset 19
  // ("2026-01-02T15:04:05.123Z"); ParseRFC3339 has checked the layout.
  if (text.size() > 20 && text[19] == '.') {
    // Digits past the ninth are skipped, not rounded, and shorter fractions are scaled up: ".25"
    // reads as 25, then is multiplied by 10 seven times to give 250000000 ns.
    std::int64_t nanos = 0;
    int digits = 0;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (digits == 9) continue;
      nanos = nanos * 10 + (text[i] - '0');
      ++digits;
    }
    for (; digits < 9; ++digits) nanos *= 10;
    out += std::chrono::nanoseconds(nanos);
  }
  return out;
}

}  // namespace revocation

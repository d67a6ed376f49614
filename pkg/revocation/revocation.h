// File: revocation.h
//
// The revocation document ("revocations.json"): one object with the member
// "revocations", a list of entries sorted by "id". The gateway reads it on
// every call a sandbox makes; the operator applies the same entries to the
// sessions it runs, so both sides validate and match exactly alike.
//
//   revocation::Entry e;
//   e.id = "team-a/stop-alpha";
//   e.agents = {"alpha-*"};
//   e.action = "suspend";
//   if (auto st = e.Validate(); !st) ...            // "revocation team-a/...: ..."
//   e.Matches(now, {.namespace_ = "team-a", .agent = "alpha-1"})   // true
//   revocation::Encode({e})  // {"revocations":[{"id":"team-a/stop-alpha",...}]}
//
// Patterns of sessions, agents and users are path globs over the whole value
// ("*" and "?" stop at "/", "[a-z]" and "[^a-z]" classes, "\" quotes); token
// identifiers compare exactly.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace revocation {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view kActionBlock = "block";
inline constexpr std::string_view kActionSuspend = "suspend";
inline constexpr std::string_view kActionTerminate = "terminate";

// Ranks for choosing among several matching entries: block (or empty) 1,
// suspend 2, terminate 3; any other action 0.
int ActionRank(std::string_view action);

// Who a call or a session acts for. Empty fields match only entries that do
// not ask for them.
struct Subject {
  std::string namespace_;
  std::string agent;
  std::string session;
  std::string user;
  std::string jti;
  std::string parent_jti;
};

struct Entry {
  std::string id;          // "<namespace>/<name>" of the AgentRevocation
  std::string namespace_;  // "" = every namespace
  std::vector<std::string> sessions;
  std::vector<std::string> agents;
  std::vector<std::string> users;
  std::vector<std::string> jtis;
  bool all = false;
  std::string action;
  std::string reason;
  std::optional<TimePoint> expires_at;
  std::optional<TimePoint> created_at;
  std::string created_by;

  // The first problem of the entry, or Ok.
  support::Status Validate() const;
  // Whether the entry applies to `subject` at `now`: not expired, in scope,
  // and either "all" or every non-empty list matching (patterns within a
  // list OR-ed, token identifiers compared exactly).
  bool Matches(TimePoint now, const Subject& subject) const;
  // Expired at `now`: "expiresAt" is set and now is not before it.
  bool ExpiredAt(TimePoint now) const { return expires_at && now >= *expires_at; }

  bool operator==(const Entry&) const = default;
};

// The document of `entries`, sorted by id, compact, "<", ">" and "&" left as
// they are, no trailing newline. No entries: {"revocations":[]}.
support::Result<std::string> Encode(std::vector<Entry> entries);

// RFC 3339 in UTC with "Z"; the fraction is written only when not zero,
// without trailing zeros (up to nanoseconds).
std::string FormatTime(TimePoint t);

// Parses an RFC 3339 timestamp with any offset and a fraction of up to nine
// digits (further digits are dropped).
support::Result<TimePoint> ParseTime(std::string_view text);

}  // namespace revocation

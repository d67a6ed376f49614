/*
 * Converts tool-call inputs between the External structs and JSON, and writes and reads RFC 3339
 * timestamps. to_json always writes a fixed set of members and adds the rest only when non-empty.
 * DecodeExternalInput reverses this: it reads only the known keys and treats a missing or null
 * member as absent. Every error names the member's dotted path, such as "request.agent". Times go
 * out through FormatTime and come back through ParseTime, which converts any offset to UTC.
 */
#include "pkg/policy/external.h"

#include <date/date.h>


namespace policy {
namespace {

using nlohmann::json;

// Leaving out empty values means that decoding the output restores the same empty defaults.
void PutIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfNotEmpty(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Reads n decimal digits starting at pos. Any non-digit, or a span running past the end, clears
// ok. Since ok is only ever cleared and never set, several calls can share one flag that the
// caller checks once at the end.
int Digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Because floor rounds down, frac is never negative, even for times before the epoch.
  const auto secs = floor<seconds>(t);
  std::string out = date::format("%FT%T", secs);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  if (frac > 0) {
    // Example: 5 ms is 5000000 ns, which has seven digits. Padding to nine gives "005000000", and
    // stripping the trailing zeros leaves ".005". 250 ms gives ".25".
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

support::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  // The fixed layout YYYY-MM-DDTHH:MM:SS fills offsets 0 to 18. A fraction and a zone may follow,
  // so 20 characters, ending in "Z", is the shortest valid text.
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') &&
            s[13] == ':' && s[16] == ':';
  const int y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  const int h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), se = Digits(s, 17, 2, ok);
  std::size_t i = 19;
  nanoseconds frac{0};
  // Only the first nine fraction digits are kept and the rest are skipped. The kept value is
  // scaled to nanoseconds, so ".25" becomes 25, padded to 250000000 ns. A dot with no digits after
  // it is invalid.
  if (ok && i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t v = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) v = v * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    if (i == start) ok = false;
    while (n < 9) v *= 10, ++n;
    frac = nanoseconds(v);
  }
  minutes offset{0};
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (ok && i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = Digits(s, i + 1, 2, ok), om = Digits(s, i + 4, 2, ok);
    offset = minutes(oh * 60 + om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    ok = false;
  }
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // A seconds value of 60 is accepted and simply carries into the next minute when added below.
  // Any earlier failure, leftover characters or an impossible date such as February 30 rejects the
  // whole text.
  if (!ok || i != s.size() || !ymd.ok() || h > 23 || mi > 59 || se > 60) {
    return support::Error("invalid RFC 3339 time \"" + std::string(s) + "\"");
  }
  // Subtracting the offset converts local time to UTC, so 12:00 at +02:00 becomes 10:00Z.
  const auto tp = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
  return time_point_cast<system_clock::duration>(tp);
}

// namespace, agent, server and tool are written even when empty. The other members appear only
// when set.
void to_json(json& j, const Request& r) {
  j = json::object();
  j["namespace"] = r.namespace_name;
  j["agent"] = r.agent;
  PutIfNotEmpty(j, "session", r.session);
  PutIfNotEmpty(j, "user", r.user);
  j["server"] = r.server;
  j["tool"] = r.tool;
  if (!r.args.empty()) {
    json args = json::object();
    for (const auto& [k, v] : r.args) args[k] = v;
    j["args"] = std::move(args);
  }
  PutIfNotEmpty(j, "groups", r.groups);
  PutIfNotEmpty(j, "scopes", r.scopes);
  PutIfNotEmpty(j, "sessionTaints", r.session_taints);
  PutIfNotEmpty(j, "sinks", r.sinks);
  if (r.at) j["at"] = FormatTime(*r.at);
}

void to_json(json& j, const Labels& l) {
  j = json::object();
  PutIfNotEmpty(j, "taints", l.taints);
  PutIfNotEmpty(j, "sinks", l.sinks);
  PutIfNotEmpty(j, "clearTaints", l.clear_taints);
}

// request and labels are always present, so an input without labels serialises "labels":{}. time
// is always written, even at its default.
void to_json(json& j, const ExternalInput& in) {
  j = json::object();
  j["request"] = in.request;
  j["labels"] = in.labels;
  PutIfNotEmpty(j, "policy", in.policy);
  PutIfNotEmpty(j, "policyNamespace", in.policy_namespace);
  j["time"] = FormatTime(in.time);
}

namespace {

// A missing or null member leaves out unchanged, so its default stands. Only a present value that
// is not a string is an error.
support::Status GetString(const json& j, const char* key, std::string& out, const std::string& path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return support::Ok();
  if (!it->is_string()) return support::Error(path + key + ": expected a string");
  out = it->get<std::string>();
  return support::Ok();
}

// Elements are appended to out rather than replacing its contents.
support::Status GetList(const json& j, const char* key, std::vector<std::string>& out,
                        const std::string& path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return support::Ok();
  if (!it->is_array()) return support::Error(path + key + ": expected a list of strings");
  for (const auto& e : *it) {
    if (!e.is_string()) return support::Error(path + key + ": expected a list of strings");
    out.push_back(e.get<std::string>());
  }
  return support::Ok();
}

// An empty string counts as absent. Any other text must parse as RFC 3339, and a parse error is
// prefixed with the member path.
support::Status GetTime(const json& j, const char* key, std::optional<std::chrono::system_clock::time_point>& out,
                        const std::string& path) {
  std::string text;
  RETURN_IF_ERROR(GetString(j, key, text, path));
  if (text.empty()) return support::Ok();
  auto t = ParseTime(text);
  if (!t) return support::Wrap(std::move(t).error(), path + key);
  out = *t;
  return support::Ok();
}

// Only the listed keys are read. Any other member of the request object is ignored.
support::Status DecodeRequest(const json& j, Request& r) {
  if (!j.is_object()) return support::Error("request: expected an object");
  const std::string p = "request.";
  RETURN_IF_ERROR(GetString(j, "namespace", r.namespace_name, p));
  RETURN_IF_ERROR(GetString(j, "agent", r.agent, p));
  RETURN_IF_ERROR(GetString(j, "session", r.session, p));
  RETURN_IF_ERROR(GetString(j, "user", r.user, p));
  RETURN_IF_ERROR(GetString(j, "server", r.server, p));
  RETURN_IF_ERROR(GetString(j, "tool", r.tool, p));
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return support::Error("request.args: expected an object");
    for (const auto& [k, v] : it->items()) r.args[k] = v;
  }
  RETURN_IF_ERROR(GetList(j, "groups", r.groups, p));
  RETURN_IF_ERROR(GetList(j, "scopes", r.scopes, p));
  RETURN_IF_ERROR(GetList(j, "sessionTaints", r.session_taints, p));
  RETURN_IF_ERROR(GetList(j, "sinks", r.sinks, p));
  return GetTime(j, "at", r.at, p);
}

support::Status DecodeLabels(const json& j, Labels& l) {
  if (!j.is_object()) return support::Error("labels: expected an object");
  RETURN_IF_ERROR(GetList(j, "taints", l.taints, "labels."));
  RETURN_IF_ERROR(GetList(j, "sinks", l.sinks, "labels."));
  return GetList(j, "clearTaints", l.clear_taints, "labels.");
}

}  // namespace

// When "time" is absent, null or empty, in.time keeps its default value.
support::Result<ExternalInput> DecodeExternalInput(const json& j) {
  if (!j.is_object()) return support::Error("external input: expected a JSON object");
  ExternalInput in;
  if (auto it = j.find("request"); it != j.end() && !it->is_null()) {
    RETURN_IF_ERROR(DecodeRequest(*it, in.request));
  }
  if (auto it = j.find("labels"); it != j.end() && !it->is_null()) {
    RETURN_IF_ERROR(DecodeLabels(*it, in.labels));
  }
  RETURN_IF_ERROR(GetString(j, "policy", in.policy, ""));
  RETURN_IF_ERROR(GetString(j, "policyNamespace", in.policy_namespace, ""));
  std::optional<std::chrono::system_clock::time_point> t;
  RETURN_IF_ERROR(GetTime(j, "time", t, ""));
  if (t) in.time = *t;
  return in;
}

}  // namespace policy

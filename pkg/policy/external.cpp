#include "pkg/policy/external.h"

#include <date/date.h>

#include <exception>

namespace policy {
namespace {

using nlohmann::json;

void PutIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfNotEmpty(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void GetIfPresent(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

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
  const auto secs = floor<seconds>(t);
  std::string out = date::format("%FT%T", secs);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

support::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') &&
            s[13] == ':' && s[16] == ':';
  const int y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  const int h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), se = Digits(s, 17, 2, ok);
  std::size_t i = 19;
  nanoseconds frac{0};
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
  if (!ok || i != s.size() || !ymd.ok() || h > 23 || mi > 59 || se > 60) {
    return support::Error("invalid RFC 3339 time \"" + std::string(s) + "\"");
  }
  const auto tp = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
  return time_point_cast<system_clock::duration>(tp);
}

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

void from_json(const json& j, Request& r) {
  r = Request{};
  GetIfPresent(j, "namespace", r.namespace_name);
  GetIfPresent(j, "agent", r.agent);
  GetIfPresent(j, "session", r.session);
  GetIfPresent(j, "user", r.user);
  GetIfPresent(j, "server", r.server);
  GetIfPresent(j, "tool", r.tool);
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    for (const auto& [k, v] : it->items()) r.args[k] = v;
  }
  GetIfPresent(j, "groups", r.groups);
  GetIfPresent(j, "scopes", r.scopes);
  GetIfPresent(j, "sessionTaints", r.session_taints);
  GetIfPresent(j, "sinks", r.sinks);
  if (auto it = j.find("at"); it != j.end() && !it->is_null()) {
    auto t = ParseTime(it->get<std::string>());
    if (!t) throw std::invalid_argument("at: " + t.error().message);
    r.at = *t;
  }
}

void to_json(json& j, const Labels& l) {
  j = json::object();
  PutIfNotEmpty(j, "taints", l.taints);
  PutIfNotEmpty(j, "sinks", l.sinks);
  PutIfNotEmpty(j, "clearTaints", l.clear_taints);
}

void from_json(const json& j, Labels& l) {
  l = Labels{};
  GetIfPresent(j, "taints", l.taints);
  GetIfPresent(j, "sinks", l.sinks);
  GetIfPresent(j, "clearTaints", l.clear_taints);
}

void to_json(json& j, const ExternalInput& in) {
  j = json::object();
  j["request"] = in.request;
  j["labels"] = in.labels;
  PutIfNotEmpty(j, "policy", in.policy);
  PutIfNotEmpty(j, "policyNamespace", in.policy_namespace);
  j["time"] = FormatTime(in.time);
}

void from_json(const json& j, ExternalInput& in) {
  in = ExternalInput{};
  GetIfPresent(j, "request", in.request);
  GetIfPresent(j, "labels", in.labels);
  GetIfPresent(j, "policy", in.policy);
  GetIfPresent(j, "policyNamespace", in.policy_namespace);
  if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
    auto t = ParseTime(it->get<std::string>());
    if (!t) throw std::invalid_argument("time: " + t.error().message);
    in.time = *t;
  }
}

support::Result<ExternalInput> DecodeExternalInput(const json& j) {
  if (!j.is_object()) return support::Error("external input: expected a JSON object");
  try {
    return j.get<ExternalInput>();
  } catch (const std::exception& e) {
    return support::Error(std::string("external input: ") + e.what());
  }
}

}  // namespace policy

#include "standins/attest.h"

#include <algorithm>
#include <utility>

#include "support/format.h"
#include "support/random.h"
#include "support/timefmt.h"

namespace standins {

namespace {

constexpr std::string_view kReleasesPath = "/v1/releases/";
constexpr std::string_view kTestingReleasesPath = "/testing/releases/";

bool IsStringList(const nlohmann::json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); });
}

bool IsString(const nlohmann::json& j, std::string_view key, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return !required;
  return it->is_string() && (!required || !it->get<std::string>().empty());
}

// What is wrong with a release request, "" when nothing.
std::string CheckReleaseRequest(const nlohmann::json& j) {
  for (std::string_view key : {"namespace", "agent", "session", "nonce"}) {
    if (!IsString(j, key, true)) return support::Quote(key) + " is required and must be a string";
  }
  for (std::string_view key : {"user", "tier", "principalVerified", "parentSession", "forkRoot", "renewUntil"}) {
    if (!IsString(j, key, false)) return support::Quote(key) + " must be a string";
  }
  auto scopes = j.find("scopes");
  if (scopes == j.end() || !IsStringList(*scopes)) return "\"scopes\" must be a list of strings ([] when empty)";
  for (std::string_view key : {"groups", "inheritedTaints"}) {
    auto it = j.find(key);
    if (it != j.end() && !IsStringList(*it)) return support::Quote(key) + " must be a list of strings";
  }
  auto ttl = j.find("ttlSeconds");
  if (ttl == j.end() || !ttl->is_number_integer() || ttl->get<std::int64_t>() < 1) {
    return "\"ttlSeconds\" must be a positive integer";
  }
  if (auto it = j.find("renewUntil"); it != j.end() && it->is_string()) {
    if (!support::ParseRFC3339(it->get<std::string>())) return "\"renewUntil\" must be an RFC 3339 time";
  }
  return "";
}

}  // namespace

AttestationService::AttestationService(AttestOptions opts)
    : opts_(std::move(opts)), auth_(opts_.token), faults_(opts_.faults) {}

AttestationService::~AttestationService() { Stop(); }

std::chrono::system_clock::time_point AttestationService::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

void AttestationService::Register(kube::HttpServer& srv) {
  auto api = [this](std::vector<std::string> methods, http::Handler serve) {
    return http::AllowMethods(std::move(methods), [this, serve = std::move(serve)](const http::ServerRequest& req) {
      if (auto refused = auth_.Refuse(req)) return *refused;
      if (auto injected = faults_.Apply(stop_)) return *injected;
      return serve(req);
    });
  };
  auto testing = [this](std::vector<std::string> methods, http::Handler serve) {
    return http::AllowMethods(std::move(methods), [this, serve = std::move(serve)](const http::ServerRequest& req) {
      if (auto refused = auth_.Refuse(req)) return *refused;
      return serve(req);
    });
  };
  srv.Handle("/v1/releases", api({"POST"}, [this](const http::ServerRequest& req) { return Create(req); }));
  srv.Handle(std::string(kReleasesPath), api({"GET"}, [this](const http::ServerRequest& req) {
               return Get(req.path.substr(kReleasesPath.size()));
             }));
  srv.Handle(std::string(kTestingReleasesPath), testing({"POST"}, [this](const http::ServerRequest& req) {
               return Mark(req.path.substr(kTestingReleasesPath.size()), req);
             }));
  srv.Handle("/testing/releases", testing({"GET"}, [this](const http::ServerRequest&) {
               return JsonAnswer(200, Releases());
             }));
  srv.Handle("/testing/faults", testing({"GET", "POST"}, [this](const http::ServerRequest& req) {
               return faults_.Serve(req);
             }));
}

nlohmann::json AttestationService::StatusJson(const Release& r) const {
  std::string state = r.state;
  if (state == "pending" && Now() >= r.expires_at) state = "expired";
  nlohmann::json j = {{"releaseId", r.id}, {"state", state}};
  if (!r.reason.empty()) j["reason"] = r.reason;
  j["namespace"] = r.request.value("namespace", "");
  j["session"] = r.request.value("session", "");
  j["expiresAt"] = support::FormatRFC3339(r.expires_at);
  return j;
}

http::ServerResponse AttestationService::Create(const http::ServerRequest& req) {
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return ErrorAnswer(400, "the body must be a JSON object");
  if (std::string why = CheckReleaseRequest(j); !why.empty()) return ErrorAnswer(400, why);
  support::Result<std::string> random = support::RandomHex(16);
  if (!random) return ErrorAnswer(500, random.error().message);
  Release r;
  r.id = "rel-" + *random;
  r.state = "pending";
  r.expires_at = std::chrono::time_point_cast<std::chrono::seconds>(Now()) +
                 std::chrono::seconds(j["ttlSeconds"].get<std::int64_t>());
  r.request = std::move(j);
  {
    std::lock_guard lock(mu_);
    const std::string nonce = r.request.value("nonce", "");
    for (const auto& [id, other] : releases_) {
      if (other.request.value("nonce", "") == nonce) return ErrorAnswer(409, "the nonce was used by another release");
    }
    order_.push_back(r.id);
    releases_.emplace(r.id, r);
  }
  return JsonAnswer(201, {{"releaseId", faults_.Get().empty ? std::string() : r.id}});
}

http::ServerResponse AttestationService::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = releases_.find(id);
  if (it == releases_.end()) return ErrorAnswer(404, "release not found");
  return JsonAnswer(200, StatusJson(it->second));
}

http::ServerResponse AttestationService::Mark(const std::string& id, const http::ServerRequest& req) {
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return ErrorAnswer(400, "the body must be a JSON object");
  const nlohmann::json state = j.value("state", nlohmann::json());
  if (!state.is_string() ||
      (state != "pending" && state != "redeemed" && state != "failed")) {
    return ErrorAnswer(400, "\"state\" must be \"pending\", \"redeemed\" or \"failed\"");
  }
  const nlohmann::json reason = j.value("reason", nlohmann::json(""));
  if (!reason.is_string()) return ErrorAnswer(400, "\"reason\" must be a string");
  std::lock_guard lock(mu_);
  auto it = releases_.find(id);
  if (it == releases_.end()) return ErrorAnswer(404, "release not found");
  it->second.state = state.get<std::string>();
  it->second.reason = reason.get<std::string>();
  return JsonAnswer(200, StatusJson(it->second));
}

nlohmann::json AttestationService::Releases() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& id : order_) {
    const Release& r = releases_.at(id);
    nlohmann::json j = StatusJson(r);
    j["request"] = r.request;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace standins

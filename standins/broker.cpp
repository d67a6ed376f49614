#include "standins/broker.h"

#include <algorithm>
#include <utility>

#include "kube/errors.h"
#include "standins/contract.h"
#include "standins/object.h"
#include "support/format.h"
#include "support/random.h"
#include "support/timefmt.h"

namespace standins {

namespace {

constexpr std::size_t kMaxRecorded = 1000;

const kube::Resource& SessionResource() {
  static const kube::Resource r{"tavrin.internal", "v1alpha1", "agentsessions", "AgentSession", true};
  return r;
}

bool AllowedSegment(std::string_view s, bool upper) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [upper](char c) {
    return (c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Reads a request body's object; nullopt with the 400 answer in `bad`.
std::optional<nlohmann::json> RequestObject(const http::ServerRequest& req, http::ServerResponse* bad) {
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    *bad = ErrorAnswer(400, "the body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// The string member `key`; a message when it is absent, empty (when
// required) or not a string.
std::optional<std::string> StringField(const nlohmann::json& j, std::string_view key, bool required,
                                       std::string* why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (!required) return std::string();
    *why = support::Quote(key) + " is required";
    return std::nullopt;
  }
  if (!it->is_string()) {
    *why = support::Quote(key) + " must be a string";
    return std::nullopt;
  }
  std::string v = it->get<std::string>();
  if (required && v.empty()) {
    *why = support::Quote(key) + " is required";
    return std::nullopt;
  }
  return v;
}

bool StringList(const nlohmann::json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); });
}

// What is wrong with a token request, "" when nothing.
std::string CheckTokenRequest(const nlohmann::json& j) {
  std::string why;
  for (std::string_view key : {"namespace", "agent", "session"}) {
    if (!StringField(j, key, true, &why)) return why;
  }
  for (std::string_view key : {"user", "tier", "principalVerified", "parentSession", "forkRoot"}) {
    if (!StringField(j, key, false, &why)) return why;
  }
  auto scopes = j.find("scopes");
  if (scopes == j.end() || !StringList(*scopes)) return "\"scopes\" must be a list of strings ([] when empty)";
  for (std::string_view key : {"groups", "inheritedTaints"}) {
    auto it = j.find(key);
    if (it != j.end() && !StringList(*it)) return support::Quote(key) + " must be a list of strings";
  }
  auto ttl = j.find("ttlSeconds");
  if (ttl == j.end() || !ttl->is_number_integer() || ttl->get<std::int64_t>() < 1) {
    return "\"ttlSeconds\" must be a positive integer";
  }
  return "";
}

}  // namespace

support::Result<std::string> SpiffeId(std::string_view trust_domain, std::string_view ns, std::string_view agent,
                                      std::string_view session) {
  if (!AllowedSegment(trust_domain, false)) return support::Fail("invalid trust domain " + support::Quote(trust_domain));
  const std::pair<std::string_view, std::string_view> parts[] = {{"namespace", ns}, {"agent", agent}, {"session", session}};
  for (const auto& [what, value] : parts) {
    if (!AllowedSegment(value, true) || value == "." || value == "..") {
      return support::Fail("invalid " + std::string(what) + " " + support::Quote(value) + " (allowed: [A-Za-z0-9._-])");
    }
  }
  return "spiffe://" + std::string(trust_domain) + "/ns/" + std::string(ns) + "/agent/" + std::string(agent) +
         "/session/" + std::string(session);
}

support::Status ValidateBrokerOptions(const BrokerOptions& opts) {
  if (!AllowedSegment(opts.trust_domain, false)) {
    return support::Fail("the trust domain must be made of a-z, 0-9, '.', '_' and '-'");
  }
  if (opts.bootstrap_ttl < std::chrono::seconds(1)) return support::Fail("the bootstrap token lifetime is below 1s");
  return ValidateServiceFaults(opts.faults);
}

IdentityBroker::IdentityBroker(BrokerOptions opts)
    : opts_(std::move(opts)), auth_(opts_.token), faults_(opts_.faults) {}

IdentityBroker::~IdentityBroker() { Stop(); }

std::chrono::system_clock::time_point IdentityBroker::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

void IdentityBroker::Register(kube::HttpServer& srv) {
  auto guarded = [this](http::ServerResponse (IdentityBroker::*serve)(const http::ServerRequest&)) {
    return http::AllowMethods({"POST"}, [this, serve](const http::ServerRequest& req) {
      if (auto refused = auth_.Refuse(req)) return *refused;
      if (auto injected = faults_.Apply(stop_)) return *injected;
      return (this->*serve)(req);
    });
  };
  srv.Handle("/v1/token", guarded(&IdentityBroker::Token));
  srv.Handle("/v1/bootstrap", guarded(&IdentityBroker::Bootstrap));
  srv.Handle("/testing/faults", http::AllowMethods({"GET", "POST"}, [this](const http::ServerRequest& req) {
               if (auto refused = auth_.Refuse(req)) return *refused;
               return faults_.Serve(req);
             }));
  srv.Handle("/testing/requests", http::AllowMethods({"GET"}, [this](const http::ServerRequest& req) {
               if (auto refused = auth_.Refuse(req)) return *refused;
               return JsonAnswer(200, Requests());
             }));
}

nlohmann::json IdentityBroker::Requests() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests_) out.push_back(r);
  return out;
}

http::ServerResponse IdentityBroker::Issue(const std::string& ns, const std::string& agent,
                                           const std::string& session, std::chrono::seconds ttl,
                                           nlohmann::json extra) {
  support::Result<std::string> spiffe = SpiffeId(opts_.trust_domain, ns, agent, session);
  if (!spiffe) return ErrorAnswer(400, "cannot form the session's identity: " + spiffe.error().message);
  support::Result<std::string> random = support::RandomHex(32);
  if (!random) return ErrorAnswer(500, random.error().message);
  const auto expires = std::chrono::time_point_cast<std::chrono::seconds>(Now()) + ttl;
  nlohmann::json body = std::move(extra);
  body["token"] = faults_.Get().empty ? std::string() : "standin." + *random;
  body["expiresAt"] = support::FormatRFC3339(expires);
  body["spiffeId"] = *spiffe;
  return JsonAnswer(200, body);
}

http::ServerResponse IdentityBroker::Token(const http::ServerRequest& req) {
  http::ServerResponse bad;
  std::optional<nlohmann::json> j = RequestObject(req, &bad);
  if (!j) return bad;
  if (std::string why = CheckTokenRequest(*j); !why.empty()) return ErrorAnswer(400, why);
  if (auto id = SpiffeId(opts_.trust_domain, j->value("namespace", ""), j->value("agent", ""), j->value("session", ""));
      !id) {
    return ErrorAnswer(400, "cannot form the session's identity: " + id.error().message);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(*j);
    if (requests_.size() > kMaxRecorded) requests_.pop_front();
  }
  return Issue(j->value("namespace", ""), j->value("agent", ""), j->value("session", ""),
               std::chrono::seconds(j->value("ttlSeconds", std::int64_t{1})), nlohmann::json::object());
}

http::ServerResponse IdentityBroker::Bootstrap(const http::ServerRequest& req) {
  if (opts_.api == nullptr) return ErrorAnswer(503, "bootstrap is not available: the broker has no cluster access");
  http::ServerResponse bad;
  std::optional<nlohmann::json> j = RequestObject(req, &bad);
  if (!j) return bad;
  std::string why;
  std::optional<std::string> ns = StringField(*j, "namespace", true, &why);
  std::optional<std::string> pod_name = ns ? StringField(*j, "pod", true, &why) : std::nullopt;
  std::optional<std::string> pod_uid = pod_name ? StringField(*j, "podUID", false, &why) : std::nullopt;
  if (!pod_uid) return ErrorAnswer(400, why);
  kube::ApiClient& api = *opts_.api;
  auto api_error = [](const support::Error& e) { return ErrorAnswer(e.code >= 400 ? 502 : 500, e.message); };

  // The pod, the claim that adopted it, and the session that owns the claim.
  support::Result<Json> pod = api.Get(PodResource(), *ns, *pod_name);
  if (!pod) {
    if (kube::IsNotFound(pod.error())) return ErrorAnswer(404, "pod " + *ns + "/" + *pod_name + " not found");
    return api_error(pod.error());
  }
  const std::string uid = StringAt(*pod, {"metadata", "uid"});
  if (!pod_uid->empty() && *pod_uid != uid) {
    return ErrorAnswer(409, "pod " + *ns + "/" + *pod_name + " has another UID than " + *pod_uid);
  }
  const std::string claim_uid = StringAt(*pod, {"metadata", "labels", kClaimUidLabel});
  if (claim_uid.empty()) {
    return ErrorAnswer(409, "pod " + *ns + "/" + *pod_name + " is not adopted by a SandboxClaim (no " +
                                std::string(kClaimUidLabel) + " label)");
  }
  support::Result<Json> claims = api.List(opts_.layout.SandboxClaim(), *ns, {});
  if (!claims) return api_error(claims.error());
  const Json items = claims->value("items", Json::array());
  const Json* claim = nullptr;
  for (const Json& c : items) {
    if (StringAt(c, {"metadata", "uid"}) == claim_uid) claim = &c;
  }
  if (claim == nullptr) return ErrorAnswer(409, "no SandboxClaim with UID " + claim_uid + " in namespace " + *ns);
  const std::string claim_name = StringAt(*claim, {"metadata", "name"});
  std::string session_name, session_uid;
  if (const Json* refs = Find(*claim, {"metadata"}); refs != nullptr && refs->contains("ownerReferences") &&
                                                    refs->at("ownerReferences").is_array()) {
    for (const Json& ref : refs->at("ownerReferences")) {
      if (!ref.is_object()) continue;
      if (ref.value("controller", false) && ref.value("kind", "") == "AgentSession" &&
          ref.value("apiVersion", "").starts_with("tavrin.internal/")) {
        session_name = ref.value("name", "");
        session_uid = ref.value("uid", "");
      }
    }
  }
  if (session_name.empty()) {
    return ErrorAnswer(409, "SandboxClaim " + *ns + "/" + claim_name + " is not controlled by an AgentSession");
  }
  support::Result<Json> session = api.Get(SessionResource(), *ns, session_name);
  if (!session) {
    if (kube::IsNotFound(session.error())) {
      return ErrorAnswer(409, "AgentSession " + *ns + "/" + session_name + " not found");
    }
    return api_error(session.error());
  }
  if (StringAt(*session, {"metadata", "uid"}) != session_uid) {
    return ErrorAnswer(409, "AgentSession " + *ns + "/" + session_name + " is not the owner of the claim");
  }
  const Json* bootstrap = Find(*session, {"status", "bootstrap"});
  if (bootstrap == nullptr || !bootstrap->is_object()) {
    return ErrorAnswer(409, "AgentSession " + *ns + "/" + session_name + " has no bootstrap record yet");
  }
  const std::string recorded_uid = StringAt(*bootstrap, {"podUID"});
  if (!recorded_uid.empty() && recorded_uid != uid) {
    return ErrorAnswer(409, "AgentSession " + *ns + "/" + session_name + " was bootstrapped by another pod");
  }

  // The adopted pod is recorded once; a repeated bootstrap of the same pod
  // gets a new token and leaves the record as it is.
  const auto now = Now();
  if (recorded_uid.empty()) {
    Json patch = {{"status", {{"bootstrap", {{"pod", *pod_name}, {"podUID", uid},
                                             {"bootstrappedAt", support::FormatMicroTime(now)}}}}}};
    support::Result<Json> written =
        api.Patch(SessionResource(), *ns, session_name, kube::PatchType::kMerge, patch, "status");
    if (!written) return api_error(written.error());
  }

  std::chrono::seconds ttl = opts_.bootstrap_ttl;
  if (support::Result<std::chrono::sys_seconds> expires = support::ParseRFC3339(StringAt(*session, {"status", "expiresAt"}))) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires - now);
    ttl = std::clamp(left, std::chrono::seconds(1), ttl);
  }
  std::string agent = StringAt(*claim, {"metadata", "labels", "tavrin.internal/agent"});
  if (agent.empty()) agent = StringAt(*session, {"spec", "agentRef"});
  nlohmann::json extra = {{"session", session_name},
                          {"env", bootstrap->contains("env") ? bootstrap->at("env") : Json::array()}};
  return Issue(*ns, agent, session_name, ttl, std::move(extra));
}

}  // namespace standins

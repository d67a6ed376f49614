// The HTTP stand-ins of the identity broker and the attestation service,
// served in process through their routes: what the operator and the tests
// rely on (README.md), the checks of the requests, the bearer token and the
// fault switches. Bootstrap runs against the in-memory engine with the
// project's AgentSession CRD and the agent-sandbox CRDs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/v1alpha1/testing/yaml.h"
#include "kube/http_server.h"
#include "standins/attest.h"
#include "standins/broker.h"
#include "standins/testing/fixture.h"
#include "support/timefmt.h"

namespace standins {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Fixture;
using testing::kNs;

constexpr const char* kToken = "s3cret-token";

// An empty bearer sends no Authorization header at all. This lets a test add its own header or
// call an open service.
http::ServerRequest Request(std::string method, std::string path, std::string body = "",
                            std::string bearer = kToken) {
  http::ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
  return r;
}

// Falls back to the raw body as a JSON string when the body is not JSON, so plain-text answers
// such as the injected fault can still be compared.
json Body(const http::ServerResponse& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json(r.body) : j;
}

// A valid mint request; each refusing case edits one member of it.
json TokenRequestBody() {
  return {{"namespace", "team"}, {"agent", "research"}, {"session", "s1"}, {"user", "ada@example.com"},
          {"scopes", json::array({"tools:read"})}, {"tier", "standard"}, {"ttlSeconds", 600}};
}

// A broker served in process. An empty option token becomes kToken, and its clock is a fixed point
// that the test moves by hand. The now lambda captures this, so the object must stay where it was
// built.
struct BrokerServer {
  explicit BrokerServer(BrokerOptions opts = {}) {
    if (opts.token.empty()) opts.token = kToken;
    opts.now = [this] { return clock; };
    broker = std::make_unique<IdentityBroker>(std::move(opts));
    broker->Register(srv);
  }
  http::ServerResponse Do(const http::ServerRequest& r) { return srv.Serve(r); }

  // A fixed instant 1.8 billion seconds after the epoch, so expiry times come out exact.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  kube::HttpServer srv;
  std::unique_ptr<IdentityBroker> broker;
};

TEST(IdentityBroker, MintsTheRequestedLifetimeAndIdentity) {
  BrokerServer b;
  http::ServerResponse r = b.Do(Request("POST", "/v1/token", TokenRequestBody().dump()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  json j = Body(r);
  EXPECT_FALSE(j.value("token", "").empty());
  // The request's ttlSeconds of 600 sets the expiry to the fixed clock plus 600 seconds.
  EXPECT_EQ(j.value("expiresAt", ""), support::FormatRFC3339(b.clock + seconds(600)));
  // Without a trust domain option, the identity uses tavrin.local and joins the request's
  // namespace, agent and session.
  EXPECT_EQ(j.value("spiffeId", ""), "spiffe://tavrin.local/ns/team/agent/research/session/s1");
  // Two mints give two tokens; the request bodies are kept for tests.
  json again = Body(b.Do(Request("POST", "/v1/token", TokenRequestBody().dump())));
  EXPECT_NE(again.value("token", ""), j.value("token", ""));
  // Only accepted mints are recorded, each as the body that came in.
  ASSERT_EQ(b.broker->Requests().size(), 2u);
  EXPECT_EQ(b.broker->Requests()[0], TokenRequestBody());
}

TEST(IdentityBroker, TrustDomainComesFromTheOptions) {
  BrokerOptions o;
  o.trust_domain = "eu.example.org";
  BrokerServer b(o);
  json j = Body(b.Do(Request("POST", "/v1/token", TokenRequestBody().dump())));
  EXPECT_EQ(j.value("spiffeId", ""), "spiffe://eu.example.org/ns/team/agent/research/session/s1");
}

TEST(IdentityBroker, RefusesBadRequests) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string raw;  // the body instead, when set
    const char* message;
  };
  // A case either edits the valid body through change or, with raw set, sends raw text instead.
  // The error message must match exactly.
  const Case cases[] = {
      {"not JSON", nullptr, "{\"namespace\":", "the body must be a JSON object"},
      {"a list", nullptr, "[]", "the body must be a JSON object"},
      {"no namespace", [](json& j) { j.erase("namespace"); }, "", "\"namespace\" is required"},
      {"empty session", [](json& j) { j["session"] = ""; }, "", "\"session\" is required"},
      {"agent not a string", [](json& j) { j["agent"] = 7; }, "", "\"agent\" must be a string"},
      {"scopes null", [](json& j) { j["scopes"] = nullptr; }, "", "\"scopes\" must be a list of strings ([] when empty)"},
      {"scopes missing", [](json& j) { j.erase("scopes"); }, "", "\"scopes\" must be a list of strings ([] when empty)"},
      {"scope not a string", [](json& j) { j["scopes"] = json::array({1}); }, "",
       "\"scopes\" must be a list of strings ([] when empty)"},
      {"groups not a list", [](json& j) { j["groups"] = "admins"; }, "", "\"groups\" must be a list of strings"},
      {"ttl zero", [](json& j) { j["ttlSeconds"] = 0; }, "", "\"ttlSeconds\" must be a positive integer"},
      {"ttl as text", [](json& j) { j["ttlSeconds"] = "600"; }, "", "\"ttlSeconds\" must be a positive integer"},
      {"ttl fraction", [](json& j) { j["ttlSeconds"] = 1.5; }, "", "\"ttlSeconds\" must be a positive integer"},
      {"agent with a slash", [](json& j) { j["agent"] = "a/b"; }, "",
       "cannot form the session's identity: invalid agent \"a/b\" (allowed: [A-Za-z0-9._-])"},
      {"session ..", [](json& j) { j["session"] = ".."; }, "",
       "cannot form the session's identity: invalid session \"..\" (allowed: [A-Za-z0-9._-])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so no recorded request carries over between cases.
    BrokerServer b;
    json body = TokenRequestBody();
    if (c.change) c.change(body);
    http::ServerResponse r = b.Do(Request("POST", "/v1/token", c.raw.empty() ? body.dump() : c.raw));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r).value("error", ""), c.message);
    // A refused request is never recorded.
    EXPECT_TRUE(b.broker->Requests().empty());
  }
}

// Optional members, unknown members and an empty scopes list are all accepted.
TEST(IdentityBroker, EmptyOptionalListsAndFieldsAreAccepted) {
  BrokerServer b;
  json body = TokenRequestBody();
  body["scopes"] = json::array();
  body["groups"] = json::array({"eng"});
  body["principalVerified"] = "requester";
  body["inheritedTaints"] = json::array({"web"});
  body["unknownField"] = true;
  EXPECT_EQ(b.Do(Request("POST", "/v1/token", body.dump())).status, 200);
}

TEST(ServiceAuth, BearerTokenIsChecked) {
  struct Case {
    const char* name;
    std::string header;  // the Authorization header, "" for none
    int status;
  };
  // The wrong token has the same length and differs only in its last byte. The prefix is shorter
  // and the longer one adds a byte, so equal, shorter and longer lengths are all refused.
  const Case cases[] = {
      {"right token", std::string("Bearer ") + kToken, 200},
      {"no header", "", 401},
      {"wrong token", "Bearer s3cret-tokem", 401},
      {"prefix of the token", "Bearer s3cret", 401},
      {"token with more", std::string("Bearer ") + kToken + "x", 401},
      {"other scheme", std::string("Basic ") + kToken, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerServer b;
    // The attestation service gets the same token, so each case checks that both services refuse
    // alike.
    AttestationService a({.token = kToken, .faults = {}, .now = nullptr});
    kube::HttpServer asrv;
    a.Register(asrv);
    // Both requests are built without a header, so the case's header is the only one sent.
    http::ServerRequest mint = Request("POST", "/v1/token", TokenRequestBody().dump(), "");
    http::ServerRequest get = Request("GET", "/testing/releases", "", "");
    if (!c.header.empty()) {
      mint.headers.emplace_back("Authorization", c.header);
      get.headers.emplace_back("Authorization", c.header);
    }
    http::ServerResponse r = b.Do(mint);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate").value_or(""), "Bearer");
      // The answer never echoes what was expected.
      EXPECT_EQ(r.body.find(kToken), std::string::npos);
    }
    // The attestation service's testing list answers with the same status as the broker's mint.
    EXPECT_EQ(asrv.Serve(get).status, c.status);
  }
}

// Default options hold no token, so a request without any header mints.
TEST(ServiceAuth, NoTokenConfiguredAcceptsEveryCaller) {
  IdentityBroker broker(BrokerOptions{});
  kube::HttpServer srv;
  broker.Register(srv);
  EXPECT_EQ(srv.Serve(Request("POST", "/v1/token", TokenRequestBody().dump(), "")).status, 200);
}

TEST(ServiceFaultSwitches, StatusAndEmptyAnswersAndRuntimeSwitching) {
  BrokerOptions o;
  o.faults.status = 503;
  BrokerServer b(o);
  // The status switch set at start answers every mint with 503 and the fixed text.
  http::ServerResponse r = b.Do(Request("POST", "/v1/token", TokenRequestBody().dump()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "injected fault");

  // Switched at run time: empty tokens instead.
  r = b.Do(Request("POST", "/testing/faults", R"({"empty": true})"));
  ASSERT_EQ(r.status, 200) << r.body;
  // POST replaces the whole set, so the 503 from the start is gone because status was absent; the
  // zero delay prints as 0s.
  EXPECT_EQ(Body(r), json({{"status", 0}, {"delay", "0s"}, {"empty", true}}));
  r = b.Do(Request("POST", "/v1/token", TokenRequestBody().dump()));
  ASSERT_EQ(r.status, 200);
  // The default x tells an absent token apart from the empty one the switch asks for.
  EXPECT_EQ(Body(r).value("token", "x"), "");

  // Off again; GET reads the switches.
  ASSERT_EQ(b.Do(Request("POST", "/testing/faults", "{}")).status, 200);
  // The empty object switched everything off, as GET shows, and mints carry tokens again.
  EXPECT_EQ(Body(b.Do(Request("GET", "/testing/faults"))), json({{"status", 0}, {"delay", "0s"}, {"empty", false}}));
  EXPECT_FALSE(Body(b.Do(Request("POST", "/v1/token", TokenRequestBody().dump()))).value("token", "").empty());
}

TEST(ServiceFaultSwitches, BadSwitchesAreRefused) {
  // The delay case checks only the prefix, since the rest of that message comes from the duration
  // parser. A status of 200 passes the parser's first range check and fails validation.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status": 200})", "the fault status must be 0 (off) or between 400 and 599"},
      {R"({"status": "503"})", "\"status\": want an integer"},
      {R"({"delay": "soon"})", "\"delay\": "},
      {R"({"delay": "-1s"})", "the fault delay is negative"},
      {R"({"empty": "yes"})", "\"empty\": want a boolean"},
      {"[]", "want a JSON object"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    BrokerServer b;
    http::ServerResponse r = b.Do(Request("POST", "/testing/faults", body));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(Body(r).value("error", "").starts_with(message)) << r.body;
    // A refused POST leaves the switches at their defaults.
    EXPECT_EQ(b.broker->faults().Get(), ServiceFaults{});
  }
}

TEST(ServiceFaultSwitches, StopEndsADelayThatIsWaiting) {
  // An hour's delay with a stop cancelled beforehand: Apply must return at once or the test would
  // hang, and with status 0 it returns no answer.
  ServiceFaultSwitch faults({.status = 0, .delay = std::chrono::hours(1), .empty = false});
  support::Context stop;
  stop.Cancel();
  EXPECT_FALSE(faults.Apply(stop).has_value());
}

TEST(IdentityBroker, MethodsAndPaths) {
  BrokerServer b;
  // A known path with the wrong method answers 405; an unknown path answers 404.
  EXPECT_EQ(b.Do(Request("GET", "/v1/token")).status, 405);
  EXPECT_EQ(b.Do(Request("POST", "/v1/tokens", TokenRequestBody().dump())).status, 404);
}

// ---- Bootstrap ----

// A cluster with the session kind, and the broker on it.
struct BootstrapWorld {
  // Loads the session CRD from the source tree and applies each document, expecting 201. It then
  // builds a broker with cluster access through the fixture's api and layout.
  BootstrapWorld() : f("v1beta1") {
    auto docs = api::v1alpha1::testing::ReadFile(std::string(TAVRIN_SOURCE_DIR) +
                                                 "/deploy/crds/tavrin.internal_agentsessions.yaml");
    EXPECT_TRUE(docs) << docs.error().message;
    auto crds = api::v1alpha1::testing::ParseYamlDocuments(*docs);
    EXPECT_TRUE(crds) << crds.error().message;
    for (const json& crd : *crds) EXPECT_EQ(f.engine.Apply(crd).code, 201) << crd.dump();
    BrokerOptions o;
    o.token = kToken;
    o.api = &f.api;
    o.layout = f.layout;
    // Bootstrap tokens live 900 seconds unless the session ends first, as TokenEndsWithTheSession
    // shows.
    o.bootstrap_ttl = seconds(900);
    o.now = [this] { return f.clock; };
    broker = std::make_unique<IdentityBroker>(o);
    broker->Register(srv);
  }

  // The session, its claim and the adopted pod as the operator, the
  // agent-sandbox controller and the warm pool leave them.
  void World(const std::function<void(json& session, json& claim, json& pod)>& change = nullptr) {
    // The default session expires an hour after the clock. It carries a bootstrap record with tier
    // and env but no pod yet.
    json session = {{"apiVersion", "tavrin.internal/v1alpha1"},
                    {"kind", "AgentSession"},
                    {"metadata", {{"name", "s1"}, {"namespace", kNs}}},
                    {"spec", {{"agentRef", "research"}, {"user", "ada@example.com"}}}};
    // The claim points at the standard warm pool and carries session and agent labels.
    json claim = Fixture::Object(f.layout.SandboxClaim(), "s1", {{"warmPoolRef", {{"name", "tavrin-standard"}}}});
    claim["metadata"]["labels"] = {{"tavrin.internal/session", "s1"}, {"tavrin.internal/agent", "research"}};
    json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", "tavrin-standard-x7k2p"}, {"namespace", kNs}}},
                {"spec", {{"containers", json::array({{{"name", "agent"}, {"image", "registry.example/agent:1"}}})}}}};
    json status = {{"phase", "Provisioning"},
                   {"expiresAt", support::FormatRFC3339(f.clock + std::chrono::hours(1))},
                   {"bootstrap",
                    {{"tier", "standard"},
                     {"env", json::array({{{"name", "TAVRIN_SESSION"}, {"value", "s1"}},
                                          {{"name", "TAVRIN_TASK"}, {"value", "summarise"}}})}}}};
    // A case edits the three objects before any of them is created. A status it puts on the
    // session replaces the default one.
    if (change) change(session, claim, pod);
    if (session.contains("status")) status = session["status"];
    json created = f.Create(SessionResource(), session);
    // The session's UID feeds the claim's owner reference below.
    session_uid = created["metadata"].value("uid", "");
    // The status goes in by a separate merge patch on the status subresource after creation. A
    // null status is not written at all.
    if (!status.is_null()) f.MergePatch(SessionResource(), "s1", {{"status", status}}, "status");
    // The claim is owned by the session through its new UID, unless a case set its own owner
    // references, such as an empty list.
    if (!claim["metadata"].contains("ownerReferences")) {
      claim["metadata"]["ownerReferences"] = json::array({{{"apiVersion", "tavrin.internal/v1alpha1"},
                                                            {"kind", "AgentSession"},
                                                            {"name", "s1"},
                                                            {"uid", session_uid},
                                                            {"controller", true},
                                                            {"blockOwnerDeletion", true}}});
    }
    json made_claim = f.Create(f.layout.SandboxClaim(), claim);
    if (!pod["metadata"].contains("labels")) {
      // The claim-UID label ties the pod to the claim just created. A case that sets any labels
      // replaces this tie.
      pod["metadata"]["labels"] = {{std::string(kClaimUidLabel), made_claim["metadata"].value("uid", "")}};
    }
    // The pod's UID is kept for cases that send it in the body.
    pod_uid = f.Create(PodResource(), pod)["metadata"].value("uid", "");
  }
  static const kube::Resource& SessionResource() {
    static const kube::Resource r{"tavrin.internal", "v1alpha1", "agentsessions", "AgentSession", true};
    return r;
  }
  http::ServerResponse Bootstrap(const json& body) {
    return srv.Serve(Request("POST", "/v1/bootstrap", body.dump()));
  }
  json PodBody() const { return {{"namespace", kNs}, {"pod", "tavrin-standard-x7k2p"}}; }
  // Null when the session has no bootstrap record.
  json SessionBootstrap() { return f.Get(SessionResource(), "s1")["status"].value("bootstrap", json()); }

  Fixture f;
  kube::HttpServer srv;
  std::unique_ptr<IdentityBroker> broker;
  std::string session_uid, pod_uid;
};

TEST(IdentityBrokerBootstrap, RecordsTheAdoptedPodAndHandsItTheSessionEnvironment) {
  BootstrapWorld w;
  auto& f = w.f;
  w.World();
  auto Bootstrap = [&](const json& b) { return w.Bootstrap(b); };
  auto SessionBootstrap = [&] { return w.SessionBootstrap(); };
  const std::string& pod_uid = w.pod_uid;
  const json PodBody = w.PodBody();
  http::ServerResponse r = Bootstrap(PodBody);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = Body(r);
  EXPECT_FALSE(j.value("token", "").empty());
  EXPECT_EQ(j.value("spiffeId", ""), "spiffe://tavrin.local/ns/team/agent/research/session/s1");
  EXPECT_EQ(j.value("session", ""), "s1");
  // The session still has an hour left, so the 900-second bootstrap lifetime decides the expiry.
  EXPECT_EQ(j.value("expiresAt", ""), support::FormatRFC3339(f.clock + seconds(900)));
  EXPECT_EQ(j["env"], json::array({{{"name", "TAVRIN_SESSION"}, {"value", "s1"}},
                                   {{"name", "TAVRIN_TASK"}, {"value", "summarise"}}}));

  // The broker adds the pod's name and UID and the bootstrap time to the session's record, and
  // keeps tier and env as they were.
  json bootstrap = SessionBootstrap();
  EXPECT_EQ(bootstrap.value("tier", ""), "standard");
  // The env handed to the pod is the one the record holds.
  EXPECT_EQ(bootstrap["env"], j["env"]);
  EXPECT_EQ(bootstrap.value("pod", ""), "tavrin-standard-x7k2p");
  EXPECT_EQ(bootstrap.value("podUID", ""), pod_uid);
  EXPECT_EQ(bootstrap.value("bootstrappedAt", ""), support::FormatMicroTime(f.clock));

  // The same pod again (a restarted container): a new token, the record as it was.
  f.clock += seconds(30);
  json body = PodBody;
  // The repeat names the UID the record already holds.
  body["podUID"] = pod_uid;
  r = Bootstrap(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Body(r).value("token", ""), j.value("token", ""));
  // The record is unchanged, bootstrappedAt included, although the clock moved 30 seconds.
  EXPECT_EQ(SessionBootstrap(), bootstrap);
}

TEST(IdentityBrokerBootstrap, TokenEndsWithTheSession) {
  BootstrapWorld w;
  auto& f = w.f;
  w.World([&](json& session, json&, json&) {
    // The session ends 120 seconds after the clock, before the 900-second bootstrap lifetime
    // would, and its record has no env.
    session["status"] = {{"expiresAt", support::FormatRFC3339(f.clock + seconds(120))},
                         {"bootstrap", {{"tier", "standard"}}}};
  });
  http::ServerResponse r = w.Bootstrap(w.PodBody());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r).value("expiresAt", ""), support::FormatRFC3339(f.clock + seconds(120)));
  // A record without env answers an empty list, not a missing member.
  EXPECT_EQ(Body(r)["env"], json::array());
}

TEST(IdentityBrokerBootstrap, RefusesPodsItCannotTieToASession) {
  struct Case {
    const char* name;
    std::function<void(json& session, json& claim, json& pod)> world;
    std::function<json(const std::string& pod_uid)> body;  // default: namespace and pod
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no such pod", nullptr, [](const std::string&) { return json{{"namespace", kNs}, {"pod", "other"}}; }, 404,
       "pod team/other not found"},
      {"pod UID differs", nullptr,
       [](const std::string&) { return json{{"namespace", kNs}, {"pod", "tavrin-standard-x7k2p"}, {"podUID", "u-1"}}; },
       409, "pod team/tavrin-standard-x7k2p has another UID than u-1"},
      {"pod not adopted", [](json&, json&, json& pod) { pod["metadata"]["labels"] = {{"app", "x"}}; }, nullptr, 409,
       "pod team/tavrin-standard-x7k2p is not adopted by a SandboxClaim (no agents.x-k8s.io/claim-uid label)"},
      {"claim unknown",
       [](json&, json&, json& pod) { pod["metadata"]["labels"] = {{std::string(kClaimUidLabel), "gone"}}; }, nullptr,
       409, "no SandboxClaim with UID gone in namespace team"},
      {"claim not a session's", [](json&, json& claim, json&) { claim["metadata"]["ownerReferences"] = json::array(); },
       nullptr, 409, "SandboxClaim team/s1 is not controlled by an AgentSession"},
      {"session not bootstrapped yet",
       [](json& session, json&, json&) { session["status"] = {{"phase", "Pending"}}; }, nullptr, 409,
       "AgentSession team/s1 has no bootstrap record yet"},
      {"session taken by another pod",
       [](json& session, json&, json&) {
         // A record that already names a pod, with a UID other than the world's pod.
         session["status"] = {{"bootstrap", {{"tier", "standard"}, {"pod", "old"}, {"podUID", "uid-old"}}}};
       },
       nullptr, 409, "AgentSession team/s1 was bootstrapped by another pod"},
      {"no pod named", nullptr, [](const std::string&) { return json{{"namespace", kNs}}; }, 400,
       "\"pod\" is required"},
      {"pod UID not a string", nullptr,
       [](const std::string&) { return json{{"namespace", kNs}, {"pod", "p"}, {"podUID", 5}}; }, 400,
       "\"podUID\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapWorld w;
    w.World(c.world);
    const json before = w.SessionBootstrap();
    // Cases without a body send only namespace and pod.
    http::ServerResponse r = w.Bootstrap(c.body ? c.body(w.pod_uid) : w.PodBody());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r).value("error", ""), c.message);
    // A refused bootstrap never changes the session's record.
    EXPECT_EQ(w.SessionBootstrap(), before);
  }
}

TEST(IdentityBrokerBootstrap, WithoutClusterAccessIsUnavailable) {
  BrokerServer b;
  // BrokerServer gives no cluster access, so bootstrap answers 503.
  EXPECT_EQ(b.Do(Request("POST", "/v1/bootstrap", R"({"namespace":"team","pod":"p"})")).status, 503);
}

// ---- Attestation service ----

struct AttestServer {
  // Starts the service with kToken and a clock the test moves. The clock is declared first, so it
  // exists before the service reads it, and Register runs in the body, after srv is built.
  explicit AttestServer(ServiceFaults faults = {}) : svc({.token = kToken, .faults = faults, .now = [this] { return clock; }}) {
    svc.Register(srv);
  }
  http::ServerResponse Do(const http::ServerRequest& r) { return srv.Serve(r); }
  // Registers a release, expects 201 and returns its ID, which is empty when the answer has none.
  std::string Register(json body) {
    http::ServerResponse r = Do(Request("POST", "/v1/releases", body.dump()));
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("releaseId", "");
  }

  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  AttestationService svc;
  kube::HttpServer srv;
};

// A valid release request: the token request with an hour's lifetime, a 64-character nonce and a
// renewUntil time.
json ReleaseRequestBody(std::string nonce = std::string(64, 'a')) {
  json j = TokenRequestBody();
  j["ttlSeconds"] = 3600;
  j["nonce"] = std::move(nonce);
  j["renewUntil"] = "2027-01-15T08:00:00Z";
  return j;
}

TEST(AttestationService, ReleaseLifecycle) {
  AttestServer a;
  const std::string id = a.Register(ReleaseRequestBody());
  ASSERT_FALSE(id.empty());
  const std::string expires = support::FormatRFC3339(a.clock + seconds(3600));
  // A pending release answers exactly these members, with no reason.
  json pending = {{"releaseId", id}, {"state", "pending"}, {"namespace", "team"}, {"session", "s1"}, {"expiresAt", expires}};
  http::ServerResponse r = a.Do(Request("GET", "/v1/releases/" + id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), pending);

  // A test marks it failed, with a reason; then redeemed.
  r = a.Do(Request("POST", "/testing/releases/" + id, R"({"state":"failed","reason":"TD quote rejected"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  json failed = pending;
  failed["state"] = "failed";
  failed["reason"] = "TD quote rejected";
  EXPECT_EQ(Body(a.Do(Request("GET", "/v1/releases/" + id))), failed);
  ASSERT_EQ(a.Do(Request("POST", "/testing/releases/" + id, R"({"state":"redeemed"})")).status, 200);
  EXPECT_EQ(Body(a.Do(Request("GET", "/v1/releases/" + id))).value("state", ""), "redeemed");
  // A later mark without a reason drops the old one.
  EXPECT_FALSE(Body(a.Do(Request("GET", "/v1/releases/" + id))).contains("reason"));

  // The list shows the request as it came.
  json all = a.svc.Releases();
  ASSERT_EQ(all.size(), 1u);
  // The stored request equals the registered body, member for member.
  EXPECT_EQ(all[0]["request"], ReleaseRequestBody());
}

TEST(AttestationService, PendingReleasePastItsExpiryReportsExpired) {
  AttestServer a;
  const std::string id = a.Register(ReleaseRequestBody());
  // One second before the 3600-second lifetime ends, the release is still pending. At exactly 3600
  // seconds it reports expired.
  a.clock += seconds(3599);
  EXPECT_EQ(Body(a.Do(Request("GET", "/v1/releases/" + id))).value("state", ""), "pending");
  a.clock += seconds(1);
  EXPECT_EQ(Body(a.Do(Request("GET", "/v1/releases/" + id))).value("state", ""), "expired");
}

TEST(AttestationService, UnknownReleasesAndBadMarks) {
  AttestServer a;
  const std::string id = a.Register(ReleaseRequestBody());
  EXPECT_EQ(a.Do(Request("GET", "/v1/releases/rel-unknown")).status, 404);
  // An extra path segment after the ID does not name a release.
  EXPECT_EQ(a.Do(Request("GET", "/v1/releases/" + id + "/x")).status, 404);
  EXPECT_EQ(a.Do(Request("POST", "/testing/releases/rel-unknown", R"({"state":"failed"})")).status, 404);
  // An unknown state, a state in other letter case, no state and a non-string reason are each
  // refused with 400.
  for (const char* bad : {R"({"state":"burned"})", R"({"state":"Failed"})", R"({})", R"({"state":"failed","reason":3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(a.Do(Request("POST", "/testing/releases/" + id, bad)).status, 400);
  }
  // After all the refused marks, the release is still pending.
  EXPECT_EQ(Body(a.Do(Request("GET", "/v1/releases/" + id))).value("state", ""), "pending");
}

TEST(AttestationService, RefusesBadRegistrations) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no nonce", [](json& j) { j.erase("nonce"); }, "\"nonce\" is required and must be a string"},
      {"empty nonce", [](json& j) { j["nonce"] = ""; }, "\"nonce\" is required and must be a string"},
      {"no session", [](json& j) { j.erase("session"); }, "\"session\" is required and must be a string"},
      {"scopes null", [](json& j) { j["scopes"] = nullptr; }, "\"scopes\" must be a list of strings ([] when empty)"},
      {"ttl negative", [](json& j) { j["ttlSeconds"] = -5; }, "\"ttlSeconds\" must be a positive integer"},
      {"renewUntil not a time", [](json& j) { j["renewUntil"] = "tomorrow"; }, "\"renewUntil\" must be an RFC 3339 time"},
      {"renewUntil a number", [](json& j) { j["renewUntil"] = 5; }, "\"renewUntil\" must be a string"},
  };
  // Each case edits a valid request, and a refused registration stores nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttestServer a;
    json body = ReleaseRequestBody();
    c.change(body);
    http::ServerResponse r = a.Do(Request("POST", "/v1/releases", body.dump()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r).value("error", ""), c.message);
    EXPECT_TRUE(a.svc.Releases().empty());
  }
}

TEST(AttestationService, ANonceBindsOneReleaseOnly) {
  AttestServer a;
  const std::string first = a.Register(ReleaseRequestBody(std::string(64, 'b')));
  // Registering the same nonce a second time conflicts, while a new nonce gets a different ID.
  http::ServerResponse r = a.Do(Request("POST", "/v1/releases", ReleaseRequestBody(std::string(64, 'b')).dump()));
  EXPECT_EQ(r.status, 409);
  const std::string second = a.Register(ReleaseRequestBody(std::string(64, 'c')));
  EXPECT_NE(first, second);
  // Without renewUntil is fine.
  json body = ReleaseRequestBody(std::string(64, 'd'));
  body.erase("renewUntil");
  EXPECT_FALSE(a.Register(body).empty());
}

TEST(AttestationService, FaultsApplyToTheApiNotToTheTestingPaths) {
  // Status 500 set from the start hits both API paths, while the testing list still answers 200.
  AttestServer a({.status = 500, .delay = {}, .empty = false});
  EXPECT_EQ(a.Do(Request("POST", "/v1/releases", ReleaseRequestBody().dump())).status, 500);
  EXPECT_EQ(a.Do(Request("GET", "/v1/releases/x")).status, 500);
  EXPECT_EQ(a.Do(Request("GET", "/testing/releases")).status, 200);
  ASSERT_EQ(a.Do(Request("POST", "/testing/faults", R"({"empty":true})")).status, 200);
  http::ServerResponse r = a.Do(Request("POST", "/v1/releases", ReleaseRequestBody().dump()));
  EXPECT_EQ(r.status, 201);
  // With the empty switch on, a registration still answers 201, but with an empty release ID.
  EXPECT_EQ(Body(r), json({{"releaseId", ""}}));
}

// ---- The services file ----

TEST(ServicesFile, RoundTripsAndReplacesWhole) {
  // A directory under the test's temporary directory, created if missing.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "services-file";
  std::filesystem::create_directories(dir);
  const std::filesystem::path p = dir / kServicesFileName;
  ASSERT_TRUE(WriteServicesFile(p, {{"TAVRIN_BROKER_URL", "http://127.0.0.1:4000"},
                                    {"TAVRIN_ATTEST_URL", "http://127.0.0.1:4001"}}));
  auto read = ReadServicesFile(p);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at("TAVRIN_BROKER_URL"), "http://127.0.0.1:4000");
  EXPECT_EQ(read->at("TAVRIN_ATTEST_URL"), "http://127.0.0.1:4001");
  // A second write replaces the whole file, so the broker key written before is gone.
  ASSERT_TRUE(WriteServicesFile(p, {{"TAVRIN_ATTEST_URL", "http://127.0.0.1:4002"}}));
  read = ReadServicesFile(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"TAVRIN_ATTEST_URL", "http://127.0.0.1:4002"}}));
  // No temporary file is left behind after the rename.
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kServicesFileName) + ".tmp")));
}

TEST(ServicesFile, TokenFileIsTrimmedAndMustHoldSomething) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "token-file";
  std::filesystem::create_directories(dir);
  // Surrounding spaces and the newline are trimmed. A file of only blanks and a missing file are
  // both errors.
  std::ofstream(dir / "token") << "  abc123\n";
  std::ofstream(dir / "empty") << " \n";
  EXPECT_EQ(ReadTokenFile(dir / "token").value_or(""), "abc123");
  EXPECT_FALSE(ReadTokenFile(dir / "empty"));
  EXPECT_FALSE(ReadTokenFile(dir / "missing"));
}

}  // namespace
}  // namespace standins

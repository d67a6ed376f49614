// File: reconciler_fixture.h
//
// Test helper: the session reconciler against the in-memory engine of the
// local cluster, with our CRDs and the agent-sandbox CRDs installed, a
// namespace "team", a fake clock, a fake identity broker and attestation
// service, and an API client that fails chosen requests.
//
//   SessionFixture f;
//   f.Create(f.Tier("gold"));
//   f.Create(f.Agent("a", "gold"));
//   f.Create(f.Session("s", "a"));
//   f.MustPass("s");
//   EXPECT_EQ(f.ReadSession("s").status.phase, "Provisioning");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "api/v1alpha1/crd.h"
#include "api/v1alpha1/register.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "kube/kinds.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "operator/metrics/metrics.h"
#include "operator/session/minter.h"
#include "operator/session/reconciler.h"
#include "operator/session/registrar.h"
#include "standins/crds.h"
#include "standins/layout.h"
#include "support/clock.h"
#include "support/timefmt.h"

namespace op::session::testing {

namespace v1 = api::v1alpha1;
using kube::Json;

inline constexpr const char* kNs = "team";
inline const std::chrono::sys_seconds kT0{std::chrono::seconds{1'800'000'000}};

// An identity broker that issues numbered tokens, or fails when told to.
class FakeMinter : public TokenMinter {
 public:
  support::Result<TokenResponse> Mint(const kube::Context&, const TokenRequest& req) override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    if (fail) return support::Fail(*fail);
    TokenResponse r;
    r.token = "token-" + std::to_string(requests.size());
    r.spiffe_id = "spiffe://tavrin.local/ns/" + req.namespace_ + "/agent/" + req.agent + "/session/" + req.session;
    r.expires_at = expires_at;
    return r;
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return requests.size();
  }

  std::mutex mu;
  std::vector<TokenRequest> requests;
  std::optional<support::Error> fail;
  std::optional<std::chrono::sys_seconds> expires_at;
};

// An attestation service: numbered releases, states set by the test.
class FakeRegistrar : public ReleaseRegistrar, public ReleaseStatusChecker {
 public:
  support::Result<std::string> Register(const kube::Context&, const ReleaseRequest& req) override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    if (fail) return support::Fail(*fail);
    return "rel-" + std::to_string(requests.size());
  }
  support::Result<ReleaseStatus> Status(const kube::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    status_calls.push_back(id);
    if (status_error) return support::Fail(*status_error);
    auto it = states.find(id);
    if (it == states.end()) return support::Fail(ErrReleaseNotFound());
    ReleaseStatus st;
    st.release_id = id;
    st.state = it->second.first;
    st.reason = it->second.second;
    return st;
  }

  std::mutex mu;
  std::vector<ReleaseRequest> requests;
  std::optional<support::Error> fail;
  std::map<std::string, std::pair<std::string, std::string>> states;  // id -> (state, reason)
  std::optional<support::Error> status_error;
  std::vector<std::string> status_calls;
};

// A registrar that cannot report states.
class PlainRegistrar : public ReleaseRegistrar {
 public:
  support::Result<std::string> Register(const kube::Context&, const ReleaseRequest&) override { return "rel-plain"; }
};

// Passes requests to the engine, failing those `fail` picks with a 500 (or
// the error it returns).
class FaultyApi : public kube::ApiClient {
 public:
  // verb: "get", "list", "create", "update", "status", "patch", "delete";
  // resource: the plural.
  using Picker = std::function<std::optional<support::Error>(std::string_view verb, std::string_view resource)>;

  explicit FaultyApi(kube::ApiClient& inner) : inner_(inner) {}
  void SetPicker(Picker p) {
    std::lock_guard lock(mu_);
    pick_ = std::move(p);
  }

  support::Result<Json> Get(const kube::Resource& r, std::string_view ns, std::string_view name) override {
    if (auto e = Pick("get", r)) return support::Fail(*e);
    return inner_.Get(r, ns, name);
  }
  support::Result<Json> List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& o) override {
    if (auto e = Pick("list", r)) return support::Fail(*e);
    return inner_.List(r, ns, o);
  }
  support::Result<Json> Create(const kube::Resource& r, std::string_view ns, const Json& obj) override {
    if (auto e = Pick("create", r)) return support::Fail(*e);
    return inner_.Create(r, ns, obj);
  }
  support::Result<Json> Update(const kube::Resource& r, std::string_view ns, const Json& obj) override {
    if (auto e = Pick("update", r)) return support::Fail(*e);
    return inner_.Update(r, ns, obj);
  }
  support::Result<Json> UpdateStatus(const kube::Resource& r, std::string_view ns, const Json& obj) override {
    if (auto e = Pick("status", r)) return support::Fail(*e);
    return inner_.UpdateStatus(r, ns, obj);
  }
  support::Result<Json> Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                              kube::PatchType type, const Json& patch, std::string_view sub) override {
    if (auto e = Pick("patch", r)) return support::Fail(*e);
    return inner_.Patch(r, ns, name, type, patch, sub);
  }
  support::Result<Json> Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                               const kube::DeleteOptions& o) override {
    if (auto e = Pick("delete", r)) return support::Fail(*e);
    return inner_.Delete(r, ns, name, o);
  }
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource& r, std::string_view ns,
                                                            const kube::ListOptions& o) override {
    return inner_.Watch(r, ns, o);
  }

 private:
  std::optional<support::Error> Pick(std::string_view verb, const kube::Resource& r) {
    std::lock_guard lock(mu_);
    if (!pick_) return std::nullopt;
    return pick_(verb, r.resource);
  }

  kube::ApiClient& inner_;
  std::mutex mu_;
  Picker pick_;
};

inline support::Error ServerError() { return support::Error("etcdserver: leader changed", 500, "InternalError"); }

// One recorded event, as the API holds it.
struct SeenEvent {
  std::string type;
  std::string reason;
  std::string note;
  int count = 1;  // occurrences, folded into a series
};

class SessionFixture {
 public:
  explicit SessionFixture(std::string sandbox_version = "v1beta1") : layout(sandbox_version) {
    Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}});
    for (const kube::Resource* r :
         {&v1::Agent::GetResource(), &v1::TrustTier::GetResource(), &v1::AgentSession::GetResource(),
          &v1::AgentRevocation::GetResource(), &v1::SovereigntyPolicy::GetResource()}) {
      Apply(Json::parse(v1::Crd(*r).dump()));
    }
    kube::Context ctx;
    auto installed = standins::InstallCrds(api, layout, ctx, std::chrono::seconds(10));
    EXPECT_TRUE(installed) << installed.error().message;

    scheme.Add<kube::Secret>();
    scheme.Add<kube::ConfigMap>();
    scheme.Add<kube::Event>();
    v1::AddToScheme(scheme);
    scheme.AddUnstructured({"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true});
    scheme.AddUnstructured({"", "v1", "pods", "Pod", true});
    Options o;
    o.sandbox.version = sandbox_version;
    opts = o.WithDefaults();
    opts.sandbox.AddToScheme(scheme);

    auto m = op::metrics::Register(registry);
    EXPECT_TRUE(m) << m.error().message;
    if (m) metrics = *m;

    rec.client = &client;
    rec.api_reader = &client;
    rec.scheme = &scheme;
    rec.recorder = &recorder;
    rec.minter = &minter;
    rec.releases = &registrar;
    rec.opts = opts;
    rec.clock = &clock;
    rec.metrics = &metrics;
  }

  void Apply(const Json& obj) {
    auto r = engine.Apply(obj);
    (void)r;
  }

  // ---- Objects ----
  static v1::TrustTier Tier(std::string name) {
    v1::TrustTier t;
    t.metadata.name = std::move(name);
    t.spec.runtime_class_name = "gvisor";
    t.spec.isolation = "gvisor";
    return t;
  }
  static v1::Agent Agent(std::string name, std::string tier) {
    v1::Agent a;
    a.metadata.name = std::move(name);
    a.metadata.namespace_ = kNs;
    a.spec.image = "registry.example/agent:1";
    a.spec.tier = std::move(tier);
    a.spec.scopes = {"tools:search", "tools:fetch"};
    return a;
  }
  static v1::AgentSession Session(std::string name, std::string agent) {
    v1::AgentSession s;
    s.metadata.name = std::move(name);
    s.metadata.namespace_ = kNs;
    s.spec.agent_ref = std::move(agent);
    s.spec.user = "alice@example.com";
    return s;
  }
  // A gold tier, an agent "a" of it and a session `name` of the agent.
  void Basic(const std::string& name = "s") {
    Create(Tier("gold"));
    Create(Agent("a", "gold"));
    Create(Session(name, "a"));
  }

  template <class T>
  T Create(T obj) {
    auto r = api.Create(T::GetResource(), obj.metadata.namespace_, v1::ToJson(obj));
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return obj;
    }
    return *v1::FromJson<T>(*r);
  }
  template <class T>
  void Update(std::string_view ns, std::string_view name, const std::function<void(T&)>& edit) {
    auto got = plain.Get<T>(ns, name);
    ASSERT_TRUE(got) << got.error().message;
    edit(*got);
    auto st = plain.Update(*got);
    ASSERT_TRUE(st) << st.error().message;
  }
  void DeleteObject(const kube::Resource& r, const std::string& ns, const std::string& name) {
    auto d = api.Delete(r, ns, name);
    EXPECT_TRUE(d) << d.error().message;
  }

  // ---- Passes ----
  support::Result<kube::ReconcileResult> Pass(const std::string& name) {
    kube::Context ctx;
    return rec.Reconcile(ctx, {kNs, name});
  }
  kube::ReconcileResult MustPass(const std::string& name) {
    auto r = Pass(name);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : kube::ReconcileResult{};
  }

  // ---- Reads ----
  v1::AgentSession ReadSession(const std::string& name) {
    auto s = plain.Get<v1::AgentSession>(kNs, name);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : v1::AgentSession{};
  }
  bool SessionExists(const std::string& name) { return static_cast<bool>(plain.Get<v1::AgentSession>(kNs, name)); }
  static const v1::Condition* Cond(const v1::AgentSession& s, std::string_view type) {
    return v1::FindCond(s.status.conditions, type);
  }
  std::optional<Json> Object(const kube::Resource& r, const std::string& name) {
    auto got = api.Get(r, kNs, name);
    if (!got) return std::nullopt;
    return *got;
  }
  std::optional<kube::Secret> Secret(const std::string& name) {
    auto got = plain.Get<kube::Secret>(kNs, name);
    if (!got) return std::nullopt;
    return *got;
  }
  std::size_t Count(const kube::Resource& r) {
    auto l = api.List(r, kNs, {});
    EXPECT_TRUE(l) << l.error().message;
    return l ? (*l)["items"].size() : 0;
  }
  kube::Resource NetworkPolicies() const { return {"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true}; }

  // The agent-sandbox controller's side: a condition on a sandbox or claim.
  void SetSandboxCondition(const kube::Resource& r, const std::string& name, const std::string& type,
                           const std::string& status, const std::string& reason = "", const std::string& message = "") {
    auto obj = api.Get(r, kNs, name);
    ASSERT_TRUE(obj) << obj.error().message;
    Json conds = Json::array();
    if (obj->contains("status") && (*obj)["status"].contains("conditions")) conds = (*obj)["status"]["conditions"];
    Json c = {{"type", type}, {"status", status}, {"reason", reason}, {"message", message},
              {"lastTransitionTime", support::FormatRFC3339(clock.Now())}};
    bool replaced = false;
    for (auto& e : conds) {
      if (e.value("type", "") == type) {
        e = c;
        replaced = true;
      }
    }
    if (!replaced) conds.push_back(c);
    auto p = api.Patch(r, kNs, name, kube::PatchType::kMerge, {{"status", {{"conditions", conds}}}}, "status");
    ASSERT_TRUE(p) << p.error().message;
  }
  void SandboxReady(const std::string& name, bool ready = true) {
    SetSandboxCondition(layout.Sandbox(), name, "Ready", ready ? "True" : "False", ready ? "Ready" : "NotReady");
  }

  // Events recorded on the session `name`, in creation order.
  std::vector<SeenEvent> Events(const std::string& name) {
    recorder.Flush(std::chrono::seconds(5));
    std::vector<SeenEvent> out;
    auto l = api.List(kube::Event::GetResource(), kNs, {});
    EXPECT_TRUE(l) << l.error().message;
    if (!l) return out;
    for (const Json& e : (*l)["items"]) {
      if (e.value(Json::json_pointer("/regarding/name"), std::string()) != name) continue;
      SeenEvent s;
      s.type = e.value("type", "");
      s.reason = e.value("reason", "");
      s.note = e.value("note", "");
      s.count = e.contains("series") ? e["series"].value("count", 1) : 1;
      out.push_back(s);
    }
    return out;
  }
  // How often an event of `reason` was recorded on the session.
  int EventCount(const std::string& name, std::string_view reason) {
    int n = 0;
    for (const auto& e : Events(name)) {
      if (e.reason == reason) n += e.count;
    }
    return n;
  }
  std::optional<SeenEvent> Event(const std::string& name, std::string_view reason) {
    for (const auto& e : Events(name)) {
      if (e.reason == reason) return e;
    }
    return std::nullopt;
  }

  std::int64_t Writes() {
    std::int64_t n = 0;
    for (const auto& [key, count] : engine.RequestCounts()) {
      if (key.starts_with("events") || key.ends_with(" events")) continue;
      if (key.starts_with("create") || key.starts_with("update") || key.starts_with("patch") ||
          key.starts_with("delete")) {
        n += count;
      }
    }
    return n;
  }

  devcluster::Engine engine{devcluster::EngineOptions{.background_gc = false}};
  devcluster::MemoryClient api{engine};
  FaultyApi faulty{api};
  standins::Layout layout;
  kube::Scheme scheme;
  kube::Client plain{api, scheme};     // the test's own reads and writes
  kube::Client client{faulty, scheme};  // the reconciler's, with faults when set
  support::FakeClock clock{std::chrono::system_clock::time_point(kT0)};
  kube::EventRecorder recorder{api, [this] {
                                 kube::EventRecorderOptions o;
                                 o.reporting_controller = "tavrin-operator";
                                 o.clock = &clock;
                                 return o;
                               }()};
  kube::metrics::Registry registry;
  op::metrics::Metrics metrics;
  FakeMinter minter;
  FakeRegistrar registrar;
  Options opts;
  AgentSessionReconciler rec;
};

}  // namespace op::session::testing

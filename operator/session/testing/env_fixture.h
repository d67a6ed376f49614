// File: env_fixture.h
//
// Test helper for the I/O steps of a session pass: a `SessionEnv` over the
// in-memory API server with the AgentSession and agent-sandbox CRDs (at one
// API version) installed, namespace "team", an event recorder the test can
// read, a fake clock, and a client that fails chosen requests.
//
//   EnvFixture f("v1beta1");
//   v1::AgentSession s = f.CreateSession(f.Session("s1"));
//   SessionBuild b = f.Build(s);
//   f.faults.Add("delete", "secrets", "s1-tavrin-input");     // every delete of it fails
//   EXPECT_FALSE(Teardown(f.env, s, false));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/crd.h"
#include "api/v1alpha1/register.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/events.h"
#include "kube/kinds.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "operator/options.h"
#include "operator/session/build.h"
#include "operator/session/sandbox_api.h"
#include "standins/crds.h"
#include "standins/layout.h"
#include "support/clock.h"

namespace op::session::testing {

// Every object the fixture creates, reads or lists is in this namespace, and the constructor
// creates it.
inline constexpr const char* kNs = "team";

// Forwards every request to `inner`, except those matching a rule, which fail
// with the rule's error (500 InternalError unless given) while the rule has
// uses left. Thread-safe.
class FaultyClient : public kube::ApiClient {
 public:
  // A single failure rule. It matches a request when verb and plural resource are equal and the
  // name is empty or equal.
  struct Rule {
    std::string verb;      // "get", "list", "create", "update", "updatestatus", "delete"
    std::string resource;  // plural: "secrets", "sandboxes"
    std::string name;      // "" matches every name
    support::Error error;
    // Counts down once for each failure it causes, and is skipped when it reaches 0. A negative
    // value is never decremented, so -1 fails every match.
    int uses = -1;  // -1: forever
  };

  explicit FaultyClient(kube::ApiClient& inner) : inner_(inner) {}

  // Rules are checked in the order they were added, and the first live match wins. A forever rule
  // therefore hides any later rule for the same request.
  void Add(std::string verb, std::string resource, std::string name = "",
           support::Error error = support::Error("injected failure", 500, "InternalError"), int uses = -1) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(verb), std::move(resource), std::move(name), std::move(error), uses});
  }
  // Removes the rules only; the counts kept for Count stay.
  void Clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // Requests seen so far by verb and plural resource (failed ones included).
  int Count(std::string_view verb, std::string_view resource) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [v, r] : seen_) n += (v == verb && r == resource) ? 1 : 0;
    return n;
  }

  support::Result<kube::Json> Get(const kube::Resource& r, std::string_view ns, std::string_view name) override {
    if (auto e = Injected("get", r, name)) return *e;
    return inner_.Get(r, ns, name);
  }
  support::Result<kube::Json> List(const kube::Resource& r, std::string_view ns,
                                   const kube::ListOptions& o) override {
    // A list has no single name, so it is matched with "". Only rules with an empty name can fail
    // it.
    if (auto e = Injected("list", r, "")) return *e;
    return inner_.List(r, ns, o);
  }
  support::Result<kube::Json> Create(const kube::Resource& r, std::string_view ns, const kube::Json& obj) override {
    // The name is taken from the object's metadata.name. An object without one is matched as "".
    if (auto e = Injected("create", r, NameOf(obj))) return *e;
    return inner_.Create(r, ns, obj);
  }
  support::Result<kube::Json> Update(const kube::Resource& r, std::string_view ns, const kube::Json& obj) override {
    if (auto e = Injected("update", r, NameOf(obj))) return *e;
    return inner_.Update(r, ns, obj);
  }
  support::Result<kube::Json> UpdateStatus(const kube::Resource& r, std::string_view ns,
                                           const kube::Json& obj) override {
    if (auto e = Injected("updatestatus", r, NameOf(obj))) return *e;
    return inner_.UpdateStatus(r, ns, obj);
  }
  support::Result<kube::Json> Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                                    kube::PatchType type, const kube::Json& patch, std::string_view sub) override {
    // Matched under the verb "patch".
    if (auto e = Injected("patch", r, name)) return *e;
    return inner_.Patch(r, ns, name, type, patch, sub);
  }
  support::Result<kube::Json> Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                                     const kube::DeleteOptions& o) override {
    if (auto e = Injected("delete", r, name)) return *e;
    return inner_.Delete(r, ns, name, o);
  }
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource& r, std::string_view ns,
                                                            const kube::ListOptions& o) override {
    // Watches are forwarded untouched: no rule applies to them and Count does not see them.
    return inner_.Watch(r, ns, o);
  }

 private:
  static std::string NameOf(const kube::Json& obj) {
    // value() with a JSON pointer gives "" when the path is missing, instead of throwing.
    return obj.value(kube::Json::json_pointer("/metadata/name"), std::string());
  }
  std::optional<support::Error> Injected(std::string_view verb, const kube::Resource& r, std::string_view name) {
    std::lock_guard lock(mu_);
    // The request is recorded before the rules are checked, so failed requests are counted too.
    seen_.emplace_back(std::string(verb), r.resource);
    for (Rule& rule : rules_) {
      if (rule.uses == 0 || rule.verb != verb || rule.resource != r.resource) continue;
      if (!rule.name.empty() && rule.name != name) continue;
      if (rule.uses > 0) --rule.uses;
      return rule.error;
    }
    return std::nullopt;
  }

  kube::ApiClient& inner_;
  // Mutable so that the const Count can take the lock.
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// One recorded event, its series expanded into `count`.
struct SeenEvent {
  std::string type;
  std::string reason;
  std::string note;
  // Stays 1 for an event that has no series.
  int count = 1;
};

// Wires an in-memory API server, a fault-injecting client over it and a SessionEnv over that
// client. Members are built in the order they are declared, so api exists before faults wraps it,
// faults exists before client uses it, and clock exists before recorder takes its address.
class EnvFixture {
 public:
  explicit EnvFixture(std::string sandbox_version = "v1beta1")
      : faults(api), client(faults, scheme), env(client, client, options) {
    // The sandbox version must be set before the scheme registration and the CRD install below,
    // because both read it.
    options.sandbox.version = std::move(sandbox_version);
    options.bootstrap_audience = "tavrin-broker";
    options.gateway_url = "http://gateway.tavrin-system.svc:8080";
    scheme.Add<kube::Secret>();
    scheme.Add<kube::ConfigMap>();
    api::v1alpha1::AddToScheme(scheme);
    options.sandbox.AddToScheme(scheme);

    // A code under 300 counts as applied. EXPECT rather than ASSERT lets the constructor go on
    // after a failure.
    EXPECT_TRUE(engine.Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}).code <
                300);
    // The CRD is dumped and parsed again to get a kube::Json.
    EXPECT_TRUE(engine.Apply(kube::Json::parse(api::v1alpha1::Crd(api::v1alpha1::AgentSession::GetResource()).dump()))
                    .code < 300);
    for (const kube::Json& crd : standins::SandboxCrds(standins::Layout(options.sandbox.version))) {
      EXPECT_TRUE(engine.Apply(crd).code < 300) << crd.dump();
    }
    // The recorder and fake clock are attached after env is constructed, since the constructor is
    // not given them.
    env.recorder = &recorder;
    env.clock = &clock;
  }

  // ---- Objects ----
  static api::v1alpha1::AgentSession Session(std::string name) {
    api::v1alpha1::AgentSession s;
    s.metadata.name = std::move(name);
    s.metadata.namespace_ = kNs;
    s.spec.agent_ref = "coder";
    s.spec.user = "alice";
    return s;
  }
  static api::v1alpha1::Agent Agent() {
    api::v1alpha1::Agent a;
    a.metadata.name = "coder";
    a.metadata.namespace_ = kNs;
    a.spec.image = "registry.example/coder:1";
    a.spec.tier = "standard";
    return a;
  }
  static api::v1alpha1::TrustTier Tier(std::string template_name = "") {
    api::v1alpha1::TrustTier t;
    t.metadata.name = "standard";
    t.spec.runtime_class_name = "gvisor";
    t.spec.sandbox_template_name = std::move(template_name);
    return t;
  }

  // Stores the session (with the cleanup finalizer) and returns it as stored.
  api::v1alpha1::AgentSession CreateSession(api::v1alpha1::AgentSession s) {
    // The finalizer is added before the create. The store goes through api directly, so fault
    // rules cannot break this setup.
    s.metadata.AddFinalizer("tavrin.internal/cleanup");
    auto r = api.Create(api::v1alpha1::AgentSession::GetResource(), kNs, api::v1alpha1::ToJson(s));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return s;
    // Returns the stored copy, with any fields the server filled in. A failed create returns the
    // input instead, with the finalizer added.
    return *api::v1alpha1::FromJson<api::v1alpha1::AgentSession>(*r);
  }
  api::v1alpha1::AgentSession ReadSession(const std::string& name) {
    // Reads through client, and so through faults, so an active "get" rule on this resource fails
    // the read. A failure gives a default-constructed session.
    auto r = client.Get<api::v1alpha1::AgentSession>(kNs, name);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : api::v1alpha1::AgentSession{};
  }

  SessionBuild Build(const api::v1alpha1::AgentSession& s, std::string template_name = "") {
    SessionBuild b;
    b.session = s;
    b.agent = Agent();
    b.tier = Tier(std::move(template_name));
    // Options are copied at the call, so changes made to options afterwards do not reach this
    // build.
    b.options = options;
    return b;
  }

  // A Secret (or any object) as a session would own it.
  kube::Json LabelledSecret(const std::string& name, const std::string& session) const {
    // Only builds the JSON, with the session label and the managed-by label. Store it with
    // CreateJson.
    return {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata",
             {{"name", name},
              {"namespace", kNs},
              {"labels", {{"tavrin.internal/session", session}, {"app.kubernetes.io/managed-by", "tavrin-operator"}}}}},
            {"data", {{"k", "dg=="}}}};
  }
  // Writes through api directly, past the fault rules.
  void CreateJson(const kube::Resource& r, const kube::Json& obj) {
    auto res = api.Create(r, kNs, obj);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
  }
  bool Exists(const kube::Resource& r, const std::string& name) {
    auto res = api.Get(r, kNs, name);
    // Any error counts as absent, not only a not-found error.
    return static_cast<bool>(res);
  }
  kube::Json GetJson(const kube::Resource& r, const std::string& name) {
    auto res = api.Get(r, kNs, name);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : kube::Json();
  }

  // Events recorded so far on objects of the namespace, oldest first.
  std::vector<SeenEvent> Events() {
    // Flushes the recorder with a five-second bound, so events it has not yet written can show up
    // in the list.
    recorder.Flush(std::chrono::seconds(5));
    std::vector<SeenEvent> out;
    auto list = api.List(kube::Event::GetResource(), kNs, {});
    EXPECT_TRUE(list);
    if (!list) return out;
    for (const kube::Json& j : list->at("items")) {
      auto e = kube::Decode<kube::Event>(j);
      // Items that do not decode as events are silently skipped.
      if (!e) continue;
      SeenEvent s;
      s.type = e->type;
      s.reason = e->reason;
      s.note = e->note;
      if (e->series) s.count = e->series->count;
      out.push_back(std::move(s));
    }
    return out;
  }
  int EventCount(std::string_view reason) {
    int n = 0;
    // Sums the series counts, so one event whose series count is 3 adds 3.
    for (const SeenEvent& e : Events()) n += e.reason == reason ? e.count : 0;
    return n;
  }

  // A fixed starting time, shared by the recorder and env, so event times are the same on every
  // run.
  support::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  // Background garbage collection is off.
  devcluster::Engine engine{devcluster::EngineOptions{.background_gc = false}};
  devcluster::MemoryClient api{engine};
  FaultyClient faults;
  kube::Scheme scheme;
  kube::Client client;
  // The recorder writes through api, past the fault rules, and stamps events with the fake clock.
  // Its options are built by a lambda called in place.
  kube::EventRecorder recorder{api, [this] {
                                 kube::EventRecorderOptions o;
                                 o.reporting_controller = "tavrin-operator";
                                 o.clock = &clock;
                                 return o;
                               }()};
  Options options;
  SessionEnv env;
};

}  // namespace op::session::testing

// File: env.h
//
// The environment of controller tests: the local cluster's engine in
// process with the CRDs of tavrin.internal installed, a scheme with those
// kinds and the core kinds, an uncached typed client, an event recorder whose
// events the test reads back, a fake clock, targeted fault injection and
// request counters. A reconciler gets its collaborators from it; the test
// seeds objects, runs passes and reads the results:
//
//   op::testenv::Env env;                       // namespaces tavrin-system and team
//   AgentReconciler r;
//   r.client = &env.client();
//   r.recorder = &env.recorder();
//   r.clock = &env.clock();
//   env.Create(agent);
//   ASSERT_TRUE(r.Reconcile({"team", "a"}));
//   EXPECT_EQ(env.Get<v1::Agent>("team", "a").status.observed_generation, 1);
//   EXPECT_EQ(env.EventsFor("team", "a").size(), 1u);
//
//   // The next status write of team/a fails as an overloaded server answers.
//   env.FailCalls(op::testenv::Calls("update", "agents").In("team").Named("a").Subresource("status"),
//                 op::testenv::ServerError("etcdserver: request timed out"), 1);
//
// The helpers Create/Get/Find/UpdateStatus/Delete/Apply act on the engine
// directly (no faults, no counters of the code under test are disturbed
// beyond their own request); the code under test goes through api()/client(),
// where the faults apply. The namespace is op::testenv (not `testing`, which
// would hide GoogleTest's inside namespace op).
//
// Thread-safe where the parts are (engine, clients, recorder, clock, fault
// rules); the object helpers report failures through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/client.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "kube/kinds.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::testenv {

// 2027-01-15T08:00:00Z, the fake clock's default start.
inline constexpr std::chrono::sys_seconds kStart{std::chrono::seconds{1'800'000'000}};
inline constexpr std::string_view kGatewayNamespace = "tavrin-system";

// One call of the code under test, as the fault rules see it.
struct Call {
  std::string_view verb;  // "get", "list", "create", "update", "patch", "delete", "watch"
  const kube::Resource* resource = nullptr;
  std::string_view namespace_;
  std::string_view name;         // for creates and updates: the body's metadata.name
  std::string_view subresource;  // "status" for status writes, "" otherwise
  const kube::Json* body = nullptr;  // creates, updates, patches
};

// Which calls a fault rule answers. Empty verb, resource, namespace or name
// match any; the subresource matches any until Subresource() sets it ("" is
// the object itself, "status" its status).
struct CallMatch {
  std::string verb;
  std::string resource;  // plural: "secrets", "agentsessions"
  std::string namespace_;
  std::string name;
  std::optional<std::string> subresource;

  CallMatch& In(std::string ns);
  CallMatch& Named(std::string n);
  CallMatch& Subresource(std::string s);
  bool Matches(const Call& c) const;
};
// Calls(verb, plural): the start of a match.
CallMatch Calls(std::string verb, std::string resource = {});

// Errors as an API server sends them.
support::Error ServerError(std::string message);  // 500 InternalError
support::Error ConflictError(const kube::Resource& r, std::string_view name);
support::Error NotFoundError(const kube::Resource& r, std::string_view name);

// An ApiClient that asks its rules before passing a call on: the first rule
// that returns an error answers the call, which never reaches `inner`.
class FaultyClient : public kube::ApiClient {
 public:
  using Rule = std::function<std::optional<support::Error>(const Call&)>;

  explicit FaultyClient(kube::ApiClient& inner) : inner_(inner) {}

  void AddRule(Rule rule);
  void ClearRules();

  support::Result<kube::Json> Get(const kube::Resource& r, std::string_view ns, std::string_view name) override;
  support::Result<kube::Json> List(const kube::Resource& r, std::string_view ns,
                                   const kube::ListOptions& opts) override;
  support::Result<kube::Json> Create(const kube::Resource& r, std::string_view ns, const kube::Json& obj) override;
  support::Result<kube::Json> Update(const kube::Resource& r, std::string_view ns, const kube::Json& obj) override;
  support::Result<kube::Json> UpdateStatus(const kube::Resource& r, std::string_view ns,
                                           const kube::Json& obj) override;
  support::Result<kube::Json> Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                                    kube::PatchType type, const kube::Json& patch,
                                    std::string_view subresource = {}) override;
  support::Result<kube::Json> Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                                     const kube::DeleteOptions& opts = {}) override;
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource& r, std::string_view ns,
                                                            const kube::ListOptions& opts) override;

 private:
  std::optional<support::Error> Check(const Call& c);

  kube::ApiClient& inner_;
  std::mutex mu_;
  std::vector<Rule> rules_;
};

struct EnvOptions {
  // Created at start, besides the engine's own (default, kube-system, ...).
  std::vector<std::string> namespaces = {std::string(kGatewayNamespace), "team"};
  support::Clock::WallTime start = kStart;
  // The CRDs of every kind of tavrin.internal.
  bool install_crds = true;
};

class Env {
 public:
  Env();
  explicit Env(EnvOptions options);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  devcluster::Engine& engine() { return engine_; }
  // What the code under test talks to: the engine behind the fault rules.
  kube::ApiClient& api() { return faulty_; }
  // The tavrin.internal kinds and Namespace, ConfigMap, Secret, Lease, Event;
  // register more (agent-sandbox kinds) before handing it out.
  kube::Scheme& scheme() { return scheme_; }
  // Uncached typed client over api().
  kube::Client& client() { return client_; }
  // Writes its events straight to the engine (faults do not apply), with the
  // fake clock's times.
  kube::EventRecorder& recorder() { return *recorder_; }
  support::FakeClock& clock() { return clock_; }

  // ---- Objects (straight to the engine) ----

  // Creates `obj` and returns it as stored; a refusal fails the test and
  // returns `obj` unchanged.
  template <class T>
  T Create(const T& obj) {
    auto r = Decode<T>(memory_.Create(ResourceOf(obj), obj.metadata.namespace_, Encode(obj)));
    if (!r) {
      ADD_FAILURE() << "create " << obj.metadata.namespace_ << "/" << obj.metadata.name << ": " << r.error().message;
      return obj;
    }
    return *std::move(r);
  }
  // The stored object; nullopt when it does not exist (other errors fail the test).
  template <class T>
  std::optional<T> Find(std::string_view ns, std::string_view name) {
    auto j = memory_.Get(T::GetResource(), ns, name);
    if (!j) {
      if (!kube::IsNotFound(j.error())) ADD_FAILURE() << "get " << ns << "/" << name << ": " << j.error().message;
      return std::nullopt;
    }
    auto r = Decode<T>(*std::move(j));
    if (!r) {
      ADD_FAILURE() << "decode " << ns << "/" << name << ": " << r.error().message;
      return std::nullopt;
    }
    return *std::move(r);
  }
  // The stored object; its absence fails the test (and returns T{}).
  template <class T>
  T Get(std::string_view ns, std::string_view name) {
    std::optional<T> v = Find<T>(ns, name);
    if (!v) {
      ADD_FAILURE() << T::GetResource().kind << " " << ns << "/" << name << " not found";
      return T{};
    }
    return *std::move(v);
  }
  // Writes the status of `obj` (as another component would) and returns the
  // object as stored.
  template <class T>
  T UpdateStatus(const T& obj) {
    auto r = Decode<T>(memory_.UpdateStatus(ResourceOf(obj), obj.metadata.namespace_, Encode(obj)));
    if (!r) {
      ADD_FAILURE() << "update status " << obj.metadata.namespace_ << "/" << obj.metadata.name << ": "
                    << r.error().message;
      return obj;
    }
    return *std::move(r);
  }
  // Updates `obj` (a user's edit) and returns it as stored.
  template <class T>
  T Update(const T& obj) {
    auto r = Decode<T>(memory_.Update(ResourceOf(obj), obj.metadata.namespace_, Encode(obj)));
    if (!r) {
      ADD_FAILURE() << "update " << obj.metadata.namespace_ << "/" << obj.metadata.name << ": " << r.error().message;
      return obj;
    }
    return *std::move(r);
  }
  // Deletes the object (kept while finalizers remain); any refusal,
  // NotFound too, fails the test.
  template <class T>
  void Delete(std::string_view ns, std::string_view name) {
    auto r = memory_.Delete(T::GetResource(), ns, name);
    if (!r) ADD_FAILURE() << "delete " << ns << "/" << name << ": " << r.error().message;
  }
  // Deletes `obj` (typed or Unstructured), as Delete<T> above.
  template <class T>
  void Delete(const T& obj) {
    auto r = memory_.Delete(ResourceOf(obj), obj.metadata.namespace_, obj.metadata.name);
    if (!r) {
      ADD_FAILURE() << "delete " << obj.metadata.namespace_ << "/" << obj.metadata.name << ": " << r.error().message;
    }
  }
  // An object of a kind without a struct (registered in scheme(), such as
  // the agent-sandbox kinds); nullopt when it does not exist.
  std::optional<kube::Unstructured> FindUnstructured(const kube::GroupVersionKind& gvk, std::string_view ns,
                                                     std::string_view name);
  // Creates or replaces any object given as JSON (CRDs, namespaces, kinds
  // without a struct); a refusal fails the test.
  void Apply(const kube::Json& object);
  void CreateNamespace(std::string_view name);
  // Runs garbage collection and namespace cleanup to the end.
  void CollectGarbage() { engine_.Flush(); }

  // ---- Faults ----

  // The next `times` calls matching `match` (every one when `times` < 0)
  // are answered with `error`.
  void FailCalls(CallMatch match, support::Error error, int times = -1);
  // Any rule: return an error to answer the call with it.
  void AddFaultRule(FaultyClient::Rule rule) { faulty_.AddRule(std::move(rule)); }
  void ClearFaults() { faulty_.ClearRules(); }

  // ---- Counters (every request that reached the engine, helpers included) ----

  // Creates, updates, patches and deletes so far, of one plural resource
  // ("" = all, events included). Queued events are written first.
  std::int64_t Writes(std::string_view resource = {});
  std::int64_t Requests(std::string_view verb, std::string_view resource) const {
    return engine_.RequestCount(verb, resource);
  }

  // ---- Events ----

  // Every event written so far (queued ones are written first), in the
  // order of their last write.
  std::vector<kube::Event> Events();
  // The events regarding the object `ns`/`name`.
  std::vector<kube::Event> EventsFor(std::string_view ns, std::string_view name);
  // Waits until queued events are written.
  void FlushEvents();

 private:
  template <class T>
  static kube::Json Encode(const T& obj) {
    if constexpr (api::v1alpha1::Kind<T>) {
      return api::v1alpha1::ToJson(obj);
    } else {
      return kube::Json(obj);
    }
  }
  template <class T>
  static support::Result<T> Decode(support::Result<kube::Json> j) {
    if (!j) return support::Fail(std::move(j).error());
    if constexpr (api::v1alpha1::Kind<T>) {
      return api::v1alpha1::FromJson<T>(*j);
    } else {
      return kube::Decode<T>(*j);
    }
  }
  template <class T>
  kube::Resource ResourceOf(const T& obj) const {
    if constexpr (kube::TypedKind<T>) {
      (void)obj;
      return T::GetResource();
    } else {
      auto r = scheme_.ResourceFor(obj.Gvk());
      if (!r) {
        ADD_FAILURE() << r.error().message;
        return kube::Resource{};
      }
      return *r;
    }
  }

  devcluster::Engine engine_;
  devcluster::MemoryClient memory_;
  FaultyClient faulty_;
  kube::Scheme scheme_;
  kube::Client client_;
  support::FakeClock clock_;
  std::unique_ptr<kube::EventRecorder> recorder_;
};

}  // namespace op::testenv

// File: fixture.h
//
// Test helper: the stand-in reconcilers against the in-memory engine of the
// local cluster, with the agent-sandbox CRDs of one version installed, a
// namespace "team", an uncached client and a clock the test moves.
//
//   standins::testing::Fixture f("v1alpha1");
//   f.Create(f.SandboxObject("s1", f.PodTemplate()));
//   standins::SandboxReconciler r(f.env, std::chrono::seconds(1));
//   r.Reconcile({"team", "s1"});
//   f.clock += std::chrono::seconds(1);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/errors.h"
#include "kube/typed_client.h"
#include "standins/contract.h"
#include "standins/crds.h"
#include "standins/env.h"
#include "support/timefmt.h"

namespace standins::testing {

// Every object the fixture creates, reads or lists lives in this namespace, which the constructor
// creates.
inline constexpr const char* kNs = "team";

class Fixture {
 public:
  // The member initialisers follow declaration order (engine, api, layout, scheme, client), and
  // client and env refer to earlier members. The fixture must therefore stay where it was built,
  // and env.now captures this as well.
  explicit Fixture(std::string version, devcluster::EngineOptions engine_options = {.background_gc = false})
      : engine(engine_options), api(engine), layout(std::move(version)) {
    layout.AddToScheme(scheme);
    kube::Context ctx;
    // Failures here only mark the test failed; construction carries on.
    auto installed = InstallCrds(api, layout, ctx, std::chrono::seconds(10));
    EXPECT_TRUE(installed) << installed.error().message;
    // The Namespace is created directly through the in-memory client, with an empty namespace
    // argument.
    EXPECT_TRUE(api.Create({"", "v1", "namespaces", "Namespace", false}, "",
                           {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}));
    // Reader and client are the same uncached client, so a reconciler under test sees each write
    // at once.
    env.client = &client;
    env.reader = &client;
    env.layout = layout;
    // Reconcilers read time only through env.now, which returns the member clock, so a test moves
    // time by changing clock.
    env.now = [this] { return clock; };
  }

  // ---- Objects as their clients write them ----
  static Json PodTemplate(std::string container = "agent") {
    return {{"metadata", {{"labels", {{"tavrin.internal/session", "s"}}}, {"annotations", {{"note", "n"}}}}},
            {"spec",
             {{"restartPolicy", "Never"},
              {"containers", Json::array({{{"name", container}, {"image", "registry.example/agent:1"}}})}}}};
  }
  Json SandboxObject(const std::string& name, Json pod_template, Json extra_spec = Json::object()) const {
    Json spec = {{"podTemplate", std::move(pod_template)}};
    // Keys of extra_spec are added next to podTemplate and replace it if one is named podTemplate.
    for (auto& [k, v] : extra_spec.items()) spec[k] = v;
    return Object(layout.Sandbox(), name, std::move(spec));
  }
  Json TemplateObject(const std::string& name) const {
    return Object(layout.SandboxTemplate(), name, {{"podTemplate", PodTemplate()}});
  }
  Json PoolObject(const std::string& name, std::int64_t replicas, const std::string& tmpl) const {
    return Object(layout.SandboxWarmPool(), name, {{"replicas", replicas}, {"sandboxTemplateRef", {{"name", tmpl}}}});
  }
  // A claim as the operator builds it: the pool (current layout) or the
  // template (legacy layout), and a lifecycle.
  Json ClaimObject(const std::string& name, const std::string& pool, const std::string& tmpl,
                   std::string shutdown = "") const {
    Json spec = Json::object();
    // The legacy layout names only the template and ignores pool; the current one names only the
    // pool and ignores tmpl.
    if (layout.Legacy()) {
      spec["sandboxTemplateRef"] = {{"name", tmpl}};
    } else {
      spec["warmPoolRef"] = {{"name", pool}};
    }
    // An empty shutdown leaves lifecycle out entirely.
    if (!shutdown.empty()) spec["lifecycle"] = {{"shutdownTime", shutdown}, {"shutdownPolicy", "Delete"}};
    return Object(layout.SandboxClaim(), name, std::move(spec));
  }
  static Json Object(const kube::Resource& r, const std::string& name, Json spec) {
    return {{"apiVersion", r.ApiVersion()},
            {"kind", r.kind},
            {"metadata", {{"name", name}, {"namespace", kNs}}},
            {"spec", std::move(spec)}};
  }

  // ---- Reads and writes ----
  Json Create(const kube::Resource& r, const Json& obj) {
    auto out = api.Create(r, kNs, obj);
    EXPECT_TRUE(out) << out.error().message;
    // On failure the test is marked failed and a null Json is returned so the test can carry on.
    return out ? *out : Json();
  }
  // The object, or null when it does not exist.
  Json Get(const kube::Resource& r, const std::string& name) {
    auto out = api.Get(r, kNs, name);
    if (!out) {
      // Only NotFound yields the null result quietly; any other error also fails the test.
      EXPECT_TRUE(kube::IsNotFound(out.error())) << out.error().message;
      return Json();
    }
    return *out;
  }
  std::vector<Json> List(const kube::Resource& r, const std::string& selector = "") {
    kube::ListOptions o;
    o.label_selector = selector;
    auto out = api.List(r, kNs, o);
    EXPECT_TRUE(out) << out.error().message;
    std::vector<Json> items;
    if (out) {
      for (const Json& i : (*out)["items"]) items.push_back(i);
    }
    return items;
  }
  void MergePatch(const kube::Resource& r, const std::string& name, const Json& patch,
                  std::string_view subresource = {}) {
    auto out = api.Patch(r, kNs, name, kube::PatchType::kMerge, patch, subresource);
    EXPECT_TRUE(out) << out.error().message;
  }
  // Sets a condition on an object's status as its controller would.
  void SetStatusCondition(const kube::Resource& r, const std::string& name, const std::string& type,
                          const std::string& status, const std::string& reason, const std::string& message = "") {
    Json obj = Get(r, name);
    // A missing status starts from an empty object so SetCondition has somewhere to write.
    Json st = obj.contains("status") ? obj["status"] : Json::object();
    // The condition records the object's metadata.generation (0 when absent) and the fixture clock
    // as its time.
    SetCondition(st, {type, status, reason, message}, obj["metadata"].value("generation", 0), clock);
    // Only conditions are patched, through the status subresource, so other status fields stay as
    // they are.
    MergePatch(r, name, {{"status", {{"conditions", st["conditions"]}}}}, "status");
  }
  // Sums the engine's request counts whose key begins with a mutating verb. Comparing two calls
  // shows whether a reconcile wrote anything.
  std::int64_t Writes() {
    std::int64_t n = 0;
    for (const auto& [key, count] : engine.RequestCounts()) {
      if (key.starts_with("create") || key.starts_with("update") || key.starts_with("patch") ||
          key.starts_with("delete")) {
        n += count;
      }
    }
    return n;
  }
  static std::string Rfc3339(TimePoint t) { return support::FormatRFC3339(t); }

  devcluster::Engine engine;
  devcluster::MemoryClient api;
  Layout layout;
  kube::Scheme scheme;
  kube::Client client{api, scheme};
  // Starts 1,800,000,000 seconds after the clock's epoch; tests move it forward with +=.
  TimePoint clock = TimePoint(std::chrono::seconds(1'800'000'000));
  Env env;
};

// The condition of that type, or an empty one.
inline Condition Cond(const Json& obj, std::string_view type) {
  // A missing condition yields a default Condition, so a test can compare its status without
  // checking presence first.
  return GetCondition(obj, type).value_or(Condition{});
}

}  // namespace standins::testing

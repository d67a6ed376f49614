/*
 * Builds and installs the CustomResourceDefinitions for the four Sandbox kinds of a Layout. Each
 * definition has one served and stored version with a status subresource, spec and status schemas
 * that keep unknown fields, and printer columns ending in Age. InstallCrds first applies every
 * CRD, creating it or replacing its spec with a few retries. It then polls each in turn until it
 * is Established and its resource can be listed, all within one shared deadline.
 */
#include "standins/crds.h"

#include <thread>

#include "kube/errors.h"
#include "standins/object.h"

namespace standins {
namespace {

// One printer column: its header, its value type and the JSONPath its value is read from.
struct Column {
  const char* name;
  const char* type;
  const char* json_path;
};

Json Definition(const kube::Resource& r, std::string singular, const std::vector<Column>& columns) {
  // Spec and status accept any content; the API server does not validate or prune their fields.
  Json preserve = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  Json version = {{"name", r.version},
                  {"served", true},
                  {"storage", true},
                  {"subresources", {{"status", Json::object()}}},
                  {"schema",
                   {{"openAPIV3Schema",
                     {{"type", "object"}, {"properties", {{"spec", preserve}, {"status", preserve}}}}}}}};
  Json cols = Json::array();
  for (const Column& c : columns) cols.push_back({{"name", c.name}, {"type", c.type}, {"jsonPath", c.json_path}});
  // Age is always the last column, after those passed in.
  cols.push_back({{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}});
  version["additionalPrinterColumns"] = std::move(cols);
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", r.resource + "." + r.group}}},
          {"spec",
           {{"group", r.group},
            {"names",
             {{"kind", r.kind}, {"listKind", r.kind + "List"}, {"plural", r.resource}, {"singular", singular}}},
            {"scope", "Namespaced"},
            {"versions", Json::array({version})}}}};
}

// Shows the status of the condition whose type is "Ready", or nothing when it has none.
constexpr Column kReadyColumn{"Ready", "string", ".status.conditions[?(@.type==\"Ready\")].status"};

}  // namespace

// InstallCrds pairs crds[i] with resources[i] in its own list, so both must keep this order.
std::vector<Json> SandboxCrds(const Layout& layout) {
  return {
      Definition(layout.Sandbox(), "sandbox", {kReadyColumn}),
      Definition(layout.SandboxClaim(), "sandboxclaim",
                 {{"Sandbox", "string", ".status.sandbox.name"}, kReadyColumn}),
      Definition(layout.SandboxTemplate(), "sandboxtemplate", {}),
      Definition(layout.SandboxWarmPool(), "sandboxwarmpool",
                 {{"Replicas", "integer", ".spec.replicas"}, {"Ready", "integer", ".status.readyReplicas"}}),
  };
}

// For example, group "g.io" and resource "things" give "g.io_things.yaml".
std::string CrdFileName(const kube::Resource& r) { return r.group + "_" + r.resource + ".yaml"; }

namespace {

support::Status Apply(kube::ApiClient& api, const Json& crd) {
  const std::string name = StringAt(crd, {"metadata", "name"});
  // AlreadyExists on create (another installer got there first) and Conflict on update retry from
  // a fresh Get. Retries are allowed while attempt < 5, so a CRD gets at most six tries before the
  // error is returned.
  for (int attempt = 0;; ++attempt) {
    auto current = api.Get(CrdResource(), "", name);
    if (!current) {
      if (!kube::IsNotFound(current.error())) return support::Wrap(current.error(), "get CRD " + name);
      auto created = api.Create(CrdResource(), "", crd);
      if (created) return support::Ok();
      if (kube::IsAlreadyExists(created.error()) && attempt < 5) continue;
      return support::Wrap(created.error(), "create CRD " + name);
    }
    Json next = *current;
    // Only spec is replaced, keeping the server's metadata and status; an unchanged spec means no
    // write.
    next["spec"] = crd["spec"];
    if (next == *current) return support::Ok();
    auto updated = api.Update(CrdResource(), "", next);
    if (updated) return support::Ok();
    if (kube::IsConflict(updated.error()) && attempt < 5) continue;
    return support::Wrap(updated.error(), "update CRD " + name);
  }
}

// Established, and the resource is served (a real API server may need a
// moment between the two).
support::Result<bool> Served(kube::ApiClient& api, const Json& crd, const kube::Resource& r) {
  // A CRD not yet Established, or a resource list answered with 404, counts as not served yet; any
  // other error fails the install.
  auto current = api.Get(CrdResource(), "", StringAt(crd, {"metadata", "name"}));
  if (!current) return support::Fail(std::move(current).error());
  if (!IsConditionTrue(*current, "Established")) return false;
  kube::ListOptions one;
  // A one-item list is enough to prove the resource is served.
  one.limit = 1;
  auto listed = api.List(r, "", one);
  if (listed) return true;
  if (listed.error().code == 404) return false;
  return support::Fail(std::move(listed).error());
}

}  // namespace

support::Status InstallCrds(kube::ApiClient& api, const Layout& layout, const kube::Context& ctx,
                            std::chrono::milliseconds timeout) {
  const std::vector<Json> crds = SandboxCrds(layout);
  const std::vector<kube::Resource> resources = {layout.Sandbox(), layout.SandboxClaim(), layout.SandboxTemplate(),
                                                 layout.SandboxWarmPool()};
  for (const Json& crd : crds) RETURN_IF_ERROR(Apply(api, crd));
  // One deadline covers all CRDs, so a slow first CRD shortens the wait left for the others.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0; i < crds.size(); ++i) {
    for (;;) {
      ASSIGN_OR_RETURN(bool ready, Served(api, crds[i], resources[i]));
      if (ready) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return support::Fail("CRD " + StringAt(crds[i], {"metadata", "name"}) + " is not established after " +
                             std::to_string(timeout.count()) + "ms");
      }
      // The poll repeats every 100ms; WaitFor returning true means ctx was cancelled.
      if (ctx.WaitFor(std::chrono::milliseconds(100))) return support::Fail("cancelled while installing CRDs");
    }
  }
  return support::Ok();
}

}  // namespace standins

/*
 * Defines the out-of-line members of the v1alpha1 kinds: Duration and Time parse their kept text
 * through the support parsers, AgentSpec derives its effective scopes, and one static table of 13
 * resources backs FindResource and every GetResource(). Each kind and its list kind read the same
 * table entry by a fixed index, so the order of kAll and the At() indices must stay in step.
 */
#include "api/v1alpha1/types.h"

#include <algorithm>

#include "api/v1alpha1/register.h"
#include "support/duration.h"
#include "support/timefmt.h"

namespace api::v1alpha1 {

support::Result<std::chrono::nanoseconds> Duration::Parse() const {
  return support::ParseDuration(text);
}

support::Result<std::chrono::sys_seconds> Time::Parse() const {
  return support::ParseRFC3339(text);
}

// Example: scopes empty, tools named "search" and "fetch", profile "browser" gives "tools:search",
// "tools:fetch", "tools:tavrin-egress". When scopes is set, tools are ignored.
std::vector<std::string> AgentSpec::EffectiveScopes() const {
  std::vector<std::string> out;
  if (!scopes.empty()) {
    out = scopes;
  } else {
    // The extra slot is for the single profile scope.
    out.reserve(tools.size() + 1);
    for (const auto& t : tools) out.push_back("tools:" + t.name);
  }
  // Only the profile scope is checked for duplicates; repeats already in scopes, or two tools
  // sharing a name, are kept.
  auto add_once = [&out](std::string_view scope) {
    if (std::find(out.begin(), out.end(), scope) == out.end()) out.emplace_back(scope);
  };
  if (profile == "browser") add_once("tools:tavrin-egress");
  if (profile == "codeInterpreter") add_once("tools:tavrin-exec");
  return out;
}

namespace {

kube::Resource Make(std::string plural, std::string kind, bool namespaced) {
  return kube::Resource{std::string(kGroup), std::string(kVersion), std::move(plural),
                        std::move(kind), namespaced};
}

}  // namespace

const std::vector<kube::Resource>& Resources() {
  // A function-local static, built once on first call and never changed, so the references and
  // pointers handed out stay valid for the whole program.
  static const std::vector<kube::Resource> kAll = {
      Make("agents", "Agent", true),
      Make("trusttiers", "TrustTier", false),
      Make("agentsessions", "AgentSession", true),
      Make("agentsessionsnapshots", "AgentSessionSnapshot", true),
      Make("agentrevocations", "AgentRevocation", true),
      Make("toolpolicies", "ToolPolicy", true),
      Make("mcpservers", "MCPServer", true),
      Make("memorystores", "MemoryStore", true),
      Make("budgetpolicies", "BudgetPolicy", false),
      Make("a2apeers", "A2APeer", true),
      Make("connectedaccounts", "ConnectedAccount", true),
      Make("tenants", "Tenant", false),
      Make("sovereigntypolicies", "SovereigntyPolicy", false),
  };
  return kAll;
}

// Linear, case-sensitive match on item kinds only; a list kind such as "AgentList" or an unknown
// kind yields nullptr.
const kube::Resource* FindResource(std::string_view kind) {
  for (const auto& r : Resources()) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

namespace {
// Unchecked index; i must be below 13.
const kube::Resource& At(std::size_t i) { return Resources()[i]; }
}  // namespace

// Each index is a position in kAll; reordering the table silently changes what these return. A
// list kind returns its item kind's entry.
const kube::Resource& Agent::GetResource() { return At(0); }
const kube::Resource& AgentList::GetResource() { return At(0); }
const kube::Resource& TrustTier::GetResource() { return At(1); }
const kube::Resource& TrustTierList::GetResource() { return At(1); }
const kube::Resource& AgentSession::GetResource() { return At(2); }
const kube::Resource& AgentSessionList::GetResource() { return At(2); }
const kube::Resource& AgentSessionSnapshot::GetResource() { return At(3); }
const kube::Resource& AgentSessionSnapshotList::GetResource() { return At(3); }
const kube::Resource& AgentRevocation::GetResource() { return At(4); }
const kube::Resource& AgentRevocationList::GetResource() { return At(4); }
const kube::Resource& ToolPolicy::GetResource() { return At(5); }
const kube::Resource& ToolPolicyList::GetResource() { return At(5); }
const kube::Resource& MCPServer::GetResource() { return At(6); }
const kube::Resource& MCPServerList::GetResource() { return At(6); }
const kube::Resource& MemoryStore::GetResource() { return At(7); }
const kube::Resource& MemoryStoreList::GetResource() { return At(7); }
const kube::Resource& BudgetPolicy::GetResource() { return At(8); }
const kube::Resource& BudgetPolicyList::GetResource() { return At(8); }
const kube::Resource& A2APeer::GetResource() { return At(9); }
const kube::Resource& A2APeerList::GetResource() { return At(9); }
const kube::Resource& ConnectedAccount::GetResource() { return At(10); }
const kube::Resource& ConnectedAccountList::GetResource() { return At(10); }
const kube::Resource& Tenant::GetResource() { return At(11); }
const kube::Resource& TenantList::GetResource() { return At(11); }
const kube::Resource& SovereigntyPolicy::GetResource() { return At(12); }
const kube::Resource& SovereigntyPolicyList::GetResource() { return At(12); }

}  // namespace api::v1alpha1

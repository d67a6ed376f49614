/*
 * Assembles the session's NetworkPolicy as unstructured JSON: a pod selector chosen by mode,
 * ingress from the gateway alone, and egress rules added per tier, attestation and claim mode,
 * with DNS prepended only when some other egress rule exists.
 */
#include "operator/session/netpol.h"

#include "api/v1alpha1/constants.h"

namespace op::session {
namespace {

using kube::Json;

// Kubernetes sets this label on every namespace to the namespace's own name, so it selects a
// namespace by name.
constexpr std::string_view kNamespaceNameLabel = "kubernetes.io/metadata.name";
constexpr std::string_view kAppNameLabel = "app.kubernetes.io/name";

// Pods labelled app.kubernetes.io/name=`app` in the gateway namespace.
Json PlatformPeer(std::string_view app, const std::string& gateway_ns) {
  // Pod and namespace selectors in one peer must both match, so only pods of that app inside the
  // gateway namespace qualify.
  return {{"podSelector", {{"matchLabels", {{std::string(kAppNameLabel), std::string(app)}}}}},
          {"namespaceSelector", {{"matchLabels", {{std::string(kNamespaceNameLabel), gateway_ns}}}}}};
}

Json Port(std::string_view protocol, std::int64_t port) { return {{"protocol", std::string(protocol)}, {"port", port}}; }

}  // namespace

const kube::Resource& NetworkPolicyResource() {
  static const kube::Resource r = [] {
    kube::Resource res;
    res.group = "networking.k8s.io";
    res.version = "v1";
    res.resource = "networkpolicies";
    res.kind = "NetworkPolicy";
    res.namespaced = true;
    return res;
  }();
  return r;
}

std::optional<std::map<std::string, std::string>> NetworkPolicyPodSelector(const SandboxRef& ref,
                                                                           const SessionBuild& b) {
  if (!b.ClaimMode()) return std::map<std::string, std::string>{{std::string(api::v1alpha1::kLabelSession), b.Name()}};
  // No UID yet means no selector; the caller then skips the policy for this pass.
  if (ref.claim_uid.empty()) return std::nullopt;
  return std::map<std::string, std::string>{{std::string(kClaimUIDLabel), ref.claim_uid}};
}

kube::Unstructured BuildNetworkPolicy(const std::map<std::string, std::string>& pod_selector, const SessionBuild& b) {
  const std::string& gw_ns = b.options.gateway_namespace;

  Json egress = Json::array();
  // The comparison is exact: "Deny-All" or any other value keeps the gateway rule.
  if (b.tier.spec.egress != kEgressDenyAll) {
    egress.push_back({{"to", Json::array({PlatformPeer(kGatewayApp, gw_ns)})}});
  }
  if (b.attest) egress.push_back({{"to", Json::array({PlatformPeer(kAttestApp, gw_ns)})}});
  if (b.ClaimMode()) {
    egress.push_back({{"to", Json::array({PlatformPeer(kIdentityApp, gw_ns)})},
                      {"ports", Json::array({Port("TCP", b.options.bootstrap_port)})}});
  }
  // DNS goes in front, and only when another rule exists: with none, policyTypes still lists
  // Egress, so all egress is blocked.
  if (!egress.empty()) {
    Json dns = {
        {"to", Json::array({{{"podSelector", {{"matchLabels", {{"k8s-app", "kube-dns"}}}}},
                             {"namespaceSelector", {{"matchLabels", {{std::string(kNamespaceNameLabel), "kube-system"}}}}}}})},
        {"ports", Json::array({Port("UDP", 53), Port("TCP", 53)})}};
    egress.insert(egress.begin(), std::move(dns));
  }

  // The ingress rule names no ports, so the gateway may reach every port of the pod.
  Json spec = {{"podSelector", {{"matchLabels", pod_selector}}},
               {"policyTypes", Json::array({"Ingress", "Egress"})},
               {"ingress", Json::array({{{"from", Json::array({PlatformPeer(kGatewayApp, gw_ns)})}}})}};
  // Left out rather than set to [] so a policy read back from the server compares equal to this
  // one.
  if (!egress.empty()) spec["egress"] = std::move(egress);

  kube::Unstructured np;
  np.SetGvk(NetworkPolicyResource().Gvk());
  np.metadata.name = NetworkPolicyName(b.Name());
  np.metadata.namespace_ = b.Namespace();
  np.metadata.labels = SessionLabels(b);
  np.metadata.owner_references = {SessionOwnerReference(b.session)};
  np.object["spec"] = std::move(spec);
  return np;
}

}  // namespace op::session

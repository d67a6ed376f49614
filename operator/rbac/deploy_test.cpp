// The operator's Deployment keeps the properties the install relies on.
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace op::rbac {
namespace {

// Resolves `rel` against deploy/ under TAVRIN_SOURCE_DIR. yaml-cpp's LoadFile throws when the file
// is missing or unparsable, and that fails the test.
YAML::Node Load(const std::string& rel) {
  return YAML::LoadFile(std::string(TAVRIN_SOURCE_DIR) + "/deploy/" + rel);
}

TEST(Deploy, OperatorDeploymentIsHardenedAndLeaderElected) {
  YAML::Node d = Load("manager/deployment.yaml");
  // Two replicas depend on the --leader-elect argument checked below, so only the elected replica
  // acts.
  EXPECT_EQ(d["spec"]["replicas"].as<int>(), 2);
  YAML::Node pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"].as<std::string>(), "tavrin-operator");
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  // ASSERT rather than EXPECT, because the checks below index containers[0] and would be
  // meaningless with no container or with several.
  ASSERT_EQ(pod["containers"].size(), 1u);
  YAML::Node c = pod["containers"][0];
  // as<> throws if args is absent or not a sequence of strings.
  auto args = c["args"].as<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "--leader-elect"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--health-probe-bind-address=:8081"), args.end());
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/healthz");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/readyz");
  // The probes refer to the port by name. The loop below ties the name "probes" to 8081, the port
  // in the bind-address argument.
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["port"].as<std::string>(), "probes");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["port"].as<std::string>(), "probes");
  bool probe_port = false;
  // If several ports are named "probes", the last one decides. If none is, the flag stays false.
  for (const auto& p : c["ports"]) {
    if (p["name"].as<std::string>() == "probes") probe_port = p["containerPort"].as<int>() == 8081;
  }
  EXPECT_TRUE(probe_port);
  EXPECT_TRUE(c["securityContext"]["readOnlyRootFilesystem"].as<bool>());
  EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>());
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"].as<std::vector<std::string>>(),
            std::vector<std::string>{"ALL"});
  // Only presence is checked, not values: an absent key yields an undefined node, which tests
  // false.
  for (const char* kind : {"requests", "limits"}) {
    EXPECT_TRUE(c["resources"][kind]["cpu"]) << kind;
    EXPECT_TRUE(c["resources"][kind]["memory"]) << kind;
  }
}

TEST(Deploy, MetricsServiceSelectsTheOperatorPods) {
  YAML::Node svc = Load("manager/metrics_service.yaml");
  YAML::Node d = Load("manager/deployment.yaml");
  EXPECT_EQ(svc["spec"]["selector"]["app.kubernetes.io/name"].as<std::string>(),
            d["spec"]["template"]["metadata"]["labels"]["app.kubernetes.io/name"].as<std::string>());
  EXPECT_EQ(svc["spec"]["ports"][0]["targetPort"].as<std::string>(), "metrics");
}

}  // namespace
}  // namespace op::rbac

/*
 * Tests the pod write path declared in pods.h against answers recorded from a real API server.
 * Every case first runs DefaultPod and asserts it returns no message, because the QoS class, the
 * status and the validation causes are all read from the defaulted pod. The tests then compare
 * PodQosClass and NewPodStatus, the filled-in defaults and the image pull policy, what AdmitPod
 * adds on create and on update, and the exact text and order of PodSpecCauses. The helpers
 * Container and Pod build minimal objects, so each case states only what it varies.
 */
#include "devcluster/pods.h"

#include <gtest/gtest.h>

namespace devcluster {
namespace {

using kube::Json;

// Uses a tagged image so the pull policy defaults to IfNotPresent. A null resources argument
// leaves the key absent instead of storing JSON null in it.
Json Container(std::string name, Json resources = nullptr) {
  Json c = {{"name", name}, {"image", "busybox:1.36"}};
  if (!resources.is_null()) c["resources"] = std::move(resources);
  return c;
}

// The pod is always named "p". The initContainers key is written only when init containers are
// given, so the plain case has no such key at all.
Json Pod(Json containers, Json init = nullptr) {
  Json pod = {{"metadata", {{"name", "p"}}}, {"spec", {{"containers", std::move(containers)}}}};
  if (!init.is_null()) pod["spec"]["initContainers"] = std::move(init);
  return pod;
}

// Each case goes through DefaultPod before it is classified. In "limits alone", for example,
// requests are copied from the limits (500m and 128Mi), so the summed requests equal the summed
// limits and the class is Guaranteed.
TEST(PodQosClass, FollowsRequestsAndLimitsOfEveryContainer) {
  const Json cpu_mem = {{"cpu", "500m"}, {"memory", "128Mi"}};
  // One table row: a label for SCOPED_TRACE, the pod before defaulting, and the expected class.
  struct Case {
    std::string name;
    Json pod;
    std::string want;
  };
  // "equal in another spelling" passes only if quantities are compared by value, since 1 equals
  // 1000m and 1Gi equals 1024Mi. In "a zero cpu limit is no limit", the non-zero memory limit
  // rules out BestEffort, and the zero cpu limit rules out Guaranteed.
  const Case cases[] = {
      {"nothing asked", Pod({Container("a")}), "BestEffort"},
      {"only resources outside cpu and memory", Pod({Container("a", {{"limits", {{"ephemeral-storage", "1Gi"}}}})}),
       "BestEffort"},
      {"zero quantities count as none", Pod({Container("a", {{"requests", {{"cpu", "0"}}}})}), "BestEffort"},
      {"limits alone: requests default to them", Pod({Container("a", {{"limits", cpu_mem}})}), "Guaranteed"},
      {"equal in another spelling",
       Pod({Container("a", {{"limits", {{"cpu", "1"}, {"memory", "1Gi"}}},
                            {"requests", {{"cpu", "1000m"}, {"memory", "1024Mi"}}}})}),
       "Guaranteed"},
      {"init containers count too",
       Pod({Container("a", {{"limits", cpu_mem}})}, {Container("i", {{"limits", cpu_mem}})}), "Guaranteed"},
      {"requests below limits", Pod({Container("a", {{"limits", cpu_mem}, {"requests", {{"cpu", "100m"}}}})}),
       "Burstable"},
      {"a container without limits", Pod({Container("a", {{"limits", cpu_mem}}), Container("b")}), "Burstable"},
      {"an init container without a memory limit",
       Pod({Container("a", {{"limits", cpu_mem}})}, {Container("i", {{"limits", {{"cpu", "1"}}}})}), "Burstable"},
      {"a zero cpu limit is no limit",
       Pod({Container("a", {{"limits", {{"cpu", "0"}, {"memory", "1Gi"}}}})}), "Burstable"},
      {"only a request", Pod({Container("a", {{"requests", {{"memory", "1Gi"}}}})}), "Burstable"},
  };
  // Each case's pod is copied because the table is const and DefaultPod rewrites its argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json pod = c.pod;
    // A returned message would mean a quantity failed to parse. The assertion stops the test there
    // instead of classifying a pod that was only half defaulted.
    ASSERT_FALSE(DefaultPod(pod));
    EXPECT_EQ(PodQosClass(pod), c.want);
    // For these pods the new status has exactly the two keys phase and qosClass, and the class
    // matches what PodQosClass returned.
    EXPECT_EQ(NewPodStatus(pod), (Json{{"phase", "Pending"}, {"qosClass", c.want}}));
  }
}

// The first pod exercises every defaulting path at once, and the expected JSON below records what
// the server answered for it.
TEST(DefaultPod, FillsWhatTheServerDefaults) {
  // "busybox" has no tag, so it gets Always. The cpu value 0.5 becomes 500m and 1024Mi becomes
  // 1Gi. The request 0.0001 cpu comes back as 1m. Only cpu is requested, so the memory request is
  // copied from the limit. Volume "e" has no source.
  Json pod = Json::parse(R"({"metadata":{"name":"p"},"spec":{
    "containers":[{"name":"a","image":"busybox","ports":[{"containerPort":80}],
      "env":[{"name":"N","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}],
      "resources":{"limits":{"cpu":"0.5","memory":"1024Mi"},"requests":{"cpu":"0.0001"}},
      "livenessProbe":{"httpGet":{"port":80}},"startupProbe":{"grpc":{"port":81},"periodSeconds":5},
      "lifecycle":{"preStop":{"httpGet":{"port":80}}}}],
    "volumes":[{"name":"e"},{"name":"s","secret":{"secretName":"x"}},{"name":"m","configMap":{"name":"x","defaultMode":256}},
      {"name":"d","downwardAPI":{"items":[{"path":"p","fieldRef":{"fieldPath":"metadata.name"}}]}},
      {"name":"pr","projected":{"sources":[{"serviceAccountToken":{"path":"t"}}]}},{"name":"h","hostPath":{"path":"/x"}},
      {"name":"c","persistentVolumeClaim":{"claimName":"data"}}]}})");
  // The assertion must pass before the comparisons below are meaningful.
  ASSERT_FALSE(DefaultPod(pod));
  // The answers of a real API server to the same pod.
  EXPECT_EQ(pod["spec"]["containers"][0], Json::parse(R"({"name":"a","image":"busybox",
    "ports":[{"containerPort":80,"protocol":"TCP"}],
    "env":[{"name":"N","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}}],
    "resources":{"limits":{"cpu":"500m","memory":"1Gi"},"requests":{"cpu":"1m","memory":"1Gi"}},
    "livenessProbe":{"httpGet":{"path":"/","port":80,"scheme":"HTTP"},"timeoutSeconds":1,"periodSeconds":10,
                     "successThreshold":1,"failureThreshold":3},
    "startupProbe":{"grpc":{"port":81,"service":""},"timeoutSeconds":1,"periodSeconds":5,"successThreshold":1,
                    "failureThreshold":3},
    "lifecycle":{"preStop":{"httpGet":{"path":"/","port":80,"scheme":"HTTP"}}},
    "terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"Always"})"));
  // Volume "e" becomes an emptyDir. The configMap keeps its given defaultMode 256, while secret,
  // downwardAPI and projected get 420. A hostPath gains type "", a serviceAccountToken gains
  // expirationSeconds 3600, and the claim is left unchanged.
  EXPECT_EQ(pod["spec"]["volumes"], Json::parse(R"([{"name":"e","emptyDir":{}},
    {"name":"s","secret":{"secretName":"x","defaultMode":420}},{"name":"m","configMap":{"name":"x","defaultMode":256}},
    {"name":"d","downwardAPI":{"items":[{"path":"p","fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}],
                               "defaultMode":420}},
    {"name":"pr","projected":{"sources":[{"serviceAccountToken":{"expirationSeconds":3600,"path":"t"}}],
                              "defaultMode":420}},
    {"name":"h","hostPath":{"path":"/x","type":""}},{"name":"c","persistentVolumeClaim":{"claimName":"data"}}])"));
  // The spec is copied with containers and volumes erased. The comparison below therefore checks
  // only the pod-level defaults, and also that nothing else was added.
  Json spec = pod["spec"];
  spec.erase("containers");
  spec.erase("volumes");
  EXPECT_EQ(spec, Json::parse(R"({"restartPolicy":"Always","terminationGracePeriodSeconds":30,
    "dnsPolicy":"ClusterFirst","securityContext":{},"schedulerName":"default-scheduler","enableServiceLinks":true})"));

  // Values given are kept.
  Json kept = Json::parse(R"({"spec":{"containers":[{"name":"a","image":"x","imagePullPolicy":"Never"}],
    "restartPolicy":"Never","terminationGracePeriodSeconds":0,"enableServiceLinks":false,"serviceAccount":"old"}})");
  // The given values here are falsy (0, false) or differ from the defaults. They must survive, so
  // defaulting has to test whether a key is present, not whether its value is truthy.
  ASSERT_FALSE(DefaultPod(kept));
  EXPECT_EQ(kept["spec"]["containers"][0]["imagePullPolicy"], "Never");
  EXPECT_EQ(kept["spec"]["restartPolicy"], "Never");
  EXPECT_EQ(kept["spec"]["terminationGracePeriodSeconds"], 0);
  EXPECT_EQ(kept["spec"]["enableServiceLinks"], false);
  // The deprecated serviceAccount is copied into serviceAccountName when the latter is absent.
  EXPECT_EQ(kept["spec"]["serviceAccountName"], "old") << "the deprecated field fills the current one";

  // "lots" does not parse as a quantity, so DefaultPod returns the server's 400 message quoted
  // below instead of empty.
  Json bad = Pod({Container("a", {{"limits", {{"cpu", "lots"}}}})});
  EXPECT_EQ(DefaultPod(bad).value_or(""),
            "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
}

// A tag is read only from the last path component. The colon in
// "registry.example.com:5000/team/agent" belongs to the host, so that image has no tag and gets
// Always. A digest reference counts as pinned and gets IfNotPresent.
TEST(DefaultPod, PullPolicyFollowsTheImageTag) {
  const std::pair<std::string, std::string> cases[] = {
      {"busybox", "Always"},
      {"busybox:latest", "Always"},
      {"busybox:1.36", "IfNotPresent"},
      {"busybox@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "IfNotPresent"},
      {"registry.example.com:5000/team/agent", "Always"},
      {"registry.example.com:5000/team/agent:v2", "IfNotPresent"},
      {"Registry.Example.com/agent", "Always"},
      {"Team/agent", "Always"},  // a capital makes the first part a host
      {"localhost/agent", "Always"},
      {"busybox:-x", "IfNotPresent"},
      {"Busybox", "IfNotPresent"},  // not a reference: no tag is read
  };
  // The image string is passed to SCOPED_TRACE so a failure names the reference that broke.
  for (const auto& [image, want] : cases) {
    SCOPED_TRACE(image);
    // The container is built inline without resources; only its image matters here.
    Json pod = Pod({{{"name", "a"}, {"image", image}}});
    ASSERT_FALSE(DefaultPod(pod));
    EXPECT_EQ(pod["spec"]["containers"][0]["imagePullPolicy"], want);
  }
}

// One pod goes through a create, then two updates against the stored result, then a tolerant
// create.
TEST(AdmitPod, AddsPriorityTolerationsAndServiceAccountOnce) {
  Json pod = Pod({Container("a")});
  // A nullptr for old marks a create, which fills in priority, preemptionPolicy and the service
  // account "default".
  AdmitPod(pod, nullptr);
  EXPECT_EQ(pod["spec"]["serviceAccountName"], "default");
  // The deprecated field is set to mirror serviceAccountName.
  EXPECT_EQ(pod["spec"]["serviceAccount"], "default");
  EXPECT_EQ(pod["spec"]["priority"], 0);
  EXPECT_EQ(pod["spec"]["preemptionPolicy"], "PreemptLowerPriority");
  // The two NoExecute tolerations, each with 300 s, appear in this order: not-ready first, then
  // unreachable.
  EXPECT_EQ(pod["spec"]["tolerations"], Json::parse(R"([
    {"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300},
    {"key":"node.kubernetes.io/unreachable","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}])"));
  // A second pass (an update) adds nothing more.
  Json again = pod;
  // The stored pod already tolerates both taints, so passing it as old and as the new pod adds
  // nothing, and the result is unchanged.
  AdmitPod(again, &pod);
  EXPECT_EQ(again, pod);
  // An update that leaves them out keeps the stored ones.
  Json bare = Pod({Container("a")});
  // "bare" names neither priority nor service account. On update both are taken from the stored
  // pod rather than defaulted again.
  AdmitPod(bare, &pod);
  EXPECT_EQ(bare["spec"]["priority"], 0);
  EXPECT_EQ(bare["spec"]["serviceAccountName"], "default");

  // A pod tolerating every NoExecute taint gets no toleration; a named
  // priority class is left to the scheduler's admission.
  Json tolerant = Pod({Container("a")});
  // A toleration with operator Exists and no key or effect matches every taint. Neither default
  // toleration is added, so the list stays at one entry.
  tolerant["spec"]["tolerations"] = {{{"operator", "Exists"}}};
  tolerant["spec"]["priorityClassName"] = "high";
  AdmitPod(tolerant, nullptr);
  EXPECT_EQ(tolerant["spec"]["tolerations"].size(), 1u);
  // Because a priority class is named, no numeric priority is written.
  EXPECT_FALSE(tolerant["spec"].contains("priority"));
}

// Each cause is flattened to "reason field: message", so a whole list, including its order,
// compares in a single EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<kube::StatusCause>& causes) {
  std::vector<std::string> out;
  for (const auto& c : causes) out.push_back(c.reason + " " + c.field + ": " + c.message);
  return out;
}

// The expected texts also fix the order of the checks: duplicate volumes first, then per container
// its name, mounts, image and policies, and restartPolicy last.
TEST(PodSpecCauses, MatchTheServersChecks) {
  // Kept verbatim, including its doubled space, so the texts match the server byte for byte.
  const std::string label_msg =
      "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
      "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
  struct Case {
    std::string name;
    std::string spec;
    std::vector<std::string> want;
  };
  // Each as a real API server answered it.
  const Case cases[] = {
      {"valid", R"({"containers":[{"name":"a","image":"x"}]})", {}},
      {"no containers", R"({"containers":[]})", {"FieldValueRequired spec.containers: Required value"}},
      {"containers absent", R"({})", {"FieldValueRequired spec.containers: Required value"}},
      {"container without a name", R"({"containers":[{"image":"x"}]})",
       {"FieldValueRequired spec.containers[0].name: Required value"}},
      {"container without an image", R"({"containers":[{"name":"a"}]})",
       {"FieldValueRequired spec.containers[0].image: Required value"}},
      {"duplicate names across containers and init containers",
       R"({"containers":[{"name":"a","image":"x"},{"name":"a","image":"y"}],
           "initContainers":[{"name":"a","image":"z"},{"name":"i","image":"z"},{"name":"i","image":"z"}]})",
       {"FieldValueDuplicate spec.containers[1].name: Duplicate value: \"a\"",
        "FieldValueDuplicate spec.initContainers[0].name: Duplicate value: \"a\"",
        "FieldValueDuplicate spec.initContainers[2].name: Duplicate value: \"i\""}},
      {"mount of a missing volume", R"({"containers":[{"name":"a","image":"x","volumeMounts":[{"name":"data","mountPath":"/d"}]}]})",
       {"FieldValueNotFound spec.containers[0].volumeMounts[0].name: Not found: \"data\""}},
      {"volumes and mounts",
       R"({"containers":[{"name":"A_b","image":"x","volumeMounts":[{"name":"","mountPath":""},{"name":"v","mountPath":"/d"},
           {"name":"v","mountPath":"/d"}]}],"volumes":[{"name":"v","emptyDir":{}},{"name":"w"},{"name":"v","emptyDir":{}}]})",
       {"FieldValueDuplicate spec.volumes[2].name: Duplicate value: \"v\"",
        "FieldValueInvalid spec.containers[0].name: Invalid value: \"A_b\": " + label_msg,
        "FieldValueRequired spec.containers[0].volumeMounts[0].name: Required value",
        "FieldValueNotFound spec.containers[0].volumeMounts[0].name: Not found: \"\"",
        "FieldValueRequired spec.containers[0].volumeMounts[0].mountPath: Required value",
        "FieldValueInvalid spec.containers[0].volumeMounts[2].mountPath: Invalid value: \"/d\": must be unique"}},
      {"dotted name and padded image", R"({"containers":[{"name":"a.b","image":" "}]})",
       {"FieldValueInvalid spec.containers[0].name: Invalid value: \"a.b\": must not contain dots",
        "FieldValueInvalid spec.containers[0].image: Invalid value: \" \": must not have leading or trailing "
        "whitespace"}},
      {"unsupported policies",
       R"({"restartPolicy":"Sometimes","containers":[{"name":"a","image":"x","imagePullPolicy":"Maybe",
           "terminationMessagePolicy":"Loud"}]})",
       {"FieldValueNotSupported spec.containers[0].terminationMessagePolicy: Unsupported value: \"Loud\": supported "
        "values: \"File\", \"FallbackToLogsOnError\"",
        "FieldValueNotSupported spec.containers[0].imagePullPolicy: Unsupported value: \"Maybe\": supported values: "
        "\"Always\", \"IfNotPresent\", \"Never\"",
        "FieldValueNotSupported spec.restartPolicy: Unsupported value: \"Sometimes\": supported values: \"Always\", "
        "\"OnFailure\", \"Never\""}},
  };
  // "containers absent" gives the same cause as an empty list. An empty mount name yields both
  // Required and NotFound. The sourceless volume "w" raises nothing, because defaulting turns it
  // into an emptyDir before validation runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's spec is wrapped in a pod named "v1"; only the spec differs between cases.
    Json pod = {{"metadata", {{"name", "v1"}}}, {"spec", Json::parse(c.spec)}};
    // Validation runs on the defaulted pod, as the server's does. Given values such as
    // imagePullPolicy "Maybe" survive defaulting and are then rejected.
    ASSERT_FALSE(DefaultPod(pod));
    EXPECT_EQ(Texts(PodSpecCauses(pod)), c.want);
  }
}

}  // namespace
}  // namespace devcluster

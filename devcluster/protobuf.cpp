/*
 * Decodes Kubernetes protobuf request bodies into the same JSON objects the JSON API carries.
 * DecodeProtobufObject checks the "k8s" magic, reads the Unknown envelope, and finds the kind's
 * field table in kKinds. It then walks the raw bytes with DecodeMessage, which reads each tag
 * through Reader and hands the field to DecodeField according to its table type. Nested and inline
 * messages recurse with a depth limit. Any field missing from a table, a wrong wire type, invalid
 * UTF-8 or an out-of-range time fails the whole decode with a "protobuf: " message. Zero scalars
 * and empty strings are left out unless the field is repeated or flagged kKeepZero.
 */
#include "devcluster/protobuf.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/base64.h"

namespace devcluster {
namespace {

using Json = nlohmann::json;

// ---- Message descriptions -------------------------------------------------
//
// Each kind's message is described by a table of fields (number, JSON name,
// type). Field numbers are those of the API's generated .proto files.

enum class T {
  kString,
  kBytes,        // base64 in JSON
  kInt32,
  kInt64,
  kBool,
  // The nested table comes from Field::message. The result is a JSON object, or one element of a
  // list when the field is repeated.
  kMessage,
  // The JSON name is empty for this type, and the nested members are decoded straight into the
  // parent object.
  kInline,       // an embedded Go struct: its members go into the parent object
  kTime,         // metav1.Time {seconds, nanos}: RFC 3339, whole seconds
  kMicroTime,    // metav1.MicroTime: RFC 3339 with microseconds
  kQuantity,     // resource.Quantity {string}: a JSON string
  kIntOrString,  // intstr.IntOrString {type, intVal, strVal}
  // The bytes of the Raw field are parsed as JSON, not base64-encoded.
  kRawJson,      // FieldsV1 {Raw}: the raw bytes are a JSON document
  // Each map entry arrives as its own length-delimited record, with the key in field 1 and the
  // value in field 2. DecodeField merges the entries into one object.
  kMapString,    // map<string, string>
  kMapBytes,     // map<string, bytes>
  kMapQuantity,  // map<string, Quantity>
};

// Flags: kRepeated lists; kKeepZero marks a Go pointer field whose zero value
// is meaningful and therefore kept in JSON.
constexpr int kRepeated = 1;
// DecodeField treats repeated fields as keep-zero too, so an empty string or a 0 inside a list
// keeps its place.
constexpr int kKeepZero = 2;

// Declared ahead because Field refers to Message through its message function.
struct Message;
// One row of a message table, matched against the number in a wire tag.
struct Field {
  int number;
  // The key in the output object. It is an empty string for kInline fields, whose members are
  // merged into the parent.
  const char* json;
  T type;
  // A bitmask of kRepeated and kKeepZero.
  int flags = 0;
  // A function rather than a pointer, so a table can name another table defined later. Each table
  // is built on its first call. It is used only by kMessage and kInline fields.
  const Message* (*message)() = nullptr;
};
// A message's field table. The name appears in error messages.
struct Message {
  const char* name;
  std::vector<Field> fields;
  // A linear scan in which the first row with the number wins. A nullptr result makes
  // DecodeMessage reject the field.
  const Field* Find(int number) const {
    for (const auto& f : fields) {
      if (f.number == number) return &f;
    }
    return nullptr;
  }
};

// Defines a function that returns a pointer to a function-local static table. The language makes
// its first-call construction thread-safe.
#define TAVRIN_MESSAGE(fn, ...)              \
  const Message* fn() {                      \
    static const Message m{__VA_ARGS__};     \
    return &m;                               \
  }

// Declared ahead of their definitions below.
const Message* ObjectMeta();
const Message* LocalObjectReference();

// Used by DecodeProtobufObject for the envelope's first field, not for any kind's body.
TAVRIN_MESSAGE(TypeMeta, "TypeMeta", {{1, "apiVersion", T::kString}, {2, "kind", T::kString}})
TAVRIN_MESSAGE(OwnerReference, "OwnerReference",
               {{5, "apiVersion", T::kString},
                {1, "kind", T::kString},
                {3, "name", T::kString},
                {4, "uid", T::kString},
                {6, "controller", T::kBool, kKeepZero},
                {7, "blockOwnerDeletion", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(ManagedFieldsEntry, "ManagedFieldsEntry",
               {{1, "manager", T::kString},
                {2, "operation", T::kString},
                {3, "apiVersion", T::kString},
                {4, "time", T::kTime},
                {6, "fieldsType", T::kString},
                {7, "fieldsV1", T::kRawJson},
                {8, "subresource", T::kString}})
TAVRIN_MESSAGE(ObjectMeta, "ObjectMeta",
               {{1, "name", T::kString},
                {2, "generateName", T::kString},
                {3, "namespace", T::kString},
                {4, "selfLink", T::kString},
                {5, "uid", T::kString},
                {6, "resourceVersion", T::kString},
                {7, "generation", T::kInt64},
                {8, "creationTimestamp", T::kTime},
                {9, "deletionTimestamp", T::kTime},
                {10, "deletionGracePeriodSeconds", T::kInt64, kKeepZero},
                {11, "labels", T::kMapString},
                {12, "annotations", T::kMapString},
                {13, "ownerReferences", T::kMessage, kRepeated, OwnerReference},
                {14, "finalizers", T::kString, kRepeated},
                {17, "managedFields", T::kMessage, kRepeated, ManagedFieldsEntry}})
TAVRIN_MESSAGE(LabelSelectorRequirement, "LabelSelectorRequirement",
               {{1, "key", T::kString}, {2, "operator", T::kString}, {3, "values", T::kString, kRepeated}})
TAVRIN_MESSAGE(LabelSelector, "LabelSelector",
               {{1, "matchLabels", T::kMapString},
                {2, "matchExpressions", T::kMessage, kRepeated, LabelSelectorRequirement}})
TAVRIN_MESSAGE(ObjectReference, "ObjectReference",
               {{1, "kind", T::kString},
                {2, "namespace", T::kString},
                {3, "name", T::kString},
                {4, "uid", T::kString},
                {5, "apiVersion", T::kString},
                {6, "resourceVersion", T::kString},
                {7, "fieldPath", T::kString}})
TAVRIN_MESSAGE(LocalObjectReference, "LocalObjectReference", {{1, "name", T::kString}})

// core/v1 Namespace
TAVRIN_MESSAGE(NamespaceSpec, "NamespaceSpec", {{1, "finalizers", T::kString, kRepeated}})
TAVRIN_MESSAGE(NamespaceCondition, "NamespaceCondition",
               {{1, "type", T::kString},
                {2, "status", T::kString},
                {4, "lastTransitionTime", T::kTime},
                {5, "reason", T::kString},
                {6, "message", T::kString}})
TAVRIN_MESSAGE(NamespaceStatus, "NamespaceStatus",
               {{1, "phase", T::kString}, {2, "conditions", T::kMessage, kRepeated, NamespaceCondition}})
TAVRIN_MESSAGE(Namespace, "Namespace",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "spec", T::kMessage, 0, NamespaceSpec},
                {3, "status", T::kMessage, 0, NamespaceStatus}})

// core/v1 ConfigMap, Secret, ServiceAccount
TAVRIN_MESSAGE(ConfigMap, "ConfigMap",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "data", T::kMapString},
                {3, "binaryData", T::kMapBytes},
                {4, "immutable", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(Secret, "Secret",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "data", T::kMapBytes},
                {3, "type", T::kString},
                {4, "stringData", T::kMapString},
                {5, "immutable", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(ServiceAccount, "ServiceAccount",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "secrets", T::kMessage, kRepeated, ObjectReference},
                {3, "imagePullSecrets", T::kMessage, kRepeated, LocalObjectReference},
                {4, "automountServiceAccountToken", T::kBool, kKeepZero}})

// coordination.k8s.io/v1 Lease
TAVRIN_MESSAGE(LeaseSpec, "LeaseSpec",
               {{1, "holderIdentity", T::kString, kKeepZero},
                {2, "leaseDurationSeconds", T::kInt32, kKeepZero},
                {3, "acquireTime", T::kMicroTime},
                {4, "renewTime", T::kMicroTime},
                {5, "leaseTransitions", T::kInt32, kKeepZero},
                {6, "strategy", T::kString, kKeepZero},
                {7, "preferredHolder", T::kString, kKeepZero}})
TAVRIN_MESSAGE(Lease, "Lease", {{1, "metadata", T::kMessage, 0, ObjectMeta}, {2, "spec", T::kMessage, 0, LeaseSpec}})

// core/v1 Event and events.k8s.io/v1 Event
TAVRIN_MESSAGE(EventSource, "EventSource", {{1, "component", T::kString}, {2, "host", T::kString}})
TAVRIN_MESSAGE(EventSeries, "EventSeries", {{1, "count", T::kInt32}, {2, "lastObservedTime", T::kMicroTime}})
TAVRIN_MESSAGE(CoreEvent, "Event",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "involvedObject", T::kMessage, 0, ObjectReference},
                {3, "reason", T::kString},
                {4, "message", T::kString},
                {5, "source", T::kMessage, 0, EventSource},
                {6, "firstTimestamp", T::kTime},
                {7, "lastTimestamp", T::kTime},
                {8, "count", T::kInt32},
                {9, "type", T::kString},
                {10, "eventTime", T::kMicroTime},
                {11, "series", T::kMessage, 0, EventSeries},
                {12, "action", T::kString},
                {13, "related", T::kMessage, 0, ObjectReference},
                {14, "reportingComponent", T::kString},
                {15, "reportingInstance", T::kString}})
TAVRIN_MESSAGE(EventsEvent, "Event",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "eventTime", T::kMicroTime},
                {3, "series", T::kMessage, 0, EventSeries},
                {4, "reportingController", T::kString},
                {5, "reportingInstance", T::kString},
                {6, "action", T::kString},
                {7, "reason", T::kString},
                {8, "regarding", T::kMessage, 0, ObjectReference},
                {9, "related", T::kMessage, 0, ObjectReference},
                {10, "note", T::kString},
                {11, "type", T::kString},
                {12, "deprecatedSource", T::kMessage, 0, EventSource},
                {13, "deprecatedFirstTimestamp", T::kTime},
                {14, "deprecatedLastTimestamp", T::kTime},
                {15, "deprecatedCount", T::kInt32}})

// networking.k8s.io/v1 NetworkPolicy
TAVRIN_MESSAGE(IPBlock, "IPBlock", {{1, "cidr", T::kString}, {2, "except", T::kString, kRepeated}})
TAVRIN_MESSAGE(NetworkPolicyPeer, "NetworkPolicyPeer",
               {{1, "podSelector", T::kMessage, 0, LabelSelector},
                {2, "namespaceSelector", T::kMessage, 0, LabelSelector},
                {3, "ipBlock", T::kMessage, 0, IPBlock}})
TAVRIN_MESSAGE(NetworkPolicyPort, "NetworkPolicyPort",
               {{1, "protocol", T::kString, kKeepZero},
                {2, "port", T::kIntOrString},
                {3, "endPort", T::kInt32, kKeepZero}})
TAVRIN_MESSAGE(NetworkPolicyIngressRule, "NetworkPolicyIngressRule",
               {{1, "ports", T::kMessage, kRepeated, NetworkPolicyPort},
                {2, "from", T::kMessage, kRepeated, NetworkPolicyPeer}})
TAVRIN_MESSAGE(NetworkPolicyEgressRule, "NetworkPolicyEgressRule",
               {{1, "ports", T::kMessage, kRepeated, NetworkPolicyPort},
                {2, "to", T::kMessage, kRepeated, NetworkPolicyPeer}})
TAVRIN_MESSAGE(NetworkPolicySpec, "NetworkPolicySpec",
               {{1, "podSelector", T::kMessage, 0, LabelSelector},
                {2, "ingress", T::kMessage, kRepeated, NetworkPolicyIngressRule},
                {3, "egress", T::kMessage, kRepeated, NetworkPolicyEgressRule},
                {4, "policyTypes", T::kString, kRepeated}})
TAVRIN_MESSAGE(NetworkPolicy, "NetworkPolicy",
               {{1, "metadata", T::kMessage, 0, ObjectMeta}, {2, "spec", T::kMessage, 0, NetworkPolicySpec}})

// core/v1 PersistentVolumeClaim
TAVRIN_MESSAGE(ResourceRequirements, "ResourceRequirements",
               {{1, "limits", T::kMapQuantity}, {2, "requests", T::kMapQuantity}})
TAVRIN_MESSAGE(TypedLocalObjectReference, "TypedLocalObjectReference",
               {{1, "apiGroup", T::kString, kKeepZero}, {2, "kind", T::kString}, {3, "name", T::kString}})
TAVRIN_MESSAGE(TypedObjectReference, "TypedObjectReference",
               {{1, "apiGroup", T::kString, kKeepZero},
                {2, "kind", T::kString},
                {3, "name", T::kString},
                {4, "namespace", T::kString, kKeepZero}})
TAVRIN_MESSAGE(PersistentVolumeClaimSpec, "PersistentVolumeClaimSpec",
               {{1, "accessModes", T::kString, kRepeated},
                {2, "resources", T::kMessage, 0, ResourceRequirements},
                {3, "volumeName", T::kString},
                {4, "selector", T::kMessage, 0, LabelSelector},
                {5, "storageClassName", T::kString, kKeepZero},
                {6, "volumeMode", T::kString, kKeepZero},
                {7, "dataSource", T::kMessage, 0, TypedLocalObjectReference},
                {8, "dataSourceRef", T::kMessage, 0, TypedObjectReference},
                {9, "volumeAttributesClassName", T::kString, kKeepZero}})
TAVRIN_MESSAGE(PersistentVolumeClaimStatus, "PersistentVolumeClaimStatus",
               {{1, "phase", T::kString}, {2, "accessModes", T::kString, kRepeated}, {3, "capacity", T::kMapQuantity}})
TAVRIN_MESSAGE(PersistentVolumeClaim, "PersistentVolumeClaim",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "spec", T::kMessage, 0, PersistentVolumeClaimSpec},
                {3, "status", T::kMessage, 0, PersistentVolumeClaimStatus}})

// core/v1 Pod: the fields of everyday pods (containers, env, ports,
// resources, mounts, common volume sources, scheduling basics).
TAVRIN_MESSAGE(ContainerPort, "ContainerPort",
               {{1, "name", T::kString},
                {2, "hostPort", T::kInt32},
                {3, "containerPort", T::kInt32},
                {4, "protocol", T::kString},
                {5, "hostIP", T::kString}})
TAVRIN_MESSAGE(ObjectFieldSelector, "ObjectFieldSelector",
               {{1, "apiVersion", T::kString}, {2, "fieldPath", T::kString}})
TAVRIN_MESSAGE(KeySelector, "KeySelector",
               {{1, "", T::kInline, 0, LocalObjectReference},
                {2, "key", T::kString},
                {3, "optional", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(EnvVarSource, "EnvVarSource",
               {{1, "fieldRef", T::kMessage, 0, ObjectFieldSelector},
                {3, "configMapKeyRef", T::kMessage, 0, KeySelector},
                {4, "secretKeyRef", T::kMessage, 0, KeySelector}})
TAVRIN_MESSAGE(EnvVar, "EnvVar",
               {{1, "name", T::kString}, {2, "value", T::kString}, {3, "valueFrom", T::kMessage, 0, EnvVarSource}})
TAVRIN_MESSAGE(EnvSource, "EnvSource",
               {{1, "", T::kInline, 0, LocalObjectReference}, {2, "optional", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(EnvFromSource, "EnvFromSource",
               {{1, "prefix", T::kString},
                {2, "configMapRef", T::kMessage, 0, EnvSource},
                {3, "secretRef", T::kMessage, 0, EnvSource}})
TAVRIN_MESSAGE(VolumeMount, "VolumeMount",
               {{1, "name", T::kString},
                {2, "readOnly", T::kBool},
                {3, "mountPath", T::kString},
                {4, "subPath", T::kString},
                {5, "mountPropagation", T::kString, kKeepZero},
                {6, "subPathExpr", T::kString}})
TAVRIN_MESSAGE(Capabilities, "Capabilities",
               {{1, "add", T::kString, kRepeated}, {2, "drop", T::kString, kRepeated}})
TAVRIN_MESSAGE(SeccompProfile, "SeccompProfile",
               {{1, "type", T::kString}, {2, "localhostProfile", T::kString, kKeepZero}})
TAVRIN_MESSAGE(SecurityContext, "SecurityContext",
               {{1, "capabilities", T::kMessage, 0, Capabilities},
                {2, "privileged", T::kBool, kKeepZero},
                {4, "runAsUser", T::kInt64, kKeepZero},
                {5, "runAsNonRoot", T::kBool, kKeepZero},
                {6, "readOnlyRootFilesystem", T::kBool, kKeepZero},
                {7, "allowPrivilegeEscalation", T::kBool, kKeepZero},
                {8, "runAsGroup", T::kInt64, kKeepZero},
                {11, "seccompProfile", T::kMessage, 0, SeccompProfile}})
TAVRIN_MESSAGE(Container, "Container",
               {{1, "name", T::kString},
                {2, "image", T::kString},
                {3, "command", T::kString, kRepeated},
                {4, "args", T::kString, kRepeated},
                {5, "workingDir", T::kString},
                {6, "ports", T::kMessage, kRepeated, ContainerPort},
                {7, "env", T::kMessage, kRepeated, EnvVar},
                {8, "resources", T::kMessage, 0, ResourceRequirements},
                {9, "volumeMounts", T::kMessage, kRepeated, VolumeMount},
                {13, "terminationMessagePath", T::kString},
                {14, "imagePullPolicy", T::kString},
                {15, "securityContext", T::kMessage, 0, SecurityContext},
                {16, "stdin", T::kBool},
                {17, "stdinOnce", T::kBool},
                {18, "tty", T::kBool},
                {19, "envFrom", T::kMessage, kRepeated, EnvFromSource},
                {20, "terminationMessagePolicy", T::kString}})
TAVRIN_MESSAGE(KeyToPath, "KeyToPath",
               {{1, "key", T::kString}, {2, "path", T::kString}, {3, "mode", T::kInt32, kKeepZero}})
TAVRIN_MESSAGE(HostPathVolumeSource, "HostPathVolumeSource",
               {{1, "path", T::kString}, {2, "type", T::kString, kKeepZero}})
TAVRIN_MESSAGE(EmptyDirVolumeSource, "EmptyDirVolumeSource",
               {{1, "medium", T::kString}, {2, "sizeLimit", T::kQuantity}})
TAVRIN_MESSAGE(SecretVolumeSource, "SecretVolumeSource",
               {{1, "secretName", T::kString},
                {2, "items", T::kMessage, kRepeated, KeyToPath},
                {3, "defaultMode", T::kInt32, kKeepZero},
                {4, "optional", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(PersistentVolumeClaimVolumeSource, "PersistentVolumeClaimVolumeSource",
               {{1, "claimName", T::kString}, {2, "readOnly", T::kBool}})
TAVRIN_MESSAGE(ConfigMapVolumeSource, "ConfigMapVolumeSource",
               {{1, "", T::kInline, 0, LocalObjectReference},
                {2, "items", T::kMessage, kRepeated, KeyToPath},
                {3, "defaultMode", T::kInt32, kKeepZero},
                {4, "optional", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(VolumeSource, "VolumeSource",
               {{1, "hostPath", T::kMessage, 0, HostPathVolumeSource},
                {2, "emptyDir", T::kMessage, 0, EmptyDirVolumeSource},
                {6, "secret", T::kMessage, 0, SecretVolumeSource},
                {10, "persistentVolumeClaim", T::kMessage, 0, PersistentVolumeClaimVolumeSource},
                {19, "configMap", T::kMessage, 0, ConfigMapVolumeSource}})
TAVRIN_MESSAGE(Volume, "Volume", {{1, "name", T::kString}, {2, "", T::kInline, 0, VolumeSource}})
TAVRIN_MESSAGE(Toleration, "Toleration",
               {{1, "key", T::kString},
                {2, "operator", T::kString},
                {3, "value", T::kString},
                {4, "effect", T::kString},
                {5, "tolerationSeconds", T::kInt64, kKeepZero}})
TAVRIN_MESSAGE(PodSecurityContext, "PodSecurityContext",
               {{2, "runAsUser", T::kInt64, kKeepZero},
                {3, "runAsNonRoot", T::kBool, kKeepZero},
                {4, "supplementalGroups", T::kInt64, kRepeated},
                {5, "fsGroup", T::kInt64, kKeepZero},
                {6, "runAsGroup", T::kInt64, kKeepZero},
                {9, "fsGroupChangePolicy", T::kString, kKeepZero},
                {10, "seccompProfile", T::kMessage, 0, SeccompProfile}})
TAVRIN_MESSAGE(PodSpec, "PodSpec",
               {{1, "volumes", T::kMessage, kRepeated, Volume},
                {2, "containers", T::kMessage, kRepeated, Container},
                {3, "restartPolicy", T::kString},
                {4, "terminationGracePeriodSeconds", T::kInt64, kKeepZero},
                {5, "activeDeadlineSeconds", T::kInt64, kKeepZero},
                {6, "dnsPolicy", T::kString},
                {7, "nodeSelector", T::kMapString},
                {8, "serviceAccountName", T::kString},
                {9, "serviceAccount", T::kString},
                {10, "nodeName", T::kString},
                {11, "hostNetwork", T::kBool},
                {12, "hostPID", T::kBool},
                {13, "hostIPC", T::kBool},
                {14, "securityContext", T::kMessage, 0, PodSecurityContext},
                {15, "imagePullSecrets", T::kMessage, kRepeated, LocalObjectReference},
                {16, "hostname", T::kString},
                {17, "subdomain", T::kString},
                {19, "schedulerName", T::kString},
                {20, "initContainers", T::kMessage, kRepeated, Container},
                {21, "automountServiceAccountToken", T::kBool, kKeepZero},
                {22, "tolerations", T::kMessage, kRepeated, Toleration},
                {24, "priorityClassName", T::kString},
                {25, "priority", T::kInt32, kKeepZero},
                {27, "shareProcessNamespace", T::kBool, kKeepZero},
                {29, "runtimeClassName", T::kString, kKeepZero},
                {30, "enableServiceLinks", T::kBool, kKeepZero},
                {31, "preemptionPolicy", T::kString, kKeepZero},
                {35, "setHostnameAsFQDN", T::kBool, kKeepZero},
                {37, "hostUsers", T::kBool, kKeepZero}})
TAVRIN_MESSAGE(PodStatus, "PodStatus", {{1, "phase", T::kString}, {3, "message", T::kString}, {4, "reason", T::kString}})
TAVRIN_MESSAGE(Pod, "Pod",
               {{1, "metadata", T::kMessage, 0, ObjectMeta},
                {2, "spec", T::kMessage, 0, PodSpec},
                {3, "status", T::kMessage, 0, PodStatus}})

// meta/v1 DeleteOptions, the body of DELETE requests.
TAVRIN_MESSAGE(Preconditions, "Preconditions",
               {{1, "uid", T::kString, kKeepZero}, {2, "resourceVersion", T::kString, kKeepZero}})
TAVRIN_MESSAGE(DeleteOptions, "DeleteOptions",
               {{1, "gracePeriodSeconds", T::kInt64, kKeepZero},
                {2, "preconditions", T::kMessage, 0, Preconditions},
                {3, "orphanDependents", T::kBool, kKeepZero},
                {4, "propagationPolicy", T::kString, kKeepZero},
                {5, "dryRun", T::kString, kRepeated}})

#undef TAVRIN_MESSAGE

struct KindEntry {
  // Compared exactly, so the group and version must match the envelope's apiVersion string.
  std::string_view api_version;
  std::string_view kind;
  // Called only after a match, so tables of kinds not found are never built.
  const Message* (*message)();
};
// Event has two entries with different tables, one per API group. DeleteOptions is accepted under
// both the core and the meta apiVersion.
constexpr KindEntry kKinds[] = {
    {"v1", "Namespace", Namespace},
    {"v1", "ConfigMap", ConfigMap},
    {"v1", "Secret", Secret},
    {"v1", "ServiceAccount", ServiceAccount},
    {"v1", "Event", CoreEvent},
    {"v1", "Pod", Pod},
    {"v1", "PersistentVolumeClaim", PersistentVolumeClaim},
    {"coordination.k8s.io/v1", "Lease", Lease},
    {"events.k8s.io/v1", "Event", EventsEvent},
    {"networking.k8s.io/v1", "NetworkPolicy", NetworkPolicy},
    {"v1", "DeleteOptions", DeleteOptions},
    {"meta.k8s.io/v1", "DeleteOptions", DeleteOptions},
};

// The first entry matching both apiVersion and kind wins. nullptr means the kind cannot be decoded
// here.
const Message* FindKind(std::string_view api_version, std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.api_version == api_version && k.kind == kind) return k.message();
  }
  return nullptr;
}

// ---- Wire format ------------------------------------------------------------

constexpr int kMaxDepth = 32;

// Every decoding error goes through here, so each message starts with "protobuf: ".
support::Unexpected Malformed(std::string_view what) { return support::Fail("protobuf: " + std::string(what)); }

// A forward-only cursor over a view it does not own. The bytes must outlive the Reader and every
// view it returns.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // True once every byte has been consumed. Loops use it to stop at the exact end of a message.
  bool Done() const { return pos_ >= data_.size(); }

  // Reads little-endian groups of 7 bits, where a set high bit means another byte follows. For
  // example, 0x96 0x01 gives 0x16 | (1 << 7) = 150. The loop allows ten bytes, which cover 64
  // bits.
  support::Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Malformed("truncated varint");
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Malformed("varint longer than 10 bytes");
  }
  // A varint length, then that many bytes as a view into the same buffer. The bound is tested as n
  // against the bytes remaining, so a huge n cannot wrap pos_ + n.
  support::Result<std::string_view> Bytes() {
    ASSIGN_OR_RETURN(std::uint64_t n, Varint());
    if (n > data_.size() - pos_) return Malformed("length-delimited field runs past the end of its message");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Advances past n bytes of a fixed-width value, failing if fewer than n remain.
  support::Status Skip(std::size_t n) {
    if (n > data_.size() - pos_) return Malformed("truncated fixed-width field");
    pos_ += n;
    return support::Ok();
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A field number and a wire type (0 varint, 1 64-bit, 2 length-delimited, 5 32-bit).
struct Tag {
  int number;
  int wire;
};

// The key is the field number shifted left by 3, ORed with the wire type. For example, 0x0a gives
// number 1 and wire 2. Zero and numbers above 2^29 - 1 are rejected.
support::Result<Tag> ReadTag(Reader& r) {
  ASSIGN_OR_RETURN(std::uint64_t key, r.Varint());
  std::uint64_t number = key >> 3;
  if (number == 0 || number > 536870911) return Malformed("invalid field number " + std::to_string(number));
  return Tag{static_cast<int>(number), static_cast<int>(key & 7)};
}

// Used only in error messages. Every wire type besides 0, 1, 2 and 5 is reported as "group".
const char* WireName(int wire) {
  switch (wire) {
    case 0: return "varint";
    case 1: return "64-bit";
    case 2: return "length-delimited";
    case 5: return "32-bit";
    default: return "group";
  }
}

// Checks each lead byte for a sequence length of 1 to 4 and checks that the following bytes are
// continuation bytes (10xxxxxx). For example, 0xC3 0xA9 passes as one 2-byte character.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Lead bytes are 0xxxxxxx for 1 byte, 110xxxxx for 2, 1110xxxx for 3 and 11110xxx for 4.
    // Anything else gives 0, which is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Seconds and nanoseconds since the epoch, as metav1.Time and MicroTime
// encode them.
support::Result<std::pair<std::int64_t, std::int64_t>> DecodeTimestamp(std::string_view data) {
  // Field 1 holds the seconds and field 2 the nanos, both as varints. A repeated field overwrites
  // the earlier value, and an empty message gives (0, 0).
  Reader r(data);
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    if (tag.wire != 0 || (tag.number != 1 && tag.number != 2)) return Malformed("invalid Timestamp field");
    // Nanos are truncated to int32 before the range check. A negative value, sent as a 10-byte
    // varint, therefore comes back negative and is refused.
    ASSIGN_OR_RETURN(std::uint64_t v, r.Varint());
    if (tag.number == 1) seconds = static_cast<std::int64_t>(v);
    else nanos = static_cast<std::int32_t>(v);
  }
  if (nanos < 0 || nanos > 999999999) return Malformed("Timestamp nanos out of range");
  return std::make_pair(seconds, nanos);
}

// RFC 3339 in UTC; the zero time (absent) gives an empty string.
support::Result<std::string> FormatTimestamp(std::string_view data, bool micro) {
  // Returns an empty string for an absent time. DecodeField then leaves the field out of the
  // output.
  ASSIGN_OR_RETURN(auto ts, DecodeTimestamp(data));
  auto [seconds, nanos] = ts;
  // Go's zero time expressed in Unix seconds.
  constexpr std::int64_t kGoZero = -62135596800;  // 0001-01-01T00:00:00Z
  // Both the all-zero message and Go's zero time mean that no time was set.
  if ((seconds == 0 && nanos == 0) || seconds == kGoZero) return std::string();
  // Years 1..9999 only, as RFC 3339 allows.
  if (seconds < kGoZero || seconds > 253402300799) return Malformed("Timestamp out of range");
  // gmtime_r converts in UTC, so the result does not depend on the process time zone.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return Malformed("Timestamp out of range");
  char buf[64];
  if (micro) {
    // Nanos are truncated to microseconds. For example, 123456789 ns prints as .123456.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nanos / 1000));
  } else {
    // A plain Time keeps whole seconds only; the nanos are dropped.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return std::string(buf);
}

// A Quantity has a single string in field 1; a repeated field overwrites the earlier one. An empty
// message decodes to "", which the caller still writes out.
support::Result<std::string> DecodeQuantity(std::string_view data) {
  Reader r(data);
  std::string out;
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    if (tag.number != 1 || tag.wire != 2) return Malformed("invalid Quantity field");
    ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
    out = std::string(s);
  }
  if (!ValidUtf8(out)) return Malformed("Quantity is not valid UTF-8");
  return out;
}

// Type 0 yields intVal as a JSON number and type 1 yields strVal as a string. For example, type 1
// with strVal "http" gives "http", and intVal 80 alone gives 80.
support::Result<Json> DecodeIntOrString(std::string_view data) {
  Reader r(data);
  std::int64_t type = 0;
  std::int32_t int_val = 0;
  std::string str_val;
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    if (tag.number == 1 && tag.wire == 0) {
      ASSIGN_OR_RETURN(std::uint64_t v, r.Varint());
      type = static_cast<std::int64_t>(v);
    } else if (tag.number == 2 && tag.wire == 0) {
      ASSIGN_OR_RETURN(std::uint64_t v, r.Varint());
      // Truncating to int32 restores a negative value sent as a sign-extended 10-byte varint, for
      // example -1.
      int_val = static_cast<std::int32_t>(v);
    } else if (tag.number == 3 && tag.wire == 2) {
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      str_val = std::string(s);
    } else {
      return Malformed("invalid IntOrString field");
    }
  }
  if (type == 1) {
    if (!ValidUtf8(str_val)) return Malformed("IntOrString is not valid UTF-8");
    return Json(str_val);
  }
  // Any type other than 0 and 1 is rejected, even when intVal or strVal was sent.
  if (type != 0) return Malformed("invalid IntOrString type " + std::to_string(type));
  return Json(int_val);
}

// The value is left as a view into the entry's bytes, so the caller can read it as a string, bytes
// or a Quantity. A missing key or value decodes as empty.
support::Result<std::pair<std::string, std::string_view>> DecodeMapEntry(std::string_view data) {
  Reader r(data);
  std::string key;
  std::string_view value;
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    if ((tag.number != 1 && tag.number != 2) || tag.wire != 2) return Malformed("invalid map entry");
    ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
    if (tag.number == 1) key = std::string(s);
    else value = s;
  }
  if (!ValidUtf8(key)) return Malformed("map key is not valid UTF-8");
  return std::make_pair(std::move(key), value);
}

// Declared ahead because DecodeField recurses into it for nested and inline messages.
support::Status DecodeMessage(const Message& msg, std::string_view data, Json& out, int depth);

// A repeated field appends, which turns an absent key into an array on the first element. A
// singular field overwrites any earlier value.
void Put(Json& out, const Field& f, Json value) {
  if (f.flags & kRepeated) {
    out[f.json].push_back(std::move(value));
  } else {
    out[f.json] = std::move(value);
  }
}

// Reads exactly one value of field f from r and adds it to out. The wire type must match the
// field's type, except that repeated numbers also accept the packed form.
support::Status DecodeField(const Message& msg, const Field& f, Reader& r, int wire, Json& out, int depth) {
  // Names the field as Message.json for error messages. Inline fields have no JSON name, so they
  // show as "(inline)".
  const std::string where = std::string(msg.name) + "." + (f.json[0] ? f.json : "(inline)");
  auto want = [&](int w) -> support::Status {
    if (wire != w) {
      return Malformed(std::string("field ") + where + " has wire type " + WireName(wire) + ", expected " +
                       WireName(w));
    }
    return support::Ok();
  };
  // Repeated fields always keep zeros, so a list keeps every element it was sent.
  const bool keep_zero = (f.flags & (kKeepZero | kRepeated)) != 0;
  switch (f.type) {
    case T::kString: {
      // Repeated strings are never packed.
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      if (!ValidUtf8(s)) return Malformed("field " + where + " is not valid UTF-8");
      // An empty singular string is left out unless the field is flagged kKeepZero.
      if (s.empty() && !keep_zero) return support::Ok();
      Put(out, f, Json(std::string(s)));
      return support::Ok();
    }
    // Bytes are always written, even when empty, as base64 text.
    case T::kBytes: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      Put(out, f, Json(support::Base64Encode(s)));
      return support::Ok();
    }
    // The three numeric types share one path. Only the JSON form and the zero check differ between
    // them.
    case T::kInt32:
    case T::kInt64:
    case T::kBool: {
      auto emit = [&](std::uint64_t v) {
        Json value;
        if (f.type == T::kBool) {
          if (v == 0 && !keep_zero) return;
          value = v != 0;
        } else if (f.type == T::kInt32) {
          if (v == 0 && !keep_zero) return;
          // Truncating to 32 bits restores negative int32 values, which are sent sign-extended to
          // 64 bits.
          value = static_cast<std::int32_t>(v);
        } else {
          if (v == 0 && !keep_zero) return;
          value = static_cast<std::int64_t>(v);
        }
        Put(out, f, std::move(value));
      };
      // A packed list is one length-delimited run of varints, each appended as a separate element.
      if (wire == 2 && (f.flags & kRepeated)) {  // packed
        ASSIGN_OR_RETURN(std::string_view packed, r.Bytes());
        Reader pr(packed);
        while (!pr.Done()) {
          ASSIGN_OR_RETURN(std::uint64_t v, pr.Varint());
          emit(v);
        }
        return support::Ok();
      }
      RETURN_IF_ERROR(want(0));
      ASSIGN_OR_RETURN(std::uint64_t v, r.Varint());
      emit(v);
      return support::Ok();
    }
    // The bytes of one nested message, decoded one level deeper.
    case T::kMessage: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      // A message field given twice merges, as protobuf decoding does.
      Json nested = Json::object();
      // A singular message seen again is decoded on top of the earlier object, so fields from both
      // occurrences combine. A repeated message always starts a fresh element.
      if (!(f.flags & kRepeated) && out.contains(f.json) && out[f.json].is_object()) nested = out[f.json];
      RETURN_IF_ERROR(DecodeMessage(*f.message(), s, nested, depth + 1));
      Put(out, f, std::move(nested));
      return support::Ok();
    }
    // Decodes into the parent object itself. For example, KeySelector's name ends up beside its
    // key and optional fields.
    case T::kInline: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      return DecodeMessage(*f.message(), s, out, depth + 1);
    }
    case T::kTime:
    case T::kMicroTime: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      ASSIGN_OR_RETURN(std::string text, FormatTimestamp(s, f.type == T::kMicroTime));
      // A zero time produces no key at all, rather than an empty string.
      if (!text.empty()) Put(out, f, Json(std::move(text)));
      return support::Ok();
    }
    // Written even when empty, unlike kString.
    case T::kQuantity: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      ASSIGN_OR_RETURN(std::string q, DecodeQuantity(s));
      Put(out, f, Json(std::move(q)));
      return support::Ok();
    }
    case T::kIntOrString: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      ASSIGN_OR_RETURN(Json v, DecodeIntOrString(s));
      Put(out, f, std::move(v));
      return support::Ok();
    }
    // A FieldsV1 message whose field 1 holds the JSON text. If the field is given twice the later
    // one wins, and an empty message gives {}.
    case T::kRawJson: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      Reader fr(s);
      Json value = Json::object();
      while (!fr.Done()) {
        ASSIGN_OR_RETURN(Tag tag, ReadTag(fr));
        if (tag.number != 1 || tag.wire != 2) return Malformed("invalid FieldsV1 field");
        ASSIGN_OR_RETURN(std::string_view raw, fr.Bytes());
        // Parses without exceptions; a parse failure is reported through is_discarded instead.
        value = Json::parse(raw.begin(), raw.end(), nullptr, false);
        if (value.is_discarded()) return Malformed("field " + where + " does not hold valid JSON");
      }
      Put(out, f, std::move(value));
      return support::Ok();
    }
    // Each record adds one key to the field's object, and a key seen twice keeps the later value.
    case T::kMapString:
    case T::kMapBytes:
    case T::kMapQuantity: {
      RETURN_IF_ERROR(want(2));
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
      ASSIGN_OR_RETURN(auto entry, DecodeMapEntry(s));
      Json value;
      if (f.type == T::kMapString) {
        if (!ValidUtf8(entry.second)) return Malformed("field " + where + " has a value that is not valid UTF-8");
        value = std::string(entry.second);
      } else if (f.type == T::kMapBytes) {
        value = support::Base64Encode(entry.second);
      } else {
        ASSIGN_OR_RETURN(std::string q, DecodeQuantity(entry.second));
        value = std::move(q);
      }
      if (!out.contains(f.json)) out[f.json] = Json::object();
      out[f.json][entry.first] = std::move(value);
      return support::Ok();
    }
  }
  // Reached only for a type value outside the enum, since every case above returns.
  return Malformed("unhandled field type");
}

// Depth is 0 for a kind's top-level message and grows by one for each nested or inline message.
// Beyond 32 levels the decode fails. A field number missing from the table fails the decode rather
// than being skipped.
support::Status DecodeMessage(const Message& msg, std::string_view data, Json& out, int depth) {
  if (depth > kMaxDepth) return Malformed("message nesting too deep");
  Reader r(data);
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    const Field* f = msg.Find(tag.number);
    if (f == nullptr) {
      return Malformed("field " + std::to_string(tag.number) + " of " + msg.name + " is not supported");
    }
    RETURN_IF_ERROR(DecodeField(msg, *f, r, tag.wire, out, depth));
  }
  return support::Ok();
}

}  // namespace

// True when kKinds has an entry for this exact apiVersion and kind pair.
bool ProtobufKindSupported(std::string_view api_version, std::string_view kind) {
  return FindKind(api_version, kind) != nullptr;
}

// The body must be the 4 magic bytes followed by an Unknown message: field 1 is the type meta, 2
// the raw object, 3 the content encoding and 4 the content type.
support::Result<Json> DecodeProtobufObject(std::string_view body) {
  // Built with an explicit length of 4, so the NUL after "k8s" is part of the comparison.
  static constexpr std::string_view kMagic("k8s\0", 4);
  if (body.size() < kMagic.size() || body.substr(0, kMagic.size()) != kMagic) {
    return Malformed("body does not start with the k8s envelope magic");
  }
  Reader r(body.substr(kMagic.size()));
  Json type_meta = Json::object();
  std::string_view raw;
  std::string content_encoding;
  std::string content_type;
  while (!r.Done()) {
    ASSIGN_OR_RETURN(Tag tag, ReadTag(r));
    // All four envelope fields are length-delimited. Anything else, including field numbers above
    // 4, is rejected.
    if (tag.wire != 2 || tag.number < 1 || tag.number > 4) {
      return Malformed("invalid field " + std::to_string(tag.number) + " in the Unknown envelope");
    }
    ASSIGN_OR_RETURN(std::string_view s, r.Bytes());
    switch (tag.number) {
      case 1: RETURN_IF_ERROR(DecodeMessage(*TypeMeta(), s, type_meta, 0)); break;
      // Kept as a view into the body, and decoded only after the kind is known.
      case 2: raw = s; break;
      case 3: content_encoding = std::string(s); break;
      default: content_type = std::string(s); break;
    }
  }
  // Only an empty content encoding is accepted, so the raw bytes are read as they are.
  if (!content_encoding.empty()) return Malformed("unsupported content encoding " + content_encoding);
  const std::string api_version = type_meta.value("apiVersion", "");
  const std::string kind = type_meta.value("kind", "");
  // A kind is required. A missing apiVersion reads as "", which no entry in kKinds has, so such a
  // body fails at the lookup below.
  if (kind.empty()) return Malformed("the envelope does not name a kind");
  const Message* msg = FindKind(api_version, kind);
  if (msg == nullptr) return Malformed("kind " + kind + " of " + api_version + " cannot be read from protobuf here");
  Json out = Json::object();
  // apiVersion and kind come from the envelope. The kinds' tables have no fields for them, so
  // DecodeMessage cannot overwrite these keys.
  out["apiVersion"] = api_version;
  out["kind"] = kind;
  RETURN_IF_ERROR(DecodeMessage(*msg, raw, out, 0));
  return out;
}

}  // namespace devcluster

/*
 * Prepares and checks pod objects held as JSON. DefaultPod fills defaults in place, rewriting
 * resource quantities and returning an error text for the first bad one. AdmitPod then adds
 * admission fields, taking a stored old pod into account on update, and NewPodStatus derives the
 * initial status with a QoS class from cpu and memory requests and limits. PodSpecCauses and
 * PodUpdateCauses collect field errors as StatusCauses with dotted paths; their policy checks
 * treat an empty policy as missing, so they expect defaulting to have filled those fields first.
 */
#include "devcluster/pods.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "devcluster/codec.h"
#include "support/format.h"
#include "support/quantity.h"

namespace devcluster {
namespace {

using kube::Json;
using kube::StatusCause;

constexpr const char* kBadQuantity =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

// The volume sources of the API; a volume with none of them is an emptyDir.
constexpr const char* kVolumeSources[] = {
    "hostPath", "emptyDir", "gcePersistentDisk", "awsElasticBlockStore", "gitRepo", "secret", "nfs", "iscsi",
    "glusterfs", "persistentVolumeClaim", "rbd", "flexVolume", "cinder", "cephfs", "flocker", "downwardAPI", "fc",
    "azureFile", "configMap", "vsphereVolume", "quobyte", "azureDisk", "photonPersistentDisk", "projected",
    "portworxVolume", "scaleIO", "storageos", "csi", "ephemeral", "image"};

// Both helpers answer false for a non-object j or a key holding another type, so a true answer
// means j[key] can be used as that type.
bool IsObject(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_object(); }
bool IsArray(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_array(); }

// Missing keys, non-string values and a non-object j all give "", so callers treat them like an
// empty string.
std::string StrAt(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent or null: the field the server would default.
bool Unset(const Json& j, const char* key) { return !j.contains(key) || j[key].is_null(); }

// An empty string also counts as unset when the default is a string, so a terminationMessagePolicy
// of "" becomes "File"; numeric and boolean defaults fill only absent or null keys.
void SetIfUnset(Json& j, const char* key, Json value) {
  if (Unset(j, key) || (value.is_string() && j[key].is_string() && j[key].get_ref<const std::string&>().empty())) {
    j[key] = std::move(value);
  }
}

}  // namespace

// Rewrites each value of a resource list in place as the string form of its parsed quantity;
// numbers are read through their JSON text, so 2 and "2" are treated alike. Any other type, or
// text that does not parse, stops at once with the error text, leaving earlier entries already
// rewritten. A non-object list is left as is.
std::optional<std::string> CanonicalQuantities(Json& list) {
  if (!list.is_object()) return std::nullopt;
  for (auto it = list.begin(); it != list.end(); ++it) {
    std::string text;
    if (it->is_string()) {
      text = it->get<std::string>();
    } else if (it->is_number()) {
      text = it->dump();
    } else {
      return kBadQuantity;
    }
    auto q = support::ParseQuantity(text);
    if (!q) return kBadQuantity;
    // Finer than a thousandth is rounded up, as the server does.
    support::Quantity rounded = *q;
    // When the value rebuilt from milli units differs, the quantity had digits finer than a
    // thousandth, and the rebuilt one is stored.
    if (support::Quantity::FromMilli(q->MilliValue(), q->Format()) != *q) {
      rounded = support::Quantity::FromMilli(q->MilliValue(), q->Format());
    }
    *it = rounded.String();
  }
  return std::nullopt;
}

namespace {

// The tag the server reads from an image reference: "latest" when there is
// neither tag nor digest, "" when the reference does not parse.
std::string ImageTag(const std::string& image) {
  // Only the presence of a digest matters; a digest with no tag gives "".
  std::string name = image;
  bool digest = false;
  if (auto at = name.find('@'); at != std::string::npos) {
    digest = true;
    name = name.substr(0, at);
  }
  std::string tag;
  const std::size_t slash = name.rfind('/');
  // The colon is sought only after the last slash, so the port in "localhost:5000/app" is not
  // taken for a tag; that reference has no tag and yields "latest".
  if (auto colon = name.find(':', slash == std::string::npos ? 0 : slash); colon != std::string::npos) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // Repository path components are lower case; a registry host (a first
  // component with a dot, a port or a capital, or localhost) may not be.
  std::string path = name;
  // For example "myorg/App" has a first component with no dot, port or capital, so the whole
  // "myorg/App" is checked and the capital makes it "".
  if (auto first = name.find('/'); first != std::string::npos) {
    const std::string host = name.substr(0, first);
    const bool capital = std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (host.find('.') != std::string::npos || host.find(':') != std::string::npos || host == "localhost" ||
        capital) {
      path = name.substr(first + 1);
    }
  }
  if (path.empty()) return "";
  for (char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/')) return "";
  }
  // A tag is at most 128 letters, digits, '_', '.' or '-', not starting with '.' or '-';
  // "nginx:-x" gives "".
  if (!tag.empty()) {
    if (tag.size() > 128) return "";
    for (char c : tag) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return "";
    }
    if (tag[0] == '.' || tag[0] == '-') return "";
  }
  if (tag.empty() && !digest) return "latest";
  return tag;
}

// Only handlers with an httpGet object are touched; an empty path or scheme string is replaced as
// well.
void DefaultHttpGet(Json& handler) {
  if (!IsObject(handler, "httpGet")) return;
  SetIfUnset(handler["httpGet"], "path", "/");
  SetIfUnset(handler["httpGet"], "scheme", "HTTP");
}

// Zero counts as unset for the probe timings, so {"periodSeconds":0} becomes 10; a grpc service
// defaults to the empty string.
void DefaultProbe(Json& probe) {
  if (!probe.is_object()) return;
  for (const auto& [key, value] : {std::pair{"timeoutSeconds", 1}, std::pair{"periodSeconds", 10},
                                   std::pair{"successThreshold", 1}, std::pair{"failureThreshold", 3}}) {
    if (Unset(probe, key) || probe[key] == 0) probe[key] = value;
  }
  DefaultHttpGet(probe);
  if (IsObject(probe, "grpc")) SetIfUnset(probe["grpc"], "service", "");
}

void DefaultFieldRef(Json& holder) {
  if (IsObject(holder, "fieldRef")) SetIfUnset(holder["fieldRef"], "apiVersion", "v1");
}

// Returns the quantity error of the first bad resource list before any other default is applied to
// this container; otherwise it defaults in place and returns nothing.
std::optional<std::string> DefaultContainer(Json& c) {
  if (!c.is_object()) return std::nullopt;
  if (!IsObject(c, "resources")) c["resources"] = Json::object();
  Json& resources = c["resources"];
  // Canonicalising before the copy below means requests taken from limits are already in canonical
  // form.
  for (const char* list : {"limits", "requests"}) {
    if (IsObject(resources, list)) {
      if (auto bad = CanonicalQuantities(resources[list])) return bad;
    }
  }
  // Each limit without a matching request is copied: limits {"cpu":"1"} with no requests gives
  // requests {"cpu":"1"}, which lets the container count toward Guaranteed in PodQosClass.
  if (IsObject(resources, "limits") && !resources["limits"].empty()) {
    if (!IsObject(resources, "requests")) resources["requests"] = Json::object();
    for (auto it = resources["limits"].begin(); it != resources["limits"].end(); ++it) {
      if (!resources["requests"].contains(it.key())) resources["requests"][it.key()] = it.value();
    }
  }
  SetIfUnset(c, "terminationMessagePath", "/dev/termination-log");
  SetIfUnset(c, "terminationMessagePolicy", "File");
  // "busybox" has the implicit tag latest and gets Always; "busybox:1.36", a digest-only
  // reference, an empty image and one that does not parse all get IfNotPresent.
  if (StrAt(c, "imagePullPolicy").empty()) {
    c["imagePullPolicy"] = ImageTag(StrAt(c, "image")) == "latest" ? "Always" : "IfNotPresent";
  }
  if (IsArray(c, "ports")) {
    for (Json& p : c["ports"]) {
      if (p.is_object()) SetIfUnset(p, "protocol", "TCP");
    }
  }
  if (IsArray(c, "env")) {
    for (Json& e : c["env"]) {
      if (IsObject(e, "valueFrom")) DefaultFieldRef(e["valueFrom"]);
    }
  }
  for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
    if (IsObject(c, probe)) DefaultProbe(c[probe]);
  }
  if (IsObject(c, "lifecycle")) {
    for (const char* hook : {"postStart", "preStop"}) {
      if (IsObject(c["lifecycle"], hook)) DefaultHttpGet(c["lifecycle"][hook]);
    }
  }
  return std::nullopt;
}

// Each downward API item with a fieldRef gets apiVersion "v1" when unset, as env fieldRefs do.
void DefaultDownwardItems(Json& source) {
  if (!IsArray(source, "items")) return;
  for (Json& item : source["items"]) {
    if (item.is_object()) DefaultFieldRef(item);
  }
}

// A volume with no source set, absent and null both counting as unset, becomes an empty emptyDir;
// secret, configMap, downwardAPI and projected sources then get a defaultMode, and projected
// service account tokens an expiration, when unset.
void DefaultVolume(Json& v) {
  if (!v.is_object()) return;
  const bool has_source = std::any_of(std::begin(kVolumeSources), std::end(kVolumeSources),
                                      [&](const char* k) { return !Unset(v, k); });
  if (!has_source) v["emptyDir"] = Json::object();
  for (const char* source : {"secret", "configMap", "downwardAPI", "projected"}) {
    if (IsObject(v, source)) SetIfUnset(v[source], "defaultMode", 420);
  }
  if (IsObject(v, "downwardAPI")) DefaultDownwardItems(v["downwardAPI"]);
  if (IsObject(v, "hostPath")) SetIfUnset(v["hostPath"], "type", "");
  if (IsObject(v, "projected") && IsArray(v["projected"], "sources")) {
    for (Json& s : v["projected"]["sources"]) {
      if (IsObject(s, "serviceAccountToken")) SetIfUnset(s["serviceAccountToken"], "expirationSeconds", 3600);
      if (IsObject(s, "downwardAPI")) DefaultDownwardItems(s["downwardAPI"]);
    }
  }
}

// The cpu and memory quantities above zero of one resource list.
std::map<std::string, support::Quantity> QosResources(const Json& resources, const char* list) {
  // Non-string values, unparsable text and zero or negative amounts are left out, so {"cpu":"0"}
  // contributes nothing to the class.
  std::map<std::string, support::Quantity> out;
  if (!IsObject(resources, list)) return out;
  for (const char* name : {"cpu", "memory"}) {
    const Json& l = resources[list];
    if (!l.contains(name) || !l[name].is_string()) continue;
    auto q = support::ParseQuantity(l[name].get<std::string>());
    if (q && q->Sign() > 0) out.emplace(name, *q);
  }
  return out;
}

// White space before or after an image reference.
bool Padded(const std::string& image) {
  const auto first = image.find_first_not_of(" \t\n\v\f\r");
  const auto last = image.find_last_not_of(" \t\n\v\f\r");
  // An all-white-space image counts too, but the empty string does not, since a missing image is
  // reported as required instead; " nginx" and "nginx\n" are both padded.
  return !image.empty() && (first == std::string::npos || first != 0 || last != image.size() - 1);
}

StatusCause Required(const std::string& field) { return {"FieldValueRequired", "Required value", field}; }

StatusCause NotSupported(const std::string& field, const std::string& value, const char* supported) {
  return {"FieldValueNotSupported", "Unsupported value: " + support::Quote(value) + ": supported values: " + supported,
          field};
}

// A policy field: "" is required (defaulting fills it), else one of `allowed`.
void CheckPolicy(const Json& obj, const char* key, const std::string& field,
                 std::initializer_list<const char*> allowed, const char* supported,
                 std::vector<StatusCause>& causes) {
  // Adds at most one cause per field: Required for an empty or missing value, NotSupported with
  // the `supported` text for a value outside `allowed`.
  const std::string v = StrAt(obj, key);
  if (v.empty()) {
    causes.push_back(Required(field));
  } else if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; })) {
    causes.push_back(NotSupported(field, v, supported));
  }
}

// Appends this container's causes with paths under `path`, such as "spec.containers[0]"; `volumes`
// holds the names of valid volumes that mounts may refer to.
void CheckContainer(const Json& c, const std::string& path, const std::set<std::string>& volumes,
                    std::vector<StatusCause>& causes) {
  const std::string name = StrAt(c, "name");
  if (name.empty()) {
    causes.push_back(Required(path + ".name"));
  } else {
    for (const std::string& msg : DnsLabelErrors(name)) {
      causes.push_back({"FieldValueInvalid", "Invalid value: " + support::Quote(name) + ": " + msg, path + ".name"});
    }
  }
  if (StrAt(c, "image").empty()) causes.push_back(Required(path + ".image"));
  CheckPolicy(c, "terminationMessagePolicy", path + ".terminationMessagePolicy", {"File", "FallbackToLogsOnError"},
              "\"File\", \"FallbackToLogsOnError\"", causes);
  if (IsArray(c, "volumeMounts")) {
    std::set<std::string> paths;
    const Json& mounts = c["volumeMounts"];
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const std::string at = path + ".volumeMounts[" + std::to_string(i) + "]";
      const std::string vol = StrAt(mounts[i], "name");
      const std::string mount_path = StrAt(mounts[i], "mountPath");
      // A mount without a name gets both Required and Not found, since an empty name is never in
      // `volumes`.
      if (vol.empty()) causes.push_back(Required(at + ".name"));
      if (!volumes.contains(vol)) {
        causes.push_back({"FieldValueNotFound", "Not found: " + support::Quote(vol), at + ".name"});
      }
      if (mount_path.empty()) causes.push_back(Required(at + ".mountPath"));
      // Paths are recorded even when empty, so a second mount with no mountPath is also reported
      // as not unique.
      if (paths.contains(mount_path)) {
        causes.push_back(
            {"FieldValueInvalid", "Invalid value: " + support::Quote(mount_path) + ": must be unique", at + ".mountPath"});
      }
      paths.insert(mount_path);
    }
  }
  CheckPolicy(c, "imagePullPolicy", path + ".imagePullPolicy", {"Always", "IfNotPresent", "Never"},
              "\"Always\", \"IfNotPresent\", \"Never\"", causes);
}

}  // namespace

// Defaults the pod in place; a bad quantity in any container ends it at once with that message,
// leaving later containers, volumes and spec fields without defaults. A non-object pod is left
// alone and nothing is returned.
std::optional<std::string> DefaultPod(Json& pod) {
  if (!pod.is_object()) return std::nullopt;
  if (!IsObject(pod, "spec")) pod["spec"] = Json::object();
  Json& spec = pod["spec"];
  for (const char* list : {"containers", "initContainers"}) {
    if (!IsArray(spec, list)) continue;
    for (Json& c : spec[list]) {
      if (auto bad = DefaultContainer(c)) return bad;
    }
  }
  if (IsArray(spec, "volumes")) {
    for (Json& v : spec["volumes"]) DefaultVolume(v);
  }
  SetIfUnset(spec, "restartPolicy", "Always");
  SetIfUnset(spec, "terminationGracePeriodSeconds", 30);
  SetIfUnset(spec, "dnsPolicy", "ClusterFirst");
  if (!IsObject(spec, "securityContext")) spec["securityContext"] = Json::object();
  SetIfUnset(spec, "schedulerName", "default-scheduler");
  SetIfUnset(spec, "enableServiceLinks", true);
  // The deprecated name of the service account follows the current one.
  if (StrAt(spec, "serviceAccountName").empty() && !StrAt(spec, "serviceAccount").empty()) {
    spec["serviceAccountName"] = spec["serviceAccount"];
  }
  // The current name then always overwrites the deprecated one, so when both are set the current
  // one wins.
  if (!StrAt(spec, "serviceAccountName").empty()) spec["serviceAccount"] = spec["serviceAccountName"];
  return std::nullopt;
}

// Adds the fields admission sets; `old` is the stored pod on update and null on create. A pod
// without an object spec is left unchanged.
void AdmitPod(Json& pod, const Json* old) {
  if (!IsObject(pod, "spec")) return;
  Json& spec = pod["spec"];
  static const Json kEmpty = Json::object();
  const Json& old_spec = old != nullptr && IsObject(*old, "spec") ? (*old)["spec"] : kEmpty;
  // On create an empty account becomes "default"; on update it takes the stored value, and when
  // the stored pod had none both fields are removed rather than left empty.
  if (StrAt(spec, "serviceAccountName").empty()) {
    const std::string stored = StrAt(old_spec, "serviceAccountName");
    spec["serviceAccountName"] = old == nullptr ? "default" : stored;
    spec["serviceAccount"] = spec["serviceAccountName"];
    if (old != nullptr && stored.empty()) {
      spec.erase("serviceAccountName");
      spec.erase("serviceAccount");
    }
  }
  // Pods that tolerate neither taint of an unavailable node are given five
  // minutes on such a node.
  bool not_ready = false, unreachable = false;
  // A toleration with effect NoExecute or no effect covers a taint when its key matches, and one
  // with an empty key covers both; tolerating only node.kubernetes.io/not-ready with NoExecute
  // leads to one added toleration, for unreachable, with 300 seconds.
  if (IsArray(spec, "tolerations")) {
    for (const Json& t : spec["tolerations"]) {
      const std::string key = StrAt(t, "key"), effect = StrAt(t, "effect");
      if (!effect.empty() && effect != "NoExecute") continue;
      not_ready = not_ready || key.empty() || key == "node.kubernetes.io/not-ready";
      unreachable = unreachable || key.empty() || key == "node.kubernetes.io/unreachable";
    }
  }
  for (auto [tolerated, key] : {std::pair{not_ready, "node.kubernetes.io/not-ready"},
                                std::pair{unreachable, "node.kubernetes.io/unreachable"}}) {
    if (tolerated) continue;
    if (!IsArray(spec, "tolerations")) spec["tolerations"] = Json::array();
    spec["tolerations"].push_back(
        {{"key", key}, {"operator", "Exists"}, {"effect", "NoExecute"}, {"tolerationSeconds", 300}});
  }
  // On update, priority and preemptionPolicy missing from the new spec are copied from the stored
  // one; on create they get defaults only when no priority class is named.
  if (old != nullptr) {
    for (const char* key : {"priority", "preemptionPolicy"}) {
      if (Unset(spec, key) && !Unset(old_spec, key)) spec[key] = old_spec[key];
    }
  } else if (StrAt(spec, "priorityClassName").empty()) {
    SetIfUnset(spec, "priority", 0);
    SetIfUnset(spec, "preemptionPolicy", "PreemptLowerPriority");
  }
}

// Sums the positive cpu and memory amounts of containers and init containers into pod-wide
// requests and limits; none at all gives BestEffort. Guaranteed needs every container to limit
// both cpu and memory, and each summed request to equal the summed limit, with as many resources
// on each side; otherwise Burstable. One container with limits cpu "1" and memory "1Gi" and no
// requests is Burstable, since 0 requests differ from 2 limits, but once DefaultContainer copies
// limits into requests it is Guaranteed.
std::string PodQosClass(const Json& pod) {
  const Json* spec = IsObject(pod, "spec") ? &pod["spec"] : nullptr;
  std::map<std::string, support::Quantity> requests, limits;
  bool guaranteed = true;
  auto add = [](std::map<std::string, support::Quantity>& sum, const std::map<std::string, support::Quantity>& more) {
    for (const auto& [name, q] : more) {
      auto it = sum.find(name);
      if (it == sum.end()) {
        sum.emplace(name, q);
      } else {
        it->second += q;
      }
    }
  };
  for (const char* list : {"containers", "initContainers"}) {
    if (spec == nullptr || !IsArray(*spec, list)) continue;
    for (const Json& c : (*spec)[list]) {
      const Json resources = IsObject(c, "resources") ? c["resources"] : Json::object();
      add(requests, QosResources(resources, "requests"));
      const auto container_limits = QosResources(resources, "limits");
      add(limits, container_limits);
      // A container lacking a positive cpu or memory limit rules out Guaranteed for the whole pod,
      // whatever the sums.
      if (!container_limits.contains("cpu") || !container_limits.contains("memory")) guaranteed = false;
    }
  }
  if (requests.empty() && limits.empty()) return "BestEffort";
  if (guaranteed) {
    for (const auto& [name, q] : requests) {
      auto it = limits.find(name);
      if (it == limits.end() || it->second != q) guaranteed = false;
    }
  }
  return guaranteed && requests.size() == limits.size() ? "Guaranteed" : "Burstable";
}

Json NewPodStatus(const Json& pod) { return {{"phase", "Pending"}, {"qosClass", PodQosClass(pod)}}; }

// Collects causes in a fixed order: volumes, containers, init containers, restart policy, then
// padded images. A missing spec is validated as empty, reporting spec.containers and
// spec.restartPolicy as required.
std::vector<StatusCause> PodSpecCauses(const Json& pod) {
  std::vector<StatusCause> causes;
  static const Json kEmpty = Json::object();
  const Json& spec = IsObject(pod, "spec") ? pod["spec"] : kEmpty;
  // Volumes: the names mounts may use are those of valid volumes.
  std::set<std::string> volumes;
  if (IsArray(spec, "volumes")) {
    const Json& list = spec["volumes"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string path = "spec.volumes[" + std::to_string(i) + "].name";
      const std::string name = StrAt(list[i], "name");
      std::vector<StatusCause> own;
      if (name.empty()) {
        own.push_back(Required(path));
      } else {
        for (const std::string& msg : DnsLabelErrors(name)) {
          own.push_back({"FieldValueInvalid", "Invalid value: " + support::Quote(name) + ": " + msg, path});
        }
      }
      // A second volume named "data" reports Duplicate; the first is already in `volumes`, so
      // mounts of that name still resolve.
      if (volumes.contains(name)) own.push_back({"FieldValueDuplicate", "Duplicate value: " + support::Quote(name), path});
      // Only volumes without any cause become mount targets, so a mount naming an invalid volume
      // also reports Not found.
      if (own.empty()) volumes.insert(name);
      causes.insert(causes.end(), own.begin(), own.end());
    }
  }
  // Containers, then init containers: names unique across both lists.
  std::set<std::string> names;
  const bool has_containers = IsArray(spec, "containers") && !spec["containers"].empty();
  if (!has_containers) {
    causes.push_back(Required("spec.containers"));
  } else {
    const Json& list = spec["containers"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string path = "spec.containers[" + std::to_string(i) + "]";
      CheckContainer(list[i], path, volumes, causes);
      const std::string name = StrAt(list[i], "name");
      // Each container name is recorded so an init container reusing it is reported as a
      // duplicate.
      if (names.contains(name)) {
        causes.push_back({"FieldValueDuplicate", "Duplicate value: " + support::Quote(name), path + ".name"});
      }
      names.insert(name);
    }
  }
  if (IsArray(spec, "initContainers")) {
    const Json& list = spec["initContainers"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string path = "spec.initContainers[" + std::to_string(i) + "]";
      CheckContainer(list[i], path, volumes, causes);
      const std::string name = StrAt(list[i], "name");
      if (names.contains(name)) {
        causes.push_back({"FieldValueDuplicate", "Duplicate value: " + support::Quote(name), path + ".name"});
      } else if (!name.empty()) {
        names.insert(name);
      }
    }
  }
  CheckPolicy(spec, "restartPolicy", "spec.restartPolicy", {"Always", "OnFailure", "Never"},
              "\"Always\", \"OnFailure\", \"Never\"", causes);
  // Images with surrounding white space, checked for pods after the rest.
  for (const char* list : {"containers", "initContainers"}) {
    if (!IsArray(spec, list)) continue;
    for (std::size_t i = 0; i < spec[list].size(); ++i) {
      const std::string image = StrAt(spec[list][i], "image");
      if (Padded(image)) {
        causes.push_back({"FieldValueInvalid",
                          "Invalid value: " + support::Quote(image) + ": must not have leading or trailing whitespace",
                          "spec." + std::string(list) + "[" + std::to_string(i) + "].image"});
      }
    }
  }
  return causes;
}

// Checks an update against the stored pod: the numbers of containers and init containers must stay
// the same, and every image must be present and unpadded. A changed count returns at once with
// that cause, skipping the remaining checks.
std::vector<StatusCause> PodUpdateCauses(const Json& pod, const Json& old) {
  std::vector<StatusCause> causes;
  static const Json kEmpty = Json::object();
  const Json& spec = IsObject(pod, "spec") ? pod["spec"] : kEmpty;
  const Json& old_spec = IsObject(old, "spec") ? old["spec"] : kEmpty;
  for (const char* list : {"containers", "initContainers"}) {
    // A missing list counts as zero containers, so dropping the whole initContainers list from a
    // pod that had some is Forbidden.
    const std::size_t now = IsArray(spec, list) ? spec[list].size() : 0;
    const std::size_t before = IsArray(old_spec, list) ? old_spec[list].size() : 0;
    const std::string path = "spec." + std::string(list);
    if (now != before) {
      causes.push_back({"FieldValueForbidden", "Forbidden: pod updates may not add or remove containers", path});
      return causes;
    }
    for (std::size_t i = 0; i < now; ++i) {
      const std::string image = StrAt(spec[list][i], "image");
      const std::string at = path + "[" + std::to_string(i) + "].image";
      if (image.empty()) causes.push_back(Required(at));
      if (Padded(image)) {
        causes.push_back(
            {"FieldValueInvalid", "Invalid value: " + support::Quote(image) + ": must not have leading or trailing whitespace", at});
      }
    }
  }
  return causes;
}

}  // namespace devcluster

/*
 * Builds, creates and steers the one sandbox object of an agent session, and checks whether a
 * warm-pool template's pod spec can bootstrap sessions. The template check runs from
 * CheckSandboxTemplate, through ValidateBootstrapPodSpec on the JSON form, into
 * ParseBootstrapPodSpec. There the SpecReader helpers turn a member of the wrong type into an
 * error naming its dotted path. Then the typed validation collects every problem. EnsureSandbox
 * reads the object through the sandbox reader, falling back to a live read, and creates it with
 * BuildSandbox or BuildClaim when it is missing. Otherwise it updates only the suspension and, in
 * direct mode, the shutdown time of the Sandbox it steers, and writes only when that spec actually
 * changed.
 */
#include "operator/session/provision.h"

#include <string>
#include <utility>

#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "operator/session/identity.h"
#include "operator/session/pod.h"
#include "operator/session/profiles.h"
#include "operator/session/sandbox_api.h"
#include "support/format.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

// Reading a pod spec: each step names the path it reads, so a
// member of the wrong type is reported where it is.
class SpecReader {
 public:
  // The member `key` of `obj` when present and not null.
  static const kube::Json* Find(const kube::Json& obj, std::string_view key) {
    auto it = obj.find(key);
    // A member set to JSON null counts as absent, so an explicit null and an omitted field give
    // the same parse result.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Turns a type test into a Status; for example Expect("volumes", false, "an array") fails with
  // "volumes: expected an array".
  static support::Status Expect(const std::string& path, bool ok, std::string_view what) {
    if (ok) return support::Ok();
    return support::Fail(path + ": expected " + std::string(what));
  }

  // `obj[key]` as a list of objects; null or absent reads as empty.
  static support::Result<const kube::Json*> ObjectList(const kube::Json& obj, std::string_view key,
                                                       const std::string& path) {
    const kube::Json* list = Find(obj, key);
    // A null result means the list is absent, not empty, so every caller must test for null before
    // iterating.
    if (list == nullptr) return static_cast<const kube::Json*>(nullptr);
    RETURN_IF_ERROR(Expect(path, list->is_array(), "an array"));
    // Every element is checked here, so callers may treat each element as an object without
    // testing again. The first bad element stops the check, for example "initContainers[0]:
    // expected an object".
    for (std::size_t i = 0; i < list->size(); ++i) {
      RETURN_IF_ERROR(Expect(path + "[" + std::to_string(i) + "]", (*list)[i].is_object(), "an object"));
    }
    return list;
  }

  static support::Result<std::string> String(const kube::Json& obj, std::string_view key, const std::string& path) {
    const kube::Json* v = Find(obj, key);
    // An absent or null string reads as "", so a volume or mount without a name carries the empty
    // name.
    if (v == nullptr) return std::string();
    RETURN_IF_ERROR(Expect(path, v->is_string(), "a string"));
    return v->get<std::string>();
  }
};

std::string Path(const std::string& base, std::string_view key) {
  // Joins with a dot except at the root: Path("", "spec") gives "spec", and Path("spec",
  // "podTemplate") gives "spec.podTemplate".
  return base.empty() ? std::string(key) : base + "." + std::string(key);
}
// For example Index("volumes", 0) gives "volumes[0]", so Path(Index("volumes", 0), "name") gives
// "volumes[0].name".
std::string Index(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

// Appends the name of every volumeMount of every container in spec[key] to `mounted`, in order and
// keeping duplicates. A wrongly typed member fails with its full path, such as
// "containers[0].volumeMounts[0].name: expected a string".
support::Status ReadMounts(const kube::Json& spec, std::string_view key, std::vector<std::string>& mounted) {
  const std::string path(key);
  ASSIGN_OR_RETURN(const kube::Json* containers, SpecReader::ObjectList(spec, key, path));
  if (containers == nullptr) return support::Ok();
  for (std::size_t i = 0; i < containers->size(); ++i) {
    const std::string cpath = Index(path, i);
    ASSIGN_OR_RETURN(const kube::Json* mounts,
                     SpecReader::ObjectList((*containers)[i], "volumeMounts", Path(cpath, "volumeMounts")));
    // A container without volumeMounts adds nothing and is not an error.
    if (mounts == nullptr) continue;
    for (std::size_t m = 0; m < mounts->size(); ++m) {
      ASSIGN_OR_RETURN(std::string name,
                       SpecReader::String((*mounts)[m], "name", Path(Index(Path(cpath, "volumeMounts"), m), "name")));
      mounted.push_back(std::move(name));
    }
  }
  return support::Ok();
}

// A shutdown time as objects carry it: UTC, whole seconds.
std::string ShutdownTime(support::Clock::WallTime expiry) { return support::FormatRFC3339(expiry); }

// The object's "spec" member, or null.
const kube::Json* SpecOf(const kube::Unstructured& u) {
  // Unlike SpecReader::Find, a null "spec" is returned as a pointer here. EnsureSandbox compares
  // these pointers before and after its edits.
  auto it = u.object.find("spec");
  return it == u.object.end() ? nullptr : &*it;
}

// Reads `gvk`/`name` from the sandbox watch source; when that source misses
// it, once more live before it counts as missing, so that a stale cache
// never makes a second object.
support::Result<kube::Unstructured> ReadSandboxObject(SessionEnv& env, const kube::GroupVersionKind& gvk,
                                                      std::string_view ns, std::string_view name) {
  kube::Client& primary = env.SandboxReader();
  auto obj = primary.Get(gvk, ns, name);
  // The live read is tried only when the first source reported NotFound and is not already the
  // live reader. Any other error, and any hit, is returned as read, so the second Get never
  // repeats the first.
  if (obj || !kube::IsNotFound(obj.error()) || &primary == env.api_reader) return obj;
  return env.api_reader->Get(gvk, ns, name);
}

void SetSandboxStatus(v1::AgentSession& session, const std::string& name, bool claim) {
  // Name and kind are written together, so the status always names an object of the kind that was
  // read or created.
  session.status.sandbox_name = name;
  session.status.sandbox_kind = std::string(claim ? v1::kSandboxKindClaim : v1::kSandboxKindSandbox);
}

// The metadata every sandbox object carries: name, namespace, labels and the
// controller owner reference to the session.
support::Status SetObjectMeta(kube::Unstructured& u, const SessionBuild& b) {
  // The name depends only on the session's name. This is why every pass reads the same object that
  // the first pass created.
  u.metadata.name = SandboxName(b.Name());
  u.metadata.namespace_ = b.Namespace();
  u.metadata.labels = SessionLabels(b);
  // The owner reference is set last; if setting it fails, the build fails and nothing is created.
  return SetSessionOwner(u.metadata, b.session);
}

}  // namespace

support::Error ErrTemplateNotBootstrapCapable() {
  // The reason is set so that IsTemplateNotBootstrapCapable can match by reason instead of by
  // message text, which callers extend with details.
  return support::Error(std::string(kErrTemplateNotBootstrapCapable), 0,
                        std::string(kReasonTemplateNotBootstrapCapable));
}

bool IsTemplateNotBootstrapCapable(const support::Error& err) {
  // Only the reason is compared, so a message that carries appended problems, or that is wrapped
  // by a caller, still matches.
  return err.reason == kReasonTemplateNotBootstrapCapable;
}

support::Result<BootstrapPodSpec> ParseBootstrapPodSpec(const kube::Json& spec) {
  BootstrapPodSpec out;
  // A null spec parses as the empty struct: automount unset, no volumes and no mounts. Validation
  // then reports both problems.
  if (spec.is_null()) return out;
  if (!spec.is_object()) return support::Fail("expected an object");

  // Only a present boolean sets the optional. An absent member stays nullopt, and validation
  // rejects nullopt just as it rejects true.
  if (const kube::Json* a = SpecReader::Find(spec, "automountServiceAccountToken")) {
    if (!a->is_boolean()) return support::Fail("automountServiceAccountToken: expected a boolean");
    out.automount_service_account_token = a->get<bool>();
  }

  ASSIGN_OR_RETURN(const kube::Json* volumes, SpecReader::ObjectList(spec, "volumes", "volumes"));
  if (volumes != nullptr) {
    for (std::size_t i = 0; i < volumes->size(); ++i) {
      const kube::Json& v = (*volumes)[i];
      const std::string vpath = Index("volumes", i);
      BootstrapPodSpec::Volume vol;
      ASSIGN_OR_RETURN(vol.name, SpecReader::String(v, "name", Path(vpath, "name")));
      // Only projected volumes can carry token sources. Other volumes are still recorded with
      // projected false, so their names take part in the check.
      if (const kube::Json* projected = SpecReader::Find(v, "projected")) {
        const std::string ppath = Path(vpath, "projected");
        if (!projected->is_object()) return support::Fail(ppath + ": expected an object");
        vol.projected = true;
        ASSIGN_OR_RETURN(const kube::Json* sources,
                         SpecReader::ObjectList(*projected, "sources", Path(ppath, "sources")));
        if (sources != nullptr) {
          for (std::size_t s = 0; s < sources->size(); ++s) {
            // Sources of other kinds, such as a configMap beside the token, are skipped.
            const kube::Json* token = SpecReader::Find((*sources)[s], "serviceAccountToken");
            if (token == nullptr) continue;
            const std::string tpath = Path(Index(Path(ppath, "sources"), s), "serviceAccountToken");
            if (!token->is_object()) return support::Fail(tpath + ": expected an object");
            BootstrapPodSpec::TokenSource src;
            ASSIGN_OR_RETURN(src.audience, SpecReader::String(*token, "audience", Path(tpath, "audience")));
            if (const kube::Json* exp = SpecReader::Find(*token, "expirationSeconds")) {
              // Only a JSON integer is accepted; the string "600" fails with the full path down to
              // expirationSeconds.
              if (!exp->is_number_integer()) {
                return support::Fail(Path(tpath, "expirationSeconds") + ": expected an integer");
              }
              src.expiration_seconds = exp->get<std::int64_t>();
            }
            vol.token_sources.push_back(std::move(src));
          }
        }
      }
      // Each volume is kept, whether projected or not.
      out.volumes.push_back(std::move(vol));
    }
  }

  // Init containers are read before containers. Both add to the same list, so a token volume
  // mounted only by an init container still counts as mounted.
  RETURN_IF_ERROR(ReadMounts(spec, "initContainers", out.mounted));
  RETURN_IF_ERROR(ReadMounts(spec, "containers", out.mounted));
  return out;
}

support::Status ValidateBootstrapPodSpec(const BootstrapPodSpec& spec, std::string_view audience) {
  std::vector<std::string> problems;
  // Only an explicit false passes; both unset and true give the automount problem.
  if (spec.automount_service_account_token != std::optional<bool>(false)) {
    problems.emplace_back("automountServiceAccountToken must be false");
  }

  auto mounted = [&](const std::string& name) {
    for (const std::string& m : spec.mounted) {
      if (m == name) return true;
    }
    return false;
  };
  bool has_token = false;
  for (const BootstrapPodSpec::Volume& v : spec.volumes) {
    // A token counts only if its volume is both projected and mounted by some container or init
    // container.
    if (!v.projected || !mounted(v.name)) continue;
    for (const BootstrapPodSpec::TokenSource& t : v.token_sources) {
      // A missing expiration is accepted, and the limit is inclusive: 3600 passes and 7200 fails.
      // One matching source anywhere is enough.
      if (t.audience == audience && (!t.expiration_seconds || *t.expiration_seconds <= kMaxBootstrapTokenSeconds)) {
        has_token = true;
      }
    }
  }
  if (!has_token) {
    problems.push_back("no mounted projected serviceAccountToken with audience " + support::Quote(audience) +
                       " and expirationSeconds <= " + std::to_string(kMaxBootstrapTokenSeconds));
  }

  // Problems are joined in the order they were found, automount first. With both problems the
  // message is "<error text>: automountServiceAccountToken must be false; no mounted projected
  // ...".
  if (problems.empty()) return support::Ok();
  std::string joined;
  for (const std::string& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  support::Error err = ErrTemplateNotBootstrapCapable();
  err.message += ": " + joined;
  return err;
}

support::Status ValidateBootstrapPodSpec(const kube::Json& spec, std::string_view audience) {
  auto parsed = ParseBootstrapPodSpec(spec);
  // A spec that cannot be read counts as a template problem, with the prefix "pod spec: ", so
  // callers handle it the same way as an incapable spec.
  if (!parsed) {
    support::Error err = ErrTemplateNotBootstrapCapable();
    err.message += ": pod spec: " + parsed.error().message;
    return err;
  }
  return ValidateBootstrapPodSpec(*parsed, audience);
}

support::Result<bool> CheckSandboxTemplate(kube::Client& reader, std::string_view version, std::string_view ns,
                                           std::string_view name, std::string_view audience) {
  // The API version picks the group, version and kind that the template is read at.
  const SandboxAPI api{std::string(version)};
  auto tmpl = reader.Get(api.SandboxTemplateGvk(), ns, name);
  if (!tmpl) {
    // A missing template and a missing kind (NoMatch, when that version is not installed) both
    // give false rather than an error.
    if (kube::IsNotFound(tmpl.error()) || kube::IsNoMatch(tmpl.error())) return false;
    return support::Wrap(std::move(tmpl).error(),
                         "read SandboxTemplate " + std::string(ns) + "/" + std::string(name));
  }
  // spec.podTemplate.spec; a missing level reads as an empty spec.
  const kube::Json* at = &tmpl->object;
  std::string path;
  // Walks spec, then podTemplate, then spec. A missing or null level stops the walk with at set to
  // null, so the check runs on an empty spec. A non-object level fails with the path so far, for
  // example "spec.podTemplate: expected an object".
  for (std::string_view key : {"spec", "podTemplate", "spec"}) {
    path = Path(path, key);
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) {
      at = nullptr;
      break;
    }
    if (!it->is_object()) {
      support::Error err = ErrTemplateNotBootstrapCapable();
      err.message += ": pod spec: " + path + ": expected an object";
      return err;
    }
    at = &*it;
  }
  // kube::Json() is null, which ParseBootstrapPodSpec reads as an empty spec.
  RETURN_IF_ERROR(ValidateBootstrapPodSpec(at != nullptr ? *at : kube::Json(), audience));
  return true;
}

void SetBootstrapStatus(v1::AgentSession& session, const SessionBuild& b) {
  const std::vector<kube::core::EnvVar> bootstrap_env = BootstrapEnv(b);
  // The status is created only when it is absent. An existing status keeps pod, podUID and
  // bootstrappedAt, which this function never writes.
  if (!session.status.bootstrap) session.status.bootstrap.emplace();
  v1::BootstrapStatus& bs = *session.status.bootstrap;
  bs.tier = b.tier.metadata.name;
  // The environment is cleared and rebuilt from BootstrapEnv, so entries that are no longer
  // produced, such as one added by another writer, disappear.
  bs.env.clear();
  bs.env.reserve(bootstrap_env.size());
  for (const kube::core::EnvVar& e : bootstrap_env) {
    v1::BootstrapEnvVar v;
    v.name = e.name;
    v.value = e.value;
    bs.env.push_back(std::move(v));
  }
}

support::Result<kube::Unstructured> BuildSandbox(bool suspend, support::Clock::WallTime expiry, const SessionBuild& b) {
  const SandboxAPI& api = b.options.sandbox;
  // The pod spec is built first. Agent input that cannot be expressed fails here, before any
  // object exists, so nothing is created.
  ASSIGN_OR_RETURN(kube::Json pod_spec, BuildPodSpec(b));
  kube::Unstructured u;
  u.SetGvk(api.SandboxGvk());
  RETURN_IF_ERROR(SetObjectMeta(u, b));

  kube::Json pod_meta = kube::Json::object();
  pod_meta["labels"] = SessionLabels(b);
  // The restore annotation needs both the SandboxSnapshot strategy and a non-empty snapshot name.
  // A VolumeSnapshot fork, or a snapshot without a name, gets no annotation.
  if (b.fork_restore && b.fork_restore->strategy == v1::kStrategySandboxSnapshot &&
      !b.fork_restore->sandbox_snapshot.empty()) {
    pod_meta["annotations"] = {{std::string(v1::kAnnotationRestoreFromSnapshot), b.fork_restore->sandbox_snapshot}};
  }
  // Workload-identity registration writes into the pod template's metadata only, never into the
  // Sandbox's own labels.
  RETURN_IF_ERROR(SpireRegistration(pod_meta, b));

  kube::Json& spec = u.object["spec"];
  // The spec is reset to an empty object, so only the fields written below appear in it.
  spec = kube::Json::object();
  spec["podTemplate"] = {{"metadata", std::move(pod_meta)}, {"spec", std::move(pod_spec)}};
  spec["shutdownTime"] = ShutdownTime(expiry);
  spec["shutdownPolicy"] = kShutdownPolicyDelete;
  // Profile extras are added after the base fields, for example a service and volumeClaimTemplates
  // for a profile that needs them.
  RETURN_IF_ERROR(SandboxProfileExtras(spec, b));
  // The suspension field depends on the API layout, so SandboxAPI writes it, not a fixed key.
  RETURN_IF_ERROR(api.SetSuspended(u, suspend));
  return u;
}

support::Result<kube::Unstructured> BuildClaim(support::Clock::WallTime expiry, const SessionBuild& b) {
  const SandboxAPI& api = b.options.sandbox;
  kube::Unstructured u;
  u.SetGvk(api.SandboxClaimGvk());
  RETURN_IF_ERROR(SetObjectMeta(u, b));
  // The claim's lifecycle is written only here. EnsureSandbox never updates a claim, so later
  // expiry changes do not reach it.
  u.object["spec"] = {
      {"lifecycle", {{"shutdownTime", ShutdownTime(expiry)}, {"shutdownPolicy", kShutdownPolicyDelete}}}};
  // The template or warm-pool reference that the layout expects is filled in from the tier.
  RETURN_IF_ERROR(api.SetClaimRef(u, b.tier.metadata.name, b.tier.spec.sandbox_template_name));
  return u;
}

support::Result<SandboxRef> EnsureSandbox(SessionEnv& env, v1::AgentSession& session, bool suspend,
                                          support::Clock::WallTime expiry, const SessionBuild& b) {
  const SandboxAPI& api = b.options.sandbox;
  const bool claim = b.ClaimMode();
  const kube::GroupVersionKind gvk = claim ? api.SandboxClaimGvk() : api.SandboxGvk();
  const std::string& ns = b.Namespace();
  const std::string name = SandboxName(b.Name());

  // The kind, namespace and name are fixed for a session, so this read finds the object created on
  // any earlier pass.
  auto read = ReadSandboxObject(env, gvk, ns, name);
  if (!read) {
    // Only NotFound leads to creation. Any other read error is returned, so an object is never
    // created blind.
    if (!kube::IsNotFound(read.error())) {
      return support::Wrap(std::move(read).error(), "read " + gvk.kind + " " + ns + "/" + name);
    }
    auto built = claim ? BuildClaim(expiry, b) : BuildSandbox(suspend, expiry, b);
    if (!built) return support::Wrap(std::move(built).error(), "build " + gvk.kind + " " + ns + "/" + name);
    kube::Unstructured obj = std::move(*built);
    // Status and event follow a successful Create only. A failed create leaves status.sandboxName
    // empty and records no event.
    if (auto st = env.client->Create(obj); !st) {
      return support::Wrap(std::move(st).error(), "create " + gvk.kind + " " + ns + "/" + name);
    }
    RecordEvent(env, session, kube::kEventTypeNormal, "SandboxCreated", "Create",
                "created " + gvk.kind + " " + obj.metadata.name + " (runtimeClass " +
                    b.tier.spec.runtime_class_name + ")");
    SetSandboxStatus(session, obj.metadata.name, claim);
    SandboxRef ref;
    // In both modes claim_uid is taken from the newly created object.
    ref.claim_uid = obj.metadata.uid;
    ref.obj = std::move(obj);
    ref.claim = claim;
    return ref;
  }

  SandboxRef ref;
  ref.obj = std::move(*read);
  ref.claim = claim;
  ref.claim_uid = ref.obj.metadata.uid;
  SetSandboxStatus(session, ref.obj.metadata.name, claim);

  // The Sandbox to steer: the object itself, or the one the pool handed to
  // the claim.
  kube::Unstructured claimed;
  // By default the object just read is steered; in claim mode it is replaced by the pool Sandbox
  // when that Sandbox exists.
  kube::Unstructured* steer = &ref.obj;
  if (claim) {
    std::string sandbox_name;
    // Reads status.sandbox.name from the claim. Any level that is missing or has the wrong type
    // leaves the name empty.
    if (auto st = ref.obj.object.find("status"); st != ref.obj.object.end() && st->is_object()) {
      if (auto sb = st->find("sandbox"); sb != st->end() && sb->is_object()) {
        if (auto n = sb->find("name"); n != sb->end() && n->is_string()) sandbox_name = n->get<std::string>();
      }
    }
    // The pool has not yet named a Sandbox, so the claim is returned with nothing written. The
    // requested suspension waits for a later pass.
    if (sandbox_name.empty()) return ref;
    auto sandbox = ReadSandboxObject(env, api.SandboxGvk(), ns, sandbox_name);
    if (!sandbox) {
      // The named Sandbox is not there yet; the result is the same as having no name.
      if (kube::IsNotFound(sandbox.error())) return ref;
      return support::Wrap(std::move(sandbox).error(), "read Sandbox " + ns + "/" + sandbox_name);
    }
    claimed = std::move(*sandbox);
    steer = &claimed;
  }

  // The copy is taken before any edits, so the spec comparison and the suspension-change event
  // both see the stored state.
  const kube::Unstructured before = *steer;
  if (auto st = api.SetSuspended(*steer, suspend); !st) {
    return support::Wrap(std::move(st).error(), "suspend Sandbox " + ns + "/" + steer->metadata.name);
  }
  // Only in direct mode is the shutdown time moved. In claim mode the pool Sandbox keeps its own
  // shutdown time.
  if (!claim) (*steer).object["spec"]["shutdownTime"] = ShutdownTime(expiry);

  const kube::Json* was = SpecOf(before);
  const kube::Json* now = SpecOf(*steer);
  // An update is needed when the spec appears, disappears or differs. A pass with the same
  // suspension and expiry writes nothing.
  const bool changed = (was == nullptr) != (now == nullptr) || (was != nullptr && *was != *now);
  if (changed) {
    if (auto st = env.client->Update(*steer); !st) {
      return support::Wrap(std::move(st).error(), "update Sandbox " + ns + "/" + steer->metadata.name);
    }
    // An event is recorded only when the requested suspension differs from the stored one. A
    // change of shutdown time alone updates the object silently.
    if (suspend != api.IsSuspendRequested(before)) {
      const std::string_view reason = suspend ? "Suspending" : "Resumed";
      RecordEvent(env, session, kube::kEventTypeNormal, reason, suspend ? "Suspend" : "Resume",
                  "sandbox " + steer->metadata.name + " " + (suspend ? "suspending" : "resumed"));
    }
  }
  // In direct mode steer is ref.obj itself, so claim_uid is read from it again after a possible
  // update.
  if (!claim) ref.claim_uid = ref.obj.metadata.uid;
  return ref;
}

}  // namespace op::session

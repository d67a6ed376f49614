// The write pipeline: create, update (also of /status), patch and delete,
// from the request-level checks (body, resourceVersion, preconditions)
// through generation, no-op detection, finalizers and the dry run to the
// store itself (`Put`, `Remove`), which emits the watch events.
#include <algorithm>

#include "devcluster/codec.h"
#include "devcluster/engine_internal.h"
#include "devcluster/patch.h"
#include "support/format.h"

namespace devcluster {

// Fills 16 bytes from two 64-bit draws, low byte first, then forces the version nibble to 4 and
// the top variant bits to 10. It prints the bytes as 32 lowercase hex digits with dashes before
// bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 form.
std::string Engine::Impl::NewUid() {
  std::uint64_t a = rng(), b = rng();
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(a >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  // Keeps the low nibble and sets the high one to 4: a drawn 0xa7 becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Draws five characters, each by rng() modulo the 27-character alphabet, giving 27^5 = 14,348,907
// possible suffixes for generateName.
std::string Engine::Impl::RandomSuffix() {
  static constexpr std::string_view kChars = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 5; ++i) out += kChars[rng() % kChars.size()];
  return out;
}

// Stores `obj` (already validated) under a new resourceVersion.
Json Engine::Impl::Put(const Served& s, const std::string& key, Json obj, bool created) {
  Collection& c = colls[s.coll];
  // One counter serves every collection, so each write's resourceVersion is greater than that of
  // any earlier write anywhere in the store.
  const std::uint64_t v = ++rv;
  obj = WithRv(std::move(obj), v);
  // The map entry and the watch event get the same immutable object rather than separate copies.
  auto shared = std::make_shared<const Json>(std::move(obj));
  std::shared_ptr<const Json> old;
  auto it = c.objects.find(key);
  if (it != c.objects.end()) {
    // The previous state is kept so the MODIFIED event can carry both old and new.
    old = it->second.obj;
    it->second = {shared, v};
  } else {
    c.objects.emplace(key, Stored{shared, v});
    // Only a newly added key registers its uid; later updates keep the uid set unchanged.
    uids.insert(GetStr(Meta(*shared), "uid"));
    // An object created with an owner that is already gone is collected.
    const Json& m = Meta(*shared);
    if (auto refs = m.find("ownerReferences"); refs != m.end() && refs->is_array()) {
      for (const Json& r : *refs) {
        // Runs once per owner reference whose uid is not stored, so an object with several missing
        // owners nudges the collector several times.
        if (!uids.contains(GetStr(r, "uid"))) NotifyGc();
      }
    }
  }
  Emit(s.coll, c, created ? "ADDED" : "MODIFIED", shared, old, v);
  // A pod write also wakes the collector when ClaimsWaiting reports waiting claims for the pod's
  // namespace.
  if (s.is_pod && ClaimsWaiting(GetStr(Meta(*shared), "namespace"))) NotifyGc();
  return *shared;
}

// Removes the object: DELETED carries its last state at the delete's RV.
Json Engine::Impl::Remove(const Served& s, const std::string& key, Json last) {
  Collection& c = colls[s.coll];
  // The delete gets a version of its own, so the DELETED event sorts after every earlier write of
  // the object.
  const std::uint64_t v = ++rv;
  last = WithRv(std::move(last), v);
  // Copied rather than moved because `last` is also the return value.
  auto shared = std::make_shared<const Json>(last);
  c.objects.erase(key);
  uids.erase(GetStr(Meta(*shared), "uid"));
  Emit(s.coll, c, "DELETED", shared, nullptr, v);
  // Deleting a CRD also drops the kind it served.
  if (s.is_crd) DropCrd(GetStr(Meta(last), "name"));
  // Each removal wakes the collector, since dependents may now point at a uid that no longer
  // exists.
  NotifyGc();
  return last;
}


namespace {

// Turns each name-rule message into one FieldValueInvalid cause on metadata.name; no messages give
// no causes.
std::vector<kube::StatusCause> NameCauses(std::string_view name, const std::vector<std::string>& msgs) {
  std::vector<kube::StatusCause> causes;
  for (const std::string& msg : msgs) {
    causes.push_back({"FieldValueInvalid", "Invalid value: " + support::Quote(name) + ": " + msg, "metadata.name"});
  }
  return causes;
}

// Everything outside metadata (and status, when it is a subresource).
bool SpecChanged(const Json& a, const Json& b, bool skip_status) {
  // Values that are not both objects are compared whole. Otherwise two passes run: first, any
  // non-skipped key of `a` that is missing from `b` or differs there counts as a change; second,
  // any non-skipped key only in `b` does. So two objects that differ only in metadata compare as
  // unchanged.
  if (!a.is_object() || !b.is_object()) return a != b;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.key() == "metadata" || (skip_status && it.key() == "status")) continue;
    auto o = b.find(it.key());
    if (o == b.end() || *o != it.value()) return true;
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (it.key() == "metadata" || (skip_status && it.key() == "status")) continue;
    if (!a.contains(it.key())) return true;
  }
  return false;
}

}  // namespace

// Fixes the namespace and name (generating one if asked), validates, sets the server-owned
// metadata and stores the object. A dry run stops before the store and answers 201 with the
// unstored view.
Reply Engine::Impl::Create(const Served& s, std::string_view ns_in, Json obj, const WriteOptions& opts) {
  Json& meta = obj["metadata"];
  // A cluster-scoped resource ignores the URL's namespace and drops any in the body.
  const std::string ns = s.info.resource.namespaced ? std::string(ns_in) : std::string();
  if (s.info.resource.namespaced) {
    meta["namespace"] = ns;
    auto& nsc = colls["/namespaces"];
    // The namespace must already be stored in the "/namespaces" collection, whose keys are bare
    // names.
    auto n = nsc.objects.find(ns);
    if (n == nsc.objects.end()) return Reply::Error(NamespaceNotFound(ns));
    // Creating in a terminating namespace is refused with 403 and a NamespaceTerminating cause on
    // metadata.namespace.
    if (Deleting(*n->second.obj)) {
      const std::string obj_name = GetStr(meta, "name");
      ApiStatus st = kube::SimpleStatus(
          403, kube::reason::kForbidden,
          s.info.resource.GroupResource() + " \"" + obj_name + "\" is forbidden: unable to create new content in namespace " +
              ns + " because it is being terminated");
      st.details_name = obj_name;
      st.details_group = s.info.resource.group;
      st.details_kind = s.info.resource.resource;
      st.causes.push_back({"NamespaceTerminating", "namespace " + ns + " is being terminated", "metadata.namespace"});
      return Reply::Error(st);
    }
  } else {
    meta.erase("namespace");
  }
  Collection& c = colls[s.coll];
  std::string name = GetStr(meta, "name");
  if (name.empty()) {
    const std::string prefix = GetStr(meta, "generateName");
    if (prefix.empty()) {
      return Reply::Error(Invalid(s, "", {{"FieldValueRequired", "Required value: name or generateName is required",
                                           "metadata.name"}}));
    }
    bool found = false;
    for (int attempt = 0; attempt < 8 && !found; ++attempt) {
      // The prefix is cut to 58 characters so, with the 5-character suffix, the name is at most 63
      // characters.
      name = prefix.substr(0, 58) + RandomSuffix();
      found = !c.objects.contains(Key(s, ns, name));
    }
    // Eight colliding draws give up with AlreadyExists, telling the client to retry after one
    // second.
    if (!found) {
      ApiStatus st = kube::AlreadyExistsStatus(s.info.resource, name);
      st.message += ", the server was not able to generate a unique name for the object";
      st.retry_after_seconds = 1;
      return Reply::Error(st);
    }
    meta["name"] = name;
  }
  // Name-rule errors are not returned here; they go to Prepare as extra causes, so they are
  // reported together with the object's other validation errors.
  std::vector<std::string> bad;
  switch (s.name_rule) {
    case NameRule::kSubdomain: bad = DnsSubdomainErrors(name); break;
    case NameRule::kLabel: bad = DnsLabelErrors(name); break;
    case NameRule::kPathSegment:
      if (std::string msg = CheckPathSegment(name); !msg.empty()) bad.push_back(std::move(msg));
      break;
  }
  const std::string key = Key(s, ns, name);
  // The duplicate check runs only for a valid name, so an invalid name that also collides reports
  // the validation error rather than AlreadyExists.
  if (bad.empty() && c.objects.contains(key)) return Reply::Error(kube::AlreadyExistsStatus(s.info.resource, name));
  // Server-owned fields from the client are replaced or dropped: new uid and timestamp, no
  // resourceVersion, deletion fields or selfLink.
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowText();
  meta.erase("resourceVersion");
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("selfLink");
  if (s.tracks_generation) {
    meta["generation"] = 1;
  } else {
    meta.erase("generation");
  }
  // For custom resources and CRDs with a status subresource, a create cannot set status.
  if (s.info.has_status && (s.info.custom || s.is_crd)) obj.erase("status");
  std::vector<std::string> warnings;
  // A null old object tells Prepare this is a create.
  ApiStatus bad_obj = Prepare(s, obj, nullptr, false, opts, &warnings, NameCauses(name, bad));
  if (bad_obj.code != 0) return Reply::Error(bad_obj);
  if (!opts.dry_run) {
    // The size limit is checked only for a real write, so a dry run of a too-large object still
    // succeeds.
    if (auto big = TooLargeToStore(s, key, obj, false)) return Reply::Error(*big);
  }
  Reply out = Reply::Of(201, View(s, obj));
  if (!opts.dry_run) {
    Json stored = Put(s, key, std::move(obj), true);
    // The CRD is installed from the stored copy, after it has its resourceVersion.
    if (s.is_crd) InstallCrd(stored);
    out.body = View(s, stored);
  }
  out.warnings = std::move(warnings);
  return out;
}

// Builds the candidate object from the request, then validates it with Prepare against the old
// object. In a status write only status comes from the request. In a full write everything but the
// server-owned metadata and, where status is a subresource, the status itself comes from the
// request.
Reply Engine::Impl::WriteUpdate(const Served& s, const std::string& key, const Stored& cur, Json next,
                                bool status_only, const WriteOptions& opts) {
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  Json out;
  if (status_only) {
    out = old;
    if (next.contains("status")) {
      out["status"] = next["status"];
    } else {
      out.erase("status");
    }
  } else {
    out = std::move(next);
    Json& m = out["metadata"];
    // Each listed field is copied from the stored object when present and erased when absent, so a
    // client can neither set nor remove them. resourceVersion is set later by WriteChecked.
    for (const char* f : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation"}) {
      if (auto o = old_meta.find(f); o != old_meta.end()) {
        m[f] = *o;
      } else {
        m.erase(f);
      }
    }
    // With a status subresource, a full update keeps the stored status whatever the body says.
    if (s.info.has_status) {
      if (old.contains("status")) {
        out["status"] = old["status"];
      } else {
        out.erase("status");
      }
    }
  }
  std::vector<std::string> warnings;
  ApiStatus bad = Prepare(s, out, &old, status_only, opts, &warnings);
  if (bad.code != 0) return Reply::Error(bad);
  Reply reply = WriteChecked(s, key, cur, std::move(out), status_only, opts);
  reply.warnings = std::move(warnings);
  return reply;
}

// The part of an update after validation: generation, no-op detection, the
// last finalizer going, the write.
Reply Engine::Impl::WriteChecked(const Served& s, const std::string& key, const Stored& cur, Json out,
                                 bool status_only, const WriteOptions& opts) {
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  // The generation rises only when a full update changes something outside metadata (and outside
  // status when it is a subresource): stored generation 3 becomes 4. A status write never bumps
  // it.
  if (s.tracks_generation && !status_only && SpecChanged(out, old, s.info.has_status)) {
    out["metadata"]["generation"] = IntAt(old_meta, "generation", 0) + 1;
  }
  // The current stored version is written in, so the value the request carried never takes part in
  // the no-op comparison below.
  out["metadata"]["resourceVersion"] = std::to_string(cur.rv);
  if (out == old) return Reply::Of(200, View(s, old));  // no-op: no new version, no event
  // Once deletion was requested and the last finalizer is gone, the update becomes the removal.
  if (Deleting(out) && Finalizers(out).empty()) {
    if (opts.dry_run) return Reply::Of(200, View(s, out));
    return Reply::Of(200, View(s, Remove(s, key, std::move(out))));
  }
  // A dry run returns before the size check and the store.
  if (opts.dry_run) return Reply::Of(200, View(s, out));
  if (auto big = TooLargeToStore(s, key, out, true)) return Reply::Error(*big);
  Json stored = Put(s, key, std::move(out), false);
  if (s.is_crd) InstallCrd(stored);
  return Reply::Of(200, View(s, stored));
}

// Checks the optional preconditions, then handles three cases. Namespaces are only marked
// terminating. An object with finalizers, or whose policy adds one, gets a deletion timestamp and
// stays stored. Any other object is removed.
Reply Engine::Impl::DeleteLocked(const Served& s, const std::string& key, PropagationPolicy policy, bool dry_run,
                                 const kube::DeleteOptions* pre) {
  Collection& c = colls[s.coll];
  auto it = c.objects.find(key);
  // A namespaced key is "namespace/name", so "default/web" yields "web"; a cluster-scoped key is
  // the name itself.
  const std::string name = s.info.resource.namespaced ? key.substr(key.find('/') + 1) : key;
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s.info.resource, name));
  const Stored cur = it->second;
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  // Preconditions come only from a single Delete; DeleteCollection passes none.
  if (pre != nullptr) {
    if (pre->precondition_uid && *pre->precondition_uid != GetStr(old_meta, "uid")) {
      return Reply::Error(kube::ConflictStatus(s.info.resource, name,
                                               "Precondition failed: UID in precondition: " + *pre->precondition_uid +
                                                   ", UID in object meta: " + GetStr(old_meta, "uid")));
    }
    if (pre->precondition_resource_version &&
        *pre->precondition_resource_version != std::to_string(cur.rv)) {
      return Reply::Error(kube::ConflictStatus(
          s.info.resource, name,
          "Precondition failed: ResourceVersion in precondition: " + *pre->precondition_resource_version +
              ", ResourceVersion in object meta: " + std::to_string(cur.rv)));
    }
  }
  if (s.is_namespace) {
    // These three namespaces can never be deleted.
    if (name == "default" || name == "kube-system" || name == "kube-public") {
      ApiStatus st = kube::SimpleStatus(403, kube::reason::kForbidden,
                                        "namespaces \"" + name + "\" is forbidden: this namespace may not be deleted");
      st.details_name = name;
      st.details_kind = "namespaces";
      return Reply::Error(st);
    }
    // A namespace already terminating is returned unchanged, so a repeated delete writes nothing.
    if (Deleting(old)) return Reply::Of(200, old);
    // A namespace is never removed here: it only gets a deletion timestamp and phase Terminating,
    // then the collector is woken.
    Json out = old;
    out["metadata"]["deletionTimestamp"] = NowText();
    out["status"]["phase"] = "Terminating";
    if (dry_run) return Reply::Of(200, out);
    Json stored = Put(s, key, std::move(out), false);
    NotifyGc();
    return Reply::Of(200, stored);
  }
  // A second delete of an object already being deleted changes nothing and returns its current
  // state.
  if (Deleting(old)) return Reply::Of(200, View(s, old));
  std::vector<std::string> fins = Finalizers(old);
  Json out = old;
  // Foreground and Orphan add their finalizer once; Background adds none.
  if (policy == PropagationPolicy::kForeground || policy == PropagationPolicy::kOrphan) {
    const std::string f(policy == PropagationPolicy::kForeground ? kForeground : kOrphan);
    if (std::find(fins.begin(), fins.end(), f) == fins.end()) {
      fins.push_back(f);
      out["metadata"]["finalizers"].push_back(f);
    }
  }
  // Any finalizer turns the delete into a mark: deletionTimestamp set, grace period 0, and
  // generation bumped only when the object tracks one (generation above 0).
  if (!fins.empty()) {
    Json& m = out["metadata"];
    m["deletionTimestamp"] = NowText();
    m["deletionGracePeriodSeconds"] = 0;
    if (IntAt(m, "generation", 0) > 0) m["generation"] = IntAt(m, "generation", 0) + 1;
    if (dry_run) return Reply::Of(200, out);
    Json stored = Put(s, key, std::move(out), false);
    NotifyGc();
    return Reply::Of(200, View(s, stored));
  }
  // Without finalizers the object is removed; a dry run just returns the stored state.
  Json last = dry_run ? old : Remove(s, key, old);
  // Resources that return the deleted object get it back; others get a Success Status naming the
  // object and its uid.
  if (s.returns_deleted_object) return Reply::Of(200, View(s, last));
  ApiStatus st;
  st.status = "Success";
  st.details_name = name;
  st.details_group = s.info.resource.group;
  st.details_kind = s.info.resource.resource;
  st.details_uid = GetStr(old_meta, "uid");
  return Reply::Of(200, st.ToJson());
}

// Drops every copy of `finalizer` and stores the rest, or removes the object when it is being
// deleted and none remain. The store happens even when the finalizer was absent, so each call that
// finds the object yields a new resourceVersion. A missing object gives 404 with an empty body.
Reply Engine::Impl::RemoveFinalizer(const Served& s, const std::string& key, std::string_view finalizer) {
  Collection& c = colls[s.coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) return Reply::Of(404, Json());
  Json out = *it->second.obj;
  Json& fins = out["metadata"]["finalizers"];
  Json kept = Json::array();
  for (const Json& f : fins) {
    if (f != finalizer) kept.push_back(f);
  }
  // An empty list is erased rather than stored as [], so the metadata carries no finalizers key.
  if (kept.empty()) {
    out["metadata"].erase("finalizers");
  } else {
    fins = kept;
  }
  if (Deleting(out) && kept.empty()) return Reply::Of(200, Remove(s, key, std::move(out)));
  return Reply::Of(200, Put(s, key, std::move(out), false));
}

// ---------------------------------------------------------------------------
// Request-level writes

namespace {

// Checks a request body against the collection and fills in apiVersion and
// kind when absent.
std::optional<ApiStatus> CheckBody(const Served& s, Json& body, std::string_view url_ns) {
  // The checks run in a fixed order: JSON object, string types, kind, apiVersion, then metadata.
  // Once kind and apiVersion pass, they are filled in, so an empty apiVersion or kind is accepted.
  if (!body.is_object()) return BadRequest("the body of the request must be a JSON object");
  const std::string want_av = s.info.resource.ApiVersion();
  const std::string av = GetStr(body, "apiVersion");
  const std::string kind = GetStr(body, "kind");
  if (body.contains("apiVersion") && !body["apiVersion"].is_string()) return BadRequest("apiVersion must be a string");
  if (body.contains("kind") && !body["kind"].is_string()) return BadRequest("kind must be a string");
  // A wrong kind is refused with a message that differs for built-in and custom resources.
  if (!kind.empty() && kind != s.info.resource.kind) {
    if (!s.info.custom) {
      // A built-in kind is decoded by its scheme, which finds no conversion.
      const std::string version = av.empty() ? s.info.resource.version : av.substr(av.rfind('/') + 1);
      // Only the group's first label is named: "networking.k8s.io" gives "networking", and the
      // empty core group gives "core".
      const std::string group = s.info.resource.group.empty()
                                    ? std::string("core")
                                    : s.info.resource.group.substr(0, s.info.resource.group.find('.'));
      return BadRequest(kind + " in version \"" + version + "\" cannot be handled as a " + s.info.resource.kind +
                        ": converting (" + version + "." + kind + ") to (" + group + "." + s.info.resource.kind +
                        "): unknown conversion");
    }
    return BadRequest("the kind in the data (" + kind + ") does not match the expected kind (" + s.info.resource.kind +
                      ")");
  }
  if (!av.empty() && av != want_av) {
    return BadRequest("the API version in the data (" + av + ") does not match the expected API version (" + want_av +
                      ")");
  }
  body["apiVersion"] = want_av;
  body["kind"] = s.info.resource.kind;
  if (!body.contains("metadata") || body["metadata"].is_null()) body["metadata"] = Json::object();
  if (!body["metadata"].is_object()) return BadRequest("metadata must be an object");
  // Decoding as ObjectMeta catches metadata fields of the wrong type before any of them is used.
  auto decoded = kube::Decode<kube::ObjectMeta>(body["metadata"]);
  if (!decoded) return BadRequest("metadata: " + decoded.error().message);
  const std::string body_ns = GetStr(body["metadata"], "namespace");
  // A body namespace is optional, but when given it must equal the URL's.
  if (s.info.resource.namespaced && !body_ns.empty() && body_ns != url_ns) {
    return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
  }
  return std::nullopt;
}

// An unset propagation policy means Background.
kube::PropagationPolicy Effective(kube::PropagationPolicy p) {
  return p == kube::PropagationPolicy::kDefault ? kube::PropagationPolicy::kBackground : p;
}

}  // namespace

// Creates the object or replaces it. An existing object's current resourceVersion is copied into
// the body, so the update never fails the version check and the body overwrites whatever is
// stored.
Reply Engine::Apply(const Json& object) {
  if (!object.is_object()) return Reply::Error(BadRequest("the object must be a JSON object"));
  auto gvk = kube::GroupVersionKind::FromApiVersion(GetStr(object, "apiVersion"), GetStr(object, "kind"));
  auto info = LookupKind(gvk.group, gvk.version, gvk.kind);
  if (!info) {
    return Reply::Error(kube::SimpleStatus(404, kube::reason::kNotFound,
                                           "no matches for kind \"" + gvk.kind + "\" in version \"" +
                                               gvk.ApiVersion() + "\""));
  }
  std::string ns = GetStr(Meta(object), "namespace");
  // A namespaced object without a namespace goes to "default".
  if (info->resource.namespaced && ns.empty()) ns = "default";
  const std::string name = GetStr(Meta(object), "name");
  // Without a name there is nothing to look up, so the object is created, which needs
  // generateName.
  Reply cur = name.empty() ? Reply::Of(404, Json()) : Get(info->resource, ns, name);
  if (cur.code == 404) return Create(info->resource, ns, object, {});
  if (!cur.ok()) return cur;
  Json body = object;
  body["metadata"]["resourceVersion"] = GetStr(Meta(cur.body), "resourceVersion");
  return Update(info->resource, ns, name, body, {});
}

Reply Engine::Create(const kube::Resource& r, std::string_view ns, const Json& body, const WriteOptions& opts) {
  // An injected fault answers before the lock is taken and before anything is checked.
  if (auto f = impl_->Fault("create", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  Json obj = body;
  // CheckBody works on a copy because it fills in apiVersion, kind and metadata.
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  return impl_->Create(*s, ns, std::move(obj), opts);
}

namespace {

// Builds the 422 Invalid status for an update without resourceVersion, with one cause on
// metadata.resourceVersion.
ApiStatus MissingRv(const Served& s, std::string_view name) {
  ApiStatus st = kube::SimpleStatus(422, kube::reason::kInvalid,
                                    s.info.resource.GroupResource() + " \"" + std::string(name) +
                                        "\" is invalid: metadata.resourceVersion: Invalid value: 0: must be "
                                        "specified for an update");
  st.details_name = std::string(name);
  st.details_group = s.info.resource.group;
  st.details_kind = s.info.resource.resource;
  st.causes.push_back({"FieldValueInvalid", "Invalid value: 0: must be specified for an update",
                       "metadata.resourceVersion"});
  return st;
}

}  // namespace

// Shared by PUT and PUT /status.
static Reply UpdateImpl(Engine::Impl& impl, const kube::Resource& r, std::string_view ns, std::string_view name,
                        const Json& body, const WriteOptions& opts, bool status_only) {
  // An injected 409 is held back until the object is found and the checks pass, then reported as a
  // stale conflict; any other fault answers at once.
  auto fault = impl.Fault("update", r.resource, true);
  if (fault && fault->code != 409) return *fault;
  std::lock_guard<std::mutex> lock(impl.mu);
  ServedPtr s = impl.Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  // PUT /status on a resource without a status subresource answers NotFound.
  if (status_only && !s->info.has_status) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  Json obj = body;
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  const std::string body_name = GetStr(obj["metadata"], "name");
  if (body_name != name) {
    return Reply::Error(BadRequest("the name of the object (" + body_name + ") does not match the name on the URL (" +
                                   std::string(name) + ")"));
  }
  const std::string key = Engine::Impl::Key(*s, ns, name);
  Collection& c = impl.colls[s->coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) {
    // Some resources create on PUT when the object is absent; a status update never does.
    if (s->create_on_update && !status_only) return impl.Create(*s, ns, std::move(obj), opts);
    return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  }
  const Stored cur = it->second;
  const std::string body_rv = GetStr(obj["metadata"], "resourceVersion");
  // An empty resourceVersion is accepted unless the resource requires one; a given one must equal
  // the stored version's decimal text exactly.
  if (body_rv.empty()) {
    if (s->require_rv) return Reply::Error(MissingRv(*s, name));
  } else if (body_rv != std::to_string(cur.rv)) {
    return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  }
  if (fault) return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  const std::string body_uid = GetStr(obj["metadata"], "uid");
  const std::string cur_uid = GetStr(Meta(*cur.obj), "uid");
  // A uid in the body acts as a precondition: it must match the stored object's.
  if (!body_uid.empty() && body_uid != cur_uid) {
    return Reply::Error(kube::ConflictStatus(s->info.resource, name,
                                             "Precondition failed: UID in precondition: " + body_uid +
                                                 ", UID in object meta: " + cur_uid));
  }
  return impl.WriteUpdate(*s, key, cur, std::move(obj), status_only, opts);
}

Reply Engine::Update(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
                     const WriteOptions& opts) {
  return UpdateImpl(*impl_, r, ns, name, body, opts, false);
}

Reply Engine::UpdateStatus(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
                           const WriteOptions& opts) {
  return UpdateImpl(*impl_, r, ns, name, body, opts, true);
}

Reply Engine::Patch(const kube::Resource& r, std::string_view ns, std::string_view name, kube::PatchType type,
                    std::string_view patch, std::string_view subresource, const WriteOptions& opts) {
  // As in UpdateImpl, a 409 fault is deferred and reported as a stale conflict only once the patch
  // would otherwise be written.
  auto fault = impl_->Fault("patch", r.resource, true);
  if (fault && fault->code != 409) return *fault;
  // The size limit is checked before the lock, so an oversized patch never waits for the store.
  if (patch.size() > kMaxBodyBytes) {
    return Reply::Error(kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                                           "Request entity too large: limit is " + std::to_string(kMaxBodyBytes)));
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  const bool status_only = subresource == "status";
  // "status" is the only subresource a patch may name.
  if (!subresource.empty() && !status_only) return Reply::Error(UnknownResource(r));
  if (status_only && !s->info.has_status) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  // Strategic merge needs a built-in type's schema, so custom resources answer 415.
  if (type == kube::PatchType::kStrategicMerge && s->info.custom) {
    return Reply::Error(kube::SimpleStatus(
        415, kube::reason::kUnsupportedMediaType,
        "the body of the request was in an unknown format - accepted media types include: "
        "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"));
  }
  const std::string key = Impl::Key(*s, ns, name);
  Collection& c = impl_->colls[s->coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  const Stored cur = it->second;
  // The patch applies to the view clients see, not to the stored object directly.
  const Json current = View(*s, *cur.obj);
  PatchOutcome po;
  switch (type) {
    case kube::PatchType::kMerge: po = ApplyMergePatch(current, patch); break;
    case kube::PatchType::kJson: po = ApplyJsonPatch(current, patch); break;
    case kube::PatchType::kStrategicMerge: po = ApplyStrategicMergePatch(current, patch); break;
  }
  if (!po.ok) return Reply::Error(po.status);
  Json obj = std::move(po.result);
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  if (GetStr(obj["metadata"], "name") != name) {
    return Reply::Error(BadRequest("the name of the object (" + GetStr(obj["metadata"], "name") +
                                   ") does not match the name on the URL (" + std::string(name) + ")"));
  }
  // A patch applies to the current object; only a resourceVersion written by
  // the patch itself makes it conditional.
  const std::string patched_rv = GetStr(obj["metadata"], "resourceVersion");
  if (!patched_rv.empty() && patched_rv != std::to_string(cur.rv)) {
    return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  }
  if (fault) return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  // In a status patch only the patched status survives; WriteUpdate takes everything else from the
  // stored object.
  return impl_->WriteUpdate(*s, key, cur, std::move(obj), status_only, opts);
}

Reply Engine::Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                     const kube::DeleteOptions& opts, bool dry_run) {
  if (auto f = impl_->Fault("delete", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  // The options' preconditions are passed on and checked before anything changes.
  return impl_->DeleteLocked(*s, Impl::Key(*s, ns, name), Effective(opts.propagation), dry_run, &opts);
}

Reply Engine::DeleteCollection(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts,
                               const kube::DeleteOptions& del) {
  if (auto f = impl_->Fault("deletecollection", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto bad = ParseSelectors(*s, opts, &ls, &fs)) return Reply::Error(*bad);
  const Collection& c = impl_->colls[s->coll];
  std::string prefix;
  // With a namespace the scan is limited to keys starting "ns/"; an empty prefix matches every
  // key, so all namespaces or the whole cluster-scoped collection.
  if (s->info.resource.namespaced && !ns.empty()) prefix = std::string(ns) + "/";
  std::vector<std::string> keys;
  // lower_bound plus starts_with walks the contiguous run of sorted keys sharing the prefix.
  for (auto it = c.objects.lower_bound(prefix); it != c.objects.end() && it->first.starts_with(prefix); ++it) {
    if (Selected(*s, *it->second.obj, ls, fs)) keys.push_back(it->first);
  }
  Json items = Json::array();
  // Keys are gathered first because DeleteLocked erases entries from the map the scan walks.
  for (const std::string& k : keys) {
    Reply rep = impl_->DeleteLocked(*s, k, Effective(del.propagation), false, nullptr);
    // An object whose delete fails is skipped; the rest are still deleted.
    if (!rep.ok()) continue;
    // Only returned objects are listed; Status replies are left out.
    if (GetStr(rep.body, "kind") != "Status") items.push_back(rep.body);
  }
  // The list's resourceVersion is the counter after all the deletes.
  return Reply::Of(200, Json{{"kind", s->info.list_kind},
                             {"apiVersion", s->info.resource.ApiVersion()},
                             {"metadata", {{"resourceVersion", std::to_string(impl_->rv)}}},
                             {"items", std::move(items)}});
}

}  // namespace devcluster

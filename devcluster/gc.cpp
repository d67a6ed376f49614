// Garbage collection, namespace cleanup and claim protection, as the
// controllers of a real cluster do them: dependents whose owners are gone are
// deleted (or lose the reference under the orphan policy), owners waiting on
// foreground deletion go once their blocking dependents have, deleted
// PersistentVolumeClaims lose their protection finalizer once no scheduled
// pod uses them, and terminating namespaces are emptied and then removed. Runs on a background thread after writes that
// may leave work, or synchronously through `Engine::Flush`.
#include <algorithm>
#include <unordered_map>

#include "devcluster/engine_internal.h"

namespace devcluster {

void Engine::Impl::NotifyGc() {
  gc_pending = true;
  gc_cv.notify_one();
}

namespace {

bool HasFinalizer(const Json& obj, std::string_view finalizer) {
  const std::vector<std::string> fins = Finalizers(obj);
  return std::find(fins.begin(), fins.end(), finalizer) != fins.end();
}

// Whether `pod` keeps claim `claim` (named `name`) from going. Only scheduled
// pods count: a kubelet never starts a pod on a claim being deleted. A claim
// made for one of the pod's ephemeral volumes counts while the pod has not
// shut down (deleted with no grace period left).
bool PodUsesClaim(const Json& pod, const Json& claim, const std::string& name) {
  if (!pod.contains("spec") || !pod["spec"].is_object()) return false;
  const Json& spec = pod["spec"];
  if (GetStr(spec, "nodeName").empty() || !spec.contains("volumes") || !spec["volumes"].is_array()) return false;
  const Json& meta = Meta(pod);
  const bool shut_down = Deleting(pod) && IntAt(meta, "deletionGracePeriodSeconds", -1) == 0;
  for (const Json& v : spec["volumes"]) {
    if (!v.is_object()) continue;
    if (v.contains("persistentVolumeClaim") && GetStr(v["persistentVolumeClaim"], "claimName") == name) return true;
    if (shut_down || !v.contains("ephemeral") || GetStr(meta, "name") + "-" + GetStr(v, "name") != name) continue;
    const Json& claim_meta = Meta(claim);
    if (auto refs = claim_meta.find("ownerReferences"); refs != claim_meta.end() && refs->is_array()) {
      for (const Json& r : *refs) {
        if (BoolAt(r, "controller", false) && GetStr(r, "uid") == GetStr(meta, "uid")) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool Engine::Impl::ClaimsWaiting(std::string_view ns) const {
  auto c = colls.find("/persistentvolumeclaims");
  if (c == colls.end()) return false;
  const std::string prefix = std::string(ns) + "/";
  for (auto it = c->second.objects.lower_bound(prefix); it != c->second.objects.end() && it->first.starts_with(prefix);
       ++it) {
    if (Deleting(*it->second.obj) && HasFinalizer(*it->second.obj, kPvcProtection)) return true;
  }
  return false;
}

bool Engine::Impl::ReleaseClaims() {
  auto served = by_coll.find("/persistentvolumeclaims");
  if (served == by_coll.end()) return false;
  const Collection& claims = colls["/persistentvolumeclaims"];
  const Collection& pods = colls["/pods"];
  std::vector<std::string> unused;
  for (const auto& [key, st] : claims.objects) {
    if (!Deleting(*st.obj) || !HasFinalizer(*st.obj, kPvcProtection)) continue;
    const std::string prefix = key.substr(0, key.find('/') + 1);
    const std::string name = key.substr(prefix.size());
    bool used = false;
    for (auto it = pods.objects.lower_bound(prefix); !used && it != pods.objects.end() && it->first.starts_with(prefix);
         ++it) {
      used = PodUsesClaim(*it->second.obj, *st.obj, name);
    }
    if (!used) unused.push_back(key);
  }
  for (const std::string& key : unused) RemoveFinalizer(*served->second, key, kPvcProtection);
  return !unused.empty();
}

// One pass of the garbage collector and the namespace controller. Returns
// whether it changed anything (callers repeat until it does not).
bool Engine::Impl::GcPass() {
  struct Loc {
    ServedPtr served;
    std::string key;
    std::shared_ptr<const Json> obj;
  };
  std::unordered_map<std::string, Loc> by_uid;
  std::unordered_map<std::string, std::vector<Loc>> dependents;  // owner uid -> dependents
  for (auto& [coll_key, c] : colls) {
    auto sp = by_coll.find(coll_key);
    if (sp == by_coll.end()) continue;
    for (const auto& [key, st] : c.objects) {
      by_uid[GetStr(Meta(*st.obj), "uid")] = {sp->second, key, st.obj};
      const Json& m = Meta(*st.obj);
      if (auto refs = m.find("ownerReferences"); refs != m.end() && refs->is_array()) {
        for (const Json& r : *refs) dependents[GetStr(r, "uid")].push_back({sp->second, key, st.obj});
      }
    }
  }
  bool changed = false;
  // Dependents: orphaned ones lose the reference; those without a live owner go.
  std::vector<Loc> to_delete;
  std::vector<std::pair<Loc, Json>> to_rewrite;
  for (auto& [uid, loc] : by_uid) {
    const Json& m = Meta(*loc.obj);
    auto refs = m.find("ownerReferences");
    if (refs == m.end() || !refs->is_array() || refs->empty()) continue;
    const std::string ns = GetStr(m, "namespace");
    int alive = 0, absent = 0;
    Json kept = Json::array();
    for (const Json& r : *refs) {
      auto owner = by_uid.find(GetStr(r, "uid"));
      bool present = owner != by_uid.end();
      if (present && owner->second.served->info.resource.namespaced && GetStr(Meta(*owner->second.obj), "namespace") != ns) {
        present = false;
      }
      if (!present) {
        ++absent;
        kept.push_back(r);
        continue;
      }
      std::vector<std::string> owner_fins = Finalizers(*owner->second.obj);
      const bool owner_deleting = Deleting(*owner->second.obj);
      if (owner_deleting && std::find(owner_fins.begin(), owner_fins.end(), kOrphan) != owner_fins.end()) {
        continue;  // dropped from the list
      }
      if (owner_deleting && std::find(owner_fins.begin(), owner_fins.end(), kForeground) != owner_fins.end()) {
        ++absent;
        kept.push_back(r);
        continue;
      }
      ++alive;
      kept.push_back(r);
    }
    if (kept.size() != refs->size()) {
      Json out = *loc.obj;
      if (kept.empty()) {
        out["metadata"].erase("ownerReferences");
      } else {
        out["metadata"]["ownerReferences"] = kept;
      }
      to_rewrite.emplace_back(loc, std::move(out));
    } else if (alive == 0 && absent > 0 && !Deleting(*loc.obj)) {
      to_delete.push_back(loc);
    }
  }
  for (auto& [loc, out] : to_rewrite) {
    Put(*loc.served, loc.key, std::move(out), false);
    changed = true;
  }
  for (const Loc& loc : to_delete) {
    DeleteLocked(*loc.served, loc.key, PropagationPolicy::kBackground, false, nullptr);
    changed = true;
  }
  if (changed) return true;
  // Owners waiting on their dependents (orphan, foreground).
  for (auto& [uid, loc] : by_uid) {
    if (!Deleting(*loc.obj)) continue;
    std::vector<std::string> fins = Finalizers(*loc.obj);
    auto deps = dependents.find(uid);
    if (std::find(fins.begin(), fins.end(), kOrphan) != fins.end()) {
      if (deps == dependents.end()) {
        RemoveFinalizer(*loc.served, loc.key, kOrphan);
        changed = true;
      }
    } else if (std::find(fins.begin(), fins.end(), kForeground) != fins.end()) {
      bool blocked = false;
      if (deps != dependents.end()) {
        for (const Loc& d : deps->second) {
          const Json& dm = Meta(*d.obj);
          auto refs = dm.find("ownerReferences");
          if (refs == dm.end() || !refs->is_array()) continue;
          for (const Json& r : *refs) {
            if (GetStr(r, "uid") == uid && BoolAt(r, "blockOwnerDeletion", false)) blocked = true;
          }
        }
      }
      if (!blocked) {
        RemoveFinalizer(*loc.served, loc.key, kForeground);
        changed = true;
      }
    }
  }
  if (changed || ReleaseClaims()) return true;
  // Terminating namespaces: delete what they hold, then the namespace.
  auto ns_served = by_coll.find("/namespaces");
  std::vector<std::string> terminating;
  for (const auto& [key, st] : colls["/namespaces"].objects) {
    if (Deleting(*st.obj)) terminating.push_back(key);
  }
  for (const std::string& ns : terminating) {
    bool empty = true;
    for (auto& [coll_key, c] : colls) {
      auto sp = by_coll.find(coll_key);
      if (sp == by_coll.end() || !sp->second->info.resource.namespaced) continue;
      std::vector<std::string> keys;
      for (auto it = c.objects.lower_bound(ns + "/"); it != c.objects.end() && it->first.starts_with(ns + "/"); ++it) {
        empty = false;
        if (!Deleting(*it->second.obj)) keys.push_back(it->first);
      }
      for (const std::string& k : keys) {
        DeleteLocked(*sp->second, k, PropagationPolicy::kBackground, false, nullptr);
        changed = true;
      }
    }
    if (empty && ns_served != by_coll.end()) {
      auto& nsc = colls["/namespaces"];
      auto it = nsc.objects.find(ns);
      if (it != nsc.objects.end() && Finalizers(*it->second.obj).empty()) {
        Json last = *it->second.obj;
        last["spec"]["finalizers"] = Json::array();
        Remove(*ns_served->second, ns, std::move(last));
        changed = true;
      }
    }
  }
  return changed;
}

void Engine::Impl::RunGc() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    gc_cv.wait(lock, [this] { return gc_pending || stopping; });
    if (stopping) break;
    // Let a burst of deletes land before walking every object once.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
    if (stopping) break;
    gc_pending = false;
    for (int i = 0; i < 1000 && GcPass(); ++i) {
    }
  }
}

void Engine::Flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < 10000 && impl_->GcPass(); ++i) {
  }
}

}  // namespace devcluster

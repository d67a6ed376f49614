// Garbage collection and namespace cleanup, as the controllers of a real
// cluster do them: dependents whose owners are gone are deleted (or lose the
// reference under the orphan policy), owners waiting on foreground deletion
// go once their blocking dependents have, and terminating namespaces are
// emptied and then removed. Runs on a background thread after writes that
// may leave work, or synchronously through `Engine::Flush`.
#include <algorithm>
#include <unordered_map>

#include "devcluster/engine_internal.h"

namespace devcluster {

void Engine::Impl::NotifyGc() {
  gc_pending = true;
  gc_cv.notify_one();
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
  if (changed) return true;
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

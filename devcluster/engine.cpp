// The engine's construction and teardown, fault injection and request
// counters; the rest of the engine is split by concern (engine_internal.h).
#include "devcluster/engine.h"

#include "devcluster/engine_internal.h"

namespace devcluster {

// Takes the message and reason from the Status body only when they are strings. With no message it
// falls back to a generic text, so a bare 503 becomes "the server responded with status 503" with
// an empty reason.
support::Error Reply::ToError() const {
  std::string message;
  std::string why;
  int c = code;
  if (body.is_object()) {
    if (auto m = body.find("message"); m != body.end() && m->is_string()) message = m->get<std::string>();
    if (auto r = body.find("reason"); r != body.end() && r->is_string()) why = r->get<std::string>();
  }
  if (message.empty()) message = "the server responded with status " + std::to_string(c);
  return support::Error(std::move(message), c, std::move(why));
}

// The details carry the plural resource name as the kind, not a Kind, because that is all the
// request named.
ApiStatus UnknownResource(const kube::Resource& r) {
  ApiStatus st = kube::SimpleStatus(404, kube::reason::kNotFound, "the server could not find the requested resource");
  st.details_group = r.group;
  st.details_kind = r.resource;
  return st;
}

// The size is checked before parsing, so an oversized body is never parsed. Parsing without
// exceptions turns malformed text into a discarded value instead of throwing. The order is size
// (413), then validity (400), then object shape (400).
std::optional<kube::ApiStatus> ParseRequestBody(std::string_view text, Json* out) {
  if (text.size() > kMaxBodyBytes) {
    return kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                              "Request entity too large: limit is " + std::to_string(kMaxBodyBytes));
  }
  *out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out->is_discarded()) {
    return kube::BadRequestStatus("couldn't get version/kind; json parse error: invalid JSON in the request body");
  }
  if (!out->is_object()) {
    return kube::BadRequestStatus("couldn't get version/kind; json parse error: the request body is not a JSON object");
  }
  return std::nullopt;
}

Engine::Engine() : Engine(EngineOptions{}) {}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {
  // Only the storage version of each collection enters by_coll, so the namespace creates below and
  // later writes address one version per collection.
  for (const Served& s : Builtins()) {
    impl_->Register(s);
    if (s.storage) impl_->by_coll[s.coll] = impl_->Find(s.info.resource);
  }
  // Each create takes mu, because Impl::Create runs with the engine lock held; its reply is
  // ignored.
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    std::lock_guard<std::mutex> lock(impl_->mu);
    (void)impl_->Create(*impl_->by_coll["/namespaces"], "", obj, {});
  }
  // The collector thread starts last, after the registry and the initial namespaces are in place.
  if (options.background_gc) impl_->gc_thread = std::thread([impl = impl_.get()] { impl->RunGc(); });
}

// Under mu it sets stopping, wakes the collector and lets every watcher hand out its queued events
// before closing. The join comes after the lock is released.
Engine::~Engine() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->gc_cv.notify_all();
    for (auto& [k, c] : impl_->colls) {
      for (auto& w : c.watchers) w->EndAfterQueued();
    }
  }
  if (impl_->gc_thread.joinable()) impl_->gc_thread.join();
}

// The key is "verb resource", for example "get configmaps".
void Engine::Impl::Count(std::string_view verb, std::string_view resource) {
  std::lock_guard<std::mutex> lock(stats_mu);
  std::string k(verb);
  k += ' ';
  k += resource;
  ++counts[k];
}

// Every request is counted even when a fault is injected. The three draws are always taken
// together from the fixed-seed generator, so the same request sequence gives the same faults. The
// latency sleep happens outside the lock.
std::optional<Reply> Engine::Impl::Fault(std::string_view verb, std::string_view resource, bool write) {
  Count(verb, resource);
  FaultConfig f;
  double roll = 0, pick = 0, conflict = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu);
    f = faults;
    std::uniform_real_distribution<double> d(0, 1);
    roll = d(fault_rng);
    pick = d(fault_rng);
    conflict = d(fault_rng);
  }
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  // pick splits failures evenly. For example, error_rate 0.2 with roll 0.1 and pick 0.7 gives 429
  // with Retry-After 1.
  if (f.error_rate > 0 && roll < f.error_rate) {
    if (pick < 0.5) {
      return Reply::Error(kube::SimpleStatus(500, kube::reason::kInternalError,
                                             "Internal error occurred: injected fault"));
    }
    ApiStatus st = kube::SimpleStatus(429, kube::reason::kTooManyRequests,
                                      "Too many requests, please try again later.");
    st.retry_after_seconds = 1;
    return Reply::Error(st);
  }
  // Conflicts use their own draw and apply only to writes.
  if (write && f.conflict_rate > 0 && conflict < f.conflict_rate) {
    return Reply::Of(409, Json());  // filled in by the caller, which knows the object
  }
  return std::nullopt;
}

void Engine::SetFaults(const FaultConfig& faults) {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  impl_->faults = faults;
}

FaultConfig Engine::Faults() const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  return impl_->faults;
}

std::int64_t Engine::RequestCount(std::string_view verb, std::string_view resource) const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  auto it = impl_->counts.find(std::string(verb) + " " + std::string(resource));
  // A pair never counted reads as 0.
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, std::int64_t> Engine::RequestCounts() const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  return impl_->counts;
}

std::uint64_t Engine::CurrentResourceVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->rv;
}

}  // namespace devcluster

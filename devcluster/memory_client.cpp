/*
 * Implements the client interface by forwarding each verb to the in-process Engine, and Unwrap
 * turns a failed Reply into an error or a successful one into its JSON body. Writes that pass no
 * namespace take it from the object's metadata, and Update and UpdateStatus take the name from the
 * object. Watch wraps the engine's subscription in a stream that polls it until an event arrives
 * or the subscription closes.
 */
#include "devcluster/memory_client.h"

#include <atomic>

namespace devcluster {
namespace {

// The body is moved out of the by-value Reply rather than copied.
support::Result<Json> Unwrap(Reply r) {
  if (!r.ok()) return support::Unexpected{r.ToError()};
  return std::move(r.body);
}

// Gives an empty name whenever the object, its metadata or metadata.name is missing or of the
// wrong type, and the engine then receives that empty name.
std::string NameOf(const Json& obj) {
  if (!obj.is_object()) return "";
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : "";
}

// An explicit namespace wins over metadata.namespace. Neither present gives an empty namespace.
std::string NamespaceOf(std::string_view ns, const Json& obj) {
  if (!ns.empty() || !obj.is_object()) return std::string(ns);
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto n = m->find("namespace");
  return n != m->end() && n->is_string() ? n->get<std::string>() : "";
}

class MemoryWatch : public kube::WatchStream {
 public:
  explicit MemoryWatch(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  // Destroying the stream stops the subscription, so dropping the pointer ends the watch.
  ~MemoryWatch() override { sub_->Stop(); }

  // Blocks until an event or close. Each 500 ms timeout just polls again. A closed subscription
  // returns an empty optional, which ends the stream.
  support::Result<std::optional<kube::WatchEvent>> Next() override {
    while (true) {
      WatchEventPtr ev;
      switch (sub_->Next(std::chrono::milliseconds(500), &ev)) {
        case Subscription::Poll::kEvent:
          return std::optional<kube::WatchEvent>(kube::WatchEvent{ev->type(), ev->object()});
        case Subscription::Poll::kClosed:
          return std::optional<kube::WatchEvent>();
        case Subscription::Poll::kTimeout:
          break;
      }
    }
  }

  void Stop() override { sub_->Stop(); }

 private:
  std::shared_ptr<Subscription> sub_;
};

}  // namespace

support::Result<Json> MemoryClient::Get(const kube::Resource& r, std::string_view ns, std::string_view name) {
  return Unwrap(engine_.Get(r, ns, name));
}

support::Result<Json> MemoryClient::List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) {
  return Unwrap(engine_.List(r, ns, opts));
}

support::Result<Json> MemoryClient::Create(const kube::Resource& r, std::string_view ns, const Json& obj) {
  return Unwrap(engine_.Create(r, NamespaceOf(ns, obj), obj, {}));
}

support::Result<Json> MemoryClient::Update(const kube::Resource& r, std::string_view ns, const Json& obj) {
  return Unwrap(engine_.Update(r, NamespaceOf(ns, obj), NameOf(obj), obj, {}));
}

support::Result<Json> MemoryClient::UpdateStatus(const kube::Resource& r, std::string_view ns, const Json& obj) {
  return Unwrap(engine_.UpdateStatus(r, NamespaceOf(ns, obj), NameOf(obj), obj, {}));
}

support::Result<Json> MemoryClient::Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                                          kube::PatchType type, const Json& patch, std::string_view subresource) {
  // The patch is serialized to text with DumpJson, because the engine takes the raw patch body.
  return Unwrap(engine_.Patch(r, ns, name, type, kube::DumpJson(patch), subresource, {}));
}

support::Result<Json> MemoryClient::Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                                           const kube::DeleteOptions& opts) {
  return Unwrap(engine_.Delete(r, ns, name, opts));
}

support::Result<std::unique_ptr<kube::WatchStream>> MemoryClient::Watch(const kube::Resource& r, std::string_view ns,
                                                                        const kube::ListOptions& opts) {
  WatchReply w = engine_.Watch(r, ns, opts);
  // A watch reply without a subscription is a failure, and its error status becomes the returned
  // error.
  if (!w.subscription) return support::Unexpected{w.error.ToError()};
  return std::unique_ptr<kube::WatchStream>(std::make_unique<MemoryWatch>(std::move(w.subscription)));
}

}  // namespace devcluster

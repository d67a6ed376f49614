// File: memory_client.h
//
// `MemoryClient` is a `kube::ApiClient` over an in-process `Engine`: the same
// semantics as the HTTPS front (resourceVersions, conflicts, finalizers,
// status subresource, watches, fault injection), without HTTP. Controller
// tests use it:
//
//   devcluster::Engine engine;
//   devcluster::MemoryClient client(engine);
//   auto cm = client.Create(configmaps, "default", obj);
//
// Errors are `support::Error`s carrying the Status' code, reason and message,
// exactly as the REST client reports them. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "devcluster/engine.h"
#include "kube/client.h"

namespace devcluster {

class MemoryClient : public kube::ApiClient {
 public:
  explicit MemoryClient(Engine& engine) : engine_(engine) {}

  support::Result<Json> Get(const kube::Resource& r, std::string_view ns, std::string_view name) override;
  support::Result<Json> List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) override;
  support::Result<Json> Create(const kube::Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> Update(const kube::Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> UpdateStatus(const kube::Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                              kube::PatchType type, const Json& patch, std::string_view subresource = {}) override;
  support::Result<Json> Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                               const kube::DeleteOptions& opts = {}) override;
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource& r, std::string_view ns,
                                                            const kube::ListOptions& opts) override;

  Engine& engine() { return engine_; }

 private:
  Engine& engine_;
};

}  // namespace devcluster

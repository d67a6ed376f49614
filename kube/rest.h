// File: rest.h
//
// The REST client: `ApiClient` over HTTPS through the project's HTTP client
// (http/client.h). Connections are reused (one connection, TLS-session and
// DNS cache), HTTP/2 is used when the server offers it, every request passes a
// token-bucket limiter (RestConfig::qps/burst), safe reads (get, list) are
// retried on 429 and 5xx honouring Retry-After, and failures come back as
// typed API errors (kube/errors.h). A request without an answer within the
// configured timeout fails with reason "DeadlineExceeded", one whose thread's
// request context (RequestScope, kube/context.h) is cancelled with reason
// "Canceled"; neither is retried.
//
//   ASSIGN_OR_RETURN(auto cfg, kube::LoadConfig({}));
//   ASSIGN_OR_RETURN(auto client, kube::RestClient::New(cfg, &registry));
//   auto cm = client->Get(kube::ConfigMap::GetResource(), "default", "x");
//
// Thread-safe; one client serves every controller of a process.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube/config.h"
#include "kube/metrics.h"
#include "kube/workqueue.h"

namespace kube {

struct HttpResponse {
  int code = 0;
  std::string body;
  std::string content_type;
  int retry_after_seconds = -1;  // -1: no Retry-After header
};

// Builds the URL path of a collection or object:
// /api/v1/namespaces/ns/configmaps/name/status.
std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name = {},
                         std::string_view subresource = {});
// The query string of list/watch options ("" when none), without "?".
std::string ListQuery(const ListOptions& opts, bool watch);
std::string UrlEncode(std::string_view s);

class RestClient : public ApiClient {
 public:
  // Reads the CA, certificate and key files of `cfg`; fails when one is
  // missing or when `cfg.host` is empty. `registry` (optional) receives the
  // rest_client_* metrics.
  static support::Result<std::unique_ptr<RestClient>> New(const RestConfig& cfg,
                                                           metrics::Registry* registry = nullptr);
  ~RestClient() override;

  support::Result<Json> Get(const Resource& r, std::string_view ns, std::string_view name) override;
  support::Result<Json> List(const Resource& r, std::string_view ns, const ListOptions& opts) override;
  support::Result<Json> Create(const Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> Update(const Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> UpdateStatus(const Resource& r, std::string_view ns, const Json& obj) override;
  support::Result<Json> Patch(const Resource& r, std::string_view ns, std::string_view name, PatchType type,
                              const Json& patch, std::string_view subresource = {}) override;
  support::Result<Json> Delete(const Resource& r, std::string_view ns, std::string_view name,
                               const DeleteOptions& opts = {}) override;
  support::Result<std::unique_ptr<WatchStream>> Watch(const Resource& r, std::string_view ns,
                                                      const ListOptions& opts) override;

  // One request; `path_and_query` starts with "/". Non-2xx answers are
  // returned as responses, transport failures as errors. `safe` requests
  // are retried on 429/5xx.
  support::Result<HttpResponse> Do(std::string_view method, std::string_view path_and_query, std::string_view body,
                                   std::string_view content_type, bool safe);

  const RestConfig& config() const { return cfg_; }

  struct Shared;  // connection pool, TLS material, limiter, metrics

 private:
  explicit RestClient(RestConfig cfg);
  support::Result<Json> JsonCall(std::string_view method, std::string path, const Json* body,
                                 std::string_view content_type, bool safe);

  RestConfig cfg_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kube

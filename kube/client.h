// File: client.h
//
// `ApiClient` is the JSON-level interface to an API server: every verb of the
// REST API on one collection (`Resource`). Two implementations exist and
// behave the same: the REST client over HTTPS (kube/rest) and the in-memory
// client over the local cluster's engine (devcluster/), used by controller
// tests. The typed client and the informer cache are built on top of it.
//
// `ns` is ignored for cluster-scoped resources; an empty `ns` on a namespaced
// List or Watch means all namespaces. Objects are plain JSON values with
// apiVersion, kind and metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/meta.h"
#include "kube/resource.h"
#include "support/result.h"

namespace kube {

struct ListOptions {
  std::string label_selector;  // "app=x,tier in (a,b),!legacy"
  std::string field_selector;  // "metadata.name=x", "metadata.namespace!=y"
  std::int64_t limit = 0;      // 0: no paging
  std::string continue_token;
  std::string resource_version;        // list: "" = most recent; watch: start after it
  std::string resource_version_match;  // "NotOlderThan" | "Exact" | ""
  bool allow_watch_bookmarks = false;
  std::int64_t timeout_seconds = 0;  // watch: server-side timeout, 0 = server default
  bool send_initial_events = false;
};

enum class PropagationPolicy { kDefault, kBackground, kForeground, kOrphan };

struct DeleteOptions {
  PropagationPolicy propagation = PropagationPolicy::kDefault;
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  std::optional<std::int64_t> grace_period_seconds;
};

enum class PatchType {
  kMerge,           // application/merge-patch+json
  kJson,            // application/json-patch+json
  kStrategicMerge,  // application/strategic-merge-patch+json (built-in kinds only)
};

struct WatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  Json object;       // the object, or a Status for "ERROR"
};

// A running watch. Next() blocks until an event arrives, the stream ends
// (returns std::nullopt: the caller re-watches from the last resourceVersion)
// or Stop() is called from another thread (also std::nullopt). An error means
// the stream broke.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual support::Result<std::optional<WatchEvent>> Next() = 0;
  virtual void Stop() = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  virtual support::Result<Json> Get(const Resource& r, std::string_view ns, std::string_view name) = 0;
  // Returns the list object: {"kind": "<Kind>List", "metadata": {"resourceVersion", "continue"}, "items": [...]}.
  virtual support::Result<Json> List(const Resource& r, std::string_view ns, const ListOptions& opts) = 0;
  virtual support::Result<Json> Create(const Resource& r, std::string_view ns, const Json& obj) = 0;
  virtual support::Result<Json> Update(const Resource& r, std::string_view ns, const Json& obj) = 0;
  // Writes only status, through the /status subresource.
  virtual support::Result<Json> UpdateStatus(const Resource& r, std::string_view ns, const Json& obj) = 0;
  // `subresource` is "" or "status".
  virtual support::Result<Json> Patch(const Resource& r, std::string_view ns, std::string_view name,
                                      PatchType type, const Json& patch,
                                      std::string_view subresource = {}) = 0;
  // Returns the response body: the object when it is kept (finalizers,
  // foreground deletion) or a Status when it is gone.
  virtual support::Result<Json> Delete(const Resource& r, std::string_view ns, std::string_view name,
                                       const DeleteOptions& opts = {}) = 0;
  virtual support::Result<std::unique_ptr<WatchStream>> Watch(const Resource& r, std::string_view ns,
                                                              const ListOptions& opts) = 0;
};

}  // namespace kube

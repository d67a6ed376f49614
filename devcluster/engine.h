// File: engine.h
//
// The local cluster's storage engine: every object of the cluster, one global
// resourceVersion counter, watches with a bounded history, finalizers, the
// status subresource, owner-reference garbage collection, namespaces and
// CustomResourceDefinitions. It answers at the level of REST requests (a JSON
// body and an HTTP code), so the HTTPS front only routes and encodes, and the
// in-memory client (memory_client.h) gets exactly the same semantics.
//
//   devcluster::Engine engine;
//   devcluster::Reply r = engine.Create(configmaps, "default", body, {});
//   if (!r.ok()) send(r.code, r.body);   // r.body is a Status object
//
// Thread-safe: every method may be called from any thread. Writers never wait
// on watchers; a watcher that falls too far behind has its stream closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kube/client.h"
#include "kube/errors.h"
#include "kube/meta.h"
#include "kube/resource.h"
#include "support/result.h"

namespace devcluster {

using kube::Json;

// One additionalPrinterColumn of a CRD version (or a built-in's default).
struct PrinterColumn {
  std::string name;
  std::string type;  // "string", "integer", "number", "boolean", "date"
  std::string format;
  std::string description;
  std::string json_path;  // ".spec.replicas"
  int priority = 0;
};

// What discovery, OpenAPI and Table output need to know about one served
// resource (one group/version/plural).
struct ResourceInfo {
  kube::Resource resource;  // group, version, plural, kind, namespaced
  std::string singular;     // "configmap"
  std::string list_kind;    // "ConfigMapList"
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::vector<std::string> verbs;  // "create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"
  bool has_status = false;         // serves the /status subresource
  bool custom = false;             // a custom resource served from a CRD
  std::vector<PrinterColumn> printer_columns;  // empty: Name and Age
  Json schema;  // CRs: the version's openAPIV3Schema; null for built-ins
  // Field selector labels beyond metadata.name and metadata.namespace.
  std::vector<std::string> field_labels;
};

// The answer to one request: `code` is the HTTP status to send and `body`
// the object, list or Status (for failures always a Status object).
struct Reply {
  int code = 200;
  Json body;
  // Texts for "Warning: 299 - <text>" response headers (e.g. unknown fields
  // dropped from a custom object under fieldValidation=Warn, the default).
  std::vector<std::string> warnings;

  bool ok() const { return code >= 200 && code < 300; }
  static Reply Of(int code, Json body) { return Reply{code, std::move(body), {}}; }
  static Reply Error(const kube::ApiStatus& status) { return Reply{status.code, status.ToJson(), {}}; }
  // The error value of a failed reply: message, code and reason of its Status.
  support::Error ToError() const;
};

// Options shared by create, update and patch.
struct WriteOptions {
  bool dry_run = false;              // dryRun=All: validate and answer, never persist
  std::string field_manager;         // accepted and ignored (no managedFields)
  // "", "Ignore", "Warn", "Strict": what to do with unknown fields of custom
  // objects ("Strict" fails with 400, "Warn" and "" add warnings).
  std::string field_validation;
};

// One event of a watch, as the engine produces it. `object` is shared by every
// watcher that receives the same event; `Line()` is the serialized
// {"type":..,"object":..} document (no trailing newline), computed once.
class WatchEventData {
 public:
  WatchEventData(std::string type, std::shared_ptr<const Json> object, std::uint64_t rv);
  const std::string& type() const { return type_; }
  const Json& object() const { return *object_; }
  std::shared_ptr<const Json> shared_object() const { return object_; }
  std::uint64_t resource_version() const { return rv_; }
  const std::string& Line() const;

 private:
  std::string type_;
  std::shared_ptr<const Json> object_;
  std::uint64_t rv_;
  mutable std::once_flag once_;
  mutable std::string line_;
};
using WatchEventPtr = std::shared_ptr<const WatchEventData>;

// A running watch. Events are queued by writers without blocking them; the
// subscription closes itself when its queue overflows, when the watch's
// timeoutSeconds pass, after the fault-injected cut, or on Stop().
class Subscription {
 public:
  enum class Poll { kEvent, kTimeout, kClosed };

  virtual ~Subscription() = default;
  // Waits up to `timeout` for the next event. kEvent fills `*out`; kTimeout
  // means still open, nothing yet; kClosed means the stream is over (after
  // the queued events were handed out). A BOOKMARK is produced when bookmarks
  // were asked for and nothing was sent for the bookmark interval.
  virtual Poll Next(std::chrono::milliseconds timeout, WatchEventPtr* out) = 0;
  // Ends the stream; a blocked Next returns kClosed. Safe from any thread.
  virtual void Stop() = 0;
};

// A watch request's outcome: either `subscription` or an error reply (for
// errors answered as HTTP statuses, e.g. a malformed selector). A too-old
// resourceVersion is not an error here: the subscription yields one ERROR
// event (410 Expired) and closes, as real servers do.
struct WatchReply {
  Reply error;  // code 200 when `subscription` is set
  std::shared_ptr<Subscription> subscription;
};

// Fault injection; off by default. Rates are fractions 0..1.
struct FaultConfig {
  double error_rate = 0;      // requests failing with 500 or 429 at random
  std::chrono::milliseconds latency{0};  // added to every request
  std::int64_t watch_cut_after = 0;      // >0: every watch ends after N events
  double conflict_rate = 0;   // updates/patches failing with 409 Conflict
};

struct EngineOptions {
  std::size_t history_limit = 10000;               // watch events kept
  std::chrono::seconds history_age{300};           // ... and for at most this long
  std::size_t watch_queue_limit = 10000;           // per-watcher backlog before it is closed
  std::chrono::milliseconds bookmark_interval{60000};
  std::chrono::seconds default_watch_timeout{1800};  // when the request sets none
  bool background_gc = true;  // run garbage collection and namespace cleanup on a thread
};

class Engine {
 public:
  Engine();
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Registry (built-ins + CRDs) ----
  std::vector<ResourceInfo> Resources() const;
  std::optional<ResourceInfo> Lookup(std::string_view group, std::string_view version,
                                     std::string_view plural) const;
  std::optional<ResourceInfo> LookupKind(std::string_view group, std::string_view version,
                                         std::string_view kind) const;
  // Increases whenever the set of served resources changes (CRD created,
  // updated or deleted), so fronts can cache discovery and OpenAPI.
  std::uint64_t RegistryGeneration() const;

  // Creates the object, or updates it (keeping its resourceVersion check off)
  // when it exists: for loading manifests such as CRD files at start.
  Reply Apply(const Json& object);

  // ---- Request-level verbs ----
  // `r` names the collection by group, version and plural (kind and scope
  // are taken from the registry). `ns` is ignored for cluster-scoped kinds.
  Reply Get(const kube::Resource& r, std::string_view ns, std::string_view name);
  Reply List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts);
  Reply Create(const kube::Resource& r, std::string_view ns, const Json& body, const WriteOptions& opts);
  // `name` is the name on the URL; the body must agree.
  Reply Update(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
               const WriteOptions& opts);
  Reply UpdateStatus(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
                     const WriteOptions& opts);
  // `patch` is the raw request body. `subresource` is "" or "status".
  Reply Patch(const kube::Resource& r, std::string_view ns, std::string_view name, kube::PatchType type,
              std::string_view patch, std::string_view subresource, const WriteOptions& opts);
  Reply Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
               const kube::DeleteOptions& opts, bool dry_run = false);
  // DELETE on a collection: deletes every object matching the selectors.
  Reply DeleteCollection(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts,
                         const kube::DeleteOptions& del);
  WatchReply Watch(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts);

  // ---- Garbage collection ----
  // Runs garbage collection and namespace cleanup until nothing is left to
  // do. Tests call it instead of waiting for the background pass.
  void Flush();

  // ---- Faults and counters ----
  void SetFaults(const FaultConfig& faults);
  FaultConfig Faults() const;
  // Requests served so far, by verb ("get", "list", "create", "update",
  // "patch", "delete", "deletecollection", "watch") and plural resource.
  std::int64_t RequestCount(std::string_view verb, std::string_view resource) const;
  std::map<std::string, std::int64_t> RequestCounts() const;  // key "verb resource"
  // The current value of the global resourceVersion counter.
  std::uint64_t CurrentResourceVersion() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Largest request body accepted (413 RequestEntityTooLarge beyond it).
inline constexpr std::size_t kMaxBodyBytes = 3 * 1024 * 1024;

// Parses a JSON request body: 413 beyond kMaxBodyBytes, 400 for malformed
// JSON or a body that is not an object. std::nullopt when `*out` is set.
std::optional<kube::ApiStatus> ParseRequestBody(std::string_view text, Json* out);

}  // namespace devcluster

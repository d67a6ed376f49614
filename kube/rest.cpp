/*
 * Implements the REST client and its watch streams on top of the project's HTTP client. A typed
 * call builds its path with ResourcePath and ListQuery, goes through JsonCall and Do, and gets its
 * credentials from Shared::NewRequest. The request then reaches http::Client, whose per-attempt
 * hooks wait on the token-bucket limiter and record the request counter and latency histogram.
 * Shared holds the token cache, limiter, HTTP client and metric families. The client and every
 * watch hold it by shared_ptr. Clients must be made through New, which fills shared_.
 */
#include "kube/rest.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "kube/context.h"
#include "kube/errors.h"
#include "support/file.h"
#include "support/format.h"

#ifndef TAVRIN_VERSION
// Fallback version string for the User-Agent when the build does not define one.
#define TAVRIN_VERSION "dev"
#endif

namespace kube {
namespace {

// These asserts keep the HTTP layer's reason strings equal to kube's, so errors passed straight
// through from http::Client still satisfy the kube reason checks.
static_assert(http::kReasonDeadlineExceeded == reason::kDeadlineExceeded);
static_assert(http::kReasonCanceled == reason::kCanceled);

using support::ReadFile;

std::string HostOf(const std::string& url) {
  auto p = url.find("://");
  std::string rest = p == std::string::npos ? url : url.substr(p + 3);
  auto slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

}  // namespace

// State shared by the client and its watches. The token fields are guarded by token_mu, and the
// metric families stay null when New got no registry.
struct RestClient::Shared {
  RestConfig cfg;
  std::string host_label;
  std::shared_ptr<http::Client> http;
  TokenBucket limiter;
  std::mutex token_mu;
  std::string token;
  Clock::time_point token_read{};
  metrics::CounterFamily* requests = nullptr;
  metrics::HistogramFamily* latency = nullptr;

  explicit Shared(const RestConfig& c) : cfg(c), limiter(c.qps, c.burst) {}

  // The token file is re-read at most once a minute, so a rotated
  // service-account token is picked up without restarting.
  std::string Token() {
    // With no token file configured, the static token is returned without taking the lock.
    if (cfg.bearer_token_file.empty()) return cfg.bearer_token;
    std::lock_guard lock(token_mu);
    const auto now = Clock::now();
    // The file is re-read when nothing is cached yet or the cache is over a minute old. A failed
    // read leaves the old token and timestamp in place, so every later call tries the file again.
    if (token.empty() || now - token_read > std::chrono::minutes(1)) {
      if (auto t = ReadFile(cfg.bearer_token_file, "token file")) {
        token = std::string(support::TrimSpace(*t));
        token_read = now;
      }
    }
    // A file that is empty after trimming falls back to the static bearer_token.
    return token.empty() ? cfg.bearer_token : token;
  }

  // A request to the API server with the credentials every request carries.
  http::Request NewRequest(std::string method, std::string url) {
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    const std::string tok = Token();
    // A bearer token takes precedence over basic auth. With neither set, no credentials are added
    // here.
    if (!tok.empty()) {
      http::SetBearerToken(req, tok);
    } else if (!cfg.username.empty()) {
      req.username = cfg.username;
      req.password = cfg.password;
    }
    req.headers.emplace_back("Accept", "application/json");
    return req;
  }

  // A status of 0 or below means no HTTP answer arrived, and it is labelled "<error>". Label
  // values must follow the order the families were registered with.
  void Record(std::string_view method, int code, double seconds) {
    if (requests) {
      requests->WithLabels({code > 0 ? std::to_string(code) : "<error>", std::string(method), host_label}).Inc();
    }
    if (latency) latency->WithLabels({std::string(method), host_label}).Observe(seconds);
  }
};

std::string UrlEncode(std::string_view s) { return http::EscapePathSegment(s); }

// Core-group resources live under /api, others under /apis/<group>. The namespace is dropped for
// cluster-scoped resources. The namespace and name are escaped, but the subresource is appended as
// given. For example, a ConfigMap with ns "default", name "x" and sub "status" gives
// /api/v1/namespaces/default/configmaps/x/status.
std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name, std::string_view sub) {
  std::string p = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (r.namespaced && !ns.empty()) p += "/namespaces/" + UrlEncode(ns);
  p += "/" + r.resource;
  if (!name.empty()) p += "/" + UrlEncode(name);
  if (!sub.empty()) p += "/" + std::string(sub);
  return p;
}

// limit and continue apply only to lists, while watch=true and allowWatchBookmarks apply only to
// watches. For example, limit 50 with timeout 10 gives "limit=50&timeoutSeconds=10" as a list and
// "watch=true&timeoutSeconds=10" as a watch.
std::string ListQuery(const ListOptions& o, bool watch) {
  std::vector<std::string> q;
  if (watch) q.push_back("watch=true");
  if (!o.label_selector.empty()) q.push_back("labelSelector=" + UrlEncode(o.label_selector));
  if (!o.field_selector.empty()) q.push_back("fieldSelector=" + UrlEncode(o.field_selector));
  if (o.limit > 0 && !watch) q.push_back("limit=" + std::to_string(o.limit));
  if (!o.continue_token.empty() && !watch) q.push_back("continue=" + UrlEncode(o.continue_token));
  if (!o.resource_version.empty()) q.push_back("resourceVersion=" + UrlEncode(o.resource_version));
  if (!o.resource_version_match.empty()) q.push_back("resourceVersionMatch=" + UrlEncode(o.resource_version_match));
  if (watch && o.allow_watch_bookmarks) q.push_back("allowWatchBookmarks=true");
  if (o.timeout_seconds > 0) q.push_back("timeoutSeconds=" + std::to_string(o.timeout_seconds));
  if (o.send_initial_events) q.push_back("sendInitialEvents=true");
  std::string out;
  for (const auto& s : q) {
    if (!out.empty()) out += '&';
    out += s;
  }
  return out;
}

// Private; shared_ stays null until New sets it.
RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)) {}

RestClient::~RestClient() = default;

support::Result<std::unique_ptr<RestClient>> RestClient::New(const RestConfig& in, metrics::Registry* registry) {
  RestConfig cfg = in;
  while (!cfg.host.empty() && cfg.host.back() == '/') cfg.host.pop_back();
  if (cfg.host.empty()) return support::Fail("REST client: no API server host configured");
  if (cfg.user_agent.empty()) cfg.user_agent = std::string("tavrin-operator/") + TAVRIN_VERSION;
  auto shared = std::make_shared<Shared>(cfg);
  // The token file is read once here only to fail early when it is unreadable. The content is
  // discarded, and Token() reads the file again on first use.
  if (!cfg.bearer_token_file.empty()) {
    auto t = ReadFile(cfg.bearer_token_file, "token file");
    if (!t) return support::Fail(t.error());
  }
  http::ClientOptions ho;
  ho.tls.ca_data = cfg.ca_data;
  ho.tls.ca_file = cfg.ca_file;
  ho.tls.client_cert_data = cfg.client_cert_data;
  ho.tls.client_cert_file = cfg.client_cert_file;
  ho.tls.client_key_data = cfg.client_key_data;
  ho.tls.client_key_file = cfg.client_key_file;
  ho.tls.insecure_skip_verify = cfg.insecure_skip_tls_verify;
  ho.user_agent = cfg.user_agent;
  // A zero or negative timeout becomes 30 seconds.
  ho.timeout = cfg.timeout.count() > 0 ? cfg.timeout : std::chrono::milliseconds(30000);
  // Every attempt passes the client-side limiter and is counted. The shared
  // state owns the HTTP client, so it outlives every request.
  Shared* raw = shared.get();
  // Runs before every attempt, retries included, so retries are rate limited too.
  ho.before_attempt = [raw] { raw->limiter.Wait(); };
  ho.on_attempt = [raw](const http::AttemptInfo& a) { raw->Record(a.method, a.status, a.elapsed.count()); };
  // Any failure to build the HTTP client is returned from New.
  ASSIGN_OR_RETURN(shared->http, http::Client::New(std::move(ho)));
  shared->host_label = HostOf(cfg.host);
  // GetOrAdd lets several clients in one registry share these families. It fails if a family of
  // that name already exists with another type or other labels.
  if (registry) {
    ASSIGN_OR_RETURN(shared->requests,
                     registry->GetOrAddCounter("rest_client_requests_total",
                                               "Number of HTTP requests, partitioned by status code, method, and host.",
                                               {"code", "method", "host"}));
    ASSIGN_OR_RETURN(shared->latency,
                     registry->GetOrAddHistogram("rest_client_request_duration_seconds",
                                                 "Request latency in seconds. Broken down by verb, and host.",
                                                 {"verb", "host"},
                                                 {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60}));
  }
  // The stored config keeps the trimmed host and the defaulted user agent.
  std::unique_ptr<RestClient> c(new RestClient(cfg));
  c->shared_ = std::move(shared);
  return c;
}

support::Result<HttpResponse> RestClient::Do(std::string_view method, std::string_view path_and_query,
                                             std::string_view body, std::string_view content_type, bool safe) {
  http::Request req = shared_->NewRequest(std::string(method), cfg_.host + std::string(path_and_query));
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  req.body = std::string(body);
  // Reads are retried on 429, 5xx and failures to connect; writes never.
  req.retry = safe ? http::RetryPolicy::SafeToRepeat(6) : http::RetryPolicy::None();
  // Only transport failures are errors here; any HTTP status, including 4xx and 5xx, comes back as
  // a response.
  ASSIGN_OR_RETURN(http::Response answer, shared_->http->Do(req));
  HttpResponse resp;
  resp.code = answer.status;
  resp.body = std::move(answer.body);
  // A missing Content-Type header becomes an empty string.
  resp.content_type = std::string(answer.Header("Content-Type").value_or(""));
  resp.retry_after_seconds = answer.RetryAfterSeconds();
  return resp;
}

support::Result<Json> RestClient::JsonCall(std::string_view method, std::string path, const Json* body,
                                           std::string_view content_type, bool safe) {
  std::string text;
  if (body) text = DumpJson(*body);
  // A Content-Type header is sent only when there is a body, so GETs send none.
  ASSIGN_OR_RETURN(HttpResponse resp, Do(method, path, text, body ? content_type : std::string_view(), safe));
  // Any status outside 200–299 becomes a typed API error built from the code and body.
  if (resp.code < 200 || resp.code > 299) return support::Fail(ErrorFromResponse(resp.code, resp.body));
  auto j = ParseJson(resp.body);
  if (!j) return support::Fail(std::string(method) + " " + path + ": invalid JSON in the response: " + j.error().message);
  return j;
}

support::Result<Json> RestClient::Get(const Resource& r, std::string_view ns, std::string_view name) {
  // The name is checked first, because an empty name would make the path address the whole
  // collection.
  if (name.empty()) return support::Fail("get " + r.GroupResource() + ": resource name may not be empty");
  return JsonCall("GET", ResourcePath(r, ns, name), nullptr, {}, true);
}

support::Result<Json> RestClient::List(const Resource& r, std::string_view ns, const ListOptions& opts) {
  std::string path = ResourcePath(r, ns);
  const std::string q = ListQuery(opts, false);
  // "?" is added only when there are options.
  if (!q.empty()) path += "?" + q;
  return JsonCall("GET", path, nullptr, {}, true);
}

namespace {
// Returns "" for a non-object, for missing or non-object metadata, or for a non-string name. The
// callers then reject the call.
std::string NameOf(const Json& obj) {
  if (!obj.is_object()) return {};
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : std::string();
}
}  // namespace

support::Result<Json> RestClient::Create(const Resource& r, std::string_view ns, const Json& obj) {
  // No name check here: the POST goes to the collection path, not to a named object.
  return JsonCall("POST", ResourcePath(r, ns), &obj, "application/json", false);
}

support::Result<Json> RestClient::Update(const Resource& r, std::string_view ns, const Json& obj) {
  const std::string name = NameOf(obj);
  if (name.empty()) return support::Fail("update " + r.GroupResource() + ": resource name may not be empty");
  return JsonCall("PUT", ResourcePath(r, ns, name), &obj, "application/json", false);
}

support::Result<Json> RestClient::UpdateStatus(const Resource& r, std::string_view ns, const Json& obj) {
  const std::string name = NameOf(obj);
  if (name.empty()) return support::Fail("update status " + r.GroupResource() + ": resource name may not be empty");
  return JsonCall("PUT", ResourcePath(r, ns, name, "status"), &obj, "application/json", false);
}

support::Result<Json> RestClient::Patch(const Resource& r, std::string_view ns, std::string_view name,
                                        PatchType type, const Json& patch, std::string_view subresource) {
  if (name.empty()) return support::Fail("patch " + r.GroupResource() + ": resource name may not be empty");
  // Merge patch is the default, and the other two types override it.
  std::string_view ct = "application/merge-patch+json";
  if (type == PatchType::kJson) ct = "application/json-patch+json";
  if (type == PatchType::kStrategicMerge) ct = "application/strategic-merge-patch+json";
  return JsonCall("PATCH", ResourcePath(r, ns, name, subresource), &patch, ct, false);
}

support::Result<Json> RestClient::Delete(const Resource& r, std::string_view ns, std::string_view name,
                                         const DeleteOptions& opts) {
  if (name.empty()) return support::Fail("delete " + r.GroupResource() + ": resource name may not be empty");
  // For example, kBackground with precondition_uid "u" sends
  // {"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background","preconditions":{"uid":"u"}}.
  Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  switch (opts.propagation) {
    case PropagationPolicy::kDefault: break;
    case PropagationPolicy::kBackground: body["propagationPolicy"] = "Background"; break;
    case PropagationPolicy::kForeground: body["propagationPolicy"] = "Foreground"; break;
    case PropagationPolicy::kOrphan: body["propagationPolicy"] = "Orphan"; break;
  }
  if (opts.precondition_uid || opts.precondition_resource_version) {
    Json pre = Json::object();
    if (opts.precondition_uid) pre["uid"] = *opts.precondition_uid;
    if (opts.precondition_resource_version) pre["resourceVersion"] = *opts.precondition_resource_version;
    body["preconditions"] = std::move(pre);
  }
  // A grace period of 0 is still sent, since only the optional's presence is tested.
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  return JsonCall("DELETE", ResourcePath(r, ns, name), &body, "application/json", false);
}

// ---- Watch ----

namespace {

// A watch runs its transfer on its own thread; the body is split into lines
// that Next() hands out. Stop() cancels the transfer's context.
class CurlWatch : public WatchStream {
 public:
  // Holding Shared keeps the HTTP client and limiter alive for as long as the watch lives.
  CurlWatch(std::shared_ptr<RestClient::Shared> shared, std::string url)
      : shared_(std::move(shared)), url_(std::move(url)) {}

  // Stop cancels the transfer first so that join can return. Joining here also keeps Run from
  // touching members after they are destroyed.
  ~CurlWatch() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Blocks until a line is queued, the transfer ends, or Stop is called. Stop wins and yields an
  // empty result. Queued lines are handed out before any end-of-stream outcome. After the last
  // line comes a typed API error for a non-200 status, a wrapped error for a transport failure, or
  // an empty result for a clean end.
  support::Result<std::optional<WatchEvent>> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || done_ || stopped_; });
    if (stopped_) return std::optional<WatchEvent>();
    if (lines_.empty()) {
      if (http_code_ != 200 && http_code_ != 0) return support::Fail(ErrorFromResponse(http_code_, error_body_));
      if (failure_) return support::Fail(support::Wrap(*failure_, "watch " + url_ + ": stream broke"));
      return std::optional<WatchEvent>();
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    // The lock is released before parsing so that the transfer thread can keep queuing lines.
    lock.unlock();
    auto j = ParseJson(line);
    if (!j || !j->is_object() || !j->contains("type") || !(*j)["type"].is_string()) {
      return support::Fail("watch " + url_ + ": malformed event");
    }
    WatchEvent ev;
    ev.type = (*j)["type"].get<std::string>();
    // An event without "object" keeps a default-constructed object.
    if (auto it = j->find("object"); it != j->end()) ev.object = std::move(*it);
    return std::optional<WatchEvent>(std::move(ev));
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      // The flag is set under the lock so that a Next woken by notify_all sees it.
      stopped_ = true;
    }
    stop_.Cancel();
    cv_.notify_all();
  }

 private:
  // The first chunk fixes the status. A non-200 body is collected for the error, and collection
  // stops adding once 65536 bytes are held. A 200 body is split on newlines and blank lines are
  // skipped. For example, partial_ "a\nb\n\nc" queues "a" and "b" and keeps "c" for the next
  // chunk.
  bool OnData(const http::Response& head, std::string_view chunk) {
    std::lock_guard lock(mu_);
    if (http_code_ == 0) http_code_ = head.status;
    if (http_code_ != 200) {
      if (error_body_.size() < 65536) error_body_.append(chunk);
      return true;
    }
    partial_.append(chunk);
    std::size_t start = 0;
    bool added = false;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) {
        lines_.emplace_back(partial_.substr(start, nl - start));
        added = true;
      }
    }
    partial_.erase(0, start);
    if (added) cv_.notify_all();
    return true;
  }

  // A cancelled transfer is not recorded as a failure, so Stop ends the stream quietly. If no data
  // ever arrived, the status comes from the final response.
  void Run() {
    http::Request req = shared_->NewRequest("GET", url_);
    req.context = &stop_;
    auto res = shared_->http->Stream(
        req, [this](const http::Response& head, std::string_view chunk) { return OnData(head, chunk); });
    {
      std::lock_guard lock(mu_);
      if (res) {
        if (http_code_ == 0) http_code_ = res->status;
      } else if (res.error().reason != http::kReasonCanceled) {
        failure_ = std::move(res).error();
      }
      // A last line without its newline still counts.
      if (http_code_ == 200 && !partial_.empty()) lines_.emplace_back(std::move(partial_));
      done_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<RestClient::Shared> shared_;
  std::string url_;
  std::thread thread_;
  support::Context stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string error_body_;
  // 0 until a status is known.
  int http_code_ = 0;
  std::optional<support::Error> failure_;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace

// The "?" is always needed, because a watch query always contains watch=true. The transfer starts
// at once, and its errors surface from Next, not from here.
support::Result<std::unique_ptr<WatchStream>> RestClient::Watch(const Resource& r, std::string_view ns,
                                                                const ListOptions& opts) {
  std::string url = cfg_.host + ResourcePath(r, ns) + "?" + ListQuery(opts, true);
  auto w = std::make_unique<CurlWatch>(shared_, std::move(url));
  w->Start();
  return std::unique_ptr<WatchStream>(std::move(w));
}

}  // namespace kube

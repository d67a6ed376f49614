#include "kube/rest.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>

#include "kube/context.h"
#include "kube/errors.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "dev"
#endif

namespace kube {
namespace {

support::Result<std::string> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail(std::string("read ") + what + " " + path + ": no such file or unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurlGlobal() { static CurlGlobal g; }

curl_blob Blob(const std::string& s) {
  curl_blob b;
  b.data = const_cast<char*>(s.data());
  b.len = s.size();
  b.flags = CURL_BLOB_NOCOPY;
  return b;
}

std::string HostOf(const std::string& url) {
  auto p = url.find("://");
  std::string rest = p == std::string::npos ? url : url.substr(p + 3);
  auto slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

}  // namespace

struct RestClient::Shared {
  RestConfig cfg;
  std::string ca, cert, key;  // PEM
  std::string host_label;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> pool;
  TokenBucket limiter;
  std::mutex token_mu;
  std::string token;
  Clock::time_point token_read{};
  metrics::CounterFamily* requests = nullptr;
  metrics::HistogramFamily* latency = nullptr;

  explicit Shared(const RestConfig& c) : cfg(c), limiter(c.qps, c.burst) {}
  ~Shared() {
    for (CURL* h : pool) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    std::lock_guard lock(pool_mu);
    if (pool.size() < 16) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // The token file is re-read at most once a minute, so a rotated
  // service-account token is picked up without restarting.
  std::string Token() {
    if (cfg.bearer_token_file.empty()) return cfg.bearer_token;
    std::lock_guard lock(token_mu);
    const auto now = Clock::now();
    if (token.empty() || now - token_read > std::chrono::minutes(1)) {
      if (auto t = ReadFile(cfg.bearer_token_file, "token file")) {
        token = Trim(*t);
        token_read = now;
      }
    }
    return token.empty() ? cfg.bearer_token : token;
  }

  // The options every request shares: TLS, auth, user agent, HTTP/2.
  void Setup(CURL* h, curl_slist*& headers) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_USERAGENT, cfg.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (cfg.insecure_skip_tls_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!ca.empty()) {
      curl_blob b = Blob(ca);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &b);
    }
    if (!cert.empty() && !key.empty()) {
      curl_blob c = Blob(cert);
      curl_blob k = Blob(key);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &c);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &k);
    }
    const std::string tok = Token();
    if (!tok.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + tok).c_str());
    } else if (!cfg.username.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, cfg.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
    }
  }

  void Record(std::string_view method, int code, double seconds) {
    if (requests) {
      requests->WithLabels({code > 0 ? std::to_string(code) : "<error>", std::string(method), host_label}).Inc();
    }
    if (latency) latency->WithLabels({std::string(method), host_label}).Observe(seconds);
  }
};

namespace {

extern "C" int ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<RestClient::Shared*>(user)->share_mu[data].lock();
  return 0;
}
extern "C" int ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<RestClient::Shared*>(user)->share_mu[data].unlock();
  return 0;
}

size_t WriteToString(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// Aborts a transfer whose context was cancelled (libcurl calls this often
// while data flows, and about once a second while it waits).
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

support::Error Canceled(const std::string& what) {
  return support::Error(what + ": context canceled", 0, std::string(reason::kCanceled));
}

size_t HeaderToResponse(char* ptr, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string line(ptr, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = Trim(line.substr(colon + 1));
    if (name == "retry-after") {
      try {
        resp->retry_after_seconds = std::stoi(value);
      } catch (const std::exception&) {
        resp->retry_after_seconds = 1;
      }
    } else if (name == "content-type") {
      resp->content_type = value;
    }
  }
  return size * n;
}

}  // namespace

std::string UrlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name, std::string_view sub) {
  std::string p = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (r.namespaced && !ns.empty()) p += "/namespaces/" + UrlEncode(ns);
  p += "/" + r.resource;
  if (!name.empty()) p += "/" + UrlEncode(name);
  if (!sub.empty()) p += "/" + std::string(sub);
  return p;
}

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

RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)) {}

RestClient::~RestClient() = default;

support::Result<std::unique_ptr<RestClient>> RestClient::New(const RestConfig& in, metrics::Registry* registry) {
  EnsureCurlGlobal();
  RestConfig cfg = in;
  while (!cfg.host.empty() && cfg.host.back() == '/') cfg.host.pop_back();
  if (cfg.host.empty()) return support::Fail("REST client: no API server host configured");
  if (cfg.user_agent.empty()) cfg.user_agent = std::string("tavrin-operator/") + TAVRIN_VERSION;
  auto shared = std::make_shared<Shared>(cfg);
  shared->ca = cfg.ca_data;
  if (shared->ca.empty() && !cfg.ca_file.empty()) {
    ASSIGN_OR_RETURN(shared->ca, ReadFile(cfg.ca_file, "certificate authority"));
  }
  shared->cert = cfg.client_cert_data;
  if (shared->cert.empty() && !cfg.client_cert_file.empty()) {
    ASSIGN_OR_RETURN(shared->cert, ReadFile(cfg.client_cert_file, "client certificate"));
  }
  shared->key = cfg.client_key_data;
  if (shared->key.empty() && !cfg.client_key_file.empty()) {
    ASSIGN_OR_RETURN(shared->key, ReadFile(cfg.client_key_file, "client key"));
  }
  if (!cfg.bearer_token_file.empty()) {
    auto t = ReadFile(cfg.bearer_token_file, "token file");
    if (!t) return support::Fail(t.error());
  }
  shared->host_label = HostOf(cfg.host);
  shared->share = curl_share_init();
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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
  std::unique_ptr<RestClient> c(new RestClient(cfg));
  c->shared_ = std::move(shared);
  return c;
}

support::Result<HttpResponse> RestClient::Do(std::string_view method, std::string_view path_and_query,
                                             std::string_view body, std::string_view content_type, bool safe) {
  const std::string url = cfg_.host + std::string(path_and_query);
  const std::string m(method);
  const std::string what = m + " \"" + url + "\"";
  const int max_attempts = safe ? 6 : 1;
  const Context* ctx = CurrentRequestContext();
  // Waits before a retry; false when the context ended the wait.
  auto pause = [ctx](std::chrono::milliseconds d) {
    if (ctx == nullptr) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx->WaitFor(d);
  };
  for (int attempt = 1;; ++attempt) {
    if (ctx != nullptr && ctx->Done()) return support::Fail(Canceled(what));
    shared_->limiter.Wait();
    CURL* h = shared_->Acquire();
    if (!h) return support::Fail(m + " " + url + ": cannot create an HTTP handle");
    curl_slist* headers = nullptr;
    shared_->Setup(h, headers);
    headers = curl_slist_append(headers, "Accept: application/json");
    if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + std::string(content_type)).c_str());
    HttpResponse resp;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (!body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToString);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderToResponse);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    const long timeout_ms = cfg_.timeout.count() > 0 ? static_cast<long>(cfg_.timeout.count()) : 30000L;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (ctx != nullptr) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<Context*>(ctx));
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    shared_->Release(h);
    const auto elapsed = Clock::now() - start;
    shared_->Record(m, rc == CURLE_OK ? static_cast<int>(code) : 0, std::chrono::duration<double>(elapsed).count());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return support::Fail(Canceled(what));
    const std::string failure = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc));
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // A read that could not connect is tried again, as after a 5xx: nothing
    // was written. One that had its whole time is not.
    const bool whole_time_used = timed_out && elapsed >= std::chrono::milliseconds(timeout_ms);
    if (rc != CURLE_OK && safe && attempt < max_attempts && !whole_time_used &&
        rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE) {
      if (!pause(std::chrono::milliseconds(100 << std::min(attempt, 4)))) return support::Fail(Canceled(what));
      continue;
    }
    if (timed_out) {
      return support::Fail(what + ": context deadline exceeded (" + failure + ")", 0,
                           std::string(reason::kDeadlineExceeded));
    }
    if (rc != CURLE_OK) return support::Fail(what + ": " + failure);
    resp.code = static_cast<int>(code);
    const bool retryable = resp.code == 429 || (resp.code >= 500 && resp.code <= 599);
    if (safe && retryable && attempt < max_attempts) {
      int wait_ms = resp.retry_after_seconds >= 0 ? std::min(resp.retry_after_seconds, 10) * 1000
                                                   : (100 << std::min(attempt, 4));
      if (!pause(std::chrono::milliseconds(std::max(wait_ms, 1)))) return support::Fail(Canceled(what));
      continue;
    }
    return resp;
  }
}

support::Result<Json> RestClient::JsonCall(std::string_view method, std::string path, const Json* body,
                                           std::string_view content_type, bool safe) {
  std::string text;
  if (body) text = DumpJson(*body);
  ASSIGN_OR_RETURN(HttpResponse resp, Do(method, path, text, body ? content_type : std::string_view(), safe));
  if (resp.code < 200 || resp.code > 299) return support::Fail(ErrorFromResponse(resp.code, resp.body));
  auto j = ParseJson(resp.body);
  if (!j) return support::Fail(std::string(method) + " " + path + ": invalid JSON in the response: " + j.error().message);
  return j;
}

support::Result<Json> RestClient::Get(const Resource& r, std::string_view ns, std::string_view name) {
  if (name.empty()) return support::Fail("get " + r.GroupResource() + ": resource name may not be empty");
  return JsonCall("GET", ResourcePath(r, ns, name), nullptr, {}, true);
}

support::Result<Json> RestClient::List(const Resource& r, std::string_view ns, const ListOptions& opts) {
  std::string path = ResourcePath(r, ns);
  const std::string q = ListQuery(opts, false);
  if (!q.empty()) path += "?" + q;
  return JsonCall("GET", path, nullptr, {}, true);
}

namespace {
std::string NameOf(const Json& obj) {
  if (!obj.is_object()) return {};
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : std::string();
}
}  // namespace

support::Result<Json> RestClient::Create(const Resource& r, std::string_view ns, const Json& obj) {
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
  std::string_view ct = "application/merge-patch+json";
  if (type == PatchType::kJson) ct = "application/json-patch+json";
  if (type == PatchType::kStrategicMerge) ct = "application/strategic-merge-patch+json";
  return JsonCall("PATCH", ResourcePath(r, ns, name, subresource), &patch, ct, false);
}

support::Result<Json> RestClient::Delete(const Resource& r, std::string_view ns, std::string_view name,
                                         const DeleteOptions& opts) {
  if (name.empty()) return support::Fail("delete " + r.GroupResource() + ": resource name may not be empty");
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
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  return JsonCall("DELETE", ResourcePath(r, ns, name), &body, "application/json", false);
}

// ---- Watch ----

namespace {

// A watch runs its transfer on its own thread; the write callback splits the
// body into lines that Next() hands out. Stop() makes the progress callback
// abort the transfer.
class CurlWatch : public WatchStream {
 public:
  CurlWatch(std::shared_ptr<RestClient::Shared> shared, std::string url)
      : shared_(std::move(shared)), url_(std::move(url)) {}

  ~CurlWatch() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  support::Result<std::optional<WatchEvent>> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || done_ || stopped_; });
    if (stopped_) return std::optional<WatchEvent>();
    if (lines_.empty()) {
      if (http_code_ != 200 && http_code_ != 0) return support::Fail(ErrorFromResponse(http_code_, error_body_));
      if (curl_rc_ != CURLE_OK) {
        return support::Fail(std::string("watch ") + url_ + ": stream broke: " + curl_easy_strerror(curl_rc_));
      }
      return std::optional<WatchEvent>();
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    auto j = ParseJson(line);
    if (!j || !j->is_object() || !j->contains("type") || !(*j)["type"].is_string()) {
      return support::Fail("watch " + url_ + ": malformed event");
    }
    WatchEvent ev;
    ev.type = (*j)["type"].get<std::string>();
    if (auto it = j->find("object"); it != j->end()) ev.object = std::move(*it);
    return std::optional<WatchEvent>(std::move(ev));
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stop_flag_.store(true);
    cv_.notify_all();
  }

 private:
  static size_t OnData(char* ptr, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlWatch*>(user);
    const size_t len = size * n;
    std::lock_guard lock(self->mu_);
    if (self->http_code_ == 0) {
      long code = 0;
      curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &code);
      self->http_code_ = static_cast<int>(code);
    }
    if (self->http_code_ != 200) {
      if (self->error_body_.size() < 65536) self->error_body_.append(ptr, len);
      return len;
    }
    self->partial_.append(ptr, len);
    std::size_t start = 0;
    bool added = false;
    for (std::size_t nl; (nl = self->partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) {
        self->lines_.emplace_back(self->partial_.substr(start, nl - start));
        added = true;
      }
    }
    self->partial_.erase(0, start);
    if (added) self->cv_.notify_all();
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlWatch*>(user)->stop_flag_.load() ? 1 : 0;
  }

  void Run() {
    CURL* h = curl_easy_init();
    handle_ = h;
    curl_slist* headers = nullptr;
    shared_->Setup(h, headers);
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    shared_->Record("WATCH", rc == CURLE_OK ? static_cast<int>(code) : 0,
                    std::chrono::duration<double>(Clock::now() - start).count());
    {
      std::lock_guard lock(mu_);
      handle_ = nullptr;
      if (http_code_ == 0) http_code_ = static_cast<int>(code);
      // A last line without its newline still counts.
      if (http_code_ == 200 && !partial_.empty()) lines_.emplace_back(std::move(partial_));
      curl_rc_ = rc == CURLE_ABORTED_BY_CALLBACK ? CURLE_OK : rc;
      done_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<RestClient::Shared> shared_;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> stop_flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string error_body_;
  CURL* handle_ = nullptr;
  int http_code_ = 0;
  CURLcode curl_rc_ = CURLE_OK;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace

support::Result<std::unique_ptr<WatchStream>> RestClient::Watch(const Resource& r, std::string_view ns,
                                                                const ListOptions& opts) {
  shared_->limiter.Wait();
  std::string url = cfg_.host + ResourcePath(r, ns) + "?" + ListQuery(opts, true);
  auto w = std::make_unique<CurlWatch>(shared_, std::move(url));
  w->Start();
  return std::unique_ptr<WatchStream>(std::move(w));
}

}  // namespace kube

/*
 * Wraps libcurl in an HTTP client whose requests can be retried, cancelled and size-limited.
 * `Client::New` loads the TLS material, as inline PEM or read from files, into `Shared` and
 * creates a share handle so transfers reuse DNS results, TLS sessions and connections under
 * per-kind mutexes. `Do` takes an easy handle from a small pool and configures it through `Setup`,
 * with a `Transfer` whose callbacks collect headers and body. It retries transport failures and
 * 429/5xx answers with backoff or Retry-After. `Stream` runs one transfer on a handle of its own,
 * handing each body chunk to a handler; both stop early when the request's context is done.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/file.h"
#include "support/format.h"

namespace http {
namespace {

using SteadyClock = std::chrono::steady_clock;

using support::ReadFile;

// Built once as a function-local static by EnsureCurlGlobal, so the global init runs once, on the
// first Client::New; it is never cleaned up.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurlGlobal() { static CurlGlobal g; }

// With NOCOPY libcurl keeps only the pointer, so the string must outlive each transfer using it;
// Shared owns these strings for the client's lifetime.
curl_blob Blob(const std::string& s) {
  curl_blob b;
  b.data = const_cast<char*>(s.data());
  b.len = s.size();
  b.flags = CURL_BLOB_NOCOPY;
  return b;
}

// Carries code 0 and the canceled reason so callers can tell cancellation from other failures.
support::Error Canceled(const std::string& what) {
  return support::Error(what + ": context canceled", 0, std::string(kReasonCanceled));
}

// Failures that another attempt cannot cure.
bool PermanentTransportFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
}

// Doubles per attempt, capped at sixteen times: with a 100 ms base, attempt 1 waits 200 ms,
// attempt 2 400 ms, attempt 4 and beyond 1600 ms.
std::chrono::milliseconds Backoff(const RetryPolicy& p, int attempt) {
  return p.backoff * (1 << std::min(attempt, 4));
}

}  // namespace

// Header names compare case-insensitively in ASCII only; other bytes must match exactly.
bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first matching header wins when a name repeats.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (HeaderNameEquals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An empty token adds no header.
void SetBearerToken(Request& req, std::string_view token) {
  if (token.empty()) return;
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

// Returns -1 when the header is absent. A leading integer is taken ("5abc" gives 5); no digits at
// all, such as an HTTP date, give 1.
int Response::RetryAfterSeconds() const {
  auto v = Header("Retry-After");
  if (!v) return -1;
  std::string_view s = support::TrimSpace(*v);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return 1;
  return n;
}

// Keeps the unreserved characters and percent-encodes every other byte in uppercase hex, so "a
// b/c" becomes "a%20b%2Fc" and each byte of a multibyte character is escaped separately.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Client::Shared {
  std::string ca, cert, key;  // PEM
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data in the lock callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::mutex pool_mu;
  std::vector<CURL*> pool;

  ~Shared() {
    for (CURL* h : pool) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Reuses a pooled handle when there is one; curl_easy_reset clears the previous transfer's
  // options so Setup starts from defaults.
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
    // At most 16 idle handles are kept; extra ones are freed.
    if (pool.size() < 16) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// The access mode is ignored, so shared and exclusive locks both take the same mutex.
extern "C" int ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Shared*>(user)->share_mu[data].lock();
  return 0;
}
extern "C" int ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Shared*>(user)->share_mu[data].unlock();
  return 0;
}

// The state of one transfer that libcurl's callbacks fill in.
struct Transfer {
  CURL* handle = nullptr;
  Response response;
  std::size_t limit = 0;  // 0: no limit
  bool cut = false;       // the limit was reached: the transfer was ended on purpose
  const support::Context* context = nullptr;
  const Client::StreamHandler* stream = nullptr;
  bool stream_stopped = false;
  bool head_done = false;

  // Reads the status code only once; it is called before the first streamed chunk so the handler
  // sees the status, and again after the transfer.
  void FinishHead() {
    if (head_done) return;
    head_done = true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
  }
};

// libcurl passes each header line including the status line and the closing blank line; lines
// without a colon are skipped.
size_t OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue or a proxy's): start over.
    t->response.headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(support::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Returning fewer bytes than offered makes libcurl fail with CURLE_WRITE_ERROR; `cut` and
// `stream_stopped` let the callers turn that back into success.
size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->stream != nullptr) {
    t->FinishHead();
    if (!(*t->stream)(t->response, std::string_view(ptr, len))) {
      t->stream_stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  std::string& body = t->response.body;
  // With limit 10, 8 bytes held and a 5-byte chunk, only 2 bytes are appended and the transfer
  // ends.
  if (t->limit > 0 && body.size() + len > t->limit) {
    body.append(ptr, t->limit - body.size());
    t->cut = true;
    return 0;  // the rest is not read
  }
  body.append(ptr, len);
  return len;
}

// Aborts a transfer whose context was cancelled (libcurl calls this often
// while data flows, and about once a second while it waits).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which the callers report
  // as canceled.
  return t->context != nullptr && t->context->Done() ? 1 : 0;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {}

Client::~Client() = default;

// For each of CA, certificate and key, inline data wins over a file; an unreadable file fails the
// whole construction.
support::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  EnsureCurlGlobal();
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  const TlsOptions& tls = c->opts_.tls;
  Shared& s = *c->shared_;
  s.ca = tls.ca_data;
  if (s.ca.empty() && !tls.ca_file.empty()) {
    ASSIGN_OR_RETURN(s.ca, ReadFile(tls.ca_file, "certificate authority"));
  }
  s.cert = tls.client_cert_data;
  if (s.cert.empty() && !tls.client_cert_file.empty()) {
    ASSIGN_OR_RETURN(s.cert, ReadFile(tls.client_cert_file, "client certificate"));
  }
  s.key = tls.client_key_data;
  if (s.key.empty() && !tls.client_key_file.empty()) {
    ASSIGN_OR_RETURN(s.key, ReadFile(tls.client_key_file, "client key"));
  }
  s.share = curl_share_init();
  if (s.share == nullptr) return support::Fail("HTTP client: cannot create a connection cache");
  curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  // The callbacks receive the Shared object, which the client owns for as long as the share handle
  // exists.
  curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return c;
}

namespace {

// The options of one transfer: the client's (TLS, timeouts, user agent) and
// the request's (method, URL, headers, body). `headers` is freed by the
// caller after the transfer.
void Setup(CURL* h, const ClientOptions& opts, const Client::Shared& s, CURLSH* share, const Request& req,
           curl_slist*& headers, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // NOSIGNAL keeps libcurl from using signals for timeouts, which is required when several threads
  // run transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (opts.http2) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!opts.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // An empty string asks for every encoding libcurl supports and has it decode the body.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (opts.tls.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!s.ca.empty()) {
    curl_blob b = Blob(s.ca);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &b);
  }
  // A client certificate is used only when both certificate and key are present.
  if (!s.cert.empty() && !s.key.empty()) {
    curl_blob c = Blob(s.cert);
    curl_blob k = Blob(s.key);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &c);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &k);
  }
  if (!req.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
  }
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // POST, PUT and PATCH always get a body, even an empty one, so a zero-length body is sent. The
  // data is used in place, so `req` must outlive the transfer.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // The method is set again after the body options so the request keeps it rather than becoming
    // a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are turned on only when there is a context to watch.
  if (t.context != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
}

std::string What(const Request& req) { return req.method + " \"" + req.url + "\""; }

}  // namespace

// Per-request settings override the client's; at least one attempt is made. Each attempt takes a
// handle, runs, and returns it to the pool before deciding whether to retry.
support::Result<Response> Client::Do(const Request& req) {
  const std::string what = What(req);
  const RetryPolicy policy = req.retry.value_or(opts_.retry);
  const int max_attempts = std::max(1, policy.max_attempts);
  const auto timeout = req.timeout.value_or(opts_.timeout);
  const std::size_t limit = req.max_response_bytes.value_or(opts_.max_response_bytes);
  const support::Context* ctx = req.context != nullptr ? req.context : support::CurrentRequestContext();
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
    if (opts_.before_attempt) opts_.before_attempt();
    CURL* h = shared_->Acquire();
    if (h == nullptr) return support::Fail(what + ": cannot create an HTTP handle");
    Transfer t;
    t.handle = h;
    t.limit = limit;
    t.context = ctx;
    curl_slist* headers = nullptr;
    Setup(h, opts_, *shared_, shared_->share, req, headers, t);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    const auto start = SteadyClock::now();
    CURLcode rc = curl_easy_perform(h);
    const auto elapsed = SteadyClock::now() - start;
    // A stop at the body limit is not a failure; the response is returned with truncated set.
    if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;  // ended at the body limit
    long sent_bytes = 0;
    // Bytes of request actually sent, used below to decide whether a timed-out request may be
    // retried.
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent_bytes);
    t.FinishHead();
    // The error buffer is a local array, so it is detached before the handle goes back to the
    // pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    shared_->Release(h);
    if (opts_.on_attempt) opts_.on_attempt({req.method, rc == CURLE_OK ? t.response.status : 0, elapsed});
    if (rc == CURLE_ABORTED_BY_CALLBACK) return support::Fail(Canceled(what));
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc != CURLE_OK) {
      const std::string failure = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc));
      // A request that could not connect is tried again: nothing was sent.
      // One that was sent, or had its whole time, is not (libcurl's clock
      // may end the time a little before ours has).
      const bool whole_time_used = timed_out && (sent_bytes > 0 || (timeout.count() > 0 && elapsed >= timeout));
      if (policy.on_transport_error && attempt < max_attempts && !whole_time_used &&
          !PermanentTransportFailure(rc)) {
        if (!pause(Backoff(policy, attempt))) return support::Fail(Canceled(what));
        continue;
      }
      if (timed_out) {
        return support::Fail(what + ": context deadline exceeded (" + failure + ")", 0,
                             std::string(kReasonDeadlineExceeded));
      }
      return support::Fail(what + ": " + failure);
    }
    t.response.truncated = t.cut;
    const int status = t.response.status;
    // 429 and every 5xx are retryable when the policy allows retrying on status.
    const bool retryable = status == 429 || (status >= 500 && status <= 599);
    if (policy.on_status && retryable && attempt < max_attempts) {
      const int retry_after = t.response.RetryAfterSeconds();
      // Retry-After, in seconds, wins but is capped: 120 with a 30 s cap waits 30 000 ms. Without
      // the header the backoff applies, and a 0 still waits 1 ms.
      const auto wait =
          retry_after >= 0
              ? std::chrono::milliseconds(std::min<std::int64_t>(retry_after, policy.max_retry_after.count()) * 1000)
              : Backoff(policy, attempt);
      if (!pause(std::max(wait, std::chrono::milliseconds(1)))) return support::Fail(Canceled(what));
      continue;
    }
    return std::move(t.response);
  }
}

// Runs a single attempt with no retries and no body limit; the timeout applies only when the
// request sets one, since a stream may last indefinitely.
support::Result<Response> Client::Stream(const Request& req, const StreamHandler& on_data) {
  const std::string what = What(req);
  const support::Context* ctx = req.context != nullptr ? req.context : support::CurrentRequestContext();
  if (ctx != nullptr && ctx->Done()) return support::Fail(Canceled(what));
  if (opts_.before_attempt) opts_.before_attempt();
  // A stream holds its connection for long; it takes a handle of its own
  // (sharing the connection cache) instead of one of the pool.
  CURL* h = curl_easy_init();
  if (h == nullptr) return support::Fail(what + ": cannot create an HTTP handle");
  Transfer t;
  t.handle = h;
  t.context = ctx;
  t.stream = &on_data;
  curl_slist* headers = nullptr;
  Setup(h, opts_, *shared_, shared_->share, req, headers, t);
  if (req.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const auto start = SteadyClock::now();
  CURLcode rc = curl_easy_perform(h);
  const auto elapsed = SteadyClock::now() - start;
  // A handler that stopped the stream ends it successfully, not with a write error.
  if (rc == CURLE_WRITE_ERROR && t.stream_stopped) rc = CURLE_OK;
  t.FinishHead();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (opts_.on_attempt) opts_.on_attempt({req.method, rc == CURLE_OK ? t.response.status : 0, elapsed});
  if (rc == CURLE_ABORTED_BY_CALLBACK) return support::Fail(Canceled(what));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return support::Fail(what + ": context deadline exceeded (" +
                             (detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc))) + ")",
                         0, std::string(kReasonDeadlineExceeded));
  }
  if (rc != CURLE_OK) {
    return support::Fail(what + ": " + (detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc))));
  }
  return std::move(t.response);
}

}  // namespace http

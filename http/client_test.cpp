// The HTTP client against local HTTP and HTTPS servers: timeouts, the body
// limit, retries, TLS, cancellation, streaming and connection reuse.
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/tls.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// A loopback server on a free port running `server` until destroyed.
// Handlers that hold (Hold) are released when the server goes away.
class TestServer {
 public:
  // Takes ownership of the server. The default is a plain HTTP server; the TLS tests pass an
  // httplib::SSLServer, which httplib derives from httplib::Server, so the rest of the class is
  // the same for both.
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~TestServer() { Stop(); }

  // Binds before listening so that port_ is known, and Url works, before the listen loop starts on
  // its own thread; requests made right after Start find the socket already bound and waiting.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  // Releases every held handler first, then stops the server and joins its thread. In the other
  // order, stop() and join() would wait for handlers still blocked in Hold, for up to 10 s each.
  // The destructor calls Stop again, and the joinable check keeps that second call from joining
  // twice.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return *server_; }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Blocks a handler until the server stops (at most 10 s).
  void Hold() {
    // wait_for with a predicate returns as soon as released_ is set or after 10 s, whichever comes
    // first, so a test whose Stop never runs is still not stuck forever.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(10), [&] { return released_; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A failed New is recorded as a non-fatal failure with its message and yields nullptr, so each
// caller follows with ASSERT_TRUE(client) to stop the test there.
std::shared_ptr<Client> NewClient(ClientOptions opts = {}) {
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : nullptr;
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer) {
  TestServer s;
  // Copies the request's Authorization, Content-Type and User-Agent into response headers, so the
  // test can read from the answer what the client actually sent.
  s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Auth", req.get_header_value("Authorization"));
    res.set_header("X-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    res.status = 201;
    res.set_content("got " + req.body, "text/plain");
  });
  s.server().Get("/basic", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  s.Start();
  // The user agent set here should come back in X-Agent, which shows the client sends it on each
  // request.
  auto client = NewClient({.user_agent = "tavrin-test/1"});
  ASSERT_TRUE(client);

  Request req;
  req.method = "POST";
  req.url = s.Url("/echo");
  req.body = R"({"a":1})";
  req.headers = {{"Content-Type", "application/json"}};
  SetBearerToken(req, "tok");
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got {"a":1})");
  EXPECT_FALSE(r->truncated);
  // The server sent these headers as "X-Auth" and "X-Type"; the lookups use other cases to
  // exercise the case-insensitive match.
  EXPECT_EQ(r->Header("x-auth").value_or(""), "Bearer tok");  // any case
  EXPECT_EQ(r->Header("X-TYPE").value_or(""), "application/json");
  EXPECT_EQ(r->Header("X-Agent").value_or(""), "tavrin-test/1");
  EXPECT_FALSE(r->Header("X-Missing"));

  // No token, no header.
  Request bare = Get(s.Url("/basic"));
  // An empty token must leave the headers untouched, which the next check proves with an empty
  // vector.
  SetBearerToken(bare, "");
  EXPECT_TRUE(bare.headers.empty());
  // A non-empty username turns on basic authentication. The handler echoes the Authorization
  // header back as the body, so the expected body is the header libcurl builds from these two
  // values.
  bare.username = "ann";
  bare.password = "pw";
  r = client->Do(bare);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "Basic YW5uOnB3");
}

TEST(HttpClient, NoAnswerInTimeIsDeadlineExceededAndNotRetried) {
  TestServer s;
  std::atomic<int> requests{0};
  // The handler holds until the server stops, so no answer ever comes before the client's timeout
  // ends the attempt.
  s.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    s.Hold();
    res.set_content("late", "text/plain");
  });
  s.Start();
  // SafeToRepeat would retry transport failures, but an attempt that used its whole timeout is
  // excluded, so each case must reach the server exactly once.
  auto client = NewClient({.timeout = milliseconds(300), .retry = RetryPolicy::SafeToRepeat()});
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::optional<milliseconds> request_timeout;
    milliseconds at_least;
  } cases[] = {
      {"the client's timeout", std::nullopt, milliseconds(300)},
      {"the request's own", milliseconds(100), milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its counter are shared by all cases, so each case counts only the requests it
    // added itself.
    const int before = requests.load();
    Request req = Get(s.Url("/slow"));
    // nullopt falls back to the client's 300 ms; the second case overrides it with 100 ms, and
    // at_least follows whichever applies.
    req.timeout = c.request_timeout;
    const auto start = SteadyClock::now();
    auto r = client->Do(req);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, kReasonDeadlineExceeded);
    EXPECT_EQ(r.error().code, 0);
    // rfind(prefix, 0) == 0 is a prefix test. It checks that the message opens with the method and
    // quoted URL, whatever libcurl adds in the parentheses.
    EXPECT_EQ(r.error().message.rfind("GET \"" + s.Url("/slow") + "\": context deadline exceeded (", 0), 0u)
        << r.error().message;
    // libcurl's clock may end the time up to a millisecond before ours.
    EXPECT_GE(took, c.at_least - milliseconds(5));
    // Three seconds is far below the 10 s Hold, so passing shows the client gave up on its own and
    // did not wait for the server to be released.
    EXPECT_LT(took, seconds(3));
    EXPECT_EQ(requests.load() - before, 1);
  }
}

TEST(HttpClient, BodyIsCutAtTheLimit) {
  TestServer s;
  // 3 << 20 is 3,145,728 bytes, three times the client's limit of 1 << 20 = 1,048,576 bytes.
  const std::string big(3 << 20, 'x');
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.server().Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big.substr(0, 1 << 20), "text/plain");
  });
  s.Start();
  auto client = NewClient({.max_response_bytes = 1 << 20});
  ASSERT_TRUE(client);
  struct Case {
    const char* path;
    std::optional<std::size_t> limit;
    std::size_t want_size;
    bool truncated;
  } cases[] = {
      {"/big", std::nullopt, 1 << 20, true},
      {"/exact", std::nullopt, 1 << 20, false},
      {"/big", 10, 10, true},
      {"/big", 0, 3 << 20, false},  // 0: no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + (c.limit ? std::to_string(*c.limit) : "default"));
    Request req = Get(s.Url(c.path));
    req.max_response_bytes = c.limit;
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want_size);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  // The client still works after cutting a transfer short.
  auto again = client->Do(Get(s.Url("/exact")));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body.size(), 1u << 20);
}

// Answers `failures` times with `status` (and Retry-After when given), then 200.
struct FlakyRoute {
  int failures = 0;
  int status = 503;
  std::string retry_after;
  // calls is atomic because the server may run handlers on several threads; times is a plain
  // vector and is guarded by mu instead.
  std::atomic<int> calls{0};
  std::vector<SteadyClock::time_point> times;
  std::mutex mu;

  httplib::Server::Handler Handler() {
    return [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        times.push_back(SteadyClock::now());
      }
      // Post-increment compares the count before this call. With failures = 1, call 0 gets the
      // failing status and call 1 gets 200.
      if (calls++ < failures) {
        res.status = status;
        if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
        res.set_content("busy", "text/plain");
        return;
      }
      res.set_content("ok", "text/plain");
    };
  }
};

TEST(HttpClient, RetriesFollowThePolicyAndRetryAfter) {
  struct Case {
    const char* name;
    int failures;
    int status;
    std::string retry_after;
    RetryPolicy policy;
    int want_status;
    int want_calls;
    milliseconds min_wait;  // the shortest wait between the first two calls
    milliseconds max_wait;
  };
  // Three attempts with a 10 ms backoff. The first wait is 10 ms * 2^min(1, 4) = 20 ms, which is
  // why the backoff cases expect at least 15 ms between the first two calls.
  RetryPolicy fast = RetryPolicy::SafeToRepeat(3);
  fast.backoff = milliseconds(10);
  RetryPolicy capped = fast;
  // With max_retry_after of 0 s, the answer's Retry-After of 3600 is capped to no wait, so the
  // second call follows almost at once.
  capped.max_retry_after = seconds(0);
  RetryPolicy no_status = fast;
  no_status.on_status = false;
  // In "the last answer is returned", 5 failures exceed the 3 attempts, so the third 500 is the
  // result. Cases with one call leave their zero bounds unchecked, because times then holds fewer
  // than two entries.
  const Case cases[] = {
      {"503 with Retry-After is waited for", 1, 503, "1", fast, 200, 2, milliseconds(950), milliseconds(2500)},
      {"429 without Retry-After backs off", 1, 429, "", fast, 200, 2, milliseconds(15), milliseconds(1000)},
      {"an HTTP-date Retry-After counts as one second", 1, 503, "Wed, 21 Oct 2015 07:28:00 GMT", fast, 200, 2,
       milliseconds(950), milliseconds(2500)},
      {"Retry-After is capped", 1, 503, "3600", capped, 200, 2, milliseconds(0), milliseconds(1000)},
      {"the last answer is returned", 5, 500, "", fast, 500, 3, milliseconds(15), milliseconds(1000)},
      {"no retries without a policy", 1, 503, "0", RetryPolicy::None(), 503, 1, milliseconds(0), milliseconds(0)},
      {"statuses not retried when the policy says so", 1, 503, "0", no_status, 503, 1, milliseconds(0),
       milliseconds(0)},
      {"4xx other than 429 is an answer", 1, 404, "", fast, 404, 1, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and route per case, so calls and times start from zero each time.
    TestServer s;
    FlakyRoute route;
    route.failures = c.failures;
    route.status = c.status;
    route.retry_after = c.retry_after;
    s.server().Get("/flaky", route.Handler());
    s.Start();
    std::vector<int> observed;
    ClientOptions opts;
    // on_attempt should fire once per attempt, so its count must equal the calls the server saw.
    opts.on_attempt = [&](const AttemptInfo& a) { observed.push_back(a.status); };
    auto client = NewClient(opts);
    ASSERT_TRUE(client);
    Request req = Get(s.Url("/flaky"));
    req.retry = c.policy;
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(route.calls.load(), c.want_calls);
    EXPECT_EQ(observed.size(), static_cast<std::size_t>(c.want_calls));
    if (route.times.size() >= 2) {
      const auto wait = route.times[1] - route.times[0];
      EXPECT_GE(wait, c.min_wait);
      EXPECT_LT(wait, c.max_wait);
    }
  }
}

TEST(HttpClient, TransportFailuresNameTheRequestAndAreRetriedWhenAsked) {
  // A port nobody listens on: bound once, then closed.
  int port = 0;
  {
    // Binding to port 0 lets the kernel pick a free loopback port. Closing the socket without
    // listening leaves a port where connections are refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  int attempts = 0;
  ClientOptions opts;
  opts.on_attempt = [&](const AttemptInfo& a) {
    ++attempts;
    EXPECT_EQ(a.status, 0);
  };
  auto client = NewClient(opts);
  ASSERT_TRUE(client);
  RetryPolicy retry = RetryPolicy::SafeToRepeat(3);
  // A 1 ms backoff keeps the three refused attempts quick, since the first wait is 1 ms * 2 = 2
  // ms.
  retry.backoff = milliseconds(1);
  RetryPolicy answers_only = retry;
  answers_only.on_transport_error = false;
  struct Case {
    const char* name;
    RetryPolicy policy;
    int want_attempts;
  } cases[] = {{"retried", retry, 3}, {"not retried", answers_only, 1}, {"no policy", RetryPolicy::None(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts = 0;
    Request req = Get(url);
    req.retry = c.policy;
    auto r = client->Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("GET \"" + url + "\": ", 0), 0u) << r.error().message;
    // "onnect" matches libcurl's reason whether it is written with a capital C or not.
    EXPECT_NE(r.error().message.find("onnect"), std::string::npos) << r.error().message;
    // A refused connection is neither a deadline nor a cancellation, so it carries no reason.
    EXPECT_TRUE(r.error().reason.empty());
    EXPECT_EQ(attempts, c.want_attempts);
  }
}

TEST(HttpClient, VerifiesTheServerWithTheGivenAuthority) {
  // Two independent sets of certificates: the server uses the first, and the second supplies a CA
  // that did not sign the server's certificate.
  auto certs = devcluster::GenerateServingCerts({});
  ASSERT_TRUE(certs) << certs.error().message;
  auto other = devcluster::GenerateServingCerts({});
  ASSERT_TRUE(other) << other.error().message;
  TestServer s(std::make_unique<httplib::SSLServer>(certs->cert(), certs->key()));
  std::atomic<int> requests{0};
  s.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("secure", "text/plain");
  });
  s.Start();

  struct Case {
    const char* name;
    TlsOptions tls;
    bool ok;
  } cases[] = {
      {"the cluster's CA", {.ca_data = certs->ca_pem}, true},
      {"another CA", {.ca_data = other->ca_pem}, false},
      {"the system's roots", {}, false},
      {"verification switched off", {.ca_data = other->ca_pem, .insecure_skip_verify = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.tls = c.tls;
    auto client = NewClient(opts);
    ASSERT_TRUE(client);
    const int before = requests.load();
    Request req = Get(s.Url("/x", true));
    req.retry = RetryPolicy::SafeToRepeat(3);  // a refused certificate is not tried again
    auto r = client->Do(req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "secure");
      EXPECT_EQ(requests.load() - before, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;
      // A failed handshake ends before any HTTP request, so the handler's counter must not move.
      EXPECT_EQ(requests.load(), before);
    }
  }
}

TEST(HttpClient, PresentsTheClientCertificate) {
  auto certs = devcluster::GenerateServingCerts({});
  ASSERT_TRUE(certs) << certs.error().message;
  // A second generated set serves as the client's identity; only its certificate and key are used.
  auto client_certs = devcluster::GenerateServingCerts({});
  ASSERT_TRUE(client_certs) << client_certs.error().message;
  X509* want = client_certs->cert();
  // The server asks for a certificate and compares the one it got with the
  // client's (the chain is not what this test is about).
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_use_certificate(&ctx, certs->cert());
    SSL_CTX_use_PrivateKey(&ctx, certs->key());
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    return true;
  });
  TestServer s(std::move(server));
  s.server().Get("/whoami", [&](const httplib::Request& req, httplib::Response& res) {
    // SSL_get1_peer_certificate takes a reference that X509_free must release; X509_free on
    // nullptr does nothing.
    X509* got = SSL_get1_peer_certificate(req.ssl);
    res.set_content(got != nullptr && X509_cmp(got, want) == 0 ? "known" : "stranger", "text/plain");
    X509_free(got);
  });
  s.Start();

  ClientOptions with_cert;
  with_cert.tls = {.ca_data = certs->ca_pem, .client_cert_data = client_certs->cert_pem,
                   .client_key_data = client_certs->key_pem};
  auto client = NewClient(with_cert);
  ASSERT_TRUE(client);
  auto r = client->Do(Get(s.Url("/whoami", true)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "known");

  ClientOptions without;
  without.tls = {.ca_data = certs->ca_pem};
  auto anonymous = NewClient(without);
  ASSERT_TRUE(anonymous);
  // Without a client certificate the handshake fails, so the result is an error rather than a
  // "stranger" answer.
  EXPECT_FALSE(anonymous->Do(Get(s.Url("/whoami", true))));
}

TEST(HttpClient, UnreadableTlsFilesFailTheClient) {
  struct Case {
    TlsOptions tls;
    std::string want;
  } cases[] = {
      {{.ca_file = "/nonexistent/ca.crt"}, "read certificate authority /nonexistent/ca.crt: no such file or unreadable"},
      {{.client_cert_file = "/nonexistent/c.crt"}, "read client certificate /nonexistent/c.crt: no such file or unreadable"},
      {{.client_key_file = "/nonexistent/c.key"}, "read client key /nonexistent/c.key: no such file or unreadable"},
  };
  for (const Case& c : cases) {
    // New reads the files when the client is made, so each missing file fails New itself, with a
    // message naming which kind of file it was.
    auto client = Client::New({.tls = c.tls});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, c.want);
  }
}

TEST(HttpClient, CancelledContextEndsTheRequest) {
  TestServer s;
  std::atomic<int> requests{0};
  s.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    s.Hold();
    res.set_content("late", "text/plain");
  });
  // With 100 failures and Retry-After 10, the retry wait (capped at the default 10 s) is still
  // running when the cancellation comes at 200 ms, so /busy sees exactly one call.
  FlakyRoute busy;
  busy.failures = 100;
  busy.retry_after = "10";
  s.server().Get("/busy", busy.Handler());
  s.Start();
  // With a 30 s timeout, only the cancellation can end these requests within the 5 s bound checked
  // below.
  auto client = NewClient({.timeout = seconds(30)});
  ASSERT_TRUE(client);
  // Each copy of ctx is cancelled on another thread 200 ms later. The test relies on copies of a
  // Context sharing their cancellation with the original.
  auto cancel_soon = [](support::Context ctx) {
    return std::thread([ctx] {
      std::this_thread::sleep_for(milliseconds(200));
      ctx.Cancel();
    });
  };
  struct Case {
    const char* name;
    std::string path;
    bool scope;  // bound to the thread instead of set on the request
  } cases[] = {
      {"waiting for the answer, request's context", "/slow", false},
      {"waiting for the answer, thread's context", "/slow", true},
      {"waiting to retry", "/busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Context ctx;
    std::thread canceller = cancel_soon(ctx);
    Request req = Get(s.Url(c.path));
    req.retry = RetryPolicy::SafeToRepeat();
    std::optional<support::RequestScope> scope;
    if (c.scope) {
      scope.emplace(ctx);
    } else {
      req.context = &ctx;
    }
    const auto start = SteadyClock::now();
    auto r = client->Do(req);
    // Ends the thread binding right after Do, so it cannot reach the next case's request.
    scope.reset();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, kReasonCanceled);
    EXPECT_EQ(r.error().message, "GET \"" + s.Url(c.path) + "\": context canceled");
    EXPECT_LT(SteadyClock::now() - start, seconds(5));
  }
  EXPECT_EQ(busy.calls.load(), 1);

  // Already cancelled: nothing is sent.
  support::Context done;
  // A context already cancelled must stop Do before anything is sent, so the slow handler's
  // counter stays unchanged.
  done.Cancel();
  const int before = requests.load();
  Request req = Get(s.Url("/slow"));
  req.context = &done;
  auto r = client->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, kReasonCanceled);
  EXPECT_EQ(requests.load(), before);
}

TEST(HttpClient, StreamsTheBodyAsItArrives) {
  TestServer s;
  s.server().Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    // The first provider call writes one line; the second sleeps 300 ms before the last line and
    // done(). That gap shows whether the handler sees chunks as they arrive.
    res.set_chunked_content_provider("application/json;stream=watch", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("one\n", 4);
        return true;
      }
      // The second line only after a while: the first must be out already.
      std::this_thread::sleep_for(milliseconds(300));
      sink.write("two\n", 4);
      sink.done();
      return true;
    });
  });
  s.server().Get("/forever", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json;stream=watch", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("hello\n", 6);
        return true;
      }
      // Blocks until the server stops, then returns false to end the response, so the stream stays
      // open and quiet after its first line.
      s.Hold();
      return false;
    });
  });
  s.Start();
  // 100 ms is shorter than the 300 ms gap in /lines, so that stream's success shows the client's
  // timeout is not applied to streams.
  auto client = NewClient({.timeout = milliseconds(100)});  // does not apply to streams
  ASSERT_TRUE(client);

  // Chunks arrive one by one, with the answer's status.
  std::vector<std::pair<std::string, SteadyClock::time_point>> chunks;
  auto r = client->Stream(Get(s.Url("/lines")), [&](const Response& head, std::string_view chunk) {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type").value_or(""), "application/json;stream=watch");
    chunks.emplace_back(std::string(chunk), SteadyClock::now());
    return true;
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, "one\n");
  EXPECT_EQ(chunks[1].first, "two\n");
  // 250 ms leaves 50 ms of margin under the provider's 300 ms sleep.
  EXPECT_GE(chunks[1].second - chunks[0].second, milliseconds(250));

  // The handler ends the stream.
  int seen = 0;
  // ++seen < 1 is false on the first chunk, so the handler ends the transfer after one chunk and
  // the result is still a success.
  r = client->Stream(Get(s.Url("/forever")), [&](const Response&, std::string_view) { return ++seen < 1; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(seen, 1);

  // A cancelled context ends a stream that has gone quiet.
  support::Context stop;
  // Cancels after 300 ms, while /forever is held in Hold after its first line.
  std::thread stopper([stop] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.Cancel();
  });
  Request quiet = Get(s.Url("/forever"));
  quiet.context = &stop;
  std::string got;
  const auto start = SteadyClock::now();
  r = client->Stream(quiet, [&](const Response&, std::string_view chunk) {
    got.append(chunk);
    return true;
  });
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, kReasonCanceled);
  EXPECT_EQ(got, "hello\n");
  EXPECT_LT(SteadyClock::now() - start, seconds(5));
}

TEST(HttpClient, ReusesConnections) {
  TestServer s;
  std::mutex mu;
  std::vector<int> ports;
  s.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // remote_port is the client's source port. The same port on all three requests means one
    // connection carried them all.
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Do(Get(s.Url("/x"))));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpClient, HeadHasNoBody) {
  TestServer s;
  s.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "application/octet-stream");  // not compressed
  });
  s.Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  Request req = Get(s.Url("/x"));
  req.method = "HEAD";
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The header still gives the length of "body", 4 bytes, although a HEAD answer carries no body.
  EXPECT_EQ(r->Header("Content-Length").value_or(""), "4");
}

TEST(EscapePathSegment, KeepsOnlyUnreservedCharacters) {
  // "/", space and "%" become %2F, %20 and %25, while "~", "_", "." and "-" stay as they are. The
  // two UTF-8 bytes of "é" are encoded one by one.
  EXPECT_EQ(EscapePathSegment("rel/1 a%b~c_d.e-f"), "rel%2F1%20a%25b~c_d.e-f");
  EXPECT_EQ(EscapePathSegment("é"), "%C3%A9");
}

}  // namespace
}  // namespace http

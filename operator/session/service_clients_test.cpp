// The clients of the identity broker and the attestation service: the
// request bodies byte for byte, the status checks, bad and broken answers
// (a decoding error never quotes the body), the time limit and the body
// limit, against a scripted loopback server that sees the raw requests; and
// the round trip with the stand-in services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "kube/http_server.h"
#include "operator/session/minter.h"
#include "operator/session/registrar.h"
#include "standins/attest.h"
#include "standins/broker.h"
#include "standins/usage.h"
#include "operator/session/usage.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A request as it arrived on the wire.
struct RawRequest {
  std::string request_line;  // "POST /v1/token HTTP/1.1"
  // Headers are kept in arrival order with names as sent. Lookups match names through
  // http::HeaderNameEquals.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first matching header wins. Absent and empty both return "", so tests that must tell them
  // apart use HasHeader.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::HeaderNameEquals(k, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::HeaderNameEquals(k, name)) return true;
    }
    return false;
  }
};

// A loopback server answering every request with the bytes `script`
// returns; the connection is closed after each answer. A script may block
// in Hold() until the server goes.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const RawRequest&)>;

  // Binds to loopback port 0 so the kernel picks a free port, which getsockname then reads back.
  // The accept thread starts last, after port_ is known.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters. Setting stopping_ under the lock and notifying first releases scripts
  // blocked in Hold(). Shutting and closing the listening socket makes accept fail so Loop
  // returns. The accept thread is joined before the workers because Loop is the only code that
  // adds to workers_.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because worker threads append to requests_ concurrently.
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks a script until the server is destroyed (at most 30 s).
  void Hold() {
    std::unique_lock lock(mu_);
    // The predicate covers a notify sent before the wait began as well as spurious wakeups. The 30
    // s limit bounds a test that never destroys its server.
    cv_.wait_for(lock, seconds(30), [&] { return stopping_; });
  }

  // An answer with a Content-Length that matches the body.
  static std::string Answer(int status, const std::string& body, const std::string& type = "application/json") {
    // The reason phrase is always "X". Connection: close matches the server closing the socket
    // after every answer.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Loop() {
    for (;;) {
      // accept fails once the destructor has closed fd_, and that failure ends the loop.
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted during teardown is closed unserved, so no worker is added while the
      // destructor is joining workers_.
      if (stopping_) {
        close(c);
        return;
      }
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Reads until the blank line that ends the headers, parses the request line and headers, then
  // reads the rest of the body by Content-Length. A peer that closes before the headers end is
  // neither recorded nor answered.
  void Serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) {
        close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest req;
    std::size_t pos = in.find("\r\n");
    req.request_line = in.substr(0, pos);
    std::size_t length = 0;
    // Each header line runs from pos+2 to the next CRLF. The loop ends when that CRLF is the one
    // at header_end. Leading spaces are stripped from the value.
    while (pos + 2 < header_end) {
      const std::size_t next = in.find("\r\n", pos + 2);
      const std::string line = in.substr(pos + 2, next - pos - 2);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Content-Length alone decides how much body to wait for. Without it, length stays 0 and the
      // body is whatever arrived along with the headers.
      if (http::HeaderNameEquals(name, "Content-Length")) length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
      pos = next;
    }
    // Bytes that arrived in the same reads as the headers already belong to the body.
    req.body = in.substr(header_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = read(c, buf, sizeof(buf));
      // A close or read error ends the wait, so the recorded body may be shorter than
      // Content-Length.
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the script runs, so Requests() sees it even while the
      // script is blocked in Hold().
      requests_.push_back(req);
    }
    // An empty answer sends nothing. The close that follows looks to the client like a connection
    // dropped without a response.
    const std::string out = script_(req);
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a client that has already hung up, for example after its
      // timeout, into an error instead of a SIGPIPE that would kill the test process.
      const ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  // mu_ guards stopping_, requests_ and workers_. cv_ is signalled once, at teardown.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RawRequest> requests_;
};

// Sets every optional member, so the expected encoding shows where each one goes.
TokenRequest FullTokenRequest() {
  TokenRequest r;
  r.namespace_ = "team";
  r.agent = "research";
  r.session = "s1";
  r.user = "ada@example.com";
  r.scopes = {"tools:read", "web"};
  r.tier = "standard";
  r.ttl_seconds = 600;
  r.groups = {"eng", "ops"};
  r.principal_verified = "requester";
  r.parent_session = "s0";
  r.fork_root = "root";
  r.inherited_taints = {"web"};
  return r;
}

// Leaves scopes and every optional member empty, with a one-second ttl.
TokenRequest MinimalTokenRequest() {
  TokenRequest r;
  r.namespace_ = "team";
  r.agent = "research";
  r.session = "s1";
  r.user = "ada@example.com";
  r.tier = "standard";
  r.ttl_seconds = 1;
  return r;
}

// The default token "tok-123" matches the token the WithStandins services are configured with, and
// the "Bearer tok-123" headers expected below.
ServiceClientOptions Opts(const std::string& url, std::string token = "tok-123") {
  ServiceClientOptions o;
  o.base_url = url;
  o.bearer_token = std::move(token);
  return o;
}

// A construction failure is recorded as a test failure and nullptr is returned.
std::unique_ptr<HTTPTokenMinter> Minter(ServiceClientOptions o) {
  auto m = HTTPTokenMinter::New(std::move(o));
  EXPECT_TRUE(m) << m.error().message;
  return m ? std::move(*m) : nullptr;
}

std::unique_ptr<HTTPReleaseRegistrar> Registrar(ServiceClientOptions o) {
  auto r = HTTPReleaseRegistrar::New(std::move(o));
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : nullptr;
}

// ---- Request bodies ----

TEST(ServiceRequestBodies, TokenRequestMembersInOrderOptionalOnesLeftOutWhenEmpty) {
  // The comparison is byte for byte, so member order, spacing and escaping all count. Optional
  // members come after ttlSeconds.
  EXPECT_EQ(EncodeTokenRequest(FullTokenRequest()),
            R"({"namespace":"team","agent":"research","session":"s1","user":"ada@example.com",)"
            R"("scopes":["tools:read","web"],"tier":"standard","ttlSeconds":600,"groups":["eng","ops"],)"
            R"("principalVerified":"requester","parentSession":"s0","forkRoot":"root","inheritedTaints":["web"]})");
  // Empty scopes are a list, never null; empty optional members are absent.
  EXPECT_EQ(EncodeTokenRequest(MinimalTokenRequest()),
            R"({"namespace":"team","agent":"research","session":"s1","user":"ada@example.com",)"
            R"("scopes":[],"tier":"standard","ttlSeconds":1})");
}

TEST(ServiceRequestBodies, ReleaseRequestPutsNonceAndRenewUntilAfterTheLifetime) {
  ReleaseRequest r;
  static_cast<TokenRequest&>(r) = FullTokenRequest();
  r.ttl_seconds = 3599;
  r.nonce = std::string(64, 'a');
  r.renew_until = std::chrono::sys_seconds(seconds(1'800'003'599));
  // nonce and renewUntil sit between ttlSeconds and groups. renew_until is written as an RFC 3339
  // UTC time ending in Z.
  EXPECT_EQ(EncodeReleaseRequest(r),
            R"({"namespace":"team","agent":"research","session":"s1","user":"ada@example.com",)"
            R"("scopes":["tools:read","web"],"tier":"standard","ttlSeconds":3599,"nonce":")" +
                std::string(64, 'a') +
                R"(","renewUntil":"2027-01-15T08:59:59Z","groups":["eng","ops"],"principalVerified":"requester",)"
                R"("parentSession":"s0","forkRoot":"root","inheritedTaints":["web"]})");
  ReleaseRequest minimal;
  static_cast<TokenRequest&>(minimal) = MinimalTokenRequest();
  minimal.nonce = "n";
  // With renew_until unset there is no renewUntil member, while the nonce is always written.
  EXPECT_EQ(EncodeReleaseRequest(minimal),
            R"({"namespace":"team","agent":"research","session":"s1","user":"ada@example.com",)"
            R"("scopes":[],"tier":"standard","ttlSeconds":1,"nonce":"n"})");
}

TEST(ServiceRequestBodies, TextIsEscapedAsJson) {
  TokenRequest r = MinimalTokenRequest();
  r.user = "a\"b\\c<d>&\n";
  EXPECT_NE(EncodeTokenRequest(r).find(R"("user":"a\"b\\c\u003cd\u003e\u0026\n")"), std::string::npos)
      << EncodeTokenRequest(r);
}

// ---- Minting ----

TEST(HTTPTokenMinter, SendsTheRequestWithTokenAndReadsTheAnswer) {
  ScriptedServer srv([](const RawRequest&) {
    // Status 201 counts as success, and the unknown "extra" member must be ignored by the decoder.
    return ScriptedServer::Answer(
        201, R"({"token":"t-1","expiresAt":"2027-01-15T08:10:00Z","spiffeId":"spiffe://d/ns/team/agent/research/session/s1","extra":1})");
  });
  // The trailing slashes are dropped from the base URL, which is why the request line below is
  // exactly /v1/token.
  auto minter = Minter(Opts(srv.Url() + "//"));  // trailing slashes go
  kube::Context ctx;
  support::Result<TokenResponse> t = minter->Mint(ctx, FullTokenRequest());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->token, "t-1");
  ASSERT_TRUE(t->expires_at);
  EXPECT_EQ(support::FormatRFC3339(*t->expires_at), "2027-01-15T08:10:00Z");
  EXPECT_EQ(t->spiffe_id, "spiffe://d/ns/team/agent/research/session/s1");

  const std::vector<RawRequest> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RawRequest& req = reqs[0];
  EXPECT_EQ(req.request_line, "POST /v1/token HTTP/1.1");
  // The header is "Bearer " followed by the bearer_token option.
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, EncodeTokenRequest(FullTokenRequest()));
}

TEST(HTTPTokenMinter, NoAuthorizationWithoutAToken) {
  ScriptedServer srv([](const RawRequest&) { return ScriptedServer::Answer(200, R"({"token":"t"})"); });
  kube::Context ctx;
  // An empty token means no Authorization header at all, not a bare "Bearer ".
  ASSERT_TRUE(Minter(Opts(srv.Url(), ""))->Mint(ctx, MinimalTokenRequest()));
  EXPECT_FALSE(srv.Requests()[0].HasHeader("Authorization"));
}

TEST(HTTPTokenMinter, AnswersByStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // Only 200 and 201 succeed. Any other status gives "identity broker: HTTP <code>: " and the body
  // trimmed of surrounding whitespace. A success whose token is missing or empty, or whose whole
  // body is null, gives "empty token".
  const Case cases[] = {
      {"200", 200, R"({"token":"t"})", ""},
      {"201", 201, R"({"token":"t"})", ""},
      {"202 is not a success", 202, "  accepted, later\n", "identity broker: HTTP 202: accepted, later"},
      {"server error", 500, "\tboom \n", "identity broker: HTTP 500: boom"},
      {"refused", 403, R"({"error":"scope web not allowed"})", R"(identity broker: HTTP 403: {"error":"scope web not allowed"})"},
      {"empty body on error", 503, "", "identity broker: HTTP 503: "},
      {"empty token", 200, R"({"token":"","spiffeId":"x"})", "identity broker: empty token"},
      {"no token", 200, R"({})", "identity broker: empty token"},
      {"null", 200, "null", "identity broker: empty token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case. The lambda captures c by reference, which holds because srv is
    // destroyed before the iteration ends.
    ScriptedServer srv([&](const RawRequest&) { return ScriptedServer::Answer(c.status, c.body); });
    kube::Context ctx;
    support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
    if (c.error.empty()) {
      EXPECT_TRUE(t) << t.error().message;
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
    }
  }
}

TEST(HTTPTokenMinter, ExpiryIsOptional) {
  // An absent expiresAt and a null one both leave expires_at empty without an error.
  for (const char* body : {R"({"token":"t"})", R"({"token":"t","expiresAt":null})"}) {
    SCOPED_TRACE(body);
    ScriptedServer srv([&](const RawRequest&) { return ScriptedServer::Answer(200, body); });
    kube::Context ctx;
    support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_FALSE(t->expires_at);
  }
}

// Bodies that hold a secret and are not what the client expects: the error
// says what is wrong and never repeats the body.
struct BadBody {
  const char* name;
  std::string body;
  std::string error;  // after the client's prefix
};

const std::vector<BadBody>& BadTokenBodies() {
  // Built once and shared. Every body carries the same marker text, and each expected error
  // describes only the parse or type problem.
  static const std::vector<BadBody> cases = {
      {"cut JSON", R"({"token":"SECRET-42)", "the body is not valid JSON"},
      {"not JSON", "token=SECRET-42", "the body is not valid JSON"},
      {"a list", R"(["SECRET-42"])", "want a JSON object, got array"},
      {"a string", R"("SECRET-42")", "want a JSON object, got string"},
      {"token a number", R"({"token":42,"spiffeId":"SECRET-42"})", "\"token\": want a string, got number"},
      {"expiry not a time", R"({"token":"SECRET-42","expiresAt":"SECRET-42"})", "\"expiresAt\": not an RFC 3339 time"},
      {"expiry a number", R"({"token":"SECRET-42","expiresAt":1700000000})", "\"expiresAt\": want a string, got number"},
      {"identity a list", R"({"token":"SECRET-42","spiffeId":["SECRET-42"]})", "\"spiffeId\": want a string, got array"},
  };
  return cases;
}

TEST(HTTPTokenMinter, UndecodableAnswersNeverQuoteTheBody) {
  for (const BadBody& c : BadTokenBodies()) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](const RawRequest&) { return ScriptedServer::Answer(200, c.body); });
    kube::Context ctx;
    support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "identity broker: decoding response: " + c.error);
    // The marker must not appear anywhere in the message, whatever part of the body was bad.
    EXPECT_EQ(t.error().message.find("SECRET"), std::string::npos);
  }
}

TEST(HTTPTokenMinter, NoAnswerAndBrokenAnswers) {
  kube::Context ctx;
  {
    SCOPED_TRACE("nothing listens");
    int port;
    { ScriptedServer gone([](const RawRequest&) { return std::string(); }); port = std::stoi(gone.Url().substr(17)); }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    support::Result<TokenResponse> t = Minter(Opts(url))->Mint(ctx, MinimalTokenRequest());
    ASSERT_FALSE(t);
    // A connection failure names the method and the quoted full URL, path included.
    EXPECT_TRUE(t.error().message.starts_with("identity broker: POST \"" + url + "/v1/token\": ")) << t.error().message;
  }
  {
    SCOPED_TRACE("connection closed without an answer");
    // The server reads the request and closes without answering. The error is still a POST
    // failure, not a decoding one.
    ScriptedServer srv([](const RawRequest&) { return std::string(); });
    support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message.starts_with("identity broker: POST ")) << t.error().message;
  }
  {
    SCOPED_TRACE("body breaks off");
    ScriptedServer srv([](const RawRequest&) {
      // Content-Length promises 100 bytes but fewer are sent. The short body gives a "reading
      // response:" error that must not quote the partial body.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"token\":\"SECRET-42");
    });
    support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message.starts_with("identity broker: reading response: POST ")) << t.error().message;
    EXPECT_EQ(t.error().message.find("SECRET"), std::string::npos);
  }
}

TEST(HTTPTokenMinter, GivesUpAfterItsTimeout) {
  // The script blocks until srv is destroyed at the end of the test. The 300 ms timeout ends the
  // call first, with reason kReasonDeadlineExceeded.
  ScriptedServer srv([&](const RawRequest&) {
    srv.Hold();
    return ScriptedServer::Answer(200, R"({"token":"late"})");
  });
  ServiceClientOptions o = Opts(srv.Url());
  o.timeout = milliseconds(300);
  kube::Context ctx;
  support::Result<TokenResponse> t = Minter(o)->Mint(ctx, MinimalTokenRequest());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("identity broker: POST ")) << t.error().message;
  EXPECT_EQ(t.error().reason, http::kReasonDeadlineExceeded);
}

TEST(HTTPTokenMinter, CancelledContextEndsTheCall) {
  ScriptedServer srv([&](const RawRequest&) {
    srv.Hold();
    return ScriptedServer::Answer(200, R"({"token":"late"})");
  });
  kube::Context ctx;
  // No timeout is set, so only the Cancel issued after 100 ms on the copied context can end the
  // call. The test expects that Cancel to reach the call.
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
  cancel.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().reason, http::kReasonCanceled);
}

TEST(HTTPTokenMinter, ReadsAtMostOneMebibyte) {
  // A valid answer whose padding pushes its end past the limit: only the
  // first MiB is read, so it cannot be decoded.
  const std::string padding(kMaxServiceResponseBytes, ' ');
  ScriptedServer srv([&](const RawRequest&) { return ScriptedServer::Answer(200, R"({"token":"t",)" + padding + "}"); });
  kube::Context ctx;
  support::Result<TokenResponse> t = Minter(Opts(srv.Url()))->Mint(ctx, MinimalTokenRequest());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "identity broker: decoding response: the body is not valid JSON");
  // Just under the limit is read whole.
  const std::string fits(kMaxServiceResponseBytes - 20, ' ');
  ScriptedServer ok([&](const RawRequest&) { return ScriptedServer::Answer(200, R"({"token":"t")" + fits + "}"); });
  EXPECT_TRUE(Minter(Opts(ok.Url()))->Mint(ctx, MinimalTokenRequest()));
}

// ---- Releases ----

ReleaseRequest ARelease(std::string nonce = std::string(64, 'e')) {
  // A minimal request with a one-hour ttl and a nonce that defaults to 64 'e' characters.
  ReleaseRequest r;
  static_cast<TokenRequest&>(r) = MinimalTokenRequest();
  r.ttl_seconds = 3600;
  r.nonce = std::move(nonce);
  return r;
}

TEST(HTTPReleaseRegistrar, RegistersAndReadsStatus) {
  ScriptedServer srv([](const RawRequest& req) {
    // Answers by method: a POST (registration) gets 201 with an id, and anything else gets 200
    // with a status document.
    if (req.request_line.starts_with("POST ")) return ScriptedServer::Answer(201, R"({"releaseId":"rel-1"})");
    return ScriptedServer::Answer(200, R"({"releaseId":"rel-1","state":"failed","reason":"quote rejected",)"
                                       R"("namespace":"team","session":"s1","expiresAt":"2027-01-15T09:00:00Z"})");
  });
  // A single trailing slash is dropped as well.
  auto reg = Registrar(Opts(srv.Url() + "/"));
  kube::Context ctx;
  support::Result<std::string> id = reg->Register(ctx, ARelease());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "rel-1");
  support::Result<ReleaseStatus> st = reg->Status(ctx, "rel-1");
  ASSERT_TRUE(st) << st.error().message;
  ReleaseStatus want;
  want.release_id = "rel-1";
  want.state = "failed";
  want.reason = "quote rejected";
  want.namespace_ = "team";
  want.session = "s1";
  want.expires_at = *support::ParseRFC3339("2027-01-15T09:00:00Z");
  EXPECT_EQ(*st, want);

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].request_line, "POST /v1/releases HTTP/1.1");
  EXPECT_EQ(reqs[0].body, EncodeReleaseRequest(ARelease()));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Status is a GET on /v1/releases/<id>. It carries Authorization but no body and no
  // Content-Type.
  EXPECT_EQ(reqs[1].request_line, "GET /v1/releases/rel-1 HTTP/1.1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
}

TEST(HTTPReleaseRegistrar, ReleaseIdIsOneEscapedPathSegment) {
  ScriptedServer srv([](const RawRequest&) { return ScriptedServer::Answer(200, R"({"state":"pending"})"); });
  kube::Context ctx;
  ASSERT_TRUE(Registrar(Opts(srv.Url()))->Status(ctx, "a/b c?d"));
  // '/', space and '?' are percent-escaped, so the id stays one path segment and starts no query.
  EXPECT_EQ(srv.Requests()[0].request_line, "GET /v1/releases/a%2Fb%20c%3Fd HTTP/1.1");
}

TEST(HTTPReleaseRegistrar, RegistrationAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // Registration follows the minter's status rule under the prefix "attestation service". A
  // releaseId that is missing (the body says "id" instead) or empty gives "empty releaseId", while
  // a releaseId of the wrong type is a decoding error.
  const Case cases[] = {
      {"200", 200, R"({"releaseId":"r"})", ""},
      {"201", 201, R"({"releaseId":"r"})", ""},
      {"202", 202, " queued ", "attestation service: HTTP 202: queued"},
      {"conflict", 409, R"({"error":"nonce reused"})", R"(attestation service: HTTP 409: {"error":"nonce reused"})"},
      {"empty id", 201, R"({"releaseId":""})", "attestation service: empty releaseId"},
      {"no id", 201, R"({"id":"r"})", "attestation service: empty releaseId"},
      {"id a number", 201, R"({"releaseId":7})",
       "attestation service: decoding response: \"releaseId\": want a string, got number"},
      {"not JSON", 201, "rel-1", "attestation service: decoding response: the body is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](const RawRequest&) { return ScriptedServer::Answer(c.status, c.body); });
    kube::Context ctx;
    support::Result<std::string> id = Registrar(Opts(srv.Url()))->Register(ctx, ARelease());
    if (c.error.empty()) {
      EXPECT_TRUE(id) << id.error().message;
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.error);
    }
  }
}

TEST(HTTPReleaseRegistrar, StatusAnswers) {
  struct Case {
    const char* name;
    std::string raw;  // the whole answer
    std::string error;
    bool not_found = false;
  };
  // Status succeeds only on 200, so 201 is an error. A 404 maps to ErrReleaseNotFound, whose
  // message has no service prefix and is the only case IsReleaseNotFound accepts.
  const Case cases[] = {
      {"unknown release", ScriptedServer::Answer(404, R"({"error":"release not found"})"),
       "attestation release not found", true},
      {"201 is not a status", ScriptedServer::Answer(201, R"({"state":"failed"})"),
       R"(attestation service: HTTP 201: {"state":"failed"})"},
      {"server error", ScriptedServer::Answer(500, "injected fault\n"), "attestation service: HTTP 500: injected fault"},
      {"bad state", ScriptedServer::Answer(200, R"({"state":false})"),
       "attestation service: decoding status: \"state\": want a string, got boolean"},
      {"bad expiry", ScriptedServer::Answer(200, R"({"state":"failed","expiresAt":"SECRET"})"),
       "attestation service: decoding status: \"expiresAt\": not an RFC 3339 time"},
      {"not JSON", ScriptedServer::Answer(200, "SECRET"),
       "attestation service: decoding status: the body is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.raw is the whole answer, sent as it is.
    ScriptedServer srv([&](const RawRequest&) { return c.raw; });
    kube::Context ctx;
    support::Result<ReleaseStatus> st = Registrar(Opts(srv.Url()))->Status(ctx, "rel-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(IsReleaseNotFound(st.error()), c.not_found);
  }
}

TEST(HTTPReleaseRegistrar, FailuresToSendOrRead) {
  kube::Context ctx;
  {
    SCOPED_TRACE("no answer");
    // One server serves both calls. Each error names its own method, POST for Register and GET for
    // Status.
    ScriptedServer srv([](const RawRequest&) { return std::string(); });
    auto reg = Registrar(Opts(srv.Url()));
    support::Result<std::string> id = reg->Register(ctx, ARelease());
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message.starts_with("attestation service: POST ")) << id.error().message;
    support::Result<ReleaseStatus> st = reg->Status(ctx, "r");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("attestation service: GET ")) << st.error().message;
  }
  {
    SCOPED_TRACE("body breaks off");
    ScriptedServer srv([](const RawRequest&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"releaseId\":");
    });
    auto reg = Registrar(Opts(srv.Url()));
    support::Result<std::string> id = reg->Register(ctx, ARelease());
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message.starts_with("attestation service: reading response: POST ")) << id.error().message;
    // A status read that breaks off is returned as the read error itself.
    support::Result<ReleaseStatus> st = reg->Status(ctx, "r");
    ASSERT_FALSE(st);
    // The message starts directly with GET and the quoted URL, with no "attestation service:"
    // prefix, and it is not taken for not-found.
    EXPECT_TRUE(st.error().message.starts_with("GET \"" + srv.Url() + "/v1/releases/r\": ")) << st.error().message;
    EXPECT_FALSE(IsReleaseNotFound(st.error()));
  }
}

TEST(HTTPReleaseRegistrar, IsAStatusChecker) {
  // Nothing is sent to port 1. Only the type is checked: the object seen as a ReleaseRegistrar
  // also casts to ReleaseStatusChecker.
  auto reg = Registrar(Opts("http://127.0.0.1:1"));
  ReleaseRegistrar* as_registrar = reg.get();
  EXPECT_NE(dynamic_cast<ReleaseStatusChecker*>(as_registrar), nullptr);
}

TEST(ReleaseNotFound, SurvivesWrapping) {
  EXPECT_EQ(ErrReleaseNotFound().message, "attestation release not found");
  // IsReleaseNotFound recognises the error value itself, not its text. A wrapped
  // ErrReleaseNotFound still matches, while a plain Error with the same message does not.
  EXPECT_TRUE(IsReleaseNotFound(support::Wrap(ErrReleaseNotFound(), "session team/s1")));
  EXPECT_FALSE(IsReleaseNotFound(support::Error("attestation release not found")));
}

TEST(RandomHex, NonceSized) {
  // 32 bytes give 64 lower-case hex characters, two per byte, and two calls give different values.
  support::Result<std::string> a = RandomHex(32), b = RandomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// ---- With the stand-in services ----

class WithStandins : public ::testing::Test {
 protected:
  // Both services get the token "tok-123" that Opts sends by default. Each HTTP server listens on
  // a loopback port chosen by the kernel and is started before any test body runs.
  void SetUp() override {
    standins::BrokerOptions bo;
    bo.token = "tok-123";
    broker_ = std::make_unique<standins::IdentityBroker>(bo);
    broker_->Register(broker_srv_);
    standins::AttestOptions ao;
    ao.token = "tok-123";
    attest_ = std::make_unique<standins::AttestationService>(ao);
    attest_->Register(attest_srv_);
    for (kube::HttpServer* s : {&broker_srv_, &attest_srv_}) {
      auto port = s->Listen("127.0.0.1", 0);
      ASSERT_TRUE(port) << port.error().message;
      s->Start();
    }
  }
  // The services are stopped before the HTTP servers that route to them.
  void TearDown() override {
    broker_->Stop();
    attest_->Stop();
    broker_srv_.Stop();
    attest_srv_.Stop();
  }
  std::string Url(const kube::HttpServer& s) const { return "http://127.0.0.1:" + std::to_string(s.Port()); }

  kube::HttpServer broker_srv_, attest_srv_;
  std::unique_ptr<standins::IdentityBroker> broker_;
  std::unique_ptr<standins::AttestationService> attest_;
};

TEST_F(WithStandins, MintRegisterAndFollowARelease) {
  kube::Context ctx;
  const auto before = std::chrono::system_clock::now();
  support::Result<TokenResponse> t = Minter(Opts(Url(broker_srv_)))->Mint(ctx, MinimalTokenRequest());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_FALSE(t->token.empty());
  EXPECT_EQ(t->spiffe_id, "spiffe://tavrin.local/ns/team/agent/research/session/s1");
  ASSERT_TRUE(t->expires_at);
  // With a one-second ttl, the expiry is at least one second after the whole-second start time.
  EXPECT_GE(*t->expires_at, std::chrono::floor<seconds>(before) + seconds(1));
  // The broker received the body as encoded, with [] for no scopes.
  ASSERT_EQ(broker_->Requests().size(), 1u);
  // The broker records decoded bodies, so the comparison is as parsed JSON. The empty scopes must
  // still arrive as a list.
  EXPECT_EQ(broker_->Requests()[0], nlohmann::json::parse(EncodeTokenRequest(MinimalTokenRequest())));

  // The wrong token: the broker's 401 becomes the status error.
  support::Result<TokenResponse> refused = Minter(Opts(Url(broker_srv_), "other"))->Mint(ctx, MinimalTokenRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(identity broker: HTTP 401: {"error":"missing or wrong bearer token"})");

  auto reg = Registrar(Opts(Url(attest_srv_)));
  ASSERT_TRUE(RandomHex(32));
  ReleaseRequest r = ARelease(*RandomHex(32));
  support::Result<std::string> id = reg->Register(ctx, r);
  ASSERT_TRUE(id) << id.error().message;
  support::Result<ReleaseStatus> st = reg->Status(ctx, *id);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->state, "pending");
  EXPECT_EQ(st->session, "s1");
  // The request goes straight to attest_srv_.Serve with no socket. It marks the release failed
  // through the /testing path, and the next Status call must report that state and reason.
  http::ServerRequest mark;
  mark.method = "POST";
  mark.path = "/testing/releases/" + *id;
  mark.headers.emplace_back("Authorization", "Bearer tok-123");
  mark.body = R"({"state":"failed","reason":"measurement mismatch"})";
  ASSERT_EQ(attest_srv_.Serve(mark).status, 200);
  st = reg->Status(ctx, *id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, kReleaseFailed);
  EXPECT_EQ(st->reason, "measurement mismatch");

  // An id the service never issued comes back as a 404 and is recognised as not-found.
  support::Result<ReleaseStatus> unknown = reg->Status(ctx, "rel-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsReleaseNotFound(unknown.error()));
}

TEST_F(WithStandins, FaultSwitchesReachTheClients) {
  kube::Context ctx;
  // With the empty switch on, the broker answers without a token, and the client reports "empty
  // token".
  broker_->faults().Set({.status = 0, .delay = {}, .empty = true});
  support::Result<TokenResponse> t = Minter(Opts(Url(broker_srv_)))->Mint(ctx, MinimalTokenRequest());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "identity broker: empty token");

  // An hour's delay against the client's 300 ms timeout makes the registration end with a deadline
  // error.
  attest_->faults().Set({.status = 0, .delay = std::chrono::hours(1), .empty = false});
  ServiceClientOptions o = Opts(Url(attest_srv_));
  o.timeout = milliseconds(300);
  support::Result<std::string> id = Registrar(o)->Register(ctx, ARelease());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().reason, http::kReasonDeadlineExceeded);
  EXPECT_TRUE(id.error().message.starts_with("attestation service: POST ")) << id.error().message;
}

// ---- Usage reports ------------------------------------------------------------

SandboxUsage SampleUsage() {
  // finished_at has fractional seconds, which is why ParseRFC3339Nano is used.
  SandboxUsage u;
  u.namespace_ = "team";
  u.session = "s";
  u.agent = "a";
  u.tier = "gold";
  u.ready_at = *support::ParseRFC3339Nano("2026-01-02T15:04:05Z");
  u.finished_at = *support::ParseRFC3339Nano("2026-01-02T16:04:05.5Z");
  return u;
}

// Writes the content to a temporary file whose name joins the process id and a counter, so cases
// and parallel test processes never share a path. The file is removed on destruction.
class TokenFile {
 public:
  explicit TokenFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("usage-token-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::ofstream(path_) << content;
  }
  ~TokenFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  // One counter shared by every instance. Being atomic, it gives each file its own number even
  // when instances are created on different threads.
  static inline std::atomic<int> next_{0};
  std::filesystem::path path_;
};

TEST(HTTPUsageReporter, PostsTheUsageWithTheFilesTokenAndJudgesTheAnswer) {
  // The file ends in a newline, yet the expected header is "Bearer secret-token", so the reporter
  // trims the file's content.
  TokenFile token("secret-token\n");
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // "" = success
  };
  // The HTML body is 2013 characters and only its first 512 appear in the error. Unlike the
  // minter, the reporter accepts 202 with an empty body, and it trims the 401 body.
  const std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  const Case cases[] = {
      {200, "{}", ""},
      {202, "", ""},
      {500, html, "usage report: HTTP 500: " + html.substr(0, 512)},
      {401, "  denied \n", "usage report: HTTP 401: denied"},
  };
  for (const Case& c : cases) {
    std::vector<RawRequest> seen;
    std::mutex mu;
    // The script runs on a server worker thread, so mu guards seen.
    ScriptedServer srv([&](const RawRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      // Every answer is labelled text/html, so success can only be judged by the status.
      return ScriptedServer::Answer(c.status, c.body, "text/html");
    });
    auto reporter = HTTPUsageReporter::New(srv.Url() + "/v1/usage/sandbox", token.path());
    ASSERT_TRUE(reporter) << reporter.error().message;
    kube::Context ctx;
    support::Status st = (*reporter)->Report(ctx, SampleUsage());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.status << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message, c.want_error);
    }
    std::lock_guard lock(mu);
    // Exactly one request arrives per case, the 500 included.
    ASSERT_EQ(seen.size(), 1u) << "never retried by the client";
    EXPECT_EQ(seen[0].request_line, "POST /v1/usage/sandbox HTTP/1.1");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, EncodeUsage(SampleUsage()));
  }
}

TEST(HTTPUsageReporter, AnUnreadableTokenFileFailsBeforeSending) {
  ScriptedServer srv([](const RawRequest&) { return ScriptedServer::Answer(202, ""); });
  // New succeeds with a path that does not exist, and the error comes from Report under the prefix
  // "usage report token:".
  auto reporter = HTTPUsageReporter::New(srv.Url(), "/nonexistent/usage/token");
  ASSERT_TRUE(reporter);
  kube::Context ctx;
  support::Status st = (*reporter)->Report(ctx, SampleUsage());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("usage report token: ")) << st.error().message;
}

TEST(HTTPUsageReporter, RoundTripWithTheStandIn) {
  TokenFile token("t0ken\n");
  standins::UsageOptions o;
  o.token = "t0ken";
  standins::UsageEndpoint endpoint(o);
  kube::HttpServer srv;
  endpoint.Register(srv);
  auto port = srv.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  srv.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  kube::Context ctx;

  auto reporter = HTTPUsageReporter::New(base + "/v1/usage/sandbox", token.path());
  ASSERT_TRUE(reporter);
  ASSERT_TRUE((*reporter)->Report(ctx, SampleUsage()));
  // With the 503 switch on, the second report is refused. The endpoint records only the accepted
  // one, hence the size of 1.
  endpoint.faults().Set({.status = 503});
  support::Status refused = (*reporter)->Report(ctx, SampleUsage());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "usage report: HTTP 503: injected fault");
  ASSERT_EQ(endpoint.Reports().size(), 1u);
  // Both sides are dumped from parsed JSON, so member order and spacing cannot cause a mismatch.
  EXPECT_EQ(endpoint.Reports()[0].dump(), nlohmann::json::parse(EncodeUsage(SampleUsage())).dump());

  // A file holding a token the endpoint was not configured with. The switch is reset first, so the
  // refusal below can only come from the token.
  TokenFile wrong("other");
  endpoint.faults().Set({});
  EXPECT_FALSE((*HTTPUsageReporter::New(base + "/v1/usage/sandbox", wrong.path()))->Report(ctx, SampleUsage()));
  srv.Stop();
}

}  // namespace
}  // namespace op::session

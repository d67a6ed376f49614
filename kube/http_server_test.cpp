// The HTTP server of handlers over a real socket.
#include "kube/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace kube {
namespace {

// Each test gets a server on a free port of its own, with one handler per routing case and a
// client aimed at that port.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply echoes method, path, query, the X-In header and the body, so one string shows that
    // each reached the handler. The header is looked up in lower case while the client sends
    // "X-In".
    server_.Handle("/exact", [](const http::ServerRequest& req) {
      http::ServerResponse r = http::ServerResponse::Text(201, req.method + " " + req.path + "?" + req.query + " " +
                                                                  std::string(req.Header("x-in").value_or("")) +
                                                                  " " + req.body);
      r.headers.emplace_back("X-Out", "yes");
      // Checks that headers set by a handler pass through untouched.
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    });
    server_.Handle("/tree/", [](const http::ServerRequest& req) { return http::ServerResponse::Text(200, "tree " + req.path); });
    server_.Handle("/tree/deeper/", [](const http::ServerRequest& req) {
      return http::ServerResponse::Text(200, "deeper " + req.path);
    });
    // A GET-only handler, for the HEAD answer and the 405 refusal.
    server_.Handle("/only-get", http::AllowMethods({"GET", "HEAD"}, [](const http::ServerRequest&) {
                     return http::ServerResponse::Json(200, "{}");
                   }));
    // A 204 with no body and no Content-Type, which ToLibrary must not give a default type.
    server_.Handle("/empty", [](const http::ServerRequest&) {
      http::ServerResponse r;
      r.status = 204;
      return r;
    });
    // Port 0 lets the system choose a free port, so tests do not collide.
    auto port = server_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    server_.Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  HttpServer server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpServerTest, RoutesLikeServeMux) {
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/tree/a", 200, "tree /tree/a"},
      {"/tree/", 200, "tree /tree/"},
      {"/tree/deeper/x", 200, "deeper /tree/deeper/x"},  // the longest pattern wins
      {"/tree", 404, "404 page not found\n"},            // a subtree pattern needs its slash
      {"/exact/more", 404, "404 page not found\n"},      // an exact pattern serves its path alone
      {"/nothing", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_->Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpServerTest, HandlersSeeTheRequestAndSetTheAnswer) {
  // The query arrives undecoded, "%2F" included, and the header name matches regardless of case.
  auto post = client_->Post("/exact?a=1&b=%2F", {{"X-In", "hello"}}, "payload", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "POST /exact?a=1&b=%2F hello payload");
  EXPECT_EQ(post->get_header_value("X-Out"), "yes");
  EXPECT_EQ(post->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // Exactly one Content-Type, so the type must not be written twice.
  EXPECT_EQ(post->get_header_value_count("Content-Type"), 1u);

  for (const char* method : {"PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/exact";
    auto r = client_->send(req);
    ASSERT_TRUE(r);
    // With no query, header or body the echo keeps its separators: "PUT /exact?  ".
    EXPECT_EQ(r->body, std::string(method) + " /exact?  ");
  }

  // HEAD: the headers of the GET answer, no body.
  auto head = client_->Head("/only-get");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  // AllowMethods refuses DELETE with 405 and lists the allowed methods in Allow.
  auto refused = client_->Delete("/only-get");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->get_header_value("Allow"), "GET, HEAD");

  auto empty = client_->Get("/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST_F(HttpServerTest, ATakenPortFailsTheListen) {
  HttpServer second;
  // Binds the port the fixture's server already holds.
  auto port = second.Listen("127.0.0.1", server_.Port());
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message,
            "listen on 127.0.0.1:" + std::to_string(server_.Port()) + ": address already in use");
  // Stop on a server that never started must return at once.
  second.Stop();  // never started: nothing to wait for
}

}  // namespace
}  // namespace kube

/*
 * Tests AllowMethods and ServerResponse. One table sends allowed, disallowed and wrongly cased
 * methods through a wrapped handler and checks status, body and headers. A second test checks that
 * SetHeader replaces duplicate headers regardless of case, and checks the NotFound text.
 */
#include "http/handler.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(AllowMethods, AnswersOtherMethodsWith405AndAllow) {
  int calls = 0;
  // The handler echoes the method into JSON and counts its calls, so the test can show it never
  // runs for a refused method.
  Handler h = AllowMethods({"GET", "HEAD"}, [&](const ServerRequest& req) {
    ++calls;
    return ServerResponse::Json(200, "{\"m\":\"" + req.method + "\"}");
  });
  struct Case {
    const char* method;
    int status;
    std::string body;
  } cases[] = {
      {"GET", 200, R"({"m":"GET"})"},
      {"HEAD", 200, R"({"m":"HEAD"})"},
      {"POST", 405, "method not allowed"},
      {"OPTIONS", 405, "method not allowed"},
      {"get", 405, "method not allowed"},  // methods are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ServerResponse r = h(ServerRequest{.method = c.method});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      // Looking up "allow" in lower case also checks that header lookup ignores case.
      EXPECT_EQ(r.Header("allow").value_or(""), "GET, HEAD");
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
      EXPECT_FALSE(r.Header("Allow"));
    }
  }
  // Only GET and HEAD reach the handler; the three refused methods are answered by the wrapper
  // alone.
  EXPECT_EQ(calls, 2);
}

TEST(ServerResponse, SetHeaderReplacesEveryCase) {
  ServerResponse r = ServerResponse::Text(200, "x");
  r.headers.emplace_back("cache-control", "a");
  r.headers.emplace_back("Cache-Control", "b");
  // Traced: [Content-Type, cache-control, Cache-Control] becomes [Content-Type, CACHE-CONTROL]
  // after the first call. The second call removes Content-Type and appends it again, leaving the
  // order asserted below.
  r.SetHeader("CACHE-CONTROL", "no-store").SetHeader("Content-Type", "application/json");
  EXPECT_EQ(r.headers, (Headers{{"CACHE-CONTROL", "no-store"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(ServerResponse::NotFound().body, "404 page not found\n");
  EXPECT_EQ(ServerResponse::NotFound().status, 404);
}

}  // namespace
}  // namespace http

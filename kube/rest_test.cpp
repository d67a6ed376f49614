// The REST client against a local HTTP server that answers late or never.
#include "kube/rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kube/context.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/testing/silent_server.h"

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns null and records a test failure when New fails, so callers ASSERT on the result.
std::unique_ptr<RestClient> ClientFor(const testing::SilentServer& s, milliseconds timeout) {
  RestConfig cfg;
  cfg.host = s.Url();
  cfg.timeout = timeout;
  cfg.qps = 0;
  auto c = RestClient::New(cfg);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// The server never answers. A read and a write must both fail with DeadlineExceeded well within 3
// s, and each must reach the server exactly once, so neither is retried.
TEST(RestClient, NoAnswerInTimeIsDeadlineExceededAndNotRetried) {
  testing::SilentServer server;
  auto client = ClientFor(server, milliseconds(300));
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::function<support::Error()> call;
  } cases[] = {
      {"read", [&] { return client->Get(ConfigMap::GetResource(), "default", "x").error(); }},
      {"write",
       [&] {
         return client->Create(ConfigMap::GetResource(), "default", Json{{"metadata", {{"name", "x"}}}}).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server.Requests();
    const auto start = std::chrono::steady_clock::now();
    const support::Error err = c.call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_TRUE(IsDeadlineExceeded(err)) << err.message;
    // The code is 0 because no HTTP status came back.
    EXPECT_EQ(err.code, 0);
    EXPECT_NE(err.message.find("context deadline exceeded"), std::string::npos) << err.message;
    // Wrapping keeps the reason.
    EXPECT_TRUE(IsDeadlineExceeded(support::Wrap(err, "get ConfigMap default/x")));
    EXPECT_EQ(server.Requests() - before, 1);
  }
}

TEST(RestClient, CancelledRequestContextEndsTheRequest) {
  testing::SilentServer server;
  auto client = ClientFor(server, seconds(30));
  ASSERT_TRUE(client);

  // Cancelled while the request waits for its answer.
  Context ctx;
  // ctx is captured by copy. Cancelling the copy must still end the request scoped on the
  // original, as the expectations below require.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  {
    RequestScope scope(ctx);
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Get(ConfigMap::GetResource(), "default", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCanceled(r.error())) << r.error().message;
    EXPECT_EQ(r.error().message,
              "GET \"" + server.Url() + "/api/v1/namespaces/default/configmaps/x\": context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  }
  canceller.join();
  // Only the cancelled Get reached the server.
  EXPECT_EQ(server.Requests(), 1);

  // Already cancelled: nothing is sent.
  {
    // The context is already cancelled, so Create must fail before sending anything and the count
    // stays at 1.
    RequestScope scope(ctx);
    auto r = client->Create(ConfigMap::GetResource(), "default", Json{{"metadata", {{"name", "x"}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCanceled(r.error()));
  }
  EXPECT_EQ(server.Requests(), 1);
  // Once the scopes end, no request context remains installed on this thread.
  EXPECT_EQ(CurrentRequestContext(), nullptr);
}

}  // namespace
}  // namespace kube

#include "kube/listen.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace kube {
namespace {

TEST(Listen, APortInUseIsRefusedWithTheReason) {
  httplib::Server first;
  auto port = Listen(first, "127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  ASSERT_GT(*port, 0);
  first.Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("first", "text/plain"); });
  std::thread serve([&] { first.listen_after_bind(); });

  // A second server on the same port does not get to share it.
  httplib::Server second;
  auto again = Listen(second, "127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "listen on 127.0.0.1:" + std::to_string(*port) + ": address already in use");

  // Every request still reaches the first.
  httplib::Client c("127.0.0.1", *port);
  for (int i = 0; i < 4; ++i) {
    auto r = c.Get("/who");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "first");
  }
  first.stop();
  serve.join();

  // Once the first is gone, the port can be bound again at once (its
  // closed connections may linger in TIME_WAIT).
  httplib::Server third;
  auto reused = Listen(third, "127.0.0.1", *port);
  EXPECT_TRUE(reused) << reused.error().message;
}

TEST(Listen, AnAddressThatCannotBeBoundNamesItsReason) {
  httplib::Server srv;
  auto r = Listen(srv, "192.0.2.1", 0);  // TEST-NET-1: not an address of this host
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "listen on 192.0.2.1:0: cannot assign requested address");
}

}  // namespace
}  // namespace kube

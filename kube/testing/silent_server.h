// File: silent_server.h
//
// Test helper: an HTTP server on a free loopback port that holds every GET
// and POST without answering until it is destroyed (at most 10 s), for
// tests of clients that must give up in time.
//
//   kube::testing::SilentServer server;
//   cfg.host = server.Url();
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kube/listen.h"

namespace kube::testing {

class SilentServer {
 public:
  SilentServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) { Hold(res); });
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) { Hold(res); });
    auto port = Listen(server_, "127.0.0.1", 0);
    EXPECT_TRUE(port) << port.error().message;
    port_ = port.value_or(0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SilentServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Hold(httplib::Response& res) {
    ++requests_;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    res.set_content("{}", "application/json");
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace kube::testing

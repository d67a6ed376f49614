// File: workqueue.h
//
// The controllers' work queue: a key is held at most once while waiting,
// and never handed to two workers at once (a key added while it is being
// processed is kept dirty and queued again when its worker calls Done).
// Rate limiters decide how long a failed key waits before its next try.
//
//   kube::WorkQueue q("session", kube::DefaultControllerRateLimiter());
//   q.Add({"default", "s1"});
//   while (auto req = q.Get()) {          // blocks; nullopt after ShutDown
//     if (Process(*req)) q.Forget(*req); else q.AddRateLimited(*req);
//     q.Done(*req);
//   }
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kube/metrics.h"
#include "support/clock.h"

namespace kube {

// What a controller reconciles: the namespace and name of one object
// (namespace empty for cluster-scoped kinds).
struct Request {
  std::string namespace_;
  std::string name;
  std::string String() const { return namespace_.empty() ? name : namespace_ + "/" + name; }
  auto operator<=>(const Request&) const = default;
  bool operator==(const Request&) const = default;
};

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long `r` waits before its next try; each call counts one failure.
  virtual Duration When(const Request& r) = 0;
  // Forgets the failures of `r` (after a success).
  virtual void Forget(const Request& r) = 0;
  virtual int NumRequeues(const Request& r) = 0;
};

// base * 2^failures, capped at max.
class ItemExponentialRateLimiter : public RateLimiter {
 public:
  ItemExponentialRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}
  Duration When(const Request& r) override;
  void Forget(const Request& r) override;
  int NumRequeues(const Request& r) override;

 private:
  Duration base_, max_;
  std::mutex mu_;
  std::map<Request, int> failures_;
};

// A token bucket shared by every key: `qps` tokens a second, `burst` at most,
// full at the start. When() reserves one token and returns the wait for it.
// Tokens refill with the steady time of `clock` (null: the real clock; it
// must outlive the bucket).
class TokenBucket {
 public:
  TokenBucket(double qps, int burst, const support::Clock* clock = nullptr);
  // Reserves a token; returns how long to wait before using it.
  Duration Reserve();
  // Blocks until a token is available (qps <= 0 never blocks).
  void Wait();
  double qps() const { return qps_; }

 private:
  double qps_;
  double burst_;
  const support::Clock* clock_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, const support::Clock* clock = nullptr) : bucket_(qps, burst, clock) {}
  Duration When(const Request&) override { return bucket_.Reserve(); }
  void Forget(const Request&) override {}
  int NumRequeues(const Request&) override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest wait of its limiters.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters) : limiters_(std::move(limiters)) {}
  Duration When(const Request& r) override;
  void Forget(const Request& r) override;
  int NumRequeues(const Request& r) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// Per-key exponential 5 ms .. 1000 s together with an overall bucket of
// 10 qps and burst 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter();

// The queue metrics (workqueue_*), labelled by queue name; created once per
// registry and shared by every queue.
struct QueueMetrics {
  metrics::GaugeFamily* depth = nullptr;
  metrics::CounterFamily* adds = nullptr;
  metrics::HistogramFamily* queue_duration = nullptr;
  metrics::HistogramFamily* work_duration = nullptr;
  metrics::CounterFamily* retries = nullptr;
  metrics::GaugeFamily* unfinished_work = nullptr;
  metrics::GaugeFamily* longest_running = nullptr;

  static support::Result<QueueMetrics> Register(metrics::Registry& registry);
};

class WorkQueue {
 public:
  WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter, const QueueMetrics* metrics = nullptr);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `r` unless it is already waiting; ignored after ShutDown.
  void Add(const Request& r);
  // Queues `r` once `delay` has passed (at once for delay <= 0).
  void AddAfter(const Request& r, Duration delay);
  // Queues `r` after its rate limiter's delay and counts a retry.
  void AddRateLimited(const Request& r);
  void Forget(const Request& r);
  int NumRequeues(const Request& r);

  // Blocks until a key is available or the queue is shut down (nullopt).
  std::optional<Request> Get();
  // Ends the processing of `r`; queues it again if it was added meanwhile.
  void Done(const Request& r);

  // Stops intake and wakes every Get: keys already waiting are dropped.
  void ShutDown();
  bool ShuttingDown() const;
  // Waiting keys (not counting those being processed or delayed).
  std::size_t Len() const;
  const std::string& name() const { return name_; }

 private:
  void AddLocked(const Request& r);
  void DelayLoop();
  void SetDepthLocked();

  const std::string name_;
  std::unique_ptr<RateLimiter> limiter_;
  const QueueMetrics* metrics_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> queue_;  // FIFO; head_ indexes the next
  std::size_t head_ = 0;
  std::set<Request> dirty_;
  std::map<Request, Clock::time_point> processing_;  // start time
  std::map<Request, Clock::time_point> added_at_;
  std::multimap<Clock::time_point, Request> waiting_;
  std::map<Request, Clock::time_point> waiting_ready_;  // earliest ready time per key
  std::condition_variable delay_cv_;
  bool shutting_down_ = false;
  std::thread delay_thread_;
};

}  // namespace kube

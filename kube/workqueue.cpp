/*
 * Implements a per-key exponential backoff, a shared token bucket, a limiter that takes the
 * longest wait of several, the workqueue metric families and the work queue itself. Add and
 * AddAfter feed one FIFO vector guarded by a single mutex. Get hands out a key and records it as
 * processing, and Done either retires the key or queues it again if it was added meanwhile. A
 * background thread started by the constructor moves delayed keys into the FIFO once their ready
 * time passes. The destructor calls ShutDown before joining that thread.
 */
#include "kube/workqueue.h"

#include <algorithm>
#include <cmath>

namespace kube {

// The post-increment yields the failure count before this call, so the first call for a key waits
// exactly base; with base 5 ms, successive calls give 5, 10 and 20 ms.
Duration ItemExponentialRateLimiter::When(const Request& r) {
  std::lock_guard lock(mu_);
  const int exp = failures_[r]++;
  // Doubling overflows long before 2^62; the cap keeps it finite.
  const double backoff = static_cast<double>(base_.count()) * std::pow(2.0, std::min(exp, 62));
  // The comparison is done in double so an oversized backoff is clamped before it is converted
  // back to the integer rep; with 5 ms and 1000 s, the 19th call (5 ms * 2^18 = 1310.72 s) is the
  // first to return max.
  if (backoff >= static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<Duration::rep>(backoff));
}

// Removing the entry makes the key's next When start again at base; an unknown key changes
// nothing.
void ItemExponentialRateLimiter::Forget(const Request& r) {
  std::lock_guard lock(mu_);
  failures_.erase(r);
}

// Uses find rather than operator[] so asking about an unseen key does not insert an entry for it.
int ItemExponentialRateLimiter::NumRequeues(const Request& r) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(r);
  return it == failures_.end() ? 0 : it->second;
}

// A burst below 1 is raised to 1 so at least one token can be held; the bucket starts full at
// burst tokens.
TokenBucket::TokenBucket(double qps, int burst, const support::Clock* clock)
    : qps_(qps), burst_(std::max(1, burst)), clock_(clock) {
  tokens_ = burst_;
  last_ = support::ClockOr(clock_).SteadyNow();
}

Duration TokenBucket::Reserve() {
  // A non-positive rate turns limiting off and returns before taking the lock.
  if (qps_ <= 0) return Duration::zero();
  std::lock_guard lock(mu_);
  const auto now = support::ClockOr(clock_).SteadyNow();
  // Only forward steady time adds tokens; a reading that has not advanced leaves both tokens_ and
  // last_ unchanged.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // Tokens may go negative: a reservation beyond the bucket is taken on credit, and the debt sets
  // the wait. With qps 10 and burst 3, a fourth immediate call leaves -1 and waits 1/10 s = 100
  // ms; a fifth would wait 200 ms.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

void TokenBucket::Wait() {
  // The token is already spent by Reserve, so Wait only sleeps out its delay on the calling
  // thread.
  const Duration d = Reserve();
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Duration MaxOfRateLimiter::When(const Request& r) {
  Duration out = Duration::zero();
  // Every limiter is asked, because each When call also records a failure or spends a token inside
  // that limiter.
  for (auto& l : limiters_) out = std::max(out, l->When(r));
  return out;
}

void MaxOfRateLimiter::Forget(const Request& r) {
  for (auto& l : limiters_) l->Forget(r);
}

int MaxOfRateLimiter::NumRequeues(const Request& r) {
  int out = 0;
  // BucketRateLimiter always reports 0, so with the default limiters this is the per-key failure
  // count.
  for (auto& l : limiters_) out = std::max(out, l->NumRequeues(r));
  return out;
}

// Both limiters see every retry: the per-key backoff dominates early retries, and once the 100
// burst tokens are spent the shared 10 qps bucket caps the overall retry rate.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter() {
  std::vector<std::unique_ptr<RateLimiter>> ls;
  ls.push_back(std::make_unique<ItemExponentialRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  ls.push_back(std::make_unique<BucketRateLimiter>(10, 100));
  return std::make_unique<MaxOfRateLimiter>(std::move(ls));
}

// Each family carries the single label "name" so queues that share these metrics are told apart by
// queue name; the first registration that fails ends Register with that error.
support::Result<QueueMetrics> QueueMetrics::Register(metrics::Registry& reg) {
  QueueMetrics m;
  const std::vector<std::string> name{"name"};
  const auto buckets = metrics::ExponentialBuckets(10e-9, 10, 12);
  ASSIGN_OR_RETURN(m.depth, reg.GetOrAddGauge("workqueue_depth", "Current depth of workqueue", name));
  ASSIGN_OR_RETURN(m.adds, reg.GetOrAddCounter("workqueue_adds_total", "Total number of adds handled by workqueue", name));
  ASSIGN_OR_RETURN(m.queue_duration,
                   reg.GetOrAddHistogram("workqueue_queue_duration_seconds",
                                         "How long in seconds an item stays in workqueue before being requested",
                                         name, buckets));
  ASSIGN_OR_RETURN(m.work_duration,
                   reg.GetOrAddHistogram("workqueue_work_duration_seconds",
                                         "How long in seconds processing an item from workqueue takes.", name,
                                         buckets));
  ASSIGN_OR_RETURN(m.unfinished_work,
                   reg.GetOrAddGauge("workqueue_unfinished_work_seconds",
                                     "How many seconds of work has been done that is in progress and hasn't been "
                                     "observed by work_duration. Large values indicate stuck threads. One can deduce "
                                     "the number of stuck threads by observing the rate at which this increases.",
                                     name));
  ASSIGN_OR_RETURN(m.longest_running,
                   reg.GetOrAddGauge("workqueue_longest_running_processor_seconds",
                                     "How many seconds has the longest running processor for workqueue been running.",
                                     name));
  ASSIGN_OR_RETURN(m.retries,
                   reg.GetOrAddCounter("workqueue_retries_total", "Total number of retries handled by workqueue", name));
  return m;
}

// A null limiter is replaced by the default one, and this queue's depth gauge starts at 0. The
// delay thread starts in the body, after every member it reads has been initialized.
WorkQueue::WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter, const QueueMetrics* metrics)
    : name_(std::move(name)), limiter_(std::move(limiter)), metrics_(metrics) {
  if (!limiter_) limiter_ = DefaultControllerRateLimiter();
  if (metrics_ && metrics_->depth) metrics_->depth->WithLabels({name_}).Set(0);
  delay_thread_ = std::thread([this] { DelayLoop(); });
}

WorkQueue::~WorkQueue() {
  // ShutDown sets the flag and wakes DelayLoop; without it the join would block forever while
  // waiting_ is empty.
  ShutDown();
  if (delay_thread_.joinable()) delay_thread_.join();
}

// The caller must hold mu_. Depth counts only the unconsumed FIFO entries, size minus head_.
void WorkQueue::SetDepthLocked() {
  if (metrics_ && metrics_->depth) metrics_->depth->WithLabels({name_}).Set(static_cast<double>(queue_.size() - head_));
}

// The caller must hold mu_. dirty_ holds each key that is queued or re-added while processing, so
// a repeated Add of such a key is dropped, and the adds counter counts only accepted adds.
void WorkQueue::AddLocked(const Request& r) {
  if (shutting_down_) return;
  if (dirty_.count(r)) return;
  if (metrics_ && metrics_->adds) metrics_->adds->WithLabels({name_}).Inc();
  dirty_.insert(r);
  // A key under processing stays out of the FIFO. Done pushes it when its worker finishes, which
  // keeps one key from reaching two workers.
  if (processing_.count(r)) return;  // queued again by Done
  // Compaction runs only when the consumed prefix is at least half the vector, which keeps the
  // erase cost amortized; with size 10 and head_ 5, the five consumed slots go and head_ returns
  // to 0.
  if (head_ > 0 && head_ * 2 >= queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  queue_.push_back(r);
  // This timestamp is what Get measures queue_duration from.
  added_at_.emplace(r, Clock::now());
  SetDepthLocked();
  cv_.notify_one();
}

void WorkQueue::Add(const Request& r) {
  std::lock_guard lock(mu_);
  AddLocked(r);
}

void WorkQueue::AddAfter(const Request& r, Duration delay) {
  // The whole method runs under mu_ because waiting_ and waiting_ready_ must change together, and
  // DelayLoop reads them under the same mutex.
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  if (delay <= Duration::zero()) {
    AddLocked(r);
    return;
  }
  const auto ready = Clock::now() + delay;
  // One pending delay per key: the earliest wins, as client-go's waiting
  // queue keeps it.
  if (auto it = waiting_ready_.find(r); it != waiting_ready_.end()) {
    // An equal or earlier pending time is kept. For example, 60 s, then 20 ms, then 30 ms leaves
    // one entry at 20 ms.
    if (it->second <= ready) return;
    // Several keys can share one ready time, so the equal range is scanned for this key's entry
    // before the later entry is dropped.
    for (auto w = waiting_.lower_bound(it->second); w != waiting_.end() && w->first == it->second; ++w) {
      if (w->second == r) {
        waiting_.erase(w);
        break;
      }
    }
    it->second = ready;
  } else {
    waiting_ready_.emplace(r, ready);
  }
  waiting_.emplace(ready, r);
  // Wakes DelayLoop so it can shorten its wait if this entry is now the earliest.
  delay_cv_.notify_one();
}

void WorkQueue::AddRateLimited(const Request& r) {
  // The retry is counted before the delay is computed, and When itself records a failure, so
  // NumRequeues grows even if the delayed add is later ignored.
  if (metrics_ && metrics_->retries) metrics_->retries->WithLabels({name_}).Inc();
  AddAfter(r, limiter_->When(r));
}

// Only the limiter's history is cleared; a queued or delayed copy of the key stays where it is.
void WorkQueue::Forget(const Request& r) { limiter_->Forget(r); }

int WorkQueue::NumRequeues(const Request& r) { return limiter_->NumRequeues(r); }

std::optional<Request> WorkQueue::Get() {
  std::unique_lock lock(mu_);
  // After ShutDown, keys still in the FIFO are still handed out; nullopt comes only once the FIFO
  // is empty and shutting_down_ is set.
  cv_.wait(lock, [&] { return head_ < queue_.size() || shutting_down_; });
  if (head_ >= queue_.size()) return std::nullopt;
  // The moved-from slot stays in the vector until AddLocked compacts it away.
  Request r = std::move(queue_[head_++]);
  const auto now = Clock::now();
  if (auto it = added_at_.find(r); it != added_at_.end()) {
    if (metrics_ && metrics_->queue_duration) {
      metrics_->queue_duration->WithLabels({name_}).Observe(std::chrono::duration<double>(now - it->second).count());
    }
    added_at_.erase(it);
  }
  // The key is recorded as processing and cleared from dirty_, so a later Add marks it dirty
  // without queuing it.
  processing_[r] = now;
  dirty_.erase(r);
  SetDepthLocked();
  return r;
}

void WorkQueue::Done(const Request& r) {
  std::lock_guard lock(mu_);
  auto it = processing_.find(r);
  // A key not under processing, such as on a second Done, is ignored.
  if (it == processing_.end()) return;
  if (metrics_ && metrics_->work_duration) {
    metrics_->work_duration->WithLabels({name_}).Observe(
        std::chrono::duration<double>(Clock::now() - it->second).count());
  }
  processing_.erase(it);
  // The key is pushed directly rather than through AddLocked, because it is already in dirty_ and
  // its add was counted when it was marked. During shutdown a dirty key is left unqueued.
  if (dirty_.count(r) && !shutting_down_) {
    queue_.push_back(r);
    added_at_.emplace(r, Clock::now());
    SetDepthLocked();
    cv_.notify_one();
  }
}

void WorkQueue::ShutDown() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock so a waiter cannot miss it between testing its predicate and
    // blocking. Both condition variables are notified after the lock is released, waking Get
    // callers and DelayLoop.
    shutting_down_ = true;
  }
  cv_.notify_all();
  delay_cv_.notify_all();
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

std::size_t WorkQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size() - head_;
}

// Runs on delay_thread_ and holds mu_ except while waiting. Each pass moves every due entry into
// the FIFO through AddLocked, which drops keys already dirty.
void WorkQueue::DelayLoop() {
  std::unique_lock lock(mu_);
  while (!shutting_down_) {
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      Request r = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      waiting_ready_.erase(r);
      AddLocked(r);
    }
    if (waiting_.empty()) {
      // With nothing delayed, the thread sleeps until AddAfter or ShutDown notifies it. An early
      // or spurious wakeup just reruns the loop, and entries still delayed at shutdown are never
      // queued.
      delay_cv_.wait(lock);
    } else {
      // A copy: the entry may go while the lock is released during the wait.
      const auto next = waiting_.begin()->first;
      delay_cv_.wait_until(lock, next);
    }
  }
}

}  // namespace kube

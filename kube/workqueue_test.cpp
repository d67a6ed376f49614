/*
 * Tests the rate limiters with a fake clock and the work queue with real threads and sleeps:
 * deduplication, the one-worker-per-key rule, delayed adds, shutdown and metrics.
 */
#include "kube/workqueue.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ItemExponentialRateLimiter, DoublesFromBaseToCapAndForgets) {
  ItemExponentialRateLimiter l(milliseconds(5), seconds(1000));
  const Request a{"ns", "a"}, b{"ns", "b"};
  EXPECT_EQ(l.When(a), milliseconds(5));
  EXPECT_EQ(l.When(a), milliseconds(10));
  EXPECT_EQ(l.When(a), milliseconds(20));
  EXPECT_EQ(l.When(b), milliseconds(5));  // per key
  EXPECT_EQ(l.NumRequeues(a), 3);
  // A hundred more failures push the exponent far past the point where 5 ms doubling exceeds 1000
  // s, so the cap applies.
  for (int i = 0; i < 100; ++i) l.When(a);
  EXPECT_EQ(l.When(a), seconds(1000));
  l.Forget(a);
  EXPECT_EQ(l.NumRequeues(a), 0);
  EXPECT_EQ(l.When(a), milliseconds(5));
}

TEST(TokenBucket, StartsFullThenRefillsAtQps) {
  support::FakeClock clock;
  TokenBucket b(10, 3, &clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Reserve(), Duration::zero());
  // Burst 3 is spent, so the fourth token is taken on credit and costs 1/10 s.
  EXPECT_EQ(b.Reserve(), milliseconds(100));  // the 4th waits one refill
  // Ten seconds would refill 100 tokens, but the bucket holds at most 3; the reservation on the
  // next line leaves 2.
  clock.Advance(seconds(10));
  EXPECT_EQ(b.Reserve(), Duration::zero());  // refilled, capped at burst
  // Setting the wall time back changes nothing: the bucket uses steady time.
  clock.Set(clock.Now() - std::chrono::hours(1));
  // Those two remaining tokens are free, and the third reservation goes into debt again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(b.Reserve(), Duration::zero());
  EXPECT_EQ(b.Reserve(), milliseconds(100));
}

TEST(DefaultControllerRateLimiter, TakesTheLongerOfItemAndBucket) {
  auto l = DefaultControllerRateLimiter();
  // 100 burst tokens: the per-item backoff dominates at first.
  EXPECT_EQ(l->When({"", "x"}), milliseconds(5));
  EXPECT_EQ(l->When({"", "x"}), milliseconds(10));
  // Each of 200 new keys takes one shared token, draining the 100-token burst and putting the
  // bucket into debt, while each key's own backoff stays at 5 ms.
  for (int i = 0; i < 200; ++i) l->When({"", "k" + std::to_string(i)});
  // Past the burst, a fresh key waits for the overall bucket.
  EXPECT_GT(l->When({"", "fresh"}), milliseconds(5));
}

TEST(WorkQueue, HoldsAKeyOnceAndRequeuesAKeyAddedWhileProcessing) {
  WorkQueue q("t", nullptr);
  const Request a{"ns", "a"};
  q.Add(a);
  // The second Add of the same key is dropped because it is already dirty.
  q.Add(a);
  q.Add({"ns", "b"});
  EXPECT_EQ(q.Len(), 2u);
  auto got = q.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  q.Add(a);                // dirty while processing: not handed out again
  EXPECT_EQ(q.Len(), 1u);  // only b
  auto b = q.Get();
  EXPECT_EQ(b->name, "b");
  q.Done(*b);
  EXPECT_EQ(q.Len(), 0u);
  // Done finds a marked dirty and pushes it back onto the FIFO.
  q.Done(a);               // now a is queued again
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get()->name, "a");
}

// Four workers compete for one key added 200 times. Deduplication and the dirty mark let the key
// run repeatedly, but only one at a time.
TEST(WorkQueue, NeverHandsOneKeyToTwoWorkers) {
  WorkQueue q("t", nullptr);
  std::atomic<int> in_flight{0}, max_in_flight{0}, processed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto r = q.Get()) {
        const int now = ++in_flight;
        int prev = max_in_flight.load();
        // The compare-exchange loop raises max_in_flight to the highest concurrency seen.
        while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --in_flight;
        ++processed;
        q.Done(*r);
      }
    });
  }
  for (int i = 0; i < 200; ++i) q.Add({"ns", "same"});
  std::this_thread::sleep_for(milliseconds(50));
  q.ShutDown();
  for (auto& t : workers) t.join();
  EXPECT_EQ(max_in_flight.load(), 1);
  // Only at least one run is asserted, since how many adds merge depends on thread timing.
  EXPECT_GE(processed.load(), 1);
}

TEST(WorkQueue, DelayedAddKeepsTheEarliestAndFiresOnce) {
  WorkQueue q("t", nullptr);
  q.AddAfter({"", "late"}, seconds(60));
  // The 20 ms request replaces the 60 s one, and the 30 ms request is ignored because an earlier
  // time is already pending.
  q.AddAfter({"", "late"}, milliseconds(20));  // earlier wins
  q.AddAfter({"", "late"}, milliseconds(30));
  EXPECT_EQ(q.Len(), 0u);
  auto r = q.Get();  // blocks ~20ms
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "late");
  q.Done(*r);
  // Waiting past 30 ms and more shows the key fired only once.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, ShutDownWakesWaitersAndStopsIntake) {
  WorkQueue q("t", nullptr);
  // Get blocks on an empty queue until ShutDown wakes it with nullopt.
  std::thread t([&] { EXPECT_FALSE(q.Get()); });
  std::this_thread::sleep_for(milliseconds(10));
  q.ShutDown();
  t.join();
  // An Add after ShutDown is ignored, so the queue stays empty.
  q.Add({"", "x"});
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, ReportsMetrics) {
  metrics::Registry reg;
  auto m = QueueMetrics::Register(reg);
  ASSERT_TRUE(m);
  WorkQueue q("ctl", nullptr, &*m);
  q.Add({"", "a"});
  q.Add({"", "b"});
  EXPECT_EQ(m->depth->WithLabels({"ctl"}).Value(), 2);
  EXPECT_EQ(m->adds->WithLabels({"ctl"}).Value(), 2);
  auto r = q.Get();
  // The retry is delayed by 5 ms, so right after Done only b counts toward depth.
  q.AddRateLimited(*r);
  q.Done(*r);
  EXPECT_EQ(m->retries->WithLabels({"ctl"}).Value(), 1);
  EXPECT_EQ(m->depth->WithLabels({"ctl"}).Value(), 1);
}

}  // namespace
}  // namespace kube

/*
 * Tests the usage report path. One test checks which sessions are due and the exact JSON produced;
 * one drives ReportUsage directly with a fake clock through the retry window, the give-up event,
 * success and reporting switched off; one runs full reconcile passes to show that a completed
 * session is reported once and that deletion waits for the report. FakeReporter stands in for the
 * HTTP endpoint, and UtcZone pins the local zone so the encoded times are predictable.
 */
#include "operator/session/usage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::kNs;
using testing::SessionFixture;
namespace v1 = api::v1alpha1;

// Reports into a list, or fails while `fail` is set.
class FakeReporter : public UsageReporter {
 public:
  // Appends to `sent` only on success; while `fail` is set nothing is recorded and the fixed 503
  // error is returned.
  support::Status Report(const kube::Context&, const SandboxUsage& usage) const override {
    std::lock_guard lock(mu);
    if (fail) return support::Error("usage report: HTTP 503: down");
    sent.push_back(usage);
    return support::Ok();
  }
  mutable std::mutex mu;
  mutable std::vector<SandboxUsage> sent;
  bool fail = false;
};

// Reports are written in the local zone: UTC for these tests.
class UtcZone {
 public:
  // EncodeUsage formats in the process's local zone, so TZ is forced to UTC and tzset re-reads it
  // before any formatting.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  // Puts back the earlier TZ value, or removes TZ if there was none, so later tests see the zone
  // they started with.
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// An empty `ready` leaves status.ready_at unset, which models a session that never became ready.
v1::AgentSession Finished(std::string ready, std::string finished) {
  v1::AgentSession s = SessionFixture::Session("s", "a");
  // Cleared so the encoded JSON has no "user" key, since EncodeUsage omits an empty user.
  s.spec.user = "";
  if (!ready.empty()) s.status.ready_at = v1::Time{std::move(ready)};
  s.status.outcome.emplace();
  s.status.outcome->finished_at = v1::Time{std::move(finished)};
  return s;
}

TEST(UsageToReport, OnlyFinishedSessionsThatWereReadyAndNotYetReported) {
  UtcZone utc;
  auto due = UsageToReport(Finished("2026-01-02T15:00:00Z", "2026-01-02T16:30:00.25Z"));
  ASSERT_TRUE(due);
  // UsageToReport leaves tier empty, so "tier" is "" here; a whole-second time prints without
  // fraction, and .25 seconds is kept.
  EXPECT_EQ(EncodeUsage(*due), R"({"namespace":"team","session":"s","agent":"a","tier":"",)"
                               R"("readyAt":"2026-01-02T15:00:00Z","finishedAt":"2026-01-02T16:30:00.25Z"})");

  // Without ready_at the session is never due; with equal ready and finish times it is not due
  // either, because the finish must be strictly later.
  EXPECT_FALSE(UsageToReport(Finished("", "2026-01-02T16:30:00Z"))) << "never ready";
  EXPECT_FALSE(UsageToReport(Finished("2026-01-02T16:30:00Z", "2026-01-02T16:30:00Z"))) << "no time used";
  v1::AgentSession recorded = Finished("2026-01-02T15:00:00Z", "2026-01-02T16:30:00Z");
  recorded.status.outcome->usage_report = "Recorded";
  EXPECT_FALSE(UsageToReport(recorded));
  v1::AgentSession running = Finished("2026-01-02T15:00:00Z", "2026-01-02T16:30:00Z");
  running.status.outcome.reset();
  EXPECT_FALSE(UsageToReport(running));
}

// The session finished at the clock's current time and was ready for 1h2m3s before that, so the
// give-up window ends exactly one hour of clock advance later.
TEST(ReportUsage, RecordsRetriesForAnHourThenGivesUpOnce) {
  SessionFixture f;
  auto reporter = std::make_shared<FakeReporter>();
  f.opts.usage_reporter = reporter;
  SessionEnv env(f.client, f.client, f.opts);
  env.recorder = &f.recorder;
  env.clock = &f.clock;
  kube::Context ctx;

  const std::string finished = support::FormatRFC3339(f.clock.Now());
  v1::AgentSession s = f.Create(Finished(support::FormatRFC3339(f.clock.Now() - 1h - 2min - 3s), finished));
  // The status is set again on the local copy, so ReportUsage sees readyAt and the outcome
  // whatever the stored object kept.
  s.status = Finished(support::FormatRFC3339(f.clock.Now() - 1h - 2min - 3s), finished).status;

  reporter->fail = true;
  // A failed report within the window returns the error and leaves usage_report at "".
  support::Status st = ReportUsage(env, ctx, s, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(s.status.outcome->usage_report, "");
  // After 59 minutes the window is still open, so another error; one more minute reaches 60
  // minutes, which is not below kUsageGiveUp, so the report is given up.
  f.clock.Advance(59min);
  EXPECT_FALSE(ReportUsage(env, ctx, s, ""));
  f.clock.Advance(1min);
  ASSERT_TRUE(ReportUsage(env, ctx, s, ""));
  EXPECT_EQ(s.status.outcome->usage_report, "Lost");
  auto ev = f.Event("s", "UsageReportFailed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "Warning");
  // 1h2m3s is the ready-to-finish span, and 1h0m0s is kUsageGiveUp.
  EXPECT_EQ(ev->note,
            "sandbox usage (1h2m3s) could not be reported for 1h0m0s and is not billed: usage report: HTTP 503: down");
  // Once "Lost" is set, UsageToReport finds nothing due, so no second event is recorded.
  ASSERT_TRUE(ReportUsage(env, ctx, s, ""));  // settled: nothing more
  EXPECT_EQ(f.EventCount("s", "UsageReportFailed"), 1);

  // Clearing the result makes the session due again; an empty tier is sent as "unknown".
  s.status.outcome->usage_report = "";
  reporter->fail = false;
  ASSERT_TRUE(ReportUsage(env, ctx, s, ""));
  EXPECT_EQ(s.status.outcome->usage_report, "Recorded");
  ASSERT_EQ(reporter->sent.size(), 1u);
  EXPECT_EQ(reporter->sent[0].tier, "unknown");

  // With the reporter removed from the options the env was built from, ReportUsage returns at once
  // and leaves the status alone.
  f.opts.usage_reporter.reset();
  s.status.outcome->usage_report = "";
  ASSERT_TRUE(ReportUsage(env, ctx, s, "gold"));
  EXPECT_EQ(s.status.outcome->usage_report, "") << "reporting off";
}

// Runs reconcile passes: the sandbox becomes ready, ten minutes pass, and then the sandbox reports
// Finished.
TEST(ReportUsage, AFinishedSessionIsReportedOnceAndADeletedOneWaitsForItsReport) {
  SessionFixture f;
  auto reporter = std::make_shared<FakeReporter>();
  f.rec.opts.usage_reporter = reporter;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.clock.Advance(2s);
  f.MustPass("s");
  f.clock.Advance(10min);
  f.SetSandboxCondition(f.layout.Sandbox(), "s", "Finished", "True", "PodSucceeded", "done");

  reporter->fail = true;
  const kube::ReconcileResult r = f.MustPass("s");
  // A failed report does not stop the session from completing; the pass asks to be run again
  // within 30 seconds.
  EXPECT_EQ(r.requeue_after, 30s) << "retried within half a minute";
  EXPECT_EQ(f.ReadSession("s").status.phase, "Completed");
  EXPECT_EQ(f.ReadSession("s").status.outcome->usage_report, "");

  // Deleted while the endpoint is down: the finalizer holds the session.
  f.DeleteObject(v1::AgentSession::GetResource(), kNs, "s");
  // While reporting fails, the deletion pass errors and the session stays in place.
  EXPECT_FALSE(f.Pass("s"));
  EXPECT_TRUE(f.SessionExists("s"));

  reporter->fail = false;
  // Once the endpoint answers, the report is sent and the session is removed, with exactly one
  // report carrying the reconciler's tier and the span between readiness and finish.
  f.MustPass("s");
  EXPECT_FALSE(f.SessionExists("s"));
  ASSERT_EQ(reporter->sent.size(), 1u);
  EXPECT_EQ(reporter->sent[0].tier, "gold");
  EXPECT_EQ(reporter->sent[0].user, "alice@example.com");
  EXPECT_EQ(reporter->sent[0].finished_at - reporter->sent[0].ready_at, 10min);
}

}  // namespace
}  // namespace op::session

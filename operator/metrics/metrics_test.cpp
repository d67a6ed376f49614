/*
 * Tests the metric catalogue against a fresh registry for each test. They check the exposition
 * order and types, the mapping from errors to reason labels, and the timing and error counting
 * done by Instrument, including real REST timeouts and cancellations. They also cover the per-key
 * session counts, the rule that each session event is counted once, and the ConfigMap size
 * arithmetic.
 */
#include "operator/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/context.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/rest.h"
#include "kube/testing/silent_server.h"

namespace op::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test registers the catalogue into its own registry, so counts never carry over between
    // tests. A failed assertion here stops the test before it runs.
    auto m = Register(registry_);
    ASSERT_TRUE(m) << m.error().message;
    m_ = *m;
  }
  kube::metrics::Registry registry_;
  Metrics m_;
};

TEST_F(MetricsTest, RegistersTheCatalogueInOrderWithHelpAndTypes) {
  const std::string text = registry_.Expose();
  const std::pair<std::string_view, std::string_view> want[] = {
      {kSessionReadySeconds, "histogram"}, {kSessionPhaseTransitions, "counter"},
      {kSessionOutcomes, "counter"},       {kTokenMintSeconds, "histogram"},
      {kWarmPoolReady, "gauge"},           {kReconcileErrors, "counter"},
      {kReconcileDuration, "histogram"},   {kRenderedConfigMapBytes, "gauge"},
      {kSessions, "gauge"},
  };
  // Each TYPE line must appear at a strictly larger offset than the one before it, which checks
  // the registration order.
  std::size_t last = 0;
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    const std::string type_line = "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    const std::size_t at = text.find(type_line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_NE(text.find("# HELP tavrin_reconcile_duration_seconds Reconcile latency by controller.\n"),
            std::string::npos);
  // The unlabelled token-mint histogram is exposed before any mint, without a 10 s bucket.
  EXPECT_NE(text.find("tavrin_token_mint_seconds_bucket{le=\"5\"} 0\n"), std::string::npos) << text;
  // The token-mint buckets stop at 5 s, so a 10 s bucket must not appear.
  EXPECT_EQ(text.find("tavrin_token_mint_seconds_bucket{le=\"10\"}"), std::string::npos);
}

TEST_F(MetricsTest, SecondRegistrationFails) {
  // Every name is already taken by SetUp, so the first registration fails.
  EXPECT_FALSE(Register(registry_));
}

TEST(ErrorReason, ApiReasonElseContextEndElseOther) {
  const kube::Resource cm{"", "v1", "configmaps", "ConfigMap", true};
  struct Case {
    std::string_view name;
    support::Error err;
    std::string_view want;
  } cases[] = {
      {"not found", kube::NotFoundStatus(cm, "x").ToError(), "NotFound"},
      {"wrapped conflict",
       support::Wrap(kube::ConflictStatus(cm, "x", "stale").ToError(), "update x"), "Conflict"},
      {"forbidden", support::Error("forbidden", 403, "Forbidden"), "Forbidden"},
      {"plain error", support::Error("boom"), "Other"},
      {"deadline", support::Wrap(support::Error("context deadline exceeded", 0, "DeadlineExceeded"),
                                 "get x"),
       "Timeout"},
      {"canceled", support::Error("context canceled", 0, "Canceled"), "Canceled"},
      {"code without reason", support::Error("bad gateway", 502), "Other"},
  };
  // Covers the API errors, plain or wrapped, then the context errors with code 0, then errors with
  // no reason, or with a code but no reason, which become "Other".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorReason(c.err), c.want);
  }
}

TEST_F(MetricsTest, InstrumentTimesEveryCallAndCountsErrorsByReason) {
  int calls = 0;
  auto reconcile = Instrument(m_, "toolpolicy", [&](const std::string& key) -> support::Result<int> {
    ++calls;
    if (key == "missing") return kube::NotFoundStatus({"", "v1", "configmaps", "ConfigMap", true}, key).ToError();
    if (key == "bad") return support::Fail("boom");
    return 7;
  });
  // Four calls in all: one success, one NotFound, then two plain failures. The duration count
  // therefore reaches 4, because successes are timed too, while the errors are NotFound 1 and
  // Other 2.
  support::Result<int> ok = reconcile(std::string("ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  support::Result<int> missing = reconcile(std::string("missing"));
  ASSERT_FALSE(missing);
  // Instrument returns the reconcile's error untouched.
  EXPECT_EQ(missing.error().reason, "NotFound");  // unchanged
  EXPECT_FALSE(reconcile(std::string("bad")));
  EXPECT_FALSE(reconcile(std::string("bad")));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(m_.reconcile_duration->WithLabels({"toolpolicy"}).Get().count, 4u);
  EXPECT_EQ(m_.reconcile_errors->WithLabels({"toolpolicy", "NotFound"}).Value(), 1);
  EXPECT_EQ(m_.reconcile_errors->WithLabels({"toolpolicy", "Other"}).Value(), 2);
}

TEST_F(MetricsTest, RestTimeoutsAndCancellationsCountAsTimeoutAndCanceled) {
  kube::testing::SilentServer server;
  auto client_with_timeout = [&](milliseconds timeout) {
    kube::RestConfig cfg;
    cfg.host = server.Url();
    cfg.timeout = timeout;
    auto client = kube::RestClient::New(cfg);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  };
  // The server never answers, so the 300 ms client times out with a deadline error, while the 30 s
  // client is stopped by cancelling its context.
  auto impatient = client_with_timeout(milliseconds(300));
  auto patient = client_with_timeout(seconds(30));
  ASSERT_TRUE(impatient && patient);
  // A reconcile that reads one object and wraps the failure, as reconcilers do.
  auto reconcile = Instrument(m_, "agent",
                              [&](const kube::Context& ctx, kube::RestClient* client) -> support::Result<int> {
                                // The test relies on this scope making the Get end when ctx is
                                // cancelled.
                                kube::RequestScope scope(ctx);
                                auto got = client->Get(kube::ConfigMap::GetResource(), "team", "a1");
                                if (!got) return support::Wrap(std::move(got).error(), "get Agent team/a1");
                                return 1;
                              });

  EXPECT_FALSE(reconcile(kube::Context(), impatient.get()));  // the server never answers
  kube::Context stopping;
  // The lambda gets a copy of the context, and cancelling that copy stops the reconcile, which
  // uses `stopping`.
  std::thread stop([stopping] {
    std::this_thread::sleep_for(milliseconds(100));
    stopping.Cancel();
  });
  EXPECT_FALSE(reconcile(stopping, patient.get()));  // the controller stops meanwhile
  stop.join();

  EXPECT_EQ(m_.reconcile_errors->WithLabels({"agent", "Timeout"}).Value(), 1);
  EXPECT_EQ(m_.reconcile_errors->WithLabels({"agent", "Canceled"}).Value(), 1);
  // Both errors stay classified after being wrapped, so none is counted as "Other".
  EXPECT_EQ(m_.reconcile_errors->WithLabels({"agent", "Other"}).Value(), 0);
}

TEST_F(MetricsTest, SessionsAreCountedPerKeyInSortedOrder) {
  m_.sessions->Set("team-a", "s1", "standard", "Running");
  m_.sessions->Set("team-a", "s2", "standard", "Pending");
  m_.sessions->Set("team-a", "s3", "standard", "Running");
  m_.sessions->Set("team-0", "s1", "zz", "Running");
  // s3 keeps "Running", so team-a/standard/Running counts both s1 and s3.
  m_.sessions->Set("team-a", "s3", "standard", "");  // empty phase keeps the entry
  const std::string text = registry_.Expose();
  const std::string want =
      "tavrin_sessions{namespace=\"team-0\",tier=\"zz\",phase=\"Running\"} 1\n"
      "tavrin_sessions{namespace=\"team-a\",tier=\"standard\",phase=\"Pending\"} 1\n"
      "tavrin_sessions{namespace=\"team-a\",tier=\"standard\",phase=\"Running\"} 2\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;

  // Forgetting an unknown session changes nothing, which leaves only the Running group with its 2
  // sessions.
  m_.sessions->Forget("team-a", "s2");
  m_.sessions->Forget("team-0", "s1");
  m_.sessions->Forget("nowhere", "x");
  const std::vector<kube::metrics::Sample> samples = m_.sessions->Collect();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].value, 2);
}

TEST_F(MetricsTest, SessionMetricsCountWhatAReconcileFirstWrote) {
  SessionStatusView none;
  SessionStatusView pending{"Pending", "Accepted", std::nullopt, "", std::nullopt};
  SessionStatusView running{"Running", "SandboxReady", milliseconds(2500), "SandboxClaim",
                            std::nullopt};
  SessionStatusView done = running;
  done.phase = "Succeeded";
  done.ready_reason = "Completed";
  done.outcome_result = "Succeeded";

  // Walks one session through none, Pending, Running and Succeeded. The repeated status calls add
  // nothing, so each transition, the 2.5 s claim readiness and the outcome are counted once. The
  // tracker ends with that single session in phase Succeeded.
  RecordSessionMetrics(m_, "ns", "s", "gold", none, pending);
  RecordSessionMetrics(m_, "ns", "s", "gold", pending, pending);  // nothing changed
  RecordSessionMetrics(m_, "ns", "s", "gold", pending, running);
  RecordSessionMetrics(m_, "ns", "s", "gold", running, done);
  RecordSessionMetrics(m_, "ns", "s", "gold", done, done);

  EXPECT_EQ(m_.session_phase_transitions->WithLabels({"None", "Pending", "Accepted"}).Value(), 1);
  EXPECT_EQ(m_.session_phase_transitions->WithLabels({"Pending", "Running", "SandboxReady"}).Value(), 1);
  EXPECT_EQ(m_.session_phase_transitions->WithLabels({"Running", "Succeeded", "Completed"}).Value(), 1);
  auto ready = m_.session_ready_seconds->WithLabels({"gold", "claim"}).Get();
  EXPECT_EQ(ready.count, 1u);
  EXPECT_DOUBLE_EQ(ready.sum, 2.5);
  EXPECT_EQ(m_.session_ready_seconds->WithLabels({"gold", "direct"}).Get().count, 0u);
  EXPECT_EQ(m_.session_outcomes->WithLabels({"gold", "Succeeded"}).Value(), 1);
  const auto samples = m_.sessions->Collect();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].labels[2].second, "Succeeded");
}

TEST_F(MetricsTest, DirectSandboxReadinessIsModeDirect) {
  SessionStatusView before{"Pending", "", std::nullopt, "Sandbox", std::nullopt};
  SessionStatusView after{"Running", "", seconds(1), "Sandbox", std::nullopt};
  // Kind "Sandbox" gives mode "direct".
  RecordSessionMetrics(m_, "ns", "s", "std", before, after);
  EXPECT_EQ(m_.session_ready_seconds->WithLabels({"std", "direct"}).Get().count, 1u);
}

TEST_F(MetricsTest, ConfigMapSizeSumsKeysAndValues) {
  ObserveConfigMapSize(m_, "tavrin-policies", {{"policies.json", R"({"policies":[]})"}},
                       {{"bin", std::string("\0\1\2", 3)}});
  // "policies.json" has 13 bytes and the JSON value 15, "bin" 3, and the value 3 including its
  // NUL, which is kept by the explicit length.
  EXPECT_EQ(m_.rendered_configmap_bytes->WithLabels({"tavrin-policies"}).Value(),
            13 + 15 + 3 + 3);
}

}  // namespace
}  // namespace op::metrics

/*
 * Tests the publisher against the test environment's API server. The tests cover the backoff
 * sequence, the ConfigMap it creates or overwrites, retrying while the namespace is missing, and
 * both ways a stop ends Run. A fake clock fixes updatedAt. Injected Sleep functions record the
 * waits or request a stop instead of sleeping.
 */
#include "operator/buildinfo/publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kube/kinds.h"
#include "operator/testing/env.h"

namespace op::buildinfo {
namespace {

using std::chrono::seconds;

kube::ConfigMap Read(testenv::Env& env) { return env.Get<kube::ConfigMap>("tavrin-system", "tavrin-operator-info"); }

Info TestInfo() {
  Info info = NewWithRecord("operator", "v0.1.0", "0123456789abcdef", "2026-01-01T00:00:00Z", nullptr);
  info.go_version = "g++ 12.2.0";
  return info;
}

// Seconds after a fixed base instant, so updatedAt in the expected data can be predicted exactly.
std::chrono::system_clock::time_point At(int s) {
  return std::chrono::system_clock::time_point(seconds(1767225600 + s));  // 2026-01-01
}

// Ten steps: 1 doubles to 64 by the seventh entry, and each later call keeps 64.
TEST(InfoPublisher, WaitsDoubleUpToSixtyFourSeconds) {
  std::vector<int> waits;
  seconds w(1);
  for (int i = 0; i < 10; ++i) {
    waits.push_back(static_cast<int>(w.count()));
    w = InfoPublisher::NextWait(w);
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64, 64}));
}

// The namespace exists, so one attempt creates the object with all four labels and nine data keys.
// updatedAt comes from the fake clock at the base plus 5 s.
TEST(InfoPublisher, CreatesTheConfigMapWithLabelsAndEveryKey) {
  testenv::Env env;
  const support::FakeClock clock(At(5));
  InfoPublisher pub(env.api(), TestInfo(), "tavrin-system", "op-0", support::Logger(), {}, &clock);
  ASSERT_TRUE(pub.PublishOnce());
  const kube::ConfigMap cm = Read(env);
  EXPECT_EQ(cm.metadata.labels,
            (std::map<std::string, std::string>{{"app.kubernetes.io/managed-by", "tavrin-operator"},
                                                {"app.kubernetes.io/name", "tavrin-operator"},
                                                {"app.kubernetes.io/part-of", "tavrin"},
                                                {"app.kubernetes.io/component", "operator"}}));
  EXPECT_EQ(cm.data,
            (std::map<std::string, std::string>{{"component", "operator"},
                        {"version", "v0.1.0"},
                        {"commit", "0123456789abcdef"},
                        {"buildDate", "2026-01-01T00:00:00Z"},
                        {"goVersion", "g++ 12.2.0"},
                        {"platform", TestInfo().platform},
                        {"tags", ""},
                        {"pod", "op-0"},
                        {"updatedAt", "2026-01-01T00:00:05Z"}}));
}

// The mutator assigns the data wholesale. The stale key vanishes, pod is overwritten and exactly
// the nine published keys remain, while the label of the existing object is kept.
TEST(InfoPublisher, ReplacesTheWholeDataOfAnExistingConfigMapAndKeepsLabels) {
  testenv::Env env;
  kube::ConfigMap existing;
  existing.metadata.namespace_ = "tavrin-system";
  existing.metadata.name = "tavrin-operator-info";
  existing.metadata.labels = {{"x", "y"}};
  existing.data = {{"stale", "1"}, {"pod", "op-1"}};
  env.Create(existing);
  const support::FakeClock clock(At(0));
  InfoPublisher pub(env.api(), TestInfo(), "tavrin-system", "op-0", support::Logger(), {}, &clock);
  ASSERT_TRUE(pub.PublishOnce());
  const kube::ConfigMap cm = Read(env);
  EXPECT_EQ(cm.metadata.labels, (std::map<std::string, std::string>{{"x", "y"}}));
  EXPECT_FALSE(cm.data.contains("stale"));
  EXPECT_EQ(cm.data.at("pod"), "op-0");
  EXPECT_EQ(cm.data.size(), 9u);
}

// Traces ten attempts. The first fails on the injected get error. The next eight get NotFound and
// their create is refused. The sleep then creates the namespace, so the tenth create succeeds.
// That gives nine waits (1 ... 64, 64, 64) and nine creates.
TEST(InfoPublisher, RetriesWithBackoffUntilTheNamespaceExists) {
  testenv::EnvOptions no_namespace;
  no_namespace.namespaces.clear();
  testenv::Env env(no_namespace);
  // One server error, then NotFound namespace until it is created.
  env.FailCalls(testenv::Calls("get", "configmaps"), testenv::ServerError("etcdserver: request timed out"), 1);
  std::vector<int> waits;
  std::ostringstream logs;
  support::LogOptions lo;
  support::Logger log = support::Logger::New(lo, std::make_shared<support::LogSink>(&logs));
  const support::FakeClock clock(At(0));
  InfoPublisher pub(
      env.api(), TestInfo(), "tavrin-system", "op-0", log,
      [&](seconds d, std::stop_token) {
        waits.push_back(static_cast<int>(d.count()));
        // The namespace is created inside the ninth sleep, so the attempt right after it is the
        // first that can succeed.
        if (waits.size() == 9) env.CreateNamespace("tavrin-system");
        return true;
      },
      &clock);
  pub.Run(std::stop_token());
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  // Eight refused creates, one that succeeded, and nothing after it.
  EXPECT_EQ(env.Requests("create", "configmaps"), 9);
  EXPECT_EQ(env.Requests("update", "configmaps"), 0);
  EXPECT_EQ(Read(env).data.at("pod"), "op-0");
  // The sink receives serialized entries, so the checks match the logger name, the message and the
  // configMap key as text.
  const std::string text = logs.str();
  EXPECT_NE(text.find(R"("logger":"buildinfo","msg":"tavrin-operator build")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"cannot publish build info yet","configMap":"tavrin-system/tavrin-operator-info")"),
            std::string::npos)
      << text;
}

// No clock is given, so the real clock stamps updatedAt. The third sleep requests a stop and
// returns false. Run returns at once, after three attempts that each made one refused create.
TEST(InfoPublisher, StopEndsTheRetryLoop) {
  testenv::EnvOptions no_namespace;  // the namespace never appears
  no_namespace.namespaces.clear();
  testenv::Env env(no_namespace);
  int attempts = 0;
  std::stop_source stop;
  InfoPublisher pub(env.api(), TestInfo(), "tavrin-system", "op-0", support::Logger(),
                    [&](seconds, std::stop_token) {
                      if (++attempts == 3) stop.request_stop();
                      return attempts < 3;
                    });
  pub.Run(stop.get_token());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(env.Requests("create", "configmaps"), 3);
  EXPECT_FALSE(env.Find<kube::ConfigMap>("tavrin-system", "tavrin-operator-info"));
}

// Uses the default SleepOrStop. The first wait is 1 s, and the stop arrives after 50 ms and wakes
// it early. Without the stop, Run would never return here because the namespace never appears.
TEST(InfoPublisher, StopInterruptsTheRealWait) {
  testenv::EnvOptions no_namespace;  // the namespace never appears: only a stop ends Run
  no_namespace.namespaces.clear();
  testenv::Env env(no_namespace);
  std::stop_source stop;
  InfoPublisher pub(env.api(), TestInfo(), "tavrin-system", "op-0", support::Logger());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  pub.Run(stop.get_token());
  EXPECT_FALSE(env.Find<kube::ConfigMap>("tavrin-system", "tavrin-operator-info"));
}

}  // namespace
}  // namespace op::buildinfo

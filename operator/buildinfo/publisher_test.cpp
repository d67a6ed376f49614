#include "operator/buildinfo/publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kube/errors.h"

namespace op::buildinfo {
namespace {

using std::chrono::seconds;

// ConfigMaps only, in memory; a namespace must exist before objects are
// created in it, as on a real server.
class FakeConfigMaps : public kube::ApiClient {
 public:
  std::set<std::string> namespaces;
  std::map<std::string, kube::Json> objects;  // "ns/name"
  int fail_gets = 0;                           // the next N gets fail with a 500
  int writes = 0;

  support::Result<kube::Json> Get(const kube::Resource& r, std::string_view ns,
                                  std::string_view name) override {
    if (fail_gets > 0) {
      --fail_gets;
      return support::Fail("etcdserver: request timed out", 500, "InternalError");
    }
    auto it = objects.find(Key(ns, name));
    if (it == objects.end()) return kube::NotFoundStatus(r, name).ToError();
    return it->second;
  }
  support::Result<kube::Json> Create(const kube::Resource& r, std::string_view ns,
                                     const kube::Json& obj) override {
    if (!namespaces.contains(std::string(ns))) {
      return kube::NotFoundStatus({"", "v1", "namespaces", "Namespace", false}, ns).ToError();
    }
    const std::string name = obj["metadata"]["name"];
    if (objects.contains(Key(ns, name))) return kube::AlreadyExistsStatus(r, name).ToError();
    ++writes;
    return objects[Key(ns, name)] = obj;
  }
  support::Result<kube::Json> Update(const kube::Resource& r, std::string_view ns,
                                     const kube::Json& obj) override {
    const std::string name = obj["metadata"]["name"];
    auto it = objects.find(Key(ns, name));
    if (it == objects.end()) return kube::NotFoundStatus(r, name).ToError();
    ++writes;
    return it->second = obj;
  }
  support::Result<kube::Json> List(const kube::Resource&, std::string_view,
                                   const kube::ListOptions&) override {
    return support::Fail("not used");
  }
  support::Result<kube::Json> UpdateStatus(const kube::Resource&, std::string_view,
                                           const kube::Json&) override {
    return support::Fail("not used");
  }
  support::Result<kube::Json> Patch(const kube::Resource&, std::string_view, std::string_view,
                                    kube::PatchType, const kube::Json&, std::string_view) override {
    return support::Fail("not used");
  }
  support::Result<kube::Json> Delete(const kube::Resource&, std::string_view, std::string_view,
                                     const kube::DeleteOptions&) override {
    return support::Fail("not used");
  }
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource&, std::string_view,
                                                            const kube::ListOptions&) override {
    return support::Fail("not used");
  }

  static std::string Key(std::string_view ns, std::string_view name) {
    return std::string(ns) + "/" + std::string(name);
  }
};

Info TestInfo() {
  Info info = NewWithRecord("operator", "v0.1.0", "0123456789abcdef", "2026-01-01T00:00:00Z", nullptr);
  info.go_version = "g++ 12.2.0";
  return info;
}

std::chrono::system_clock::time_point At(int s) {
  return std::chrono::system_clock::time_point(seconds(1767225600 + s));  // 2026-01-01
}

TEST(InfoPublisher, WaitsDoubleUpToSixtyFourSeconds) {
  std::vector<int> waits;
  seconds w(1);
  for (int i = 0; i < 10; ++i) {
    waits.push_back(static_cast<int>(w.count()));
    w = InfoPublisher::NextWait(w);
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64, 64}));
}

TEST(InfoPublisher, CreatesTheConfigMapWithLabelsAndEveryKey) {
  FakeConfigMaps api;
  api.namespaces.insert("tavrin-system");
  const support::FakeClock clock(At(5));
  InfoPublisher pub(api, TestInfo(), "tavrin-system", "op-0", support::Logger(), {}, &clock);
  ASSERT_TRUE(pub.PublishOnce());
  const kube::Json& cm = api.objects.at("tavrin-system/tavrin-operator-info");
  EXPECT_EQ(cm["metadata"]["labels"],
            (kube::Json{{"app.kubernetes.io/managed-by", "tavrin-operator"},
                        {"app.kubernetes.io/name", "tavrin-operator"},
                        {"app.kubernetes.io/part-of", "tavrin"},
                        {"app.kubernetes.io/component", "operator"}}));
  EXPECT_EQ(cm["data"],
            (kube::Json{{"component", "operator"},
                        {"version", "v0.1.0"},
                        {"commit", "0123456789abcdef"},
                        {"buildDate", "2026-01-01T00:00:00Z"},
                        {"goVersion", "g++ 12.2.0"},
                        {"platform", TestInfo().platform},
                        {"tags", ""},
                        {"pod", "op-0"},
                        {"updatedAt", "2026-01-01T00:00:05Z"}}));
}

TEST(InfoPublisher, ReplacesTheWholeDataOfAnExistingConfigMapAndKeepsLabels) {
  FakeConfigMaps api;
  api.namespaces.insert("tavrin-system");
  api.objects["tavrin-system/tavrin-operator-info"] = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata",
       {{"name", "tavrin-operator-info"}, {"namespace", "tavrin-system"}, {"labels", {{"x", "y"}}}}},
      {"data", {{"stale", "1"}, {"pod", "op-1"}}},
  };
  const support::FakeClock clock(At(0));
  InfoPublisher pub(api, TestInfo(), "tavrin-system", "op-0", support::Logger(), {}, &clock);
  ASSERT_TRUE(pub.PublishOnce());
  const kube::Json& cm = api.objects.at("tavrin-system/tavrin-operator-info");
  EXPECT_EQ(cm["metadata"]["labels"], (kube::Json{{"x", "y"}}));
  EXPECT_FALSE(cm["data"].contains("stale"));
  EXPECT_EQ(cm["data"]["pod"], "op-0");
  EXPECT_EQ(cm["data"].size(), 9u);
}

TEST(InfoPublisher, RetriesWithBackoffUntilTheNamespaceExists) {
  FakeConfigMaps api;
  api.fail_gets = 1;  // one server error, then NotFound namespace until it is created
  std::vector<int> waits;
  std::ostringstream logs;
  support::LogOptions lo;
  support::Logger log = support::Logger::New(lo, std::make_shared<support::LogSink>(&logs));
  const support::FakeClock clock(At(0));
  InfoPublisher pub(
      api, TestInfo(), "tavrin-system", "op-0", log,
      [&](seconds d, std::stop_token) {
        waits.push_back(static_cast<int>(d.count()));
        if (waits.size() == 9) api.namespaces.insert("tavrin-system");
        return true;
      },
      &clock);
  pub.Run(std::stop_token());
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  EXPECT_EQ(api.writes, 1);
  EXPECT_TRUE(api.objects.contains("tavrin-system/tavrin-operator-info"));
  const std::string text = logs.str();
  EXPECT_NE(text.find(R"("logger":"buildinfo","msg":"tavrin-operator build")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"cannot publish build info yet","configMap":"tavrin-system/tavrin-operator-info")"),
            std::string::npos)
      << text;
}

TEST(InfoPublisher, StopEndsTheRetryLoop) {
  FakeConfigMaps api;  // the namespace never appears
  int attempts = 0;
  std::stop_source stop;
  InfoPublisher pub(api, TestInfo(), "tavrin-system", "op-0", support::Logger(),
                    [&](seconds, std::stop_token) {
                      if (++attempts == 3) stop.request_stop();
                      return attempts < 3;
                    });
  pub.Run(stop.get_token());
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(api.objects.empty());
}

TEST(InfoPublisher, StopInterruptsTheRealWait) {
  FakeConfigMaps api;  // the namespace never appears: only a stop ends Run
  std::stop_source stop;
  InfoPublisher pub(api, TestInfo(), "tavrin-system", "op-0", support::Logger());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  pub.Run(stop.get_token());
  EXPECT_TRUE(api.objects.empty());
}

}  // namespace
}  // namespace op::buildinfo

/*
 * Tests how LoadConfig picks and merges its sources (an explicit kubeconfig path, the KUBECONFIG
 * list, the in-cluster service account, the home file) and how ParseKubeconfig reports bad input.
 * Each test gets a private temporary directory. It also gets a fake environment map that reaches
 * LoadConfig through LoadOptions.getenv. Opts points home and the service-account directory inside
 * that temporary tree, so each test controls every source simply by writing files and setting map
 * entries.
 */
#include "kube/config.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kube {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests from sharing files.
    dir_ = fs::temp_directory_path() / ("kubecfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Removes the whole tree, including every file Write created.
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories first, so names such as "a/one.yaml" work. Returns the full
  // path, ready to be used in KUBECONFIG or as the kubeconfig flag.
  std::string Write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  LoadOptions Opts() {
    LoadOptions o;
    // The lambda captures `this`, so env_ changes made after Opts() still affect later loads. The
    // count check returns an empty string for unset keys without inserting them into the map.
    o.getenv = [this](const std::string& k) { return env_.count(k) ? env_[k] : std::string(); };
    // These directories exist only when a test writes files under them, so an untouched home or
    // "sa" counts as absent.
    o.home = (dir_ / "home").string();
    o.service_account_dir = (dir_ / "sa").string();
    return o;
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// Defines cluster c1 with a trailing slash on its server and a relative CA path. Context "two"
// names cluster c2 and user u2, which this file does not define.
constexpr const char* kOne = R"(
apiVersion: v1
kind: Config
current-context: one
clusters:
- name: c1
  cluster:
    server: https://one.example:6443/
    certificate-authority: certs/ca.crt
contexts:
- name: one
  context: {cluster: c1, user: u1, namespace: team-a}
- name: two
  context: {cluster: c2, user: u2}
users:
- name: u1
  user:
    token: tok-one
    client-certificate-data: aGVsbG8=
)";

// Redefines c1, which must lose to the earlier file. It supplies c2 and u2, whose tokenFile is
// relative to this file's directory.
constexpr const char* kTwo = R"(
current-context: two
clusters:
- name: c1
  cluster: {server: https://ignored.example}
- name: c2
  cluster: {server: https://two.example, insecure-skip-tls-verify: true}
users:
- name: u2
  user: {tokenFile: tok}
)";

TEST_F(ConfigTest, KubeconfigEnvMergesFirstValueWinsAndResolvesRelativePaths) {
  const std::string one = Write("a/one.yaml", kOne);
  const std::string two = Write("b/two.yaml", kTwo);
  // The colon-separated list starts with a file that does not exist; the load still succeeds, so
  // missing entries are skipped.
  env_["KUBECONFIG"] = (dir_ / "missing").string() + ":" + one + ":" + two;
  auto c = LoadConfig(Opts());
  ASSERT_TRUE(c) << c.error().message;
  // The trailing slash of the server is dropped.
  EXPECT_EQ(c->host, "https://one.example:6443");  // c1 from the first file
  EXPECT_EQ(c->bearer_token, "tok-one");
  EXPECT_EQ(c->namespace_, "team-a");
  // The relative certificate-authority path resolves against the directory of the file that
  // defined it ("a/"), not the working directory.
  EXPECT_EQ(c->ca_file, (dir_ / "a/certs/ca.crt").string());
  // The *-data field arrives decoded in client_cert_data.
  EXPECT_EQ(c->client_cert_data, "hello");

  LoadOptions o = Opts();
  // Context "two" comes from the first file, but its cluster and user come from the second. Their
  // relative tokenFile therefore resolves under "b/".
  o.context = "two";
  c = LoadConfig(o);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->host, "https://two.example");
  EXPECT_TRUE(c->insecure_skip_tls_verify);
  EXPECT_EQ(c->bearer_token_file, (dir_ / "b/tok").string());
}

TEST_F(ConfigTest, FlagWinsAndMustExist) {
  env_["KUBECONFIG"] = Write("env.yaml", kTwo);
  LoadOptions o = Opts();
  // The flag takes precedence over KUBECONFIG: the host is the one from kOne, not kTwo.
  o.kubeconfig = Write("flag.yaml", kOne);
  auto c = LoadConfig(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "https://one.example:6443");
  // Unlike a missing KUBECONFIG entry, a missing flag path is an error.
  o.kubeconfig = (dir_ / "nope.yaml").string();
  c = LoadConfig(o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("does not exist"), std::string::npos);
}

TEST_F(ConfigTest, InClusterComesBeforeHomeFile) {
  Write("home/.kube/config", kOne);
  Write("sa/token", "sa-token\n");
  Write("sa/ca.crt", "PEM");
  Write("sa/namespace", "operators\n");
  // These two variables select in-cluster configuration even though a home config file also
  // exists.
  env_["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  env_["KUBERNETES_SERVICE_PORT"] = "443";
  auto c = LoadConfig(Opts());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->host, "https://10.0.0.1:443");
  // The token is given as a file path, not as its contents. The namespace has its trailing newline
  // trimmed.
  EXPECT_EQ(c->bearer_token_file, (dir_ / "sa/token").string());
  EXPECT_EQ(c->ca_file, (dir_ / "sa/ca.crt").string());
  EXPECT_EQ(c->namespace_, "operators");

  env_.clear();
  // With the environment cleared, loading falls back to the home file.
  c = LoadConfig(Opts());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "https://one.example:6443");
}

TEST_F(ConfigTest, ClearErrors) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string context;
    std::string want;
  } cases[] = {
      {"unknown context", kOne, "nope", "context \"nope\" does not exist"},
      {"missing cluster", kOne, "two", "cluster \"c2\" of context \"two\" does not exist"},
      {"not yaml", "clusters: [", "", "invalid kubeconfig"},
      {"not a mapping", "- a\n- b\n", "", "expected a mapping"},
      {"empty", "", "", "empty"},
      {"bad data", "current-context: x\nclusters: [{name: c, cluster: {server: s, certificate-authority-data: '!!'}}]\n"
                    "contexts: [{name: x, context: {cluster: c}}]\n", "", "certificate-authority-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty context means the file's current-context. Each message must contain the expected
    // fragment; the full text need not match.
    auto r = ParseKubeconfig(c.yaml, c.context);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
  // Nothing was written and the environment is empty, so no source exists.
  auto none = LoadConfig(Opts());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("no Kubernetes configuration found"), std::string::npos);
}

}  // namespace
}  // namespace kube

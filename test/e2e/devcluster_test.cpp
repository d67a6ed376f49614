// End-to-end tests of the cluster as kubectl and raw HTTP clients see it, on
// both targets (tavrin-devcluster and the real control plane): discovery,
// CRDs with printer columns, typing and pruning, protobuf bodies from kubectl,
// watches, finalizers and owners, conflicts and the real error statuses; and
// the local cluster's own flags (watch history, fault injection, SIGINT).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/e2e/harness.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Single-quotes a string for sh; each embedded quote becomes `'\''` (close, escaped quote,
// reopen), e.g. `it's` becomes `'it'\''s'`.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct Result {
  // Stays -1 when popen fails or the command dies from a signal.
  int code = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command bounded to 60 seconds.
Result Sh(const std::string& cmd) {
  Result r;
  // The 60-second limit comes from `timeout`, which exits 124 when it fires; `2>&1` on the outer
  // command merges stderr into the captured output.
  const std::string full = "timeout 60 sh -c " + Quote(cmd) + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // An exit by signal is reported as -1, the same as a failed popen.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Returns whatever could be read, which is an empty string for a missing file; the watch and
// delete checks poll files this way.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  // Truncates any earlier content, so each call replaces the whole file.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Starts a process with its output in `log`; it is killed if this process dies.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child is SIGKILLed if the parent dies, so watchers, deleters and servers do not outlive
    // a crashed test run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the log cannot be opened, the child keeps the test's own stdout and stderr.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH; if it returns, the exec failed, and 127 follows the shell's "command
    // not found" convention; `_exit` skips the parent's atexit handlers and stdio buffers that
    // were copied by fork.
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for the process; returns its exit code or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 15s) {
  return e2e::Eventually(f, limit);
}

// Namespaced Widget with short name `wd`, a status subresource and two printer columns, which
// become the REPLICAS and AGE table headers; the schema types `replicas` and `color`, and fields
// outside it are subject to the strictness and pruning checked below.
constexpr const char* kWidgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.e2e.example.com
spec:
  group: e2e.example.com
  names: {kind: Widget, plural: widgets, singular: widget, shortNames: [wd], listKind: WidgetList}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    additionalPrinterColumns:
    - {name: Replicas, type: integer, jsonPath: .spec.replicas}
    - {name: Age, type: date, jsonPath: .metadata.creationTimestamp}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              replicas: {type: integer}
              color: {type: string}
          status:
            type: object
            properties:
              ready: {type: boolean}
)";

// A second CRD loaded at start through --crds.
constexpr const char* kGadgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gadgets.e2e.example.com
spec:
  group: e2e.example.com
  names: {kind: Gadget, plural: gadgets, singular: gadget}
  scope: Cluster
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        x-kubernetes-preserve-unknown-fields: true
)";

// One cluster serves every test in the suite, so each test uses its own object names or
// namespaces, and steps such as the CRD apply are written to be repeatable.
class DevclusterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here is recorded instead of asserted; SetUp then fails each test with this reason.
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) {
      missing_ = missing;
      return;
    }
    // curl is required for the raw HTTP tests through Curl.
    if (Sh("command -v curl").code != 0) {
      missing_ = "no curl";
      return;
    }
    const fs::path dir = e2e::TempDir("cluster");
    fs::create_directories(dir / "crds");
    // The Gadget CRD file must be on disk before Start, because the cluster loads it from the
    // `crds` option at startup.
    WriteFile(dir / "crds" / "gadget.yaml", kGadgetCrd);
    cluster_ = new e2e::Cluster(dir);
    e2e::Cluster::Options options;
    options.crds = {(dir / "crds").string()};
    // A watch history of 40 events is what WatchFromACompactedResourceVersionIsGone relies on;
    // `--v 4` makes the server log each request, which ServerLog reads.
    options.local_flags = {"--watch-history", "40", "--v", "4"};
    std::string why;
    if (!cluster_->Start(&why, options)) missing_ = "the cluster did not start: " + why;
    // Set even when Start failed; no test reaches them then, because SetUp fails first.
    dir_ = dir;
    kubeconfig_ = cluster_->kubeconfig();
  }

  static void TearDownTestSuite() {
    if (cluster_ != nullptr) {
      // Stop must report exit code 0, so a crash or unclean shutdown at the end of the suite also
      // fails.
      EXPECT_EQ(cluster_->Stop(), std::optional<int>(0)) << "the cluster must exit 0 on SIGTERM";
    }
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (!missing_.empty()) FAIL() << missing_;
  }

  // kubectl against the cluster, with its own discovery cache.
  static Result Kubectl(const std::string& args) {
    // The arguments are appended unquoted and parsed by sh, so callers wrap JSON patches in single
    // quotes themselves.
    return Sh("KUBECACHEDIR=" + Quote((dir_ / "kube-cache").string()) + " " + Quote(e2e::KubectlPath()) +
              " --kubeconfig " + Quote(kubeconfig_.string()) + " " + args);
  }
  static Result Apply(const std::string& yaml, const std::string& extra = "") {
    // Every call overwrites the same `in.yaml`, so Apply calls must not overlap.
    WriteFile(dir_ / "in.yaml", yaml);
    return Kubectl("apply -f " + Quote((dir_ / "in.yaml").string()) + " " + extra);
  }
  static Json GetJson(const std::string& what) {
    Result r = Kubectl("get " + what + " -o json");
    // A failed get returns JSON null; unparsable output becomes a discarded value, so callers
    // check `is_object` before trusting fields.
    if (r.code != 0) return nullptr;
    return Json::parse(r.out, nullptr, false);
  }
  // A raw HTTPS call: returns "<code>\n<body>".
  static Result Curl(const std::string& method, const std::string& path, const std::string& body_file = "",
                     const std::string& content_type = "application/json", bool token = true) {
    // `-w` appends a newline and the HTTP status after the body, so the last line of the output is
    // always the code.
    std::string cmd = "curl -sS --max-time 30 --cacert " + Quote(cluster_->ca_file().string()) + " -X " + method +
                      " -w '\\n%{http_code}'";
    // `token = false` sends no Authorization header, for the anonymous request check.
    if (token) cmd += " -H " + Quote("Authorization: Bearer " + cluster_->token());
    if (!body_file.empty()) {
      cmd += " -H " + Quote("Content-Type: " + content_type) + " --data-binary @" + Quote(body_file);
    }
    return Sh(cmd + " " + Quote(cluster_->server() + path));
  }
  // Takes the text after the last newline, e.g. "{...}\n404" gives 404; BodyOf parses everything
  // before that newline.
  static int CodeOf(const Result& r) { return std::atoi(r.out.substr(r.out.rfind('\n') + 1).c_str()); }
  static Json BodyOf(const Result& r) { return Json::parse(r.out.substr(0, r.out.rfind('\n')), nullptr, false); }
  // The local cluster's request log (it runs with --v 4).
  static std::string ServerLog() { return cluster_->cluster()->Err(); }

  // Apply is idempotent, so every test can call this; the wait lasts until the new resource is
  // served, up to 15 seconds.
  static bool EnsureWidgetCrd() {
    if (Apply(kWidgetCrd).code != 0) return false;
    return Eventually([] { return Kubectl("get widgets").code == 0; });
  }

  static inline std::string missing_;
  static inline e2e::Cluster* cluster_ = nullptr;
  static inline fs::path dir_;
  static inline fs::path kubeconfig_;
};

TEST_F(DevclusterE2E, ApiResourcesAndVersion) {
  Result r = Kubectl("api-resources");
  ASSERT_EQ(r.code, 0) << r.out;
  // "gadgets" can only appear here because the CRD was loaded through `--crds` at startup.
  for (const char* want : {"configmaps", "namespaces", "leases", "customresourcedefinitions", "gadgets"}) {
    EXPECT_TRUE(Contains(r.out, want)) << want << "\n" << r.out;
  }
  Result v = Kubectl("version -o json");
  ASSERT_EQ(v.code, 0) << v.out;
  Json version = Json::parse(v.out, nullptr, false);
  // The server speaks the minor version of the kubectl the tests drive.
  EXPECT_EQ(version["serverVersion"]["minor"], version["clientVersion"]["minor"]) << v.out;
}

TEST_F(DevclusterE2E, CrdThenObjectsGetDescribeAndPatch) {
  ASSERT_TRUE(EnsureWidgetCrd());
  Result created = Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: w1\nspec:\n  replicas: 2\n  color: red\n");
  ASSERT_EQ(created.code, 0) << created.out;
  EXPECT_TRUE(Contains(created.out, "widget.e2e.example.com/w1 created")) << created.out;

  Result table = Kubectl("get widgets");
  ASSERT_EQ(table.code, 0) << table.out;
  EXPECT_TRUE(Contains(table.out, "NAME")) << table.out;
  EXPECT_TRUE(Contains(table.out, "REPLICAS")) << table.out;
  EXPECT_TRUE(Contains(table.out, "AGE")) << table.out;
  EXPECT_TRUE(Contains(table.out, "w1")) << table.out;

  Json w = GetJson("widget w1");
  ASSERT_TRUE(w.is_object());
  EXPECT_EQ(w["spec"]["replicas"], 2);
  // A new object starts at generation 1; each of the two spec patches below raises it by one,
  // giving 3.
  EXPECT_EQ(w["metadata"]["generation"], 1);

  // Merge and JSON patches are both accepted for custom resources, unlike the strategic patch
  // tried next.
  ASSERT_EQ(Kubectl("patch widget w1 --type=merge -p '{\"spec\":{\"replicas\":5}}'").code, 0);
  ASSERT_EQ(Kubectl("patch widget w1 --type=json -p '[{\"op\":\"replace\",\"path\":\"/spec/color\",\"value\":\"blue\"}]'").code, 0);
  w = GetJson("widget w1");
  EXPECT_EQ(w["spec"]["replicas"], 5);
  EXPECT_EQ(w["spec"]["color"], "blue");
  EXPECT_EQ(w["metadata"]["generation"], 3);

  // Strategic merge patch is not served for custom resources (415).
  Result smp = Kubectl("patch widget w1 --type=strategic -p '{\"spec\":{\"replicas\":1}}'");
  // The error wording differs between targets, so either phrase is accepted.
  EXPECT_NE(smp.code, 0);
  EXPECT_TRUE(Contains(smp.out, "unknown format") || Contains(smp.out, "not supported")) << smp.out;

  Result describe = Kubectl("describe widget w1");
  ASSERT_EQ(describe.code, 0) << describe.out;
  // The spacing matches describe's column alignment exactly.
  EXPECT_TRUE(Contains(describe.out, "Name:         w1")) << describe.out;
  EXPECT_TRUE(Contains(describe.out, "Replicas:  5")) << describe.out;

  // Applying again with a change is a client-side apply patch.
  Result again = Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: w1\nspec:\n  replicas: 7\n  color: red\n");
  ASSERT_EQ(again.code, 0) << again.out;
  // The re-apply changes `replicas` while `color` goes back to "red".
  EXPECT_EQ(GetJson("widget w1")["spec"]["replicas"], 7);
}

TEST_F(DevclusterE2E, CustomResourceTypingAndPruning) {
  ASSERT_TRUE(EnsureWidgetCrd());
  // A value of the wrong type: 422 with the real message shape.
  Result bad = Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: typed\nspec:\n  replicas: three\n");
  // kubectl exits non-zero and its output carries the server's 422 message in the exact wording of
  // the real server.
  EXPECT_NE(bad.code, 0);
  EXPECT_TRUE(Contains(bad.out, "The Widget \"typed\" is invalid: spec.replicas: Invalid value: \"string\": "
                                "spec.replicas in body must be of type integer: \"string\""))
      << bad.out;

  // kubectl's default validation asks the server to be strict...
  const std::string extra = "apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: pruned\nspec:\n  replicas: 1\n  bogus: x\n";
  Result strict = Apply(extra);
  EXPECT_NE(strict.code, 0);
  // With strict validation, the field outside the schema is an error naming its full path.
  EXPECT_TRUE(Contains(strict.out, "unknown field \"spec.bogus\"")) << strict.out;
  // ... and without it the unknown field is pruned.
  Result lax = Apply(extra, "--validate=false");
  ASSERT_EQ(lax.code, 0) << lax.out;
  Json w = GetJson("widget pruned");
  // The stored spec keeps only the schema's `replicas`; `bogus` was dropped on write.
  EXPECT_EQ(w["spec"], Json::parse(R"({"replicas":1})"));
}

TEST_F(DevclusterE2E, TypedCreateCommandsSendProtobufAndReadBack) {
  // Typed create commands build the objects in kubectl, which sends them as protobuf bodies.
  ASSERT_EQ(Kubectl("create namespace pb-demo").code, 0);
  ASSERT_EQ(Kubectl("-n pb-demo create configmap c --from-literal=a=b --from-literal=c=d").code, 0);
  ASSERT_EQ(Kubectl("-n pb-demo create secret generic s --from-literal=k=v --type=Opaque").code, 0);
  ASSERT_EQ(Kubectl("-n pb-demo create serviceaccount sa").code, 0);
  ASSERT_EQ(Kubectl("-n pb-demo label configmap c tier=web").code, 0);

  Json ns = GetJson("namespace pb-demo");
  EXPECT_EQ(ns["status"]["phase"], "Active");
  Json cm = GetJson("-n pb-demo configmap c");
  EXPECT_EQ(cm["data"], Json::parse(R"({"a":"b","c":"d"})"));
  EXPECT_EQ(cm["metadata"]["labels"]["tier"], "web");
  Json s = GetJson("-n pb-demo secret s");
  EXPECT_EQ(s["data"]["k"], "dg==");  // base64 of "v"
  EXPECT_EQ(s["type"], "Opaque");
  Json sa = GetJson("-n pb-demo serviceaccount sa");
  EXPECT_EQ(sa["metadata"]["name"], "sa");
  EXPECT_EQ(sa["metadata"]["namespace"], "pb-demo");
  // The bodies really were protobuf (the local cluster logs each request).
  if (!e2e::RealCluster()) {
    EXPECT_TRUE(Contains(ServerLog(), "content_type=application/vnd.kubernetes.protobuf"));
  }
}

TEST_F(DevclusterE2E, WatchSeesAChangeMadeByAnotherKubectl) {
  ASSERT_EQ(Kubectl("create namespace watch-demo").code, 0);
  const fs::path out = dir_ / "watch.out";
  // Bounded by `timeout 30` and using the same discovery cache as Kubectl; its output lands in
  // `watch.out`.
  pid_t watcher = Spawn({"timeout", "30", "env", "KUBECACHEDIR=" + (dir_ / "kube-cache").string(),
                         e2e::KubectlPath(), "--kubeconfig", kubeconfig_.string(), "-n", "watch-demo", "get",
                         "configmaps", "-w"},
                        out);
  // Wait until the watch is open (it lists first; the namespace is empty).
  if (e2e::RealCluster()) {
    // The real server has no readable request log, so a fixed pause stands in for seeing the watch
    // open.
    std::this_thread::sleep_for(2s);
  } else {
    ASSERT_TRUE(Eventually([&] {
      const std::string log = ServerLog();
      // Both the namespaced list path and `watch=true` must appear, which shows kubectl has moved
      // from its first list to the watch.
      return Contains(log, "/namespaces/watch-demo/configmaps?") && Contains(log, "watch=true");
    }));
  }
  // The ConfigMap is created only after the watch is open, so it must arrive as a watch event and
  // not in the first list.
  ASSERT_EQ(Kubectl("-n watch-demo create configmap seen --from-literal=x=1").code, 0);
  EXPECT_TRUE(Eventually([&] { return Contains(ReadFile(out), "seen"); })) << ReadFile(out);
  // The watcher is stopped and reaped so it does not linger until its 30-second timeout.
  kill(watcher, SIGTERM);
  WaitExit(watcher, 5s);
}

TEST_F(DevclusterE2E, DeleteWaitsForFinalizersAndOwnersTakeDependents) {
  ASSERT_TRUE(EnsureWidgetCrd());
  // The finalizer keeps the object stored after the delete request until something removes it.
  ASSERT_EQ(Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: held\n  finalizers: [e2e.example.com/hold]\nspec:\n  replicas: 1\n").code, 0);
  // kubectl delete waits; it returns only once the finalizer is gone.
  const fs::path out = dir_ / "delete.out";
  // Run in the background because `kubectl delete` blocks until the object is really gone.
  pid_t deleter = Spawn({"timeout", "40", e2e::KubectlPath(), "--kubeconfig", kubeconfig_.string(), "delete", "widget",
                         "held"},
                        out);
  // A deletionTimestamp on an object that still exists shows the delete was accepted and is held
  // by the finalizer.
  ASSERT_TRUE(Eventually([] {
    Json w = GetJson("widget held");
    return w.is_object() && w["metadata"].contains("deletionTimestamp");
  }));
  std::this_thread::sleep_for(500ms);
  // After 500 ms a 10 ms wait must still report -1, meaning kubectl is still blocked.
  EXPECT_EQ(WaitExit(deleter, 10ms), -1) << "delete returned while the finalizer was still there";
  // Removing the finalizer list lets the deletion complete, which should release the blocked
  // kubectl.
  ASSERT_EQ(Kubectl("patch widget held --type=json -p '[{\"op\":\"remove\",\"path\":\"/metadata/finalizers\"}]'").code, 0);
  EXPECT_EQ(WaitExit(deleter, 20s), 0) << ReadFile(out);
  // NotFound appears in the merged output because Sh captures stderr too.
  EXPECT_TRUE(Contains(Kubectl("get widget held").out, "NotFound"));

  // Owner references: deleting the owner removes its dependents.
  ASSERT_EQ(Kubectl("create configmap owner").code, 0);
  // The dependent's ownerReference must carry the owner's real uid for the collector to tie them
  // together.
  const std::string uid = GetJson("configmap owner")["metadata"]["uid"];
  ASSERT_EQ(Apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: dependent\n  ownerReferences:\n"
                  "  - {apiVersion: v1, kind: ConfigMap, name: owner, uid: " + uid + "}\n").code, 0);
  ASSERT_EQ(Kubectl("delete configmap owner").code, 0);
  // Dependents are removed in the background after the owner goes, hence the polling.
  EXPECT_TRUE(Eventually([] { return Contains(Kubectl("get configmap dependent").out, "NotFound"); }));
}

TEST_F(DevclusterE2E, StaleUpdateIsAConflict) {
  ASSERT_EQ(Kubectl("create configmap stale --from-literal=a=1").code, 0);
  // Keeps the JSON with its resourceVersion from before the patch.
  const std::string old = Kubectl("get configmap stale -o json").out;
  ASSERT_EQ(Kubectl("patch configmap stale --type=merge -p '{\"data\":{\"a\":\"2\"}}'").code, 0);
  WriteFile(dir_ / "stale.json", old);
  // Replacing with the outdated resourceVersion must be refused with the conflict message.
  Result r = Kubectl("replace -f " + Quote((dir_ / "stale.json").string()));
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Contains(r.out, "Operation cannot be fulfilled on configmaps \"stale\": the object has been modified; "
                              "please apply your changes to the latest version and try again"))
      << r.out;
}

TEST_F(DevclusterE2E, WatchFromACompactedResourceVersionIsGone) {
  // The local cluster keeps 40 events of history here (--watch-history).
  E2E_LOCAL_CLUSTER_ONLY();
  // 60 creates make at least 60 changes, more than the 40 kept, so resourceVersion 2 falls outside
  // the retained history.
  std::string many = "apiVersion: v1\nkind: List\nitems:\n";
  for (int i = 0; i < 60; ++i) {
    many += "- {apiVersion: v1, kind: ConfigMap, metadata: {name: churn-" + std::to_string(i) + ", namespace: default}}\n";
  }
  ASSERT_EQ(Apply(many).code, 0);
  // kubectl exits 0 here because the watch stream itself opens; the expiry arrives as the first
  // event.
  Result r = Kubectl("get --raw '/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=2'");
  ASSERT_EQ(r.code, 0) << r.out;
  // Only the first line is parsed, since it holds the first event of the stream.
  Json ev = Json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
  ASSERT_TRUE(ev.is_object()) << r.out;
  EXPECT_EQ(ev["type"], "ERROR");
  EXPECT_EQ(ev["object"]["code"], 410);
  EXPECT_EQ(ev["object"]["reason"], "Expired");
}

TEST_F(DevclusterE2E, BadRequestsGetTheRealStatus) {
  const fs::path body = dir_ / "body";
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    std::string body;
    int code;
    const char* reason;
    const char* message;  // part of it
  };
  // "too large" sends 3 * 1024 * 1024 + 10 = 3145738 bytes, past the 3145728-byte limit named in
  // the message.
  const Case cases[] = {
      {"malformed json", "POST", "/api/v1/namespaces/default/configmaps", "{\"apiVersion\":", 400, "BadRequest",
       "json parse error"},
      {"wrong kind", "POST", "/api/v1/namespaces/default/configmaps",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"k"}})", 400, "BadRequest", "Secret"},
      {"name mismatch", "PUT", "/api/v1/namespaces/default/configmaps/a",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b"}})", 400, "BadRequest",
       "the name of the object (b) does not match the name on the URL (a)"},
      {"namespace mismatch", "POST", "/api/v1/namespaces/default/configmaps",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"n","namespace":"other"}})", 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"invalid name", "POST", "/api/v1/namespaces/default/configmaps",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"Not_Valid"}})", 422, "Invalid",
       "metadata.name: Invalid value: \"Not_Valid\""},
      {"too large", "POST", "/api/v1/namespaces/default/configmaps", std::string(3 * 1024 * 1024 + 10, 'x'), 413,
       "RequestEntityTooLarge", "limit is 3145728"},
      {"malformed protobuf", "POST", "/api/v1/namespaces/default/configmaps", "k8s", 400, "BadRequest", "protobuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(body, c.body);
    // Only this case is sent with the protobuf content type; the rest go as JSON.
    const bool pb = std::string(c.label) == "malformed protobuf";
    Result r = Curl(c.method, c.path, body.string(), pb ? "application/vnd.kubernetes.protobuf" : "application/json");
    EXPECT_EQ(CodeOf(r), c.code) << r.out.substr(0, 500);
    Json s = BodyOf(r);
    // ASSERT stops the loop at the first response that is not JSON, since the field checks after
    // it would be meaningless.
    ASSERT_TRUE(s.is_object()) << r.out.substr(0, 500);
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["reason"], c.reason);
    // `value` with a default avoids a throw when the Status has no message.
    EXPECT_TRUE(Contains(s.value("message", ""), c.message)) << s.dump();
  }
  // No token: refused (the real server takes it as the anonymous user, whom
  // RBAC forbids; the local cluster refuses it as unauthenticated).
  Result anon = Curl("GET", "/api/v1/namespaces", "", "", false);
  // The expected code depends on the target, as the comment above explains.
  EXPECT_EQ(CodeOf(anon), e2e::RealCluster() ? 403 : 401) << anon.out;
}

TEST_F(DevclusterE2E, PythonClientListsAndWatches) {
  // Debian's python3-kubernetes lives in the system interpreter, which may
  // not be the first python3 on PATH.
  std::string out, err;
  // The script gets the kubeconfig path as its only argument; a non-zero exit fails the test, with
  // both output streams printed.
  const int rc = e2e::RunToEnd({"/usr/bin/python3", e2e::SourceDir() + "/test/e2e/python_client.py",
                                kubeconfig_.string()},
                               dir_, &out, &err);
  EXPECT_EQ(rc, 0) << out << err;
}

// A second cluster with every request failing: discovery still answers (so
// kubectl can find its resources), resource requests fail with the injected
// error, and SIGINT stops the server with status 0.
TEST(DevclusterFaults, ErrorRateSparesDiscoveryAndSigintExitsZero) {
  E2E_LOCAL_CLUSTER_ONLY();
  if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
  e2e::TestDir holder(e2e::TempDir("devcluster-faults"));
  const fs::path& dir = holder.path();
  const fs::path kc = dir / "kubeconfig";
  // Port 0 lets the server choose its own port; `--fault-error-rate 1` makes every resource
  // request fail, as the test's own comment says.
  pid_t pid = Spawn({e2e::BinDir() + "/tavrin-devcluster", "--listen", "127.0.0.1:0", "--kubeconfig-out",
                     kc.string(), "--data-dir", (dir / "data").string(), "--fault-error-rate", "1"},
                    dir / "server.log");
  // The kubeconfig file appearing is taken as the sign that the server is up.
  ASSERT_TRUE(Eventually([&] { return fs::exists(kc); }, 30s));
  const std::string kubectl = "KUBECACHEDIR=" + Quote((dir / "kube-cache").string()) + " " +
                              Quote(e2e::KubectlPath()) + " --kubeconfig " + Quote(kc.string()) + " ";
  Result discovery = Sh(kubectl + "api-resources");
  EXPECT_EQ(discovery.code, 0) << discovery.out;
  EXPECT_TRUE(Contains(discovery.out, "configmaps")) << discovery.out;
  Result get = Sh(kubectl + "get configmaps");
  EXPECT_NE(get.code, 0);
  // The injected failure is reported in different wordings, so any of the three is accepted.
  EXPECT_TRUE(Contains(get.out, "injected fault") || Contains(get.out, "Too Many Requests") ||
              Contains(get.out, "TooManyRequests")) << get.out;
  kill(pid, SIGINT);
  int code = WaitExit(pid, 10s);
  // If SIGINT did not stop the server within 10 seconds, it is killed and reaped; `code` stays -1,
  // so the final check still fails.
  if (code < 0) {
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
  }
  EXPECT_EQ(code, 0);
}

}  // namespace

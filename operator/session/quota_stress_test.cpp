// The session controller under load: the real reconciler with 8 workers in a
// controller manager over the in-memory API server, while sessions are
// created, become Running, complete, and are deleted (some while they
// wait). A watcher follows every change of every session and checks that at
// no point more sessions are past admission than the limits allow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kube/manager.h"
#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using kube::Json;
using testing::kNs;
using testing::SessionFixture;

constexpr int kSessions = 40;
constexpr int kAgentALimit = 2;   // agent "a"
constexpr int kNamespaceLimit = 3;  // BudgetPolicy entry for the namespace

std::string Str(const Json& j, const char* pointer) { return j.value(Json::json_pointer(pointer), std::string()); }

// Past admission and holding a slot: a phase beyond "Pending" (or a
// sandbox), not ended, not being deleted.
bool HoldsASlot(const Json& s) {
  const std::string phase = Str(s, "/status/phase");
  if (phase == "Completed" || phase == "Failed" || !Str(s, "/metadata/deletionTimestamp").empty()) return false;
  return (!phase.empty() && phase != "Pending") || !Str(s, "/status/sandboxName").empty();
}

// Follows the sessions of the namespace through a watch and checks the
// limits after every event.
class SlotWatcher {
 public:
  explicit SlotWatcher(kube::ApiClient& api) : api_(api) {}
  ~SlotWatcher() { Stop(); }

  void Start() {
    auto listed = api_.List(v1::AgentSession::GetResource(), kNs, {});
    ASSERT_TRUE(listed) << listed.error().message;
    kube::ListOptions o;
    o.resource_version = Str(*listed, "/metadata/resourceVersion");
    auto w = api_.Watch(v1::AgentSession::GetResource(), kNs, o);
    ASSERT_TRUE(w) << w.error().message;
    stream_ = std::move(*w);
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (stream_) stream_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  int Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  int MaxHolding() {
    std::lock_guard lock(mu_);
    return max_holding_;
  }
  std::vector<std::string> Violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }
  int Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Run() {
    while (!stop_) {
      auto ev = stream_->Next();
      if (!ev || !*ev) {
        if (!stop_) {
          std::lock_guard lock(mu_);
          violations_.push_back(ev ? "the watch ended" : "the watch broke: " + ev.error().message);
        }
        return;
      }
      const std::string name = Str((*ev)->object, "/metadata/name");
      std::lock_guard lock(mu_);
      if ((*ev)->type == "DELETED") {
        sessions_.erase(name);
      } else if ((*ev)->type == "ADDED" || (*ev)->type == "MODIFIED") {
        sessions_[name] = (*ev)->object;
      } else {
        continue;
      }
      ++events_;
      Check();
    }
  }
  void Check() {
    int total = 0;
    int agent_a = 0;
    std::string holders;
    for (const auto& [name, s] : sessions_) {
      if (!HoldsASlot(s)) continue;
      ++total;
      if (Str(s, "/spec/agentRef") == "a") ++agent_a;
      holders += " " + name + "(" + Str(s, "/spec/agentRef") + "," + Str(s, "/status/phase") + ")";
    }
    holding_ = total;
    max_holding_ = std::max(max_holding_, total);
    if (total > kNamespaceLimit || agent_a > kAgentALimit) {
      violations_.push_back("after event " + std::to_string(events_) + ":" + holders);
    }
  }

  kube::ApiClient& api_;
  std::unique_ptr<kube::WatchStream> stream_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Json> sessions_;
  int holding_ = 0;
  int max_holding_ = 0;
  int events_ = 0;
  std::vector<std::string> violations_;
};

// Polls `f` until it holds; gives up after a minute (a hang, not a speed
// limit).
bool WaitFor(const std::function<bool()>& f) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One condition on a sandbox; nothing when the sandbox is gone.
void SandboxCondition(SessionFixture& f, const std::string& name, const std::string& type, const std::string& reason) {
  const kube::Resource r = f.layout.Sandbox();
  auto obj = f.api.Get(r, kNs, name);
  if (!obj) return;
  Json conds = Json::array();
  if (obj->contains("status") && (*obj)["status"].contains("conditions")) conds = (*obj)["status"]["conditions"];
  conds.push_back({{"type", type}, {"status", "True"}, {"reason", reason}, {"message", "stress"},
                   {"lastTransitionTime", support::FormatRFC3339(std::chrono::system_clock::now())}});
  (void)f.api.Patch(r, kNs, name, kube::PatchType::kMerge, {{"status", {{"conditions", conds}}}}, "status");
}

TEST(QuotaStress, ParallelWorkersNeverAdmitBeyondTheLimits) {
  SessionFixture f;
  f.Apply(Json::parse(v1::Crd(v1::BudgetPolicy::GetResource()).dump()));
  f.Create(SessionFixture::Tier("gold"));
  auto a = SessionFixture::Agent("a", "gold");
  a.spec.max_concurrent_sessions = kAgentALimit;
  f.Create(a);
  f.Create(SessionFixture::Agent("b", "gold"));
  v1::BudgetPolicy policy;
  policy.metadata.name = "team-budget";
  v1::BudgetLimits team;
  team.max_concurrent_sessions = kNamespaceLimit;
  policy.spec.namespaces[kNs] = team;
  v1::BudgetLimits rest;
  rest.max_concurrent_sessions = 100;
  policy.spec.namespaces["*"] = rest;
  f.Create(policy);

  kube::ManagerOptions mo;
  mo.scheme = &f.scheme;
  mo.metrics_bind_address = "0";
  auto created = kube::Manager::NewWithClient(f.api, mo);
  ASSERT_TRUE(created) << created.error().message;
  kube::Manager& mgr = **created;
  AgentSessionReconciler rec;
  rec.client = &mgr.GetClient();
  rec.api_reader = &mgr.GetAPIReader();
  rec.scheme = &f.scheme;
  rec.recorder = &f.recorder;
  rec.minter = &f.minter;
  rec.releases = &f.registrar;
  rec.opts = f.opts;
  rec.cache = &mgr.GetClient();
  rec.workers = 8;
  ASSERT_TRUE(rec.SetupWithManager(mgr, /*watch_sandboxes=*/true));

  SlotWatcher watcher(f.api);
  watcher.Start();
  kube::Context ctx;
  support::Status run_status;
  std::thread run([&] { run_status = mgr.Run(ctx); });
  // Stops the manager and the watcher on every way out of the test.
  struct Stopper {
    kube::Context& ctx;
    std::thread& run;
    SlotWatcher& watcher;
    ~Stopper() {
      ctx.Cancel();
      if (run.joinable()) run.join();
      watcher.Stop();
    }
  } stopper{ctx, run, watcher};

  auto make = [&](int i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i);
    // Two of three sessions belong to the limited agent.
    f.Create(SessionFixture::Session(name, i % 3 == 0 ? "b" : "a"));
  };
  // A first burst that fits both limits exactly (one of "b", two of "a")
  // fills the slots before anything ends, so the limits are reached for sure.
  // (A larger burst need not fill them: waiting sessions of "a" that are
  // older count against the namespace for a younger session of "b".)
  int made = 0;
  for (; made < kNamespaceLimit; ++made) make(made);
  ASSERT_TRUE(WaitFor([&] { return watcher.Holding() >= kNamespaceLimit; }));

  // Then, on every round: a few more sessions; sandboxes of provisioning
  // sessions become ready; sessions that ran for a round end (every third
  // completes first, the others are deleted while running); every seventh
  // session is deleted while it waits; ended sessions are deleted.
  std::set<std::string> readied, finished, deleted;
  std::map<std::string, int> running_rounds;
  const auto give_up = std::chrono::steady_clock::now() + 120s;  // a hang, not a speed limit
  for (int round = 0;; ++round) {
    for (int i = 0; i < 3 && made < kSessions; ++i) make(made++);
    auto listed = f.plain.List<v1::AgentSession>(kube::ClientListOptions{kNs, {}, ""});
    ASSERT_TRUE(listed) << listed.error().message;
    if (made == kSessions && listed->empty()) break;
    if (std::chrono::steady_clock::now() > give_up) {
      std::string left;
      for (const auto& s : *listed) left += " " + s.metadata.name + "(" + s.status.phase + ")";
      FAIL() << "sessions never ended:" << left;
    }
    for (const auto& s : *listed) {
      const std::string& name = s.metadata.name;
      if (s.metadata.IsDeleting() || deleted.contains(name)) continue;
      const std::string& phase = s.status.phase;
      const int n = std::stoi(name.substr(1));
      auto remove = [&] {
        (void)f.api.Delete(v1::AgentSession::GetResource(), kNs, name);
        deleted.insert(name);
      };
      if (phase == "Completed" || phase == "Failed") {
        remove();
      } else if (phase == "Pending" && v1::IsCondTrue(s.status.conditions, "QuotaExceeded") && n % 7 == 6) {
        remove();
      } else if (phase == "Provisioning" && !s.status.sandbox_name.empty() && !readied.contains(name)) {
        SandboxCondition(f, s.status.sandbox_name, "Ready", "Ready");
        readied.insert(name);
      } else if (phase == "Running" && ++running_rounds[name] >= 2) {
        if (n % 3 == 0) {
          if (finished.insert(name).second) SandboxCondition(f, s.status.sandbox_name, "Finished", "PodSucceeded");
        } else {
          remove();
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }

  ctx.Cancel();
  run.join();
  watcher.Stop();
  EXPECT_TRUE(run_status) << run_status.error().message;
  const auto violations = watcher.Violations();
  EXPECT_TRUE(violations.empty()) << violations.size() << " states over the limits, first:" << violations.front();
  EXPECT_EQ(watcher.MaxHolding(), kNamespaceLimit);
  EXPECT_GT(watcher.Events(), kSessions * 3);
  EXPECT_GT(readied.size(), static_cast<std::size_t>(kSessions / 2)) << "most sessions ran";
}

}  // namespace
}  // namespace op::session

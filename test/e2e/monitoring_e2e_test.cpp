// End to end: the operator under a real Prometheus, as its users run it.
// Prometheus (Debian's package) listens on loopback, keeps its data in the
// test's folder, scrapes the operator every second under the job the shipped
// ServiceMonitor gives it and evaluates the shipped alert rules every second.
// The operator's series arrive (build info, reconcile totals, work-queue
// depth), a healthy operator fires no alert, every metric name the alert
// expressions use is one the operator exposes, the no-leader alert fires when
// the operator stops, and the reconcile-error alerts fire when the cluster
// answers the operator's writes with errors.
//
// The rules run with every `for` set to 0s: the test checks that each
// expression becomes true, not Prometheus's pending timer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// ---- The shipped manifests ----------------------------------------------

YAML::Node LoadDeploy(const std::string& rel) {
  return YAML::LoadFile(e2e::SourceDir() + "/deploy/" + rel);
}

struct Rule {
  std::string alert;
  std::string expr;
};

std::vector<Rule> ShippedRules() {
  std::vector<Rule> rules;
  for (const auto& g : LoadDeploy("monitoring/prometheusrule.yaml")["spec"]["groups"]) {
    for (const auto& r : g["rules"]) rules.push_back({r["alert"].as<std::string>(), r["expr"].as<std::string>()});
  }
  return rules;
}

// How the ServiceMonitor scrapes the operator: the job (the Service's label
// named by jobLabel), the path and whether the target's labels yield to the
// operator's own.
struct ScrapeSettings {
  std::string job;
  std::string path;
  bool honor_labels = false;
};

ScrapeSettings ShippedScrapeSettings() {
  const YAML::Node sm = LoadDeploy("monitoring/servicemonitor.yaml");
  const YAML::Node svc = LoadDeploy("manager/metrics_service.yaml");
  ScrapeSettings s;
  s.job = svc["metadata"]["labels"][sm["spec"]["jobLabel"].as<std::string>()].as<std::string>();
  const YAML::Node ep = sm["spec"]["endpoints"][0];
  s.path = ep["path"] ? ep["path"].as<std::string>() : "/metrics";
  s.honor_labels = ep["honorLabels"] && ep["honorLabels"].as<bool>();
  return s;
}

// ---- Metric names in PromQL --------------------------------------------

// The metric names an expression selects: identifiers that are not
// functions, keywords, label names (inside {...} or a by/without/on/
// ignoring/group_left/group_right list) or parts of strings and durations.
std::set<std::string> MetricNames(const std::string& expr) {
  static const std::set<std::string> kKeywords = {
      "by",  "without", "on",     "ignoring", "group_left", "group_right", "and", "or",
      "unless", "bool", "offset", "atan2",    "inf",        "nan",         "Inf", "NaN"};
  static const std::set<std::string> kLabelLists = {"by", "without", "on", "ignoring", "group_left",
                                                    "group_right"};
  std::set<std::string> names;
  std::size_t i = 0;
  const std::size_t n = expr.size();
  auto ident_start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  auto skip_space = [&](std::size_t j) {
    while (j < n && std::isspace(static_cast<unsigned char>(expr[j]))) ++j;
    return j;
  };
  auto skip_until = [&](std::size_t j, char close) {  // j at the opening char; returns past `close`
    for (++j; j < n && expr[j] != close; ++j) {
      if (expr[j] == '"' || expr[j] == '\'' || expr[j] == '`') {
        const char q = expr[j];
        for (++j; j < n && expr[j] != q; ++j) {
          if (expr[j] == '\\' && q != '`') ++j;
        }
      }
    }
    return j < n ? j + 1 : n;
  };
  while (i < n) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      for (; j < n && expr[j] != c; ++j) {
        if (expr[j] == '\\' && c != '`') ++j;
      }
      i = j + 1;
    } else if (c == '{') {
      i = skip_until(i, '}');
    } else if (c == '[') {
      i = skip_until(i, ']');
    } else if (c == '#') {
      while (i < n && expr[i] != '\n') ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      // A number or a duration (1e3, 0.5, 15m): never a name.
      while (i < n && (ident_char(expr[i]) || expr[i] == '.')) ++i;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < n && ident_char(expr[j])) ++j;
      const std::string word = expr.substr(i, j - i);
      const std::size_t next = skip_space(j);
      // An aggregation writes its grouping before its argument: sum by (x) (...).
      const bool grouped = expr.compare(next, 3, "by ") == 0 || expr.compare(next, 3, "by(") == 0 ||
                           expr.compare(next, 7, "without") == 0;
      if (kLabelLists.contains(word) && next < n && expr[next] == '(') {
        i = skip_until(next, ')');
      } else if (kKeywords.contains(word) || grouped || (next < n && expr[next] == '(')) {
        i = j;  // a keyword, a function call or an aggregation
      } else {
        names.insert(word);
        i = j;
      }
    } else {
      ++i;
    }
  }
  return names;
}

// The sample names a /metrics exposition offers: every family from its TYPE
// line, with the suffixed names of histograms and summaries.
std::set<std::string> ExposedNames(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string hash, kind, name, type;
    if (!(words >> hash >> kind >> name >> type) || hash != "#" || kind != "TYPE") continue;
    names.insert(name);
    if (type == "histogram") {
      for (const char* s : {"_bucket", "_sum", "_count"}) names.insert(name + s);
    } else if (type == "summary") {
      for (const char* s : {"_sum", "_count"}) names.insert(name + s);
    }
  }
  return names;
}

TEST(MonitoringRuleNames, NamesOfExpressions) {
  struct Case {
    std::string expr;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"e(up)e", {"up"}},
      {R"e(sum by (controller, reason) (rate(a_total{job="j",reason=~"Other|x_y"}[15m])) / sum without (le) (b_count) > 0.1)e",
       {"a_total", "b_count"}},
      {R"e(x > 5 and on (phase) y unless ignoring (a, b) z or w == bool 1e3)e", {"x", "y", "z", "w"}},
      {R"e(label_replace(sum by (from) (increase(t_total{from=~"P|Q"}[15m])) > 0, "phase", "$1", "from", "(.*)"))e",
       {"t_total"}},
      {R"e(absent(leader{name="a.b"}) or max(leader offset 15m) < 1)e", {"leader"}},
      {R"e(histogram_quantile(0.99, sum by (le) (rate(h_bucket{le!="+Inf"}[5m]))))e", {"h_bucket"}},
      {R"e(a * on (x) group_left (y, z) b)e", {"a", "b"}},
      {R"e(topk by(x) (3, m) + count without (y) (n) + max(o))e", {"m", "n", "o"}},
      {R"e(min_over_time(s{p="a}b"}[1h:5m]) # comment with name_in_it
         + ns:recorded:rate5m)e",
       {"s", "ns:recorded:rate5m"}},
      {R"e({__name__="only_matchers"} + 1)e", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricNames(c.expr), c.want) << c.expr;
}

TEST(MonitoringRuleNames, EveryShippedAlertSelectsAMetric) {
  const std::vector<Rule> rules = ShippedRules();
  ASSERT_FALSE(rules.empty());
  for (const Rule& r : rules) EXPECT_FALSE(MetricNames(r.expr).empty()) << r.alert;
}

TEST(MonitoringRuleNames, ExposedNamesExpandHistograms) {
  const std::string text =
      "# HELP h Latency.\n# TYPE h histogram\nh_bucket{le=\"1\"} 0\n"
      "# HELP c Count.\n# TYPE c counter\n# TYPE s summary\n# HELP g Gauge.\n# TYPE g gauge\n";
  EXPECT_EQ(ExposedNames(text),
            (std::set<std::string>{"h", "h_bucket", "h_sum", "h_count", "c", "s", "s_sum", "s_count", "g"}));
}

// ---- A real Prometheus -----------------------------------------------------

std::string FindOnPath(const std::string& name) {
  const std::string path = e2e::Env("PATH", "/usr/bin:/bin");
  std::istringstream dirs(path);
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const fs::path p = fs::path(d) / name;
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// Prometheus on 127.0.0.1 with its data in `dir`, scraping one target and
// evaluating the shipped rules every second; stopped when it goes.
class Prometheus {
 public:
  Prometheus(fs::path dir, const ScrapeSettings& scrape, int target_port) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "data");
    YAML::Node spec = LoadDeploy("monitoring/prometheusrule.yaml")["spec"];
    for (auto g : spec["groups"]) {
      for (auto r : g["rules"]) r["for"] = "0s";
    }
    std::ofstream(dir_ / "rules.yaml") << YAML::Dump(spec) << "\n";
    std::ofstream(dir_ / "prometheus.yaml")
        << "global:\n"
           "  scrape_interval: 1s\n"
           "  scrape_timeout: 1s\n"
           "  evaluation_interval: 1s\n"
           "rule_files:\n"
           "  - rules.yaml\n"
           "scrape_configs:\n"
           "  - job_name: " << scrape.job << "\n"
        << "    metrics_path: " << scrape.path << "\n"
        << "    honor_labels: " << (scrape.honor_labels ? "true" : "false") << "\n"
        << "    static_configs:\n"
           "      - targets: ['127.0.0.1:" << target_port << "']\n";
    port_ = e2e::FreePort();
    proc_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{FindOnPath("prometheus"), "--config.file=" + (dir_ / "prometheus.yaml").string(),
                                 "--storage.tsdb.path=" + (dir_ / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        dir_, "prometheus");
  }
  ~Prometheus() {
    proc_->Kill(SIGTERM);
    if (!proc_->Wait(seconds(10))) proc_->Kill(SIGKILL);
  }

  bool WaitReady() {
    return e2e::Eventually([&] { return Get("/-/ready").has_value(); }, seconds(60), std::chrono::milliseconds(200));
  }
  std::optional<std::string> Get(const std::string& path, const httplib::Params& params = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    auto res = c.Get(path, params, httplib::Headers{});
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }
  // The instant vector of a query: [{"metric": {...}, "value": [t, "v"]}, ...].
  json Query(const std::string& q) {
    auto body = Get("/api/v1/query", {{"query", q}});
    if (!body) return json::array();
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return json::array();
    return j["data"]["result"];
  }
  // The value of a query that gives one sample.
  std::optional<double> Value(const std::string& q) {
    json r = Query(q);
    if (r.size() != 1) return std::nullopt;
    return std::strtod(r[0]["value"][1].get<std::string>().c_str(), nullptr);
  }
  // The active alerts (pending or firing).
  json Alerts() {
    auto body = Get("/api/v1/alerts");
    if (!body) return json::array();
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded()) return json::array();
    return j["data"]["alerts"];
  }
  // The firing alert with these labels (a subset), null when none.
  json Firing(const std::map<std::string, std::string>& labels) {
    for (const json& a : Alerts()) {
      if (a.value("state", "") != "firing") continue;
      bool all = true;
      for (const auto& [k, v] : labels) all = all && a["labels"].value(k, "") == v;
      if (all) return a;
    }
    return nullptr;
  }
  std::string Log() const { return proc_->Err(); }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

// ---- The fixture -----------------------------------------------------------

constexpr char kToolPolicy[] = R"(apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: deny-delete, namespace: team-a}
spec:
  rules:
    - {name: r1, tools: [delete_*], action: deny}
)";

class MonitoringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    if (FindOnPath("prometheus").empty()) FAIL() << "prometheus not found: scripts/deps.sh installs Debian's package";
  }
  void TearDown() override {
    if (HasFailure() && prometheus_) std::cerr << "--- prometheus\n" << prometheus_->Log();
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    prometheus_.reset();  // its folder is the cluster's
    cluster_.reset();
  }

  void StartCluster(const std::string& name, e2e::Cluster::Options options = {}) {
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("mon-" + name));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why, options)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
    ASSERT_EQ(cluster_->CreateNamespace("team-a"), 0);
  }
  void StartPrometheus(const e2e::Cluster::Operator& op) {
    scrape_ = ShippedScrapeSettings();
    prometheus_ = std::make_unique<Prometheus>(cluster_->dir() / "prometheus", scrape_, op.metrics_port);
    ASSERT_TRUE(prometheus_->WaitReady()) << prometheus_->Log();
    ASSERT_TRUE(e2e::Eventually([&] { return prometheus_->Value("up{job=\"" + scrape_.job + "\"}") == 1.0; },
                                seconds(30)))
        << prometheus_->Get("/api/v1/targets").value_or("<no answer>");
  }
  std::string Job() const { return "job=\"" + scrape_.job + "\""; }
  // The reason of a team-a ToolPolicy's "Ready" condition, "" when none.
  std::string PolicyReason(const std::string& name) {
    auto p = cluster_->GetJson({"-n", "team-a", "get", "toolpolicy", name});
    if (!p) return "";
    for (const auto& c : p->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == "Ready") return c.value("reason", "");
    }
    return "";
  }

  std::unique_ptr<e2e::Cluster> cluster_;
  ScrapeSettings scrape_;
  std::unique_ptr<Prometheus> prometheus_;
};

TEST_F(MonitoringE2E, OperatorSeriesArriveAndTheAlertsKnowEveryName) {
  ASSERT_NO_FATAL_FAILURE(StartCluster("series"));
  e2e::Cluster::Operator& op = cluster_->StartOperator("op-a");
  ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op.proc->Err();
  ASSERT_EQ(cluster_->Apply(kToolPolicy), 0);
  ASSERT_NO_FATAL_FAILURE(StartPrometheus(op));

  // The series a dashboard starts from, through Prometheus's API.
  const std::vector<std::string> queries = {
      "tavrin_build_info{" + Job() + ",component=\"operator\"}",
      "leader_election_master_status{" + Job() + ",name=\"tavrin-operator.tavrin.internal\"}",
      "sum(controller_runtime_reconcile_total{" + Job() + ",controller=\"toolpolicy\"}) > 0",
      "tavrin_reconcile_duration_seconds_count{" + Job() + ",controller=\"toolpolicy\"} > 0",
      "workqueue_depth{" + Job() + ",name=\"toolpolicy\"} >= 0",
      "workqueue_depth{" + Job() + ",name=\"agentsession\"} >= 0",
  };
  for (const std::string& q : queries) {
    EXPECT_TRUE(e2e::Eventually([&] { return prometheus_->Value(q).has_value(); }, seconds(30))) << q;
  }
  EXPECT_EQ(prometheus_->Value(queries[0]), 1.0);
  EXPECT_EQ(prometheus_->Value(queries[1]), 1.0);
  json build = prometheus_->Query(queries[0]);
  ASSERT_EQ(build.size(), 1u);
  EXPECT_FALSE(build[0]["metric"].value("version", "").empty()) << build.dump();

  // Every metric name of every alert expression is one the operator exposes.
  const std::optional<std::string> scrape = e2e::Cluster::HttpGet(op.metrics_port, scrape_.path);
  ASSERT_TRUE(scrape.has_value());
  const std::set<std::string> exposed = ExposedNames(*scrape);
  for (const Rule& r : ShippedRules()) {
    for (const std::string& name : MetricNames(r.expr)) {
      EXPECT_TRUE(exposed.contains(name)) << r.alert << " uses " << name << ", which the operator does not expose";
    }
  }

  // A healthy operator fires nothing, even with no `for` to wait out. The
  // rules run every second; a few rounds over scraped data is enough.
  std::this_thread::sleep_for(seconds(4));
  for (const json& a : prometheus_->Alerts()) {
    EXPECT_NE(a.value("state", ""), "firing") << a.dump();
  }

  // With the only replica gone its series go stale: nobody leads.
  cluster_->StopOperator(op);
  EXPECT_TRUE(e2e::Eventually([&] { return !prometheus_->Firing({{"alertname", "TavrinOperatorNoLeader"}}).is_null(); },
                              seconds(30)))
      << prometheus_->Alerts().dump();
}

// Ways to make the cluster answer the operator's writes with errors, once
// Prometheus scrapes it (errors before the first scrape are no increase).
// The local cluster injects a Conflict into every update and patch; both
// servers refuse documents published into a gateway namespace that was
// deleted (Forbidden while it terminates, NotFound once it is gone).
struct ErrorCase {
  std::string name;
  bool local_only = false;
  std::vector<std::string> cluster_flags;
  bool leader_election = true;
  // When set: the operator publishes into this namespace, which exists until
  // Prometheus runs and is deleted then.
  std::string gateway_namespace;
  std::string reasons;  // regular expression of tavrin_reconcile_errors_total's reason
};

constexpr char kSecondToolPolicy[] = R"(apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: allow-search, namespace: team-a}
spec:
  defaultAction: deny
  rules:
    - {name: r1, tools: [search], action: allow}
)";

class MonitoringErrorsE2E : public MonitoringE2E, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(MonitoringErrorsE2E, ReconcileErrorAlertsFire) {
  const ErrorCase& c = GetParam();
  if (c.local_only) E2E_LOCAL_CLUSTER_ONLY();
  e2e::Cluster::Options options;
  options.local_flags = c.cluster_flags;
  ASSERT_NO_FATAL_FAILURE(StartCluster(c.name, options));
  std::vector<std::string> operator_flags;
  if (!c.gateway_namespace.empty()) {
    ASSERT_EQ(cluster_->CreateNamespace(c.gateway_namespace), 0);
    operator_flags = {"--gateway-namespace", c.gateway_namespace};
  }
  e2e::Cluster::Operator* op = nullptr;
  if (c.leader_election) {
    op = &cluster_->StartOperator("op-a", operator_flags);
    ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op->proc->Err();
  } else {
    // Renewing the lease is an update too; without leader election the
    // operator runs its controllers straight away.
    const int metrics = e2e::FreePort(), probes = e2e::FreePort();
    std::vector<std::string> flags = {"--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics),
                                      "--health-probe-bind-address", "127.0.0.1:" + std::to_string(probes),
                                      "--watch-sandboxes=false"};
    flags.insert(flags.end(), operator_flags.begin(), operator_flags.end());
    op = &cluster_->StartOperatorRaw("op-a", flags);
    op->metrics_port = metrics;
    op->probe_port = probes;
  }
  if (!c.gateway_namespace.empty()) {
    // Published once, pass over, before Prometheus looks: the alert on an
    // unpublished document counts passes that succeeded since.
    ASSERT_EQ(cluster_->Apply(kToolPolicy), 0);
    ASSERT_TRUE(e2e::Eventually([&] { return PolicyReason("deny-delete") == "Published"; }, seconds(30)));
  }
  ASSERT_NO_FATAL_FAILURE(StartPrometheus(*op));

  if (!c.gateway_namespace.empty()) {
    // A real API server still takes updates in a terminating namespace, so
    // the next pass waits until the namespace is gone. Deleting the document
    // with it already starts the failing passes.
    ASSERT_EQ(cluster_->Kubectl({"delete", "namespace", c.gateway_namespace, "--timeout=90s"}), 0);
    ASSERT_EQ(cluster_->Apply(kSecondToolPolicy), 0);
  } else {
    ASSERT_EQ(cluster_->Apply(kToolPolicy), 0);
  }

  const std::string errors = "sum(tavrin_reconcile_errors_total{" + Job() +
                             ",controller=\"toolpolicy\",reason=~\"" + c.reasons + "\"}) > 5";
  EXPECT_TRUE(e2e::Eventually([&] { return prometheus_->Value(errors).has_value(); }, seconds(60)))
      << errors << "\n"
      << prometheus_->Query("tavrin_reconcile_errors_total").dump();

  for (const char* alert : {"TavrinReconcileErrorsHigh", "TavrinGatewayDocumentNotPublished"}) {
    json firing;
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          firing = prometheus_->Firing({{"alertname", alert}, {"controller", "toolpolicy"}});
          return !firing.is_null();
        },
        seconds(60)))
        << alert << " did not fire; active alerts: " << prometheus_->Alerts().dump();
    if (firing.is_null()) continue;
    EXPECT_NE(firing["annotations"].value("summary", "").find("toolpolicy"), std::string::npos) << firing.dump();
    EXPECT_FALSE(firing["labels"].value("severity", "").empty()) << firing.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitoringErrorsE2E,
    ::testing::Values(
        [] {
          ErrorCase c;
          c.name = "injected-conflicts";
          c.local_only = true;
          c.cluster_flags = {"--fault-conflict-rate", "1"};
          c.leader_election = false;
          c.reasons = "Conflict";
          return c;
        }(),
        [] {
          ErrorCase c;
          c.name = "deleted-gateway-namespace";
          c.gateway_namespace = "tavrin-gateway";
          c.reasons = "NotFound|Forbidden";
          return c;
        }()),
    [](const ::testing::TestParamInfo<ErrorCase>& p) {
      std::string s;
      for (char ch : p.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

}  // namespace

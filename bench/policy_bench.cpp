// Cost of reading and validating tool policies: a bundle of 1,000 documents of
// 20 rules each (conditions of every kind, schedules in named time zones) and
// about 1 KiB of Cedar text per document. The counter "per_doc" is the time
// of one document; the Cedar adapter is registered as in the operator.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/policy/cedar/compile.h"
#include "pkg/policy/condition.h"
#include "pkg/policy/policy.h"
#include "pkg/policy/schedule.h"

namespace {

constexpr int kDocs = 1000;
constexpr int kRules = 20;

std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

std::string CedarText(int doc) {
  std::string text;
  for (int i = 0; text.size() < 1024; ++i) {
    text += "@id(\"d" + std::to_string(doc) + "-p" + std::to_string(i) +
            "\") @reason(\"large payments need approval\") @action(\"require_approval\")"
            " @minApprovers(\"2\")\nforbid(principal in Group::\"contractors\", action in "
            "[Action::\"call\", Action::\"list\"], resource is Tool in Server::\"payments\")\n"
            "when { context.args.amount > 1000 && context.args has currency }\n"
            "unless { principal.roles.contains(\"finance\") || context.path like \"/safe/*\" };\n";
  }
  return text;
}

std::string Rule(int doc, int i) {
  static const char* const kActions[] = {"allow", "deny", "require_approval"};
  std::string r = "{\"name\":\"r" + std::to_string(i) + "\",\"servers\":[\"mcp-*\"],\"tools\":[\"tool-" +
                  std::to_string(i) + "*\"],\"argMatch\":{\"path\":\"/data/*\"},\"action\":\"" +
                  kActions[i % 3] + "\",\"maxCallsPerMinute\":60,";
  r += "\"when\":[{\"arg\":\"amount\",\"op\":\"lt\",\"value\":1000.50},"
       "{\"arg\":\"region\",\"op\":\"in\",\"values\":[\"eu-west\",\"eu-central\"]},"
       "{\"arg\":\"query\",\"op\":\"regex\",\"value\":\"^select [a-z_]+ from t" + std::to_string(i) + "$\"},"
       "{\"arg\":\"ip\",\"op\":\"cidr\",\"values\":[\"10.0.0.0/8\",\"2001:db8::/32\"]},"
       "{\"arg\":\"name\",\"op\":\"glob\",\"value\":\"*.csv\"},"
       "{\"arg\":\"body\",\"op\":\"len_lt\",\"value\":\"65536\"}],";
  r += "\"schedule\":{\"timezone\":\"" + std::string(doc % 2 ? "Europe/Berlin" : "America/New_York") +
       "\",\"windows\":[\"mon-fri 08:00-18:00\",\"sat 10:00-14:00\"],\"exceptWindows\":[\"fri 17:00-mon 08:00\"]},";
  r += "\"principals\":{\"groups\":[\"team-*\"]},\"scopes\":[\"tools:call\"],\"sinks\":[\"web\"]";
  if (i % 3 == 2) r += ",\"approval\":{\"minApprovers\":2,\"approverGroups\":[\"leads\"]}";
  return r + "}";
}

std::string Bundle() {
  std::string out = "{\"policies\":[";
  for (int d = 0; d < kDocs; ++d) {
    if (d) out += ",";
    out += "{\"name\":\"policy-" + std::to_string(d) + "\",\"namespace\":\"team-" + std::to_string(d % 50) +
           "\",\"agents\":[\"agent-*\"],\"defaultAction\":\"deny\",\"rules\":[";
    for (int i = 0; i < kRules; ++i) {
      if (i) out += ",";
      out += Rule(d, i);
    }
    out += "],\"toolLabels\":[{\"servers\":[\"mcp-*\"],\"taints\":[\"pii\"]}],\"cedar\":" + Quoted(CedarText(d)) + "}";
  }
  return out + "]}";
}

void BM_ParseBundle(benchmark::State& state) {
  cedar::Register();
  const std::string text = Bundle();
  for (auto _ : state) {
    auto docs = policy::Parse(text);
    if (!docs || docs->size() != kDocs) {
      state.SkipWithError(docs ? "wrong document count" : docs.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(docs);
  }
  state.counters["per_doc"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDocs,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseBundle)->Unit(benchmark::kMillisecond);

// Validation alone, on documents already decoded.
void BM_ValidateDocs(benchmark::State& state) {
  cedar::Register();
  auto docs = policy::Parse(Bundle());
  if (!docs) {
    state.SkipWithError(docs.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    for (auto& d : *docs) {
      if (auto st = d.Validate(); !st) {
        state.SkipWithError(st.error().message.c_str());
        return;
      }
    }
  }
  state.counters["per_doc"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDocs,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateDocs)->Unit(benchmark::kMillisecond);

// Hostile inputs at the size limits: 64 KiB of Cedar text of one long operator
// chain, of nesting just beyond the limit, and of many small policies; a
// document of 4096 pins; a rule of 32 regular expressions of 1 KiB.
std::string HostileCedar(int kind) {
  std::string text;
  switch (kind) {
    case 0:
      text = "permit(principal, action, resource) when { 1";
      while (text.size() < 65000) text += " + 1";
      return text + " == 2 };";
    case 1:
      text = "permit(principal, action, resource) when { " + std::string(32000, '(');
      return text + "true" + std::string(32000, ')') + " };";
    default:
      while (text.size() < 65000) text += "permit(principal, action, resource) when { [[{a: \"x\"}]] == [] };\n";
      return text;
  }
}

void BM_HostileCedar(benchmark::State& state) {
  const std::string text = HostileCedar(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cedar::CompileText("hostile", text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostileCedar)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_HostileDocument(benchmark::State& state) {
  std::string doc = "{\"name\":\"p\",";
  if (state.range(0) == 0) {
    doc += "\"toolPins\":[{\"server\":\"s\",\"pins\":{";
    for (int i = 0; i < 4096; ++i) {
      doc += i ? ",\"t" : "\"t";
      doc += std::to_string(i) + "\":\"sha256:" + std::string(64, 'a') + "\"";
    }
    doc += "}}]}";
  } else {
    doc += "\"rules\":[{\"action\":\"allow\",\"when\":[";
    for (int i = 0; i < 32; ++i) {
      std::string re;
      while (re.size() < 1000) re += "(a|b)*c?";
      doc += std::string(i ? "," : "") + "{\"arg\":\"a\",\"op\":\"regex\",\"value\":\"" + re + "\"}";
    }
    doc += "]}]}";
  }
  for (auto _ : state) benchmark::DoNotOptimize(policy::Parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_HostileDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One regular expression compiled: an ordinary pattern, patterns whose byte
// program is much larger than their character program (\pL{50} is about the
// largest RE2's memory budget lets through, the costliest accepted kind),
// patterns over the instruction limit and nested repetitions refused by RE2.
constexpr const char* kRegexes[] = {
    "^select [a-z_]+ from t1$",
    "\\pL{5}",
    ".{600}",
    "[\\pL\\pN_-]{1,64}",
    "\\pL{50}",
    "\\pL{600}",
    ".{1000}.{1000}.{1000}.{1000}.{1000}",
    "(a{100}){100}{100}",
    "((a{10}){10}){10}",
};

void BM_CompileRegex(benchmark::State& state) {
  const std::string pattern = kRegexes[state.range(0)];
  bool ok = false;
  for (auto _ : state) {
    auto re = policy::CompileRegex(pattern);
    ok = static_cast<bool>(re);
    benchmark::DoNotOptimize(re);
  }
  state.SetLabel(pattern + (ok ? " (accepted)" : " (rejected)"));
}
BENCHMARK(BM_CompileRegex)->DenseRange(0, std::size(kRegexes) - 1)->Unit(benchmark::kMicrosecond);

// One schedule compiled in a named time zone (the zone is loaded once and then
// reused) and in UTC.
void BM_CompileSchedule(benchmark::State& state) {
  const policy::Schedule s{.timezone = state.range(0) ? "Europe/Berlin" : "UTC",
                           .windows = {"mon-fri 08:00-18:00", "sat 10:00-14:00"},
                           .except_windows = {"fri 17:00-mon 08:00"}};
  for (auto _ : state) benchmark::DoNotOptimize(policy::CompileSchedule(s));
  state.SetLabel(s.timezone);
}
BENCHMARK(BM_CompileSchedule)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

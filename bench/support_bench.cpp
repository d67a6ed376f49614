// Cost of the support library's hot text functions: writing gateway documents
// and %q quoting of message values.
#include <benchmark/benchmark.h>

#include <string>

#include "support/docjson.h"
#include "support/format.h"
#include "support/quantity.h"

namespace {

using Json = nlohmann::ordered_json;

// A document shaped like upstreams.json with `n` servers and bindings.
Json UpstreamsDocument(int n) {
  Json servers = Json::object();
  Json bindings = Json::object();
  for (int i = 0; i < n; ++i) {
    // Keys are spread over 17 teams.
    const std::string key = "team-" + std::to_string(i % 17) + "/server-" + std::to_string(i);
    // The float weight, the '<', '>' and '&' in a tool name and the null header cover the value
    // kinds the encoder writes, and give the escape_html variant something to escape.
    servers[key] = {{"url", "https://mcp.example.internal/" + std::to_string(i)},
                    {"transport", "streamable-http"},
                    {"timeoutSeconds", 30},
                    {"weight", 0.25 * i},
                    {"tools", {"search", "fetch", "summarize <html> & more"}},
                    {"headers", nullptr}};
    bindings["agents/agent-" + std::to_string(i)] = {key};
  }
  return {{"bindings", support::SortKeys(bindings)}, {"servers", support::SortKeys(servers)}};
}

void BM_EncodeDocument(benchmark::State& state) {
  const Json doc = UpstreamsDocument(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // range(1) switches HTML escaping on. The result is dereferenced, so EncodeDocument returns a
    // wrapper around the text.
    auto out = support::EncodeDocument(doc, {.escape_html = state.range(1) != 0});
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput uses the size of the last encoded document times the iteration count; the size is
  // the same in every iteration because doc is fixed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDocument)->Args({100, 0})->Args({1000, 0})->Args({1000, 1});

// nlohmann's own dump of the same document, for comparison.
void BM_NlohmannDump(benchmark::State& state) {
  const Json doc = UpstreamsDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDump)->Arg(1000);

void BM_SortKeys(benchmark::State& state) {
  Json map = Json::object();
  // 7919 and 1000 share no factor, so for 1000 entries i*7919%1000 hits each of 0 to 999 exactly
  // once in a scrambled order (i=1 gives "ns-919/n"). That gives SortKeys unsorted but unique
  // keys.
  for (int i = 0; i < state.range(0); ++i) map["ns-" + std::to_string(i * 7919 % 1000) + "/n"] = i;
  for (auto _ : state) {
    auto sorted = support::SortKeys(map);
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(BM_SortKeys)->Arg(1000);

void BM_Quote(benchmark::State& state) {
  const std::string plain = "policy \"tool-guard\" rule r1: when[0] (amount lt): value";
  const std::string mixed = "caf\xc3\xa9\t\x01\xff line\xe2\x80\xa8 \xf0\x9f\x98\x80 end";
  // Arg 0 picks the plain ASCII message with embedded double quotes, and Arg 1 the mixed byte
  // string. Bytes processed counts input bytes.
  const std::string& s = state.range(0) == 0 ? plain : mixed;
  for (auto _ : state) {
    auto q = support::Quote(s);
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Quote)->Arg(0)->Arg(1);

void BM_ParseQuantity(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration measures a full round trip, parse and format back; q is dereferenced as a
    // wrapped result.
    auto q = support::ParseQuantity("1536Mi");
    benchmark::DoNotOptimize(q);
    auto s = q->String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseQuantity);

}  // namespace

/*
 * Tests the logger, its two encoders, the zap flag parsing and the sink, mostly through
 * `Captured`, which points a sink at a string stream and gives the logger a fake clock so that
 * every timestamp is fixed. Each test logs a few messages, splits the captured text into lines,
 * and compares either the exact text or the JSON parsed from it. Key order and exact bytes matter,
 * because the expected output is written out in full.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/flags.h"

namespace support {
namespace {

using namespace std::chrono;

// A logger writing to a string with a fixed clock: 2026-01-02T15:04:05.123456789Z.
struct Captured {
  // Empty options mean production mode: JSON at info level, with stack traces from error level up.
  explicit Captured(LogOptions opts = {}) {
    sink = std::make_shared<LogSink>(&out);
    // The sink holds `&out` and the logger holds `&clock`, both members of this same object, so
    // the logger must not be used after its `Captured` is gone.
    log = Logger::New(opts, sink, &clock);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    // `getline` strips the '\n' that ends every written line.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The nanosecond part of this instant lets the time-encoding test tell truncated precision from
  // full precision.
  FakeClock clock{sys_days(year(2026) / 1 / 2) + 15h + 4min + 5s + nanoseconds(123456789)};
  std::ostringstream out;
  std::shared_ptr<LogSink> sink;
  Logger log;
};

TEST(Logger, JsonLinesCarryLevelTimeNameMessageAndValues) {
  Captured c;
  Logger setup = c.log.WithName("setup");
  // Shows each conversion: 90 minutes becomes "1h30m0s" and the quantity becomes its canonical
  // "1Gi".
  setup.Info("starting tavrin-operator", "sandboxAPIVersion", "v1beta1", "workers", 8, "leader",
             true, "ttl", minutes(90), "size", *ParseQuantity("1Gi"), "qps", 2.5);
  // Names join as "setup.child", and `WithValues` fields come before the call's own fields.
  setup.WithName("child").WithValues("controller", "agentsession")
      .Info("reconciled", "namespace", std::string("ns"));
  // With no name, the "logger" key is left out; the expected line records how the message's byte
  // is written and that the field's bytes pass through unchanged.
  c.log.Info("bad utf8 \xff", "k", "a\xe2\x80\xa8");
  EXPECT_EQ(c.Lines(),
            (std::vector<std::string>{
                R"({"level":"info","ts":"2026-01-02T15:04:05Z","logger":"setup","msg":"starting tavrin-operator","sandboxAPIVersion":"v1beta1","workers":8,"leader":true,"ttl":"1h30m0s","size":"1Gi","qps":2.5})",
                R"({"level":"info","ts":"2026-01-02T15:04:05Z","logger":"setup.child","msg":"reconciled","controller":"agentsession","namespace":"ns"})",
                "{\"level\":\"info\",\"ts\":\"2026-01-02T15:04:05Z\",\"msg\":\"bad utf8 \xef\xbf\xbd\",\"k\":\"a\xe2\x80\xa8\"}",
            }));
}

TEST(Logger, FieldsNeverReplaceTheFixedKeys) {
  Captured c;
  // Fields are appended after the fixed keys, so the output keeps both "msg" keys instead of
  // overriding one.
  c.log.Info("real", "msg", "fake", "level", 9);
  EXPECT_EQ(c.Lines().at(0),
            R"({"level":"info","ts":"2026-01-02T15:04:05Z","msg":"real","msg":"fake","level":9})");
}

TEST(Logger, ErrorsGoUnderTheErrorKeyWithAStackTrace) {
  Captured c;
  c.log.WithName("setup").Error(Error("connection refused"), "unable to create manager", "attempt", 1);
  const auto lines = c.Lines();
  ASSERT_GE(lines.size(), 1u);
  // Parses without throwing, so bad JSON shows up as a discarded value together with the line.
  auto j = nlohmann::ordered_json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << lines[0];
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["logger"], "setup");
  EXPECT_EQ(j["msg"], "unable to create manager");
  EXPECT_EQ(j["attempt"], 1);
  EXPECT_EQ(j["error"], "connection refused");
  EXPECT_TRUE(j.contains("stacktrace"));
  std::vector<std::string> keys;
  // `ordered_json` keeps insertion order, which lets the test check that "error" follows the
  // call's fields and that "stacktrace" comes last.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "logger", "msg", "attempt", "error",
                                            "stacktrace"}));
}

TEST(Logger, LevelsFilterByVerbosity) {
  struct Case {
    std::optional<int> level;
    bool dev;
    std::vector<std::string> want;  // messages written
  } cases[] = {
      {std::nullopt, false, {"info", "error"}},
      {std::nullopt, true, {"info", "v1", "error"}},
      {kLevelError, false, {"error"}},
      {-2, false, {"info", "v1", "v2", "error"}},
  };
  // Production defaults to info and drops V(1); development defaults to debug, which admits V(1)
  // but not V(2); level -2 admits V(1).V(1), whose verbosity adds up to 2; `Error` ignores V(3)
  // and is written at error level in every case.
  for (const auto& tc : cases) {
    LogOptions o;
    o.level = tc.level;
    o.development = tc.dev;
    o.encoding = LogEncoding::kJSON;
    // Raising the stack-trace level to panic keeps these lines free of traces.
    o.stacktrace_level = kLevelPanic;
    Captured c(o);
    c.log.Info("info");
    c.log.V(1).Info("v1");
    c.log.V(1).V(1).Info("v2");
    c.log.V(3).Error(Error("e"), "error");
    std::vector<std::string> got;
    for (const auto& l : c.Lines()) got.push_back(nlohmann::json::parse(l)["msg"]);
    EXPECT_EQ(got, tc.want);
  }
  LogOptions o;
  o.level = -2;
  Captured c(o);
  c.log.V(1).Info("d");
  c.log.V(2).Info("v");
  // The level name for V(1) is "debug", while V(2) has no name and is written as "Level(-2)".
  EXPECT_EQ(c.Lines()[0].substr(0, 18), R"({"level":"debug",")");
  EXPECT_EQ(c.Lines()[1].substr(0, 22), R"x({"level":"Level(-2)",")x");
  // A default-constructed logger has no core, so it is disabled and `Info` does nothing.
  EXPECT_FALSE(Logger().Enabled());
  Logger().Info("nothing happens");
}

TEST(Logger, ConsoleEncoderIsTabSeparated) {
  LogOptions o;
  // Development mode with no encoder set selects the console encoder and the debug level.
  o.development = true;
  o.stacktrace_level = kLevelPanic;
  Captured c(o);
  c.log.WithName("setup").Info("starting", "gateway", "http://gw", "n", 1);
  c.log.V(1).Info("quiet");
  c.log.Error(Error("boom"), "failed");
  // The name column and the field object appear only when there is something to show, and level
  // names are written in capitals.
  EXPECT_EQ(c.Lines(), (std::vector<std::string>{
                           "2026-01-02T15:04:05Z\tINFO\tsetup\tstarting\t{\"gateway\": \"http://gw\", \"n\": 1}",
                           "2026-01-02T15:04:05Z\tDEBUG\tquiet",
                           "2026-01-02T15:04:05Z\tERROR\tfailed\t{\"error\": \"boom\"}",
                       }));
}

TEST(Logger, TimeEncodings) {
  struct Case {
    TimeEncoding enc;
    std::string want;
  } cases[] = {
      {TimeEncoding::kEpoch, "1767366245.1234567"},
      {TimeEncoding::kMillis, "1767366245123.4568"},
      {TimeEncoding::kNano, "1767366245123456789"},
      {TimeEncoding::kISO8601, "\"2026-01-02T15:04:05.123Z\""},
      {TimeEncoding::kRFC3339, "\"2026-01-02T15:04:05Z\""},
      {TimeEncoding::kRFC3339Nano, "\"2026-01-02T15:04:05.123456789Z\""},
  };
  for (const auto& tc : cases) {
    LogOptions o;
    o.time_encoding = tc.enc;
    // Epoch and millis are unquoted floating-point numbers, nano is an integer, and the rest are
    // quoted strings: ISO 8601 keeps milliseconds, RFC 3339 whole seconds, RFC 3339 nano every
    // digit.
    Captured c(o);
    c.log.Info("m");
    const std::string line = c.Lines().at(0);
    // Slicing between "ts": and ,"msg" works only because this logger has no name and therefore no
    // "logger" key.
    const auto start = line.find("\"ts\":") + 5;
    EXPECT_EQ(line.substr(start, line.find(",\"msg\"") - start), tc.want);
  }
}

TEST(BindLogFlags, ParsesTheZapFlags) {
  FlagSet fs("op");
  LogOptions o;
  BindLogFlags(fs, &o);
  ASSERT_TRUE(fs.Parse({"--zap-devel", "--zap-encoder=json", "--zap-log-level=3",
                        "--zap-stacktrace-level=panic", "--zap-time-encoding=rfc3339nano"}));
  EXPECT_TRUE(o.development);
  EXPECT_EQ(o.encoding, LogEncoding::kJSON);
  // A numeric level n means V(n), so "3" is stored as -3 and "0" is rejected.
  EXPECT_EQ(o.level, -3);
  EXPECT_EQ(o.stacktrace_level, kLevelPanic);
  EXPECT_EQ(o.time_encoding, TimeEncoding::kRFC3339Nano);

  struct Case {
    std::string arg, want;
  } bad[] = {
      {"--zap-encoder=xml", R"(invalid value "xml" for flag -zap-encoder: invalid encoder value "xml")"},
      {"--zap-log-level=0", R"(invalid value "0" for flag -zap-log-level: invalid log level "0")"},
      {"--zap-log-level=loud", R"(invalid value "loud" for flag -zap-log-level: invalid log level "loud")"},
      {"--zap-stacktrace-level=debug", R"(invalid value "debug" for flag -zap-stacktrace-level: invalid stacktrace level "debug")"},
      {"--zap-time-encoding=unix", R"(invalid value "unix" for flag -zap-time-encoding: invalid time-encoding value "unix")"},
  };
  for (const auto& b : bad) {
    FlagSet f("op");
    LogOptions lo;
    BindLogFlags(f, &lo);
    auto st = f.Parse({b.arg});
    ASSERT_FALSE(st) << b.arg;
    EXPECT_EQ(st.error().message, b.want);
  }
  FlagSet f("op");
  LogOptions lo;
  BindLogFlags(f, &lo);
  // Also accepts the value as a separate argument and a capitalized level name.
  ASSERT_TRUE(f.Parse({"--zap-log-level", "Error"}));
  EXPECT_EQ(lo.level, kLevelError);
  // Options start unset, so the usage text shows no defaults.
  EXPECT_EQ(f.Usage().find("(default"), std::string::npos);  // nothing set, no defaults shown
}

TEST(LogSink, ConcurrentLinesNeverInterleave) {
  Captured c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) c.log.Info("message", "thread", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = c.Lines();
  // Four threads with 200 messages each give 800 lines; a line broken by another thread's write
  // would fail to parse below.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
  }
}

TEST(Log, ProcessLoggerCanBeReplaced) {
  Captured c;
  SetLogger(c.log);
  Log().WithName("setup").Info("hello");
  EXPECT_EQ(c.Lines().size(), 1u);
  // An empty logger as the process logger silences `Log()`, so "dropped" adds no line.
  SetLogger(Logger());
  Log().Info("dropped");
  EXPECT_EQ(c.Lines().size(), 1u);
}

}  // namespace
}  // namespace support

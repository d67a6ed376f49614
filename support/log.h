// File: log.h
//
// Structured key-value logging with the levels, names and output formats of
// the logger behind the controller runtime (zap through logr):
//
//   support::Logger log = support::Log().WithName("setup");
//   log.Info("starting tavrin-operator", "sandboxAPIVersion", "v1beta1", "gateway", url);
//   log.V(1).Info("cache synced", "kind", "Secret");       // debug and more verbose
//   log.Error(err, "unable to create manager");              // err under "error"
//   support::Logger c = log.WithName("session").WithValues("controller", "agentsession");
//
// Levels follow zap: error 2, info 0, and V(n) is -n (so V(1) is debug). A
// logger writes a message when its level is at or above the configured one.
//
// JSON encoder, one object per line:
//   {"level":"info","ts":"2026-01-02T15:04:05Z","logger":"setup","msg":"...","key":"value"}
// Console encoder (development), tab separated, fields as a JSON object:
//   2026-01-02T15:04:05Z	INFO	setup	starting	{"key": "value"}
// Messages at or above the stack-trace level carry a "stacktrace".
//
// Configuration comes from the five flags of the controller runtime's zap
// options (BindLogFlags): zap-devel, zap-encoder, zap-log-level,
// zap-stacktrace-level, zap-time-encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/duration.h"
#include "support/quantity.h"
#include "support/result.h"
#include "support/timefmt.h"

namespace support {

class FlagSet;

// Zap levels used by the operator; V(n) is -n.
inline constexpr int kLevelDebug = -1;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 1;
inline constexpr int kLevelError = 2;
inline constexpr int kLevelPanic = 4;

enum class LogEncoding { kJSON, kConsole };
enum class TimeEncoding { kEpoch, kMillis, kNano, kISO8601, kRFC3339, kRFC3339Nano };

// What the zap-* flags set; unset fields take the defaults of the mode.
struct LogOptions {
  bool development = false;                 // zap-devel
  std::optional<LogEncoding> encoding;      // zap-encoder: json (production), console (development)
  std::optional<int> level;                 // zap-log-level: info (production), debug (development)
  std::optional<int> stacktrace_level;      // zap-stacktrace-level: error (production), warn (development)
  std::optional<TimeEncoding> time_encoding;  // zap-time-encoding: rfc3339
};

// Registers zap-devel, zap-encoder, zap-log-level, zap-stacktrace-level and
// zap-time-encoding on `fs`, writing into `opts` (which must outlive `fs`).
void BindLogFlags(FlagSet& fs, LogOptions* opts);

// Where log lines go. Each line is written whole under a lock, so lines of
// concurrent loggers never interleave.
class LogSink {
 public:
  // Standard error.
  LogSink() = default;
  // A stream, e.g. for tests; it must outlive every logger using the sink.
  explicit LogSink(std::ostream* out) : out_(out) {}

  void Write(std::string_view line);  // `line` ends with '\n'

 private:
  std::mutex mu_;
  std::ostream* out_ = nullptr;  // null: standard error
};

// One field of a log line.
using LogField = std::pair<std::string, nlohmann::ordered_json>;

// Converts a value to its logged form: strings, numbers and booleans as they
// are; errors by message; durations as "1m30s"; quantities canonical; time
// points as RFC 3339; anything else nlohmann can convert.
template <class T>
nlohmann::ordered_json ToLogValue(const T& v);

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;

  // Child loggers. Names nest with ".": WithName("a").WithName("b") is "a.b".
  Logger WithName(std::string_view name) const;
  template <class... KV>
  Logger WithValues(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key-value pairs come in twos");
    Logger l = *this;
    AppendFields(l.values_, kv...);
    return l;
  }
  // A more verbose logger: V(1) logs at debug level, V(2) at -2, ...
  Logger V(int n) const {
    Logger l = *this;
    l.verbosity_ += n < 0 ? 0 : n;
    return l;
  }

  // True when an Info of this logger would be written.
  bool Enabled() const;

  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key-value pairs come in twos");
    if (!Enabled()) return;
    std::vector<LogField> fields;
    AppendFields(fields, kv...);
    Write(-verbosity_, msg, nullptr, fields);
  }

  // Always written (error level), with the error under the key "error".
  template <class... KV>
  void Error(const ::support::Error& err, std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key-value pairs come in twos");
    if (!core_) return;
    std::vector<LogField> fields;
    AppendFields(fields, kv...);
    Write(kLevelError, msg, &err, fields);
  }

  // The logger configured from `opts`, writing to `sink`, with time from
  // `clock` (null: the real clock; it must outlive the logger and its copies).
  static Logger New(const LogOptions& opts, std::shared_ptr<LogSink> sink, const Clock* clock = nullptr);

  const std::string& Name() const { return name_; }

 private:
  struct Core;

  static void AppendFields(std::vector<LogField>&) {}
  template <class K, class V, class... Rest>
  static void AppendFields(std::vector<LogField>& out, const K& key, const V& value,
                           const Rest&... rest) {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "keys are strings");
    out.emplace_back(std::string(std::string_view(key)), ToLogValue(value));
    AppendFields(out, rest...);
  }

  void Write(int level, std::string_view msg, const ::support::Error* err,
             const std::vector<LogField>& fields) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::vector<LogField> values_;
  int verbosity_ = 0;
};

// The process logger; until SetLogger is called it writes JSON at info level
// to standard error.
Logger Log();
void SetLogger(Logger logger);

// The text of a zap level: "debug", "info", "warn", "error", "Level(-2)".
std::string LevelName(int level);

// Implementation of ToLogValue -------------------------------------------------

template <class T>
nlohmann::ordered_json ToLogValue(const T& v) {
  if constexpr (std::is_same_v<T, ::support::Error>) {
    return v.message;
  } else if constexpr (std::is_same_v<T, Quantity>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { std::chrono::time_point_cast<std::chrono::system_clock::duration>(v); } &&
                       requires { typename T::clock; }) {
    static_assert(std::is_same_v<typename T::clock, std::chrono::system_clock>,
                  "log wall-clock time points only");
    return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)));
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace support

/*
 * Builds zap-style log lines. Logger::New fills a shared Core from LogOptions, and copies made by
 * WithName share that Core. Write merges the logger's values with the call's fields and error,
 * encodes the clock's time, and sends one JSON object or tab-separated console text to the Core's
 * LogSink, which serialises writes with its mutex. A process-wide logger sits behind global_mu for
 * Log and SetLogger, and BindLogFlags fills the optional LogOptions fields that New resolves
 * against the development defaults.
 */
#include "support/log.h"

#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "support/flags.h"
#include "support/format.h"
#include "support/timefmt.h"

namespace support {

// Settings fixed at construction; every Logger copied from one returned by New points at the same
// Core and sink.
struct Logger::Core {
  LogEncoding encoding = LogEncoding::kJSON;
  int level = kLevelInfo;
  int stacktrace_level = kLevelError;
  TimeEncoding time_encoding = TimeEncoding::kRFC3339;
  std::shared_ptr<LogSink> sink;
  const Clock* clock = nullptr;  // the real clock when null
};

// The whole line is written and flushed under mu_, so lines from concurrent writers do not
// interleave; with no stream set, it goes to stderr.
void LogSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ != nullptr) {
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Levels 3 and 5 have no constant here but still print their names; any other value without a case
// prints as Level(n).
std::string LevelName(int level) {
  switch (level) {
    case kLevelDebug: return "debug";
    case kLevelInfo: return "info";
    case kLevelWarn: return "warn";
    case kLevelError: return "error";
    case 3: return "dpanic";
    case kLevelPanic: return "panic";
    case 5: return "fatal";
    default: return "Level(" + std::to_string(level) + ")";
  }
}

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fraction of a second with `digits` digits, trailing zeros removed when
// `trim` is set; "" when nothing remains.
std::string Fraction(std::int64_t nanos_of_second, int digits, bool trim) {
  // Adding 1e9 pads the nanoseconds to nine digits behind a leading 1, which substr drops. For
  // 5000000 ns this gives "1005000000", so three digits give ".005" and nine trimmed digits also
  // give ".005". Expects 0 <= nanos_of_second < 1e9.
  std::string f = std::to_string(1000000000 + nanos_of_second).substr(1, static_cast<std::size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  return f.empty() ? "" : "." + f;
}

nlohmann::ordered_json EncodeTime(std::chrono::system_clock::time_point t, TimeEncoding enc) {
  using namespace std::chrono;
  const std::int64_t nanos = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // floor rather than truncation keeps frac non-negative for times before the epoch.
  const auto secs = floor<seconds>(t);
  const std::int64_t frac = nanos - duration_cast<nanoseconds>(secs.time_since_epoch()).count();
  switch (enc) {
    case TimeEncoding::kEpoch:
      // Numeric forms give seconds and milliseconds as doubles and nanoseconds as an integer.
      return static_cast<double>(nanos) / 1e9;
    case TimeEncoding::kMillis:
      return static_cast<double>(nanos) / 1e6;
    case TimeEncoding::kNano:
      return nanos;
    case TimeEncoding::kISO8601: {
      std::string s = FormatRFC3339(secs);  // "...:05Z"
      // Drops the trailing 'Z' so the fraction can go before it. ISO8601 always has three digits,
      // RFC3339Nano up to nine with zeros removed, and RFC3339 none.
      s.pop_back();
      return s + Fraction(frac, 3, false) + "Z";
    }
    case TimeEncoding::kRFC3339:
      return FormatRFC3339(secs);
    case TimeEncoding::kRFC3339Nano: {
      std::string s = FormatRFC3339(secs);
      s.pop_back();
      return s + Fraction(frac, 9, true) + "Z";
    }
  }
  // Reached only for a value outside the enumerators.
  return FormatRFC3339(secs);
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a field is replaced rather than throwing, and non-ASCII text is written as is
  // because ensure_ascii is false.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string StackTrace() {
  void* frames[64];
  // Captures up to 64 frames; deeper stacks are cut.
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Skip this function and Logger::Write.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out += "\n";
    // backtrace_symbols can return null, and each frame is then printed as "?"; the array is one
    // allocation, freed once below.
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

// The console form of the fields: {"key": "value", "n": 1}.
std::string ConsoleFields(const std::vector<LogField>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += Dump(fields[i].first);
    out += ": ";
    out += Dump(fields[i].second);
  }
  out += "}";
  return out;
}

std::mutex global_mu;
Logger& GlobalLogger() {
  // Allocated once on first use and never deleted, so the global logger remains usable while other
  // static objects are destroyed. Callers hold global_mu.
  static Logger* logger = new Logger(Logger::New(LogOptions{}, std::make_shared<LogSink>()));
  return *logger;
}

}  // namespace

Logger Logger::New(const LogOptions& opts, std::shared_ptr<LogSink> sink, const Clock* clock) {
  auto core = std::make_shared<Core>();
  // Each unset option takes the development or production default; for example, development mode
  // with no level gives kLevelDebug. A null sink becomes a new one writing to stderr.
  core->encoding = opts.encoding.value_or(opts.development ? LogEncoding::kConsole : LogEncoding::kJSON);
  core->level = opts.level.value_or(opts.development ? kLevelDebug : kLevelInfo);
  core->stacktrace_level =
      opts.stacktrace_level.value_or(opts.development ? kLevelWarn : kLevelError);
  core->time_encoding = opts.time_encoding.value_or(TimeEncoding::kRFC3339);
  core->sink = sink ? std::move(sink) : std::make_shared<LogSink>();
  core->clock = clock;
  Logger l;
  l.core_ = std::move(core);
  return l;
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  // Names nest with dots: WithName("a").WithName("b") is named "a.b", and an empty name leaves the
  // current one unchanged.
  if (l.name_.empty()) {
    l.name_ = std::string(name);
  } else if (!name.empty()) {
    l.name_ += ".";
    l.name_ += name;
  }
  return l;
}

// Verbosity v is compared as level -v, so a level of -2, which --zap-log-level=2 yields, enables
// V(0) to V(2). A Logger with no Core is never enabled.
bool Logger::Enabled() const { return core_ && -verbosity_ >= core_->level; }

void Logger::Write(int level, std::string_view msg, const ::support::Error* err,
                   const std::vector<LogField>& fields) const {
  // Dereferences core_ without a check, so it needs a Logger built by New.
  const Core& c = *core_;
  std::vector<LogField> all = values_;
  all.insert(all.end(), fields.begin(), fields.end());
  // The error goes after the logger's values and the call's fields.
  if (err != nullptr) all.emplace_back("error", err->message);
  const auto ts = EncodeTime(ClockOr(c.clock).Now(), c.time_encoding);
  // Stack traces are added at and above the threshold, in both encodings.
  const bool stack = level >= c.stacktrace_level;
  std::string line;
  if (c.encoding == LogEncoding::kJSON) {
    // Written by hand rather than through a JSON object so that the fixed
    // keys come first and a field never replaces them (like zap, a repeated
    // key is written twice).
    auto field = [&line](std::string_view key, const nlohmann::ordered_json& value) {
      // Any length beyond the opening brace means a key has already been written and needs a
      // separating comma.
      if (line.size() > 1) line.push_back(',');
      line += Dump(std::string(key));
      line.push_back(':');
      line += Dump(value);
    };
    line = "{";
    field("level", LevelName(level));
    field("ts", ts);
    if (!name_.empty()) field("logger", name_);
    field("msg", std::string(msg));
    for (const auto& [k, v] : all) field(k, v);
    if (stack) field("stacktrace", StackTrace());
    line.push_back('}');
  } else {
    // String timestamps are written without JSON quotes; numeric ones as JSON number text.
    line = ts.is_string() ? ts.get<std::string>() : Dump(ts);
    line.push_back('\t');
    line += Upper(LevelName(level));
    if (!name_.empty()) line.append("\t").append(name_);
    line.push_back('\t');
    line += msg;
    if (!all.empty()) line.append("\t").append(ConsoleFields(all));
    if (stack) line.append("\n").append(StackTrace());
  }
  line += "\n";
  // Sent as one call so the sink's lock covers the whole line.
  c.sink->Write(line);
}

Logger Log() {
  std::lock_guard<std::mutex> lock(global_mu);
  // Returns a copy, so the caller can keep using it even after SetLogger replaces the global one.
  return GlobalLogger();
}

void SetLogger(Logger logger) {
  std::lock_guard<std::mutex> lock(global_mu);
  GlobalLogger() = std::move(logger);
}

// Flags -------------------------------------------------------------------------

namespace {

// A flag value that parses text into an optional field; its text is what was
// given (empty until then), so no default is shown in the usage.
template <class T>
class OptionFlag final : public FlagValue {
 public:
  using ParseFn = std::function<Result<T>(std::string_view)>;
  // The field pointer must outlive the flag.
  OptionFlag(std::optional<T>* field, ParseFn parse) : field_(field), parse_(std::move(parse)) {}
  Status Set(std::string_view text) override {
    // On a parse failure, the error returns before the field or the shown text change.
    ASSIGN_OR_RETURN(T v, parse_(text));
    *field_ = v;
    text_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return text_; }

 private:
  std::optional<T>* field_;
  ParseFn parse_;
  std::string text_;
};

Result<LogEncoding> ParseEncoding(std::string_view s) {
  // Names match case-insensitively, and the error quotes the text as given.
  const std::string l = Lower(s);
  if (l == "json") return LogEncoding::kJSON;
  if (l == "console") return LogEncoding::kConsole;
  return Fail("invalid encoder value " + Quote(s));
}

Result<int> ParseLevel(std::string_view s) {
  const std::string l = Lower(s);
  if (l == "debug") return kLevelDebug;
  if (l == "info") return kLevelInfo;
  if (l == "error") return kLevelError;
  if (l == "panic") return kLevelPanic;
  // Integers give custom verbosity: "3" becomes level -3. Zero, negatives and values above 127 are
  // rejected, as is any name not listed, including "warn".
  auto n = ParseGoInt(s);
  // Verbosity n logs V(0) to V(n); zap levels are int8.
  if (!n || *n <= 0 || *n > 127) return Fail("invalid log level " + Quote(s));
  return static_cast<int>(-*n);
}

// Only the three names are accepted; integers are not.
Result<int> ParseStacktraceLevel(std::string_view s) {
  const std::string l = Lower(s);
  if (l == "info") return kLevelInfo;
  if (l == "error") return kLevelError;
  if (l == "panic") return kLevelPanic;
  return Fail("invalid stacktrace level " + Quote(s));
}

Result<TimeEncoding> ParseTimeEncoding(std::string_view s) {
  const std::string l = Lower(s);
  if (l == "epoch") return TimeEncoding::kEpoch;
  if (l == "millis") return TimeEncoding::kMillis;
  if (l == "nano") return TimeEncoding::kNano;
  if (l == "iso8601") return TimeEncoding::kISO8601;
  if (l == "rfc3339") return TimeEncoding::kRFC3339;
  if (l == "rfc3339nano") return TimeEncoding::kRFC3339Nano;
  return Fail("invalid time-encoding value " + Quote(s));
}

}  // namespace

// Each flag writes into *opts, which must outlive fs. Unset flags leave the optional fields empty,
// so New applies the defaults that --zap-devel selects.
void BindLogFlags(FlagSet& fs, LogOptions* opts) {
  fs.BoolVar(&opts->development, "zap-devel", opts->development,
             "Development Mode defaults(encoder=consoleEncoder,logLevel=Debug,stackTraceLevel=Warn). "
             "Production Mode defaults(encoder=jsonEncoder,logLevel=Info,stackTraceLevel=Error)");
  fs.Var(std::make_unique<OptionFlag<LogEncoding>>(&opts->encoding, ParseEncoding), "zap-encoder",
         "Zap log encoding (one of 'json' or 'console')");
  fs.Var(std::make_unique<OptionFlag<int>>(&opts->level, ParseLevel), "zap-log-level",
         "Zap Level to configure the verbosity of logging. Can be one of 'debug', 'info', 'error', "
         "'panic' or any integer value > 0 which corresponds to custom debug levels of increasing "
         "verbosity");
  fs.Var(std::make_unique<OptionFlag<int>>(&opts->stacktrace_level, ParseStacktraceLevel),
         "zap-stacktrace-level",
         "Zap Level at and above which stacktraces are captured (one of 'info', 'error', 'panic').");
  fs.Var(std::make_unique<OptionFlag<TimeEncoding>>(&opts->time_encoding, ParseTimeEncoding),
         "zap-time-encoding",
         "Zap time encoding (one of 'epoch', 'millis', 'nano', 'iso8601', 'rfc3339' or "
         "'rfc3339nano'). Defaults to 'rfc3339'.");
}

}  // namespace support

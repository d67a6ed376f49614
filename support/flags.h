// File: flags.h
//
// A command-line flag set with the semantics of Go's flag package, which the
// operator's users know from every Kubernetes component:
//
//   support::FlagSet fs("tavrin-operator");
//   int workers;
//   fs.IntVar(&workers, "session-workers", 8, "AgentSessions reconciled in parallel.");
//   std::chrono::nanoseconds ttl;
//   fs.DurationVar(&ttl, "token-ttl", std::chrono::minutes(15), "Token lifetime.");
//   support::Status st = fs.Parse(args);  // args without the program name
//   if (!st) { ... support::IsHelpRequested(st.error()) ... }
//
// Syntax: "-name" and "--name" are the same; a value is given as "-name=value"
// or as the next argument "-name value"; booleans take a value only with "="
// ("-b" sets true, "-b=false" clears). Parsing stops at the first argument
// that is not a flag, at "--" (which is consumed) and at a lone "-"; the rest
// is available through Args(). "-h" and "-help" (when not defined as flags)
// request the usage text.
//
// Errors carry the exact messages of Go's flag package ("flag provided but not
// defined: -x", "invalid value \"abc\" for flag -n: parse error", "flag needs
// an argument: -n"); the caller prints the error and Usage() to standard error
// and exits with status 2. RunFlagParse does exactly that (and status 0 for
// a help request).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/quantity.h"
#include "support/result.h"

namespace support {

// The reason of the error that Parse returns for "-h" / "-help".
inline constexpr std::string_view kHelpRequested = "HelpRequested";
inline bool IsHelpRequested(const Error& e) { return e.reason == kHelpRequested; }

// The value behind a flag. Custom flag types implement this interface.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores `text`; the error message is what follows
  // "invalid value ... for flag -name: ".
  virtual Status Set(std::string_view text) = 0;
  // The current value as text (the default is shown this way in the usage).
  virtual std::string String() const = 0;
  // Boolean flags need no value: "-b" means "-b=true".
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage line ("int", "duration"); empty for booleans.
  virtual std::string TypeName() const { return "value"; }
  // True when the default needs quotes in the usage (strings).
  virtual bool QuoteDefault() const { return false; }
  // The text of the type's zero value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string default_value;  // the value's String() at definition
  FlagValue* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions bind a flag to caller storage, which is set to the default
  // now and must outlive the flag set. Defining a name twice makes Parse
  // fail with "flag redefined: NAME".
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(std::int64_t* p, std::string_view name, std::int64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);
  void QuantityVar(Quantity* p, std::string_view name, const Quantity& def, std::string_view usage);
  // A custom value; the flag set takes ownership.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // The same with storage kept by the flag set.
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);
  Quantity* QuantityFlag(std::string_view name, const Quantity& def, std::string_view usage);

  // Parses the arguments (without the program name). Stops at the first
  // error, which has the message of Go's flag package; "-h"/"-help" give an
  // error for which IsHelpRequested is true.
  Status Parse(std::span<const std::string> args);
  Status Parse(std::initializer_list<std::string_view> args);

  // Sets a flag as if given on the command line (marks it set).
  Status Set(std::string_view name, std::string_view value);

  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // True when the flag was given on the command line or through Set.
  bool WasSet(std::string_view name) const;
  // Every flag in name order, and those that were set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }

  // "Usage of NAME:\n" and the flag list; PrintDefaults writes the list only:
  // "  -name type\n    \thelp (default ...)\n" per flag, in name order.
  std::string Usage() const;
  std::string PrintDefaults() const;

 private:
  template <class T>
  T* Own(T value);
  void Define(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);
  Status ParseOne(std::span<const std::string>& rest, bool& done);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::shared_ptr<void>> owned_;  // storage of Bool(), Int(), ...
  std::vector<std::string> args_;
  std::optional<Error> definition_error_;
  bool parsed_ = false;
};

// Parses `args` the way a command line is handled: on success returns
// nullopt; on "-h"/"-help" writes the usage to `err` and returns 0; on any
// other error writes the error, a newline and the usage to `err` and
// returns 2 (the exit status).
std::optional<int> RunFlagParse(FlagSet& fs, std::span<const std::string> args, std::ostream& err);

// Go's strconv rules, shared with callers that parse such values elsewhere:
// integers with base prefixes (0x, 0o, 0b, leading 0 for octal) and
// underscores between digits; booleans 1 t T TRUE true True 0 f F FALSE false
// False. Errors are "parse error" or "value out of range".
Result<std::int64_t> ParseGoInt(std::string_view s);
Result<bool> ParseGoBool(std::string_view s);
Result<double> ParseGoFloat(std::string_view s);
// The shortest text that reads back as the same double ('g' style: "50",
// "0.5", "1e+21").
std::string FormatGoFloat(double v);

}  // namespace support

/*
 * Implements a Go-style command-line flag set: small FlagValue classes bind each flag to caller or
 * owned storage, and FlagSet keeps them in a name-sorted map. A definition stores the default's
 * text and holds back the first redefinition error until Parse. Parse then runs ParseOne per
 * argument; ParseOne splits name and value, calls the value's Set and records the name in actual_,
 * and parsing stops at the first non-flag. PrintDefaults and Usage build Go's usage layout from
 * the same map. ParseGoInt, ParseGoBool and ParseGoFloat implement Go's strconv rules for the
 * value classes and for other callers.
 */
#include "support/flags.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "support/duration.h"
#include "support/format.h"

namespace support {
namespace {

// The texts of strconv errors; they become the tail of "invalid value ... for flag -name: ...".
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// Letters count as digits 10 to 35 in either case, so 'f' is a digit in base 16 but 'g' is not.
// Any other character is never a digit.
bool IsDigitIn(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  return d < base;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view digits, bool after_prefix) {
  // With no prefix, prev starts as '_', so a leading underscore fails. After a prefix, prev starts
  // as a digit, which lets "0x_1F" through. A doubled or trailing underscore fails in every case:
  // "1__0" fails in the loop, "1_" at the return.
  char prev = after_prefix ? '0' : '_';  // '_' at the very start is not ok
  if (!after_prefix && !digits.empty() && digits[0] == '_') return false;
  for (char c : digits) {
    if (c == '_' && prev == '_') return false;
    prev = c;
  }
  return prev != '_';
}

// Booleans show no type word in the usage and hide a false default. IsBoolFlag lets "-name" alone
// mean true.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    ASSIGN_OR_RETURN(*p_, ParseGoBool(text));
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// ZeroString stays the base class's empty text, so an empty default is hidden and any other
// default is printed in quotes.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Parses into int64 first and then checks T's bounds. For int, "99999999999" is therefore a range
// error rather than a wrapped value.
template <class T>
class IntValue final : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override {
    ASSIGN_OR_RETURN(std::int64_t v, ParseGoInt(text));
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return Fail(kRangeError);
    }
    *p_ = static_cast<T>(v);
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* p_;
};

class FloatValue final : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override {
    ASSIGN_OR_RETURN(*p_, ParseGoFloat(text));
    return Ok();
  }
  std::string String() const override { return FormatFloat(*p_, 'g'); }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

// Any ParseDuration error is reduced to "parse error", so "-token-ttl=5" reports that rather than
// the missing unit.
class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return Fail(kParseError);
    *p_ = *d;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Unlike durations, ParseQuantity's own error message is passed through as the flag error.
class QuantityValue final : public FlagValue {
 public:
  explicit QuantityValue(Quantity* p) : p_(p) {}
  Status Set(std::string_view text) override {
    ASSIGN_OR_RETURN(*p_, ParseQuantity(text));
    return Ok();
  }
  std::string String() const override { return p_->String(); }
  std::string TypeName() const override { return "quantity"; }
  std::string ZeroString() const override { return "0"; }

 private:
  Quantity* p_;
};

}  // namespace

// Only the twelve listed spellings are accepted; "yes" or "tRUE" fail.
Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(kParseError);
}

// Strips one sign, then a base prefix. 0x, 0o and 0b select a base, and a bare leading 0 means
// octal. So "017" is 15, and "08" fails because 8 is not an octal digit.
Result<std::int64_t> ParseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(kParseError);
  int base = 10;
  bool prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      prefix = true;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      prefix = true;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      prefix = true;
      s.remove_prefix(2);
    } else {
      base = 8;
      prefix = true;  // the leading 0 counts as a prefix for underscores
      s.remove_prefix(1);
    }
  }
  // After 0x or 0b at least one digit must follow.
  if (s.empty() && base != 8) return Fail(kParseError);  // "0x" alone
  if (!UnderscoresOk(s, prefix)) return Fail(kParseError);
  // Magnitudes up to 2^63 (for the minimum) in unsigned arithmetic.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_') continue;
    if (!IsDigitIn(c, base)) return Fail(kParseError);
    // The digit's value. IsDigitIn has already limited c to a decimal digit or a letter below the
    // base.
    const auto d = static_cast<std::uint64_t>(
        c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10));
    // v * base + d stays within 2^63 exactly when v <= (kLimit - d) / base, so the test needs no
    // wider type. After an overflow the loop goes on, so a bad character later still gives a parse
    // error instead of a range error.
    if (v > (kLimit - d) / static_cast<std::uint64_t>(base)) {
      range = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + d;
  }
  // 2^63 is accepted only as a negative magnitude. For "-9223372036854775808", ~v + 1 is the
  // two's-complement negation and converts to INT64_MIN, while the same digits without the sign
  // are out of range.
  if (range || (!neg && v == kLimit)) return Fail(kRangeError);
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// Handles the sign, inf/infinity and nan itself, then hands the rest to std::from_chars, which
// takes no '+' sign and no 0x prefix.
Result<double> ParseGoFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string l = lower(body);
  if (l == "inf" || l == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN takes no sign here, so "nan" counts only when no sign was stripped.
  if (l == "nan" && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return Fail(kParseError);
  auto fmt = std::chars_format::general;
  // Hex is recognized from the lowercase copy, so "0X1P-2" works too. The prefix is dropped
  // because from_chars in hex mode expects bare digits.
  if (l.size() > 2 && l[0] == '0' && l[1] == 'x') {
    // Go's hexadecimal floats need a p exponent: 0x1p-2.
    if (l.find('p') == std::string::npos) return Fail(kParseError);
    fmt = std::chars_format::hex;
    body.remove_prefix(2);
  }
  // A second sign, or words from_chars knows but Go does not ("nan(1)", "-nan").
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9') ||
                        (fmt == std::chars_format::hex && IsDigitIn(body[0], 16)))) {
    return Fail(kParseError);
  }
  double v = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  // Trailing text that from_chars leaves unread, such as the x of "1.5x" or the e of "1e", fails
  // here.
  if (res.ptr != body.data() + body.size()) return Fail(kParseError);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow to zero is not.
    bool tiny = false;
    // A negative exponent marks underflow: "1e-400" becomes 0, while "1e400" is a range error. The
    // exponent is looked up in the lowercase copy, so 'E' and 'P' count too.
    const auto epos = l.find(fmt == std::chars_format::hex ? 'p' : 'e');
    if (epos != std::string::npos && epos + 1 < l.size() && l[epos + 1] == '-') tiny = true;
    if (!tiny) return Fail(kRangeError);
    v = 0;
  } else if (res.ec != std::errc()) {
    return Fail(kParseError);
  }
  // The sign is applied after parsing, so "-1e-400" yields negative zero.
  return neg ? -v : v;
}

// FlagSet -------------------------------------------------------------------

template <class T>
T* FlagSet::Own(T value) {
  // The shared_ptr<void> keeps T's deleter, so owned_ can hold storage of every type. The object
  // lives on the heap, so the returned pointer stays valid as owned_ grows.
  auto p = std::make_shared<T>(std::move(value));
  owned_.push_back(p);
  return p.get();
}

// Only the first redefinition is recorded; the duplicate value is destroyed at return and the
// earlier flag kept. The default's text comes from value->String() here, which is why every *Var
// method stores the default in *p before calling Define.
void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string_view name,
                     std::string_view usage) {
  if (formal_.count(name) != 0) {
    if (!definition_error_) {
      definition_error_ = Error(name_.empty() ? "flag redefined: " + std::string(name)
                                              : name_ + " flag redefined: " + std::string(name));
    }
    return;
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.default_value = value->String();
  // A raw pointer to the object whose unique_ptr moves into values_. The heap object does not move
  // when values_ grows.
  f.value = value.get();
  values_.push_back(std::move(value));
  formal_.emplace(f.name, std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Define(std::make_unique<BoolValue>(p), name, usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  p->assign(def);
  Define(std::make_unique<StringValue>(p), name, usage);
}
void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  Define(std::make_unique<IntValue<int>>(p), name, usage);
}
void FlagSet::Int64Var(std::int64_t* p, std::string_view name, std::int64_t def,
                       std::string_view usage) {
  *p = def;
  Define(std::make_unique<IntValue<std::int64_t>>(p), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Define(std::make_unique<FloatValue>(p), name, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  Define(std::make_unique<DurationValue>(p), name, usage);
}
void FlagSet::QuantityVar(Quantity* p, std::string_view name, const Quantity& def,
                          std::string_view usage) {
  *p = def;
  Define(std::make_unique<QuantityValue>(p), name, usage);
}
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name,
                  std::string_view usage) {
  Define(std::move(value), name, usage);
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  // Own already holds def; BoolVar stores it again and registers the flag. The other owned-storage
  // methods below follow the same pattern.
  bool* p = Own(def);
  BoolVar(p, name, def, usage);
  return p;
}
std::string* FlagSet::String(std::string_view name, std::string_view def,
                             std::string_view usage) {
  std::string* p = Own(std::string(def));
  StringVar(p, name, def, usage);
  return p;
}
int* FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  int* p = Own(def);
  IntVar(p, name, def, usage);
  return p;
}
std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t def, std::string_view usage) {
  std::int64_t* p = Own(def);
  Int64Var(p, name, def, usage);
  return p;
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  double* p = Own(def);
  Float64Var(p, name, def, usage);
  return p;
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  std::chrono::nanoseconds* p = Own(def);
  DurationVar(p, name, def, usage);
  return p;
}
Quantity* FlagSet::QuantityFlag(std::string_view name, const Quantity& def,
                                std::string_view usage) {
  Quantity* p = Own(def);
  QuantityVar(p, name, def, usage);
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::WasSet(std::string_view name) const { return actual_.count(name) != 0; }

// The flag is marked set only when its value accepted the text; a failed Set leaves WasSet false.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  RETURN_IF_ERROR(it->second.value->Set(value));
  actual_[std::string(name)] = true;
  return Ok();
}

// std::map keeps names sorted, so both VisitAll and Visit go in name order.
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    if (WasSet(name)) fn(flag);
  }
}

// Consumes one flag, and its value when that comes from the next argument, from the front of rest.
// done starts true and is cleared only after a flag is fully handled, so every early return ends
// Parse's loop. A non-flag such as "version" or a lone "-" stays in rest; "--" is removed.
Status FlagSet::ParseOne(std::span<const std::string>& rest, bool& done) {
  done = true;
  if (rest.empty()) return Ok();
  const std::string_view s = rest.front();
  if (s.size() < 2 || s[0] != '-') return Ok();
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      rest = rest.subspan(1);
      return Ok();
    }
  }
  std::string_view name = s.substr(minuses);
  // Three dashes, or a name starting with '=', are syntax errors, as in "---leader-elect" and
  // "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + std::string(s));
  }
  // The argument is consumed before the name is split at its first '=', so a value may itself
  // contain '='.
  rest = rest.subspan(1);
  bool has_value = false;
  std::string_view value;
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  const std::string n(name);
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help is recognized only when no flag named help or h exists. Its error carries
    // kHelpRequested as the reason that IsHelpRequested tests.
    if (name == "help" || name == "h") return Fail("flag: help requested", 0, std::string(kHelpRequested));
    return Fail("flag provided but not defined: -" + n);
  }
  FlagValue* fv = it->second.value;
  // Booleans take a value only after '='. Otherwise Set("true") is used, and the next argument is
  // left alone.
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (auto st = fv->Set(value); !st) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + n + ": " +
                    st.error().message);
      }
    } else if (auto st = fv->Set("true"); !st) {
      return Fail("invalid boolean flag " + n + ": " + st.error().message);
    }
  } else {
    // Non-boolean flags take the next argument as it is, even one that starts with '-'.
    if (!has_value && !rest.empty()) {
      has_value = true;
      value = rest.front();
      rest = rest.subspan(1);
    }
    if (!has_value) return Fail("flag needs an argument: -" + n);
    if (auto st = fv->Set(value); !st) {
      return Fail("invalid value " + Quote(value) + " for flag -" + n + ": " + st.error().message);
    }
  }
  actual_[n] = true;
  done = false;
  return Ok();
}

// parsed_ is set before the definition check, so Parsed() is true after a failed Parse too. On
// error args_ keeps its earlier contents.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  if (definition_error_) return *definition_error_;
  std::span<const std::string> rest = args;
  for (;;) {
    bool done = false;
    RETURN_IF_ERROR(ParseOne(rest, done));
    if (done) break;
  }
  args_.assign(rest.begin(), rest.end());
  return Ok();
}

// Copies the views into strings because the span overload needs std::string elements; the vector
// lives only for this call.
Status FlagSet::Parse(std::initializer_list<std::string_view> args) {
  std::vector<std::string> v(args.begin(), args.end());
  return Parse(std::span<const std::string>(v));
}

// Example: the usage "A 64-bit `count`." gives the line "  -big count" and the usage text "A
// 64-bit count.". Only the first pair of back quotes is used.
std::string FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A word in back quotes in the usage names the value: "a `file` path".
    std::string usage = flag.usage;
    std::string type = flag.value->TypeName();
    if (const auto a = usage.find('`'); a != std::string::npos) {
      if (const auto b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter boolean flags keep the usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage continues on a new indented line.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // The default appears only when it differs from the type's zero text. So "(default true)"
    // shows for a true boolean, but nothing shows for false, 0 or an empty string.
    if (flag.default_value != flag.value->ZeroString()) {
      line += " (default ";
      line += flag.value->QuoteDefault() ? Quote(flag.default_value) : flag.default_value;
      line += ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + PrintDefaults();
}

std::optional<int> RunFlagParse(FlagSet& fs, std::span<const std::string> args, std::ostream& err) {
  const Status st = fs.Parse(args);
  if (st) return std::nullopt;
  if (IsHelpRequested(st.error())) {
    err << fs.Usage();
    return 0;
  }
  err << st.error().message << "\n" << fs.Usage();
  return 2;
}

}  // namespace support

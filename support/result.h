// File: result.h
//
// The one error model of the project. Functions that can fail return
// `Result<T>` (a value or an `Error`) or `Status` (= `Result<void>`). Our code
// never throws; exceptions from libraries are caught at the call that can raise
// them and turned into an `Error` there.
//
//   Result<Duration> d = ParseDuration(text);
//   if (!d) return Wrap(d.error(), "flag --ttl");
//   use(*d);
//
// `Error` carries a message (the text `%w` prints), and optionally a numeric
// code and a short reason, so that Kubernetes API errors (code 404, reason
// "NotFound") and HTTP failures survive wrapping unchanged.
//
// The type mirrors the subset of std::expected the project uses; it is our own
// so that the parsers also build with clang for the fuzzing targets.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

struct Error {
  std::string message;
  int code = 0;        // HTTP status for API and service errors, 0 otherwise.
  std::string reason;  // e.g. "NotFound", "Conflict"; empty when not classified.

  Error() = default;
  explicit Error(std::string msg, int c = 0, std::string why = {})
      : message(std::move(msg)), code(c), reason(std::move(why)) {}

  bool operator==(const Error&) const = default;
};

// Returns `err` with "context: " put before its message; code and reason stay.
// This is the `%w` convention: the outer text, a colon, the wrapped text.
inline Error Wrap(Error err, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + err.message.size());
  msg.append(context).append(": ").append(err.message);
  err.message = std::move(msg);
  return err;
}

// Unexpected<Error> marks the error side when constructing a Result.
struct Unexpected {
  Error error;
};
inline Unexpected Fail(std::string message, int code = 0, std::string reason = {}) {
  return Unexpected{Error(std::move(message), code, std::move(reason))};
}
inline Unexpected Fail(Error err) { return Unexpected{std::move(err)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}   // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}              // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  Error& error() & { assert(!has_value()); return std::get<1>(v_); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), ok_(false) {}  // NOLINT
  Result(Error e) : err_(std::move(e)), ok_(false) {}             // NOLINT

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }
  Error& error() & { assert(!ok_); return err_; }
  const Error& error() const& { assert(!ok_); return err_; }
  Error&& error() && { assert(!ok_); return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace support

// Early-return plumbing; the only two control-flow macros of the project.
#define TAVRIN_CONCAT_INNER_(a, b) a##b
#define TAVRIN_CONCAT_(a, b) TAVRIN_CONCAT_INNER_(a, b)

// RETURN_IF_ERROR(expr): returns the error of a Status/Result expression.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    auto&& tavrin_status_ = (expr);                             \
    if (!tavrin_status_) return ::support::Unexpected{std::move(tavrin_status_).error()}; \
  } while (0)

// ASSIGN_OR_RETURN(decl, expr): `decl` takes the value or the error is returned.
#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL_(TAVRIN_CONCAT_(tavrin_result_, __LINE__), decl, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)                         \
  auto tmp = (expr);                                                    \
  if (!tmp) return ::support::Unexpected{std::move(tmp).error()};       \
  decl = std::move(tmp).value()

// File: errors.h
//
// Typed Kubernetes API errors. An API error is a `support::Error` whose `code`
// is the HTTP status and whose `reason` is the Status reason ("NotFound",
// "Conflict", ...); the message is the server's. The constructors produce the
// messages a real API server writes; the predicates classify any error,
// including wrapped ones, because Wrap keeps code and reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/meta.h"
#include "kube/resource.h"
#include "support/result.h"

namespace kube {

namespace reason {
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
inline constexpr std::string_view kTimeout = "Timeout";
// Client side: the kind is not served by the server (no such resource).
inline constexpr std::string_view kNoMatch = "NoKindMatch";
// Client side, with code 0 (no answer): the request ran out of time, or its
// context was cancelled while it waited or ran.
inline constexpr std::string_view kDeadlineExceeded = "DeadlineExceeded";
inline constexpr std::string_view kCanceled = "Canceled";
}  // namespace reason

bool IsNotFound(const support::Error& e);
bool IsAlreadyExists(const support::Error& e);
bool IsConflict(const support::Error& e);
bool IsInvalid(const support::Error& e);
bool IsGone(const support::Error& e);  // 410: Gone or Expired
bool IsForbidden(const support::Error& e);
bool IsUnauthorized(const support::Error& e);
bool IsTooManyRequests(const support::Error& e);
bool IsServerError(const support::Error& e);  // 5xx
bool IsNoMatch(const support::Error& e);      // the kind is not installed
bool IsDeadlineExceeded(const support::Error& e);  // no answer in time
bool IsCanceled(const support::Error& e);          // cancelled by its context

// One entry of details.causes.
struct StatusCause {
  std::string reason;  // "FieldValueInvalid"
  std::string message;
  std::string field;
};

// The API `Status` object, as servers send it for failures and some deletes.
struct ApiStatus {
  std::string status = "Failure";  // or "Success"
  std::string message;
  std::string reason;
  int code = 0;
  std::string details_name;
  std::string details_group;
  std::string details_kind;
  std::string details_uid;
  std::vector<StatusCause> causes;
  int retry_after_seconds = 0;
  bool empty_details = false;  // write "details": {} even when nothing fills it

  Json ToJson() const;
  support::Error ToError() const { return support::Error(message, code, reason); }
};

// Builds the error value from a response: the Status body when there is one,
// otherwise a message from the HTTP code and the body text.
support::Error ErrorFromResponse(int http_code, std::string_view body);

// Constructors with the real server's messages.
ApiStatus NotFoundStatus(const Resource& r, std::string_view name);
ApiStatus AlreadyExistsStatus(const Resource& r, std::string_view name);
ApiStatus ConflictStatus(const Resource& r, std::string_view name, std::string_view detail);
ApiStatus StaleConflictStatus(const Resource& r, std::string_view name);
ApiStatus InvalidStatus(const Resource& r, std::string_view name, std::vector<StatusCause> causes);
ApiStatus BadRequestStatus(std::string_view message);
ApiStatus GoneStatus(std::string_view message);  // 410, reason "Expired"
ApiStatus SimpleStatus(int code, std::string_view reason, std::string_view message);

}  // namespace kube

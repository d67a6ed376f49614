/*
 * Classifies errors by their reason string and HTTP code, turns server responses into errors, and
 * builds the Status objects the API returns. ErrorFromResponse uses a Status body's own message,
 * reason and code when the body has them. Otherwise it derives a reason from the HTTP code and
 * quotes the start of the body. The ...Status builders all start from SimpleStatus and add the
 * resource details; ApiStatus::ToJson writes them out with empty members omitted.
 */
#include "kube/errors.h"

#include <algorithm>

#include "support/format.h"

namespace kube {
namespace {
bool Is(const support::Error& e, std::string_view r) { return e.reason == r; }
}  // namespace

// A bare 404 with no reason also counts, but a 404 that carries some other reason does not.
bool IsNotFound(const support::Error& e) { return Is(e, reason::kNotFound) || (e.code == 404 && e.reason.empty()); }
bool IsAlreadyExists(const support::Error& e) { return Is(e, reason::kAlreadyExists); }
bool IsConflict(const support::Error& e) { return Is(e, reason::kConflict); }
// Any 422 matches, whatever its reason.
bool IsInvalid(const support::Error& e) { return Is(e, reason::kInvalid) || e.code == 422; }
// Matches 410, or a reason of Gone or Expired with any code.
bool IsGone(const support::Error& e) { return e.code == 410 || Is(e, reason::kGone) || Is(e, reason::kExpired); }
bool IsForbidden(const support::Error& e) { return Is(e, reason::kForbidden) || e.code == 403; }
bool IsUnauthorized(const support::Error& e) { return Is(e, reason::kUnauthorized) || e.code == 401; }
bool IsTooManyRequests(const support::Error& e) { return Is(e, reason::kTooManyRequests) || e.code == 429; }
// Decided by code alone, over the whole 500 to 599 range.
bool IsServerError(const support::Error& e) { return e.code >= 500 && e.code <= 599; }
bool IsNoMatch(const support::Error& e) { return Is(e, reason::kNoMatch); }
// Only errors with code 0 match; a response that carries this reason with an HTTP code does not.
bool IsDeadlineExceeded(const support::Error& e) { return e.code == 0 && Is(e, reason::kDeadlineExceeded); }
bool IsCanceled(const support::Error& e) { return e.code == 0 && Is(e, reason::kCanceled); }

// Details are written only when some member is set, unless empty_details forces an empty object.
// RetryAfterSeconds is written only when positive, and code only when non-zero.
Json ApiStatus::ToJson() const {
  Json j = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Json::object()}, {"status", status}};
  if (!message.empty()) j["message"] = message;
  if (!reason.empty()) j["reason"] = reason;
  Json details = Json::object();
  if (!details_name.empty()) details["name"] = details_name;
  if (!details_group.empty()) details["group"] = details_group;
  if (!details_kind.empty()) details["kind"] = details_kind;
  if (!details_uid.empty()) details["uid"] = details_uid;
  if (!causes.empty()) {
    Json cs = Json::array();
    for (const auto& c : causes) {
      Json cj = Json::object();
      if (!c.reason.empty()) cj["reason"] = c.reason;
      if (!c.message.empty()) cj["message"] = c.message;
      if (!c.field.empty()) cj["field"] = c.field;
      cs.push_back(std::move(cj));
    }
    details["causes"] = std::move(cs);
  }
  if (retry_after_seconds > 0) details["retryAfterSeconds"] = retry_after_seconds;
  if (!details.empty() || empty_details) j["details"] = std::move(details);
  if (code != 0) j["code"] = code;
  return j;
}

support::Error ErrorFromResponse(int http_code, std::string_view body) {
  // Parsing with exceptions disabled gives a discarded value on bad input, which drops to the
  // fallback below.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.value("kind", "") == "Status") {
    std::string message = j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
    std::string why = j.contains("reason") && j["reason"].is_string() ? j["reason"].get<std::string>() : "";
    // The body's code wins when it is an integer; otherwise the HTTP code is used. A body code of
    // 0 still falls back to http_code for the error's code.
    int code = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : http_code;
    if (message.empty()) message = "the server responded with status " + std::to_string(code);
    return support::Error(std::move(message), code ? code : http_code, std::move(why));
  }
  std::string why;
  // Codes not listed leave the reason empty, so the Is... checks fall back to their code tests.
  switch (http_code) {
    case 400: why = reason::kBadRequest; break;
    case 401: why = reason::kUnauthorized; break;
    case 403: why = reason::kForbidden; break;
    case 404: why = reason::kNotFound; break;
    case 405: why = reason::kMethodNotAllowed; break;
    case 406: why = reason::kNotAcceptable; break;
    case 409: why = reason::kConflict; break;
    case 410: why = reason::kGone; break;
    case 413: why = reason::kRequestEntityTooLarge; break;
    case 415: why = reason::kUnsupportedMediaType; break;
    case 422: why = reason::kInvalid; break;
    case 429: why = reason::kTooManyRequests; break;
    case 500: why = reason::kInternalError; break;
    case 503: why = reason::kServiceUnavailable; break;
    case 504: why = reason::kTimeout; break;
    default: break;
  }
  // Only a bounded prefix of the body is quoted, with trailing newlines stripped. For example, a
  // 503 with the body "upstream down\n" gives "the server responded with status 503: upstream
  // down" and reason ServiceUnavailable.
  std::string text(support::Utf8Prefix(body, 512));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string message = "the server responded with status " + std::to_string(http_code);
  if (!text.empty()) message += ": " + text;
  return support::Error(std::move(message), http_code, std::move(why));
}

ApiStatus SimpleStatus(int code, std::string_view why, std::string_view message) {
  ApiStatus s;
  s.code = code;
  s.reason = std::string(why);
  s.message = std::string(message);
  return s;
}

// Details_kind takes the resource name here, while InvalidStatus uses the kind.
ApiStatus NotFoundStatus(const Resource& r, std::string_view name) {
  ApiStatus s = SimpleStatus(404, reason::kNotFound, r.GroupResource() + " \"" + std::string(name) + "\" not found");
  s.details_name = std::string(name);
  s.details_group = r.group;
  s.details_kind = r.resource;
  return s;
}

ApiStatus AlreadyExistsStatus(const Resource& r, std::string_view name) {
  ApiStatus s =
      SimpleStatus(409, reason::kAlreadyExists, r.GroupResource() + " \"" + std::string(name) + "\" already exists");
  s.details_name = std::string(name);
  s.details_group = r.group;
  s.details_kind = r.resource;
  return s;
}

ApiStatus ConflictStatus(const Resource& r, std::string_view name, std::string_view detail) {
  ApiStatus s = SimpleStatus(
      409, reason::kConflict,
      "Operation cannot be fulfilled on " + r.GroupResource() + " \"" + std::string(name) + "\": " + std::string(detail));
  s.details_name = std::string(name);
  s.details_group = r.group;
  s.details_kind = r.resource;
  return s;
}

ApiStatus StaleConflictStatus(const Resource& r, std::string_view name) {
  return ConflictStatus(r, name,
                        "the object has been modified; please apply your changes to the latest version and try again");
}

ApiStatus InvalidStatus(const Resource& r, std::string_view name, std::vector<StatusCause> causes) {
  // The message lists each distinct error once; the causes keep them all.
  std::vector<std::string> texts;
  for (const auto& c : causes) {
    // A cause without a field contributes its message alone.
    std::string t = c.field.empty() ? c.message : c.field + ": " + c.message;
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
  }
  std::string errs;
  // A single text appears bare; zero or several texts are bracketed, so no causes yields "[]".
  if (texts.size() == 1) {
    errs = texts[0];
  } else {
    errs = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) errs += (i ? ", " : "") + texts[i];
    errs += "]";
  }
  // With an empty group, the kind stands alone.
  const std::string qualified = r.group.empty() ? r.kind : r.kind + "." + r.group;
  ApiStatus s = SimpleStatus(422, reason::kInvalid, qualified + " \"" + std::string(name) + "\" is invalid: " + errs);
  s.details_name = std::string(name);
  s.details_group = r.group;
  s.details_kind = r.kind;
  s.causes = std::move(causes);
  return s;
}

ApiStatus BadRequestStatus(std::string_view message) { return SimpleStatus(400, reason::kBadRequest, message); }

// Uses reason Expired with code 410; IsGone matches either.
ApiStatus GoneStatus(std::string_view message) { return SimpleStatus(410, reason::kExpired, message); }

}  // namespace kube

// File: service_http.h
//
// The one HTTP exchange the clients of the identity broker and the
// attestation service share (minter.cpp, registrar.cpp): the bearer token,
// the JSON content type, the overall timeout, and at most
// kMaxServiceResponseBytes of the answer's body. It tells a call that got
// no answer apart from one whose body broke off while it was being read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "kube/context.h"
#include "operator/session/minter.h"
#include "support/result.h"

namespace op::session::internal {

struct ServiceAnswer {
  int status = 0;
  std::string body;
};

struct ServiceFailure {
  bool reading = false;  // the answer began, its body could not be read
  support::Error error;
};

// The members both request bodies share, up to and including "ttlSeconds",
// and the optional ones after them.
nlohmann::ordered_json RequestHead(const TokenRequest& req);
void AppendRequestTail(nlohmann::ordered_json& j, const TokenRequest& req);
// A request body as Go's encoding/json writes it (HTML characters escaped).
std::string EncodeBody(const nlohmann::ordered_json& j);

// One request: `body` (JSON) is sent when not empty.
std::variant<ServiceAnswer, ServiceFailure> CallService(http::Client& client, const ServiceClientOptions& opts,
                                                        const kube::Context& ctx, std::string method,
                                                        std::string url, std::string body);

// The HTTP client of a service client (no retries: the session reconciler's
// work queue retries a failed pass).
support::Result<std::shared_ptr<http::Client>> NewServiceHttpClient(ServiceClientOptions& opts);

// A JSON object parsed from a service's answer. Errors name what is wrong
// without quoting the text.
support::Result<nlohmann::json> ParseObject(std::string_view body);
// The member `key` of `obj` as a string: "" when absent or null.
support::Result<std::string> StringMember(const nlohmann::json& obj, std::string_view key);
// The member `key` as an RFC 3339 time: nullopt when absent or null.
support::Result<std::optional<std::chrono::sys_seconds>> TimeMember(const nlohmann::json& obj, std::string_view key);

// The error of an answer with an unexpected status: "<service>: HTTP <code>:
// <body without surrounding white space>", with the code.
support::Error StatusError(std::string_view service, const ServiceAnswer& answer);

}  // namespace op::session::internal

/*
 * Builds the JSON bodies of token requests, sends one request to a service and collects its
 * answer, and decodes members of the answer's JSON object. RequestHead and then AppendRequestTail
 * fill a body in a fixed member order, and EncodeBody turns it into text. CallService sends that
 * text with the options' bearer token and timeout, and keeps at most kMaxServiceResponseBytes of
 * the answer's body. NewServiceHttpClient makes the client it is given, with retries turned off.
 * ParseObject, StringMember and TimeMember read the answer, and StatusError reports a status the
 * caller did not expect.
 */
#include "operator/session/service_http.h"

#include <utility>

#include "support/docjson.h"
#include "support/format.h"
#include "support/timefmt.h"

namespace op::session::internal {

namespace {

// Copies the strings into a JSON array in their order; an empty vector gives [] rather than null.
nlohmann::ordered_json StringList(const std::vector<std::string>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

}  // namespace

// ordered_json keeps insertion order, so these members are always written, even when empty, and
// always in this order.
nlohmann::ordered_json RequestHead(const TokenRequest& req) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["namespace"] = req.namespace_;
  j["agent"] = req.agent;
  j["session"] = req.session;
  j["user"] = req.user;
  j["scopes"] = StringList(req.scopes);
  j["tier"] = req.tier;
  j["ttlSeconds"] = req.ttl_seconds;
  return j;
}

// Each optional member is left out entirely when empty, instead of being written as "" or [].
void AppendRequestTail(nlohmann::ordered_json& j, const TokenRequest& req) {
  if (!req.groups.empty()) j["groups"] = StringList(req.groups);
  if (!req.principal_verified.empty()) j["principalVerified"] = req.principal_verified;
  if (!req.parent_session.empty()) j["parentSession"] = req.parent_session;
  if (!req.fork_root.empty()) j["forkRoot"] = req.fork_root;
  if (!req.inherited_taints.empty()) j["inheritedTaints"] = StringList(req.inherited_taints);
}

// The HTML escaping is set on the encoder's options, so characters such as < and > in any string
// come out escaped.
std::string EncodeBody(const nlohmann::ordered_json& j) {
  support::DocJsonOptions o;
  o.escape_html = true;
  // Strings and integers only: encoding cannot fail.
  return support::EncodeDocument(j, o).value_or(std::string("{}"));
}

std::variant<ServiceAnswer, ServiceFailure> CallService(http::Client& client, const ServiceClientOptions& opts,
                                                        const kube::Context& ctx, std::string method,
                                                        std::string url, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  // Sets the bearer token from the options, so every call through here carries the same token.
  http::SetBearerToken(req, opts.bearer_token);
  req.timeout = opts.timeout;
  req.retry = http::RetryPolicy::None();
  req.context = &ctx;
  // Streamed, so that a body that breaks off after the answer began is told
  // apart from a request that got no answer at all.
  ServiceAnswer answer;
  bool began = false;
  support::Result<http::Response> head =
      client.Stream(req, [&](const http::Response&, std::string_view chunk) {
        began = true;
        // The room left under the cap: once the body reaches kMaxServiceResponseBytes, room is 0,
        // nothing more is appended and reading stops.
        const std::size_t room = kMaxServiceResponseBytes - answer.body.size();
        // A chunk that exactly fills the room also stops the read. For example, with 10 bytes of
        // room a 10-byte chunk is appended whole and false is returned.
        if (chunk.size() >= room) {
          answer.body.append(chunk.substr(0, room));
          return false;  // the rest is not read
        }
        answer.body.append(chunk);
        return true;
      });
  // began is true only if at least one chunk arrived, so the failure's reading flag is set only
  // for an answer that had begun.
  if (!head) return ServiceFailure{began, std::move(head).error()};
  answer.status = head->status;
  return answer;
}

// Strips every trailing slash from opts.base_url in the caller's own options, so "a/b//" becomes
// "a/b" and later paths can be joined with one "/".
support::Result<std::shared_ptr<http::Client>> NewServiceHttpClient(ServiceClientOptions& opts) {
  while (!opts.base_url.empty() && opts.base_url.back() == '/') opts.base_url.pop_back();
  http::ClientOptions co;
  co.tls = opts.tls;
  co.user_agent = "tavrin-operator";
  co.timeout = opts.timeout;
  co.max_response_bytes = kMaxServiceResponseBytes;
  co.retry = http::RetryPolicy::None();
  return http::Client::New(std::move(co));
}

support::Result<nlohmann::json> ParseObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return support::Fail("the body is not valid JSON");
  // An answer of exactly "null" reads as an empty object, so its members then count as absent.
  if (j.is_null()) return nlohmann::json::object();  // "null" decodes to nothing
  // An array or a scalar is refused by its type name only: "[1]" gives "want a JSON object, got
  // array".
  if (!j.is_object()) return support::Fail(std::string("want a JSON object, got ") + j.type_name());
  return j;
}

support::Result<std::string> StringMember(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing member and a JSON null both give "", so callers cannot tell them apart.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return support::Fail(support::Quote(key) + ": want a string, got " + it->type_name());
  }
  return it->get<std::string>();
}

support::Result<std::optional<std::chrono::sys_seconds>> TimeMember(const nlohmann::json& obj, std::string_view key) {
  // Runs StringMember first, so a member that is not a string fails here with its type error.
  ASSIGN_OR_RETURN(std::string text, StringMember(obj, key));
  // Looks the member up again because an empty text cannot show whether the member was absent or
  // null, or was a present "". Only the first two give nullopt; a present "" is handed to the time
  // parser.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::chrono::sys_seconds>();
  support::Result<std::chrono::sys_seconds> t = support::ParseRFC3339(text);
  if (!t) return support::Fail(support::Quote(key) + ": not an RFC 3339 time");
  return std::optional<std::chrono::sys_seconds>(*t);
}

// The HTTP status becomes both part of the message and the error's code, and only white space
// around the body is trimmed.
support::Error StatusError(std::string_view service, const ServiceAnswer& answer) {
  return support::Error(std::string(service) + ": HTTP " + std::to_string(answer.status) + ": " +
                            std::string(support::TrimSpace(answer.body)),
                        answer.status);
}

}  // namespace op::session::internal

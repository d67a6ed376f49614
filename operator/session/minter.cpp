/*
 * Client for an identity broker's token endpoint. EncodeTokenRequest builds the JSON body, and
 * Mint POSTs it to base_url plus "/v1/token" through the shared service HTTP helpers. Mint then
 * checks the status, decodes the token, expiry and SPIFFE ID, and rejects an empty token. Failures
 * are wrapped with labels that say whether sending, reading, status or decoding failed.
 */
#include "operator/session/minter.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "operator/session/service_http.h"

namespace op::session {

namespace {

constexpr std::string_view kBroker = "identity broker";

}  // namespace

std::string EncodeTokenRequest(const TokenRequest& req) {
  // The head and tail are appended in this order, so the ordered JSON keeps its fields in that
  // order.
  nlohmann::ordered_json j = internal::RequestHead(req);
  internal::AppendRequestTail(j, req);
  return internal::EncodeBody(j);
}

support::Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  // Each of token, expiresAt and spiffeId must be present; the first one that fails is returned.
  ASSIGN_OR_RETURN(nlohmann::json j, internal::ParseObject(body));
  TokenResponse out;
  ASSIGN_OR_RETURN(out.token, internal::StringMember(j, "token"));
  ASSIGN_OR_RETURN(out.expires_at, internal::TimeMember(j, "expiresAt"));
  ASSIGN_OR_RETURN(out.spiffe_id, internal::StringMember(j, "spiffeId"));
  return out;
}

support::Result<std::unique_ptr<HTTPTokenMinter>> HTTPTokenMinter::New(ServiceClientOptions opts) {
  ASSIGN_OR_RETURN(std::shared_ptr<http::Client> client, internal::NewServiceHttpClient(opts));
  return std::unique_ptr<HTTPTokenMinter>(new HTTPTokenMinter(std::move(opts), std::move(client)));
}

support::Result<TokenResponse> HTTPTokenMinter::Mint(const kube::Context& ctx, const TokenRequest& req) {
  auto call = internal::CallService(*client_, opts_, ctx, "POST", opts_.base_url + "/v1/token", EncodeTokenRequest(req));
  // The call returns either a failure or an answer; a failure while reading the body gets its own
  // label.
  if (auto* failed = std::get_if<internal::ServiceFailure>(&call)) {
    return support::Fail(support::Wrap(std::move(failed->error),
                                       failed->reading ? "identity broker: reading response" : kBroker));
  }
  const auto& answer = std::get<internal::ServiceAnswer>(call);
  // Only 200 and 201 are accepted; any other status becomes a status error labelled with the
  // broker.
  if (answer.status != 200 && answer.status != 201) return support::Fail(internal::StatusError(kBroker, answer));
  support::Result<TokenResponse> resp = DecodeTokenResponse(answer.body);
  if (!resp) return support::Fail(support::Wrap(std::move(resp).error(), "identity broker: decoding response"));
  // A response that decodes but carries an empty token is still a failure.
  if (resp->token.empty()) return support::Fail("identity broker: empty token");
  return resp;
}

}  // namespace op::session

/*
 * Builds the JSON body of a release registration, reads the service's two kinds of answer, and
 * makes the two HTTP calls of the attestation service. New makes the HTTP client from the options
 * once, and the registrar holds it for every call. Register and Status each send one request
 * through CallService. That call yields either a ServiceFailure, whose `reading` flag chooses the
 * error form, or a ServiceAnswer, whose status and body the method then checks in turn.
 */
#include "operator/session/registrar.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "operator/session/service_http.h"
#include "support/random.h"
#include "support/timefmt.h"

namespace op::session {

namespace {

// Prefix for errors that have no more specific context; Wrap and StatusError both take it.
constexpr std::string_view kAttest = "attestation service";
// The reason ErrReleaseNotFound sets and IsReleaseNotFound compares.
constexpr std::string_view kReleaseNotFoundReason = "ReleaseNotFound";

}  // namespace

std::string EncodeReleaseRequest(const ReleaseRequest& req) {
  // ordered_json keeps insertion order, so the keys come out as written: the head, then "nonce",
  // then "renewUntil", then the tail.
  nlohmann::ordered_json j = internal::RequestHead(req);
  j["nonce"] = req.nonce;
  // An absent renew_until leaves the key out rather than writing null.
  if (req.renew_until) j["renewUntil"] = support::FormatRFC3339(*req.renew_until);
  internal::AppendRequestTail(j, req);
  return internal::EncodeBody(j);
}

support::Result<std::string> DecodeReleaseID(std::string_view body) {
  ASSIGN_OR_RETURN(nlohmann::json j, internal::ParseObject(body));
  // An empty string passes here; Register is what rejects it.
  return internal::StringMember(j, "releaseId");
}

support::Result<ReleaseStatus> DecodeReleaseStatus(std::string_view body) {
  ASSIGN_OR_RETURN(nlohmann::json j, internal::ParseObject(body));
  ReleaseStatus out;
  // Decoding stops at the first member that StringMember or TimeMember refuses, and returns that
  // error.
  ASSIGN_OR_RETURN(out.release_id, internal::StringMember(j, "releaseId"));
  ASSIGN_OR_RETURN(out.state, internal::StringMember(j, "state"));
  ASSIGN_OR_RETURN(out.reason, internal::StringMember(j, "reason"));
  ASSIGN_OR_RETURN(out.namespace_, internal::StringMember(j, "namespace"));
  ASSIGN_OR_RETURN(out.session, internal::StringMember(j, "session"));
  ASSIGN_OR_RETURN(out.expires_at, internal::TimeMember(j, "expiresAt"));
  return out;
}

support::Error ErrReleaseNotFound() {
  return support::Error("attestation release not found", 404, std::string(kReleaseNotFoundReason));
}

// Only the reason is compared, never the message, so a prefix added around the error does not
// affect the match.
bool IsReleaseNotFound(const support::Error& err) { return err.reason == kReleaseNotFoundReason; }

support::Result<std::unique_ptr<HTTPReleaseRegistrar>> HTTPReleaseRegistrar::New(ServiceClientOptions opts) {
  // A failure to build the client is returned as it is, without the service prefix.
  ASSIGN_OR_RETURN(std::shared_ptr<http::Client> client, internal::NewServiceHttpClient(opts));
  // The constructor is private, so make_unique cannot reach it and plain new is used.
  return std::unique_ptr<HTTPReleaseRegistrar>(new HTTPReleaseRegistrar(std::move(opts), std::move(client)));
}

support::Result<std::string> HTTPReleaseRegistrar::Register(const kube::Context& ctx, const ReleaseRequest& req) {
  auto call =
      internal::CallService(*client_, opts_, ctx, "POST", opts_.base_url + "/v1/releases", EncodeReleaseRequest(req));
  if (auto* failed = std::get_if<internal::ServiceFailure>(&call)) {
    // The `reading` flag separates an answer whose body could not be read from a request that got
    // no answer.
    return support::Fail(support::Wrap(std::move(failed->error),
                                       failed->reading ? "attestation service: reading response" : kAttest));
  }
  const auto& answer = std::get<internal::ServiceAnswer>(call);
  // Any other status, including other 2xx codes, becomes an "HTTP <code>" error.
  if (answer.status != 200 && answer.status != 201) return support::Fail(internal::StatusError(kAttest, answer));
  support::Result<std::string> id = DecodeReleaseID(answer.body);
  if (!id) return support::Fail(support::Wrap(std::move(id).error(), "attestation service: decoding response"));
  // An answer that decodes but carries "" as its ID is refused, so callers always get a usable ID.
  if (id->empty()) return support::Fail("attestation service: empty releaseId");
  return id;
}

support::Result<ReleaseStatus> HTTPReleaseRegistrar::Status(const kube::Context& ctx, const std::string& release_id) {
  auto call = internal::CallService(*client_, opts_, ctx, "GET",
                                    opts_.base_url + "/v1/releases/" + http::EscapePathSegment(release_id), "");
  if (auto* failed = std::get_if<internal::ServiceFailure>(&call)) {
    // Unlike Register, a failed read of the answer is returned unwrapped.
    if (failed->reading) return support::Fail(std::move(failed->error));
    return support::Fail(support::Wrap(std::move(failed->error), kAttest));
  }
  const auto& answer = std::get<internal::ServiceAnswer>(call);
  // 404 is checked before the general status test, so callers can tell an unknown release apart
  // with IsReleaseNotFound.
  if (answer.status == 404) return support::Fail(ErrReleaseNotFound());
  if (answer.status != 200) return support::Fail(internal::StatusError(kAttest, answer));
  support::Result<ReleaseStatus> status = DecodeReleaseStatus(answer.body);
  if (!status) return support::Fail(support::Wrap(std::move(status).error(), "attestation service: decoding status"));
  return status;
}

// Forwards to the support helper; for example n = 32 gives 64 hex characters.
support::Result<std::string> RandomHex(std::size_t n) { return support::RandomHex(n); }

}  // namespace op::session

/*
 * Turns a finished AgentSession into one usage report and records the result in its status.
 * UsageToReport decides whether a session is due and builds the SandboxUsage from its status
 * times; ReportUsage adds the tier, hands the report to the configured UsageReporter and sets
 * outcome.usage_report to "Recorded" or, after the give-up window, "Lost". HTTPUsageReporter sends
 * the report as a JSON POST built by EncodeUsage. ReportUsage only edits the session in memory, so
 * the caller must persist the status afterwards.
 */
#include "operator/session/usage.h"

#include <nlohmann/json.hpp>

#include "kube/events.h"
#include "support/duration.h"
#include "support/file.h"
#include "support/format.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

// Applied both as the client's default and on each request, so a report never blocks a reconcile
// pass for longer than this.
constexpr std::chrono::seconds kReportTimeout{10};
// Caps both the response body the client reads and the part of it that is quoted in the error
// message.
constexpr std::size_t kMaxErrorBodyBytes = 512;

// Gives nullopt for text that does not parse, so callers treat a malformed time like an absent
// one.
std::optional<support::NanoTime> TimeOfText(const std::string& text) {
  auto t = support::ParseRFC3339Nano(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// ordered_json keeps insertion order, so the keys always come out in the order written below
// rather than sorted.
std::string EncodeUsage(const SandboxUsage& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["namespace"] = u.namespace_;
  j["session"] = u.session;
  j["agent"] = u.agent;
  if (!u.user.empty()) j["user"] = u.user;
  j["tier"] = u.tier;
  j["readyAt"] = support::FormatRFC3339NanoLocal(u.ready_at);
  j["finishedAt"] = support::FormatRFC3339NanoLocal(u.finished_at);
  // Compact output with no indentation; invalid UTF-8 in any field is replaced instead of making
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SandboxUsage> UsageToReport(const v1::AgentSession& s) {
  const auto& st = s.status;
  // Skips sessions still running (no outcome), sessions already settled ("Recorded" or "Lost"),
  // and sessions that never became ready.
  if (!st.outcome || !st.outcome->usage_report.empty() || !st.ready_at) return std::nullopt;
  const std::optional<support::NanoTime> ready = TimeOfText(st.ready_at->text);
  const std::optional<support::NanoTime> finished = TimeOfText(st.outcome->finished_at.text);
  // Equal times are rejected too, so a session that finished at the instant it became ready
  // reports nothing.
  if (!ready || !finished || *finished <= *ready) return std::nullopt;
  SandboxUsage u;
  u.namespace_ = s.metadata.namespace_;
  u.session = s.metadata.name;
  u.agent = s.spec.agent_ref;
  u.user = s.spec.user;
  u.ready_at = *ready;
  u.finished_at = *finished;
  return u;
}

support::Status ReportUsage(SessionEnv& env, const kube::Context& ctx, v1::AgentSession& session,
                            const std::string& tier) {
  const UsageReporter* reporter = env.options->usage_reporter.get();
  // With no reporter configured the status is left untouched, so usage_report stays "" and a later
  // configuration can still report it.
  if (reporter == nullptr) return support::Ok();
  std::optional<SandboxUsage> usage = UsageToReport(session);
  if (!usage) return support::Ok();
  usage->tier = tier.empty() ? "unknown" : tier;
  support::Status sent = reporter->Report(ctx, *usage);
  if (sent) {
    session.status.outcome->usage_report = "Recorded";
    return support::Ok();
  }
  // The window runs from finished_at on the env clock: 59 minutes after the finish the error is
  // returned so the caller retries; at 60 minutes the code falls through and gives up.
  if (env.Now() - usage->finished_at < kUsageGiveUp) {
    support::Log().WithName("agentsession").Info("sandbox usage report failed; retrying", "err",
                                                  sent.error().message);
    return sent;
  }
  // Rounded only for the message, e.g. a ready-to-finish span of 1h2m3s prints as "1h2m3s".
  const auto used = std::chrono::round<std::chrono::seconds>(usage->finished_at - usage->ready_at);
  RecordEvent(env, session, kube::kEventTypeWarning, "UsageReportFailed", "UsageReportFailed",
              "sandbox usage (" + support::FormatDuration(used) + ") could not be reported for " +
                  support::FormatDuration(kUsageGiveUp) + " and is not billed: " + sent.error().message);
  // Any non-empty usage_report makes UsageToReport return nothing, so this warning is emitted once
  // per session.
  session.status.outcome->usage_report = "Lost";
  return support::Ok();
}

support::Result<std::unique_ptr<HTTPUsageReporter>> HTTPUsageReporter::New(std::string url, std::string token_file,
                                                                           http::TlsOptions tls) {
  http::ClientOptions co;
  co.tls = std::move(tls);
  co.user_agent = "tavrin-operator";
  co.timeout = kReportTimeout;
  // Retries are left to later reconcile passes, which are bounded by kUsageGiveUp.
  co.retry = http::RetryPolicy::None();
  ASSIGN_OR_RETURN(std::shared_ptr<http::Client> client, http::Client::New(std::move(co)));
  return std::unique_ptr<HTTPUsageReporter>(new HTTPUsageReporter(std::move(url), std::move(token_file),
                                                                  std::move(client)));
}

support::Status HTTPUsageReporter::Report(const kube::Context& ctx, const SandboxUsage& usage) const {
  // Read on every call so a replaced token file takes effect without restarting.
  auto token = support::ReadFile(token_file_);
  if (!token) return support::Wrap(std::move(token).error(), "usage report token");
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = EncodeUsage(usage);
  req.headers.emplace_back("Content-Type", "application/json");
  http::SetBearerToken(req, support::TrimSpace(*token));
  req.timeout = kReportTimeout;
  req.max_response_bytes = kMaxErrorBodyBytes;
  req.retry = http::RetryPolicy::None();
  req.context = &ctx;
  // Transport failures are returned as the client reports them, without the "usage report: HTTP"
  // prefix.
  ASSIGN_OR_RETURN(http::Response resp, client_->Do(req));
  if (resp.status >= 200 && resp.status < 300) return support::Ok();
  std::string_view body(resp.body);
  // Trims again in case the client returns more than the requested maximum.
  body = body.substr(0, kMaxErrorBodyBytes);
  return support::Error("usage report: HTTP " + std::to_string(resp.status) + ": " +
                        std::string(support::TrimSpace(body)));
}

}  // namespace op::session

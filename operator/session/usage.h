// File: usage.h
//
// Sandbox-time reports: when a session has ended, the operator tells the
// gateway's usage endpoint once how long its sandbox was in use (from
// status.readyAt to status.outcome.finishedAt), and keeps the result in
// status.outcome.usageReport: "" (not yet), "Recorded" or "Lost".
//
//   auto reporter = HTTPUsageReporter::New("http://gw/v1/usage/sandbox", "/var/run/.../token");
//   options.usage_reporter = std::move(*reporter);
//   RETURN_IF_ERROR(ReportUsage(env, ctx, session, tier));   // error: retry later
//
// A failed report is retried for an hour after the session finished, then
// given up ("Lost", one "UsageReportFailed" warning). A report is delivered
// at least once: when the status write that records it fails, the next pass
// reports again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/v1alpha1/types.h"
#include "http/client.h"
#include "kube/context.h"
#include "operator/session/build.h"
#include "support/result.h"
#include "support/timefmt.h"

namespace op {
namespace session {

// The body of a report. Times are written in the operator's local zone.
struct SandboxUsage {
  std::string namespace_;
  std::string session;
  std::string agent;
  std::string user;  // omitted when empty
  std::string tier;
  support::NanoTime ready_at;
  support::NanoTime finished_at;

  bool operator==(const SandboxUsage&) const = default;
};

// {"namespace","session","agent","user","tier","readyAt","finishedAt"}.
std::string EncodeUsage(const SandboxUsage& usage);

// The usage a finished session still has to report: it has an outcome
// without a usage result, it became ready, and it finished after that.
// None otherwise (the reporter being configured is the caller's check).
std::optional<SandboxUsage> UsageToReport(const v1::AgentSession& session);

// Retries stop this long after the session finished.
inline constexpr std::chrono::hours kUsageGiveUp{1};

// Reports the session's usage when due and a reporter is configured,
// recording "Recorded" or, once the give-up window has passed, "Lost" with a
// warning event. Returns an error only when the report failed and should be
// tried again. An empty tier is reported as "unknown".
support::Status ReportUsage(SessionEnv& env, const kube::Context& ctx, v1::AgentSession& session,
                            const std::string& tier);

}  // namespace session

class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual support::Status Report(const kube::Context& ctx, const session::SandboxUsage& usage) const = 0;
};

namespace session {

// POSTs each report to `url` with "Authorization: Bearer" and the content of
// `token_file` (read on every report, surrounding white space removed),
// within 10 seconds. Any 2xx answer is success; other answers fail with
// "usage report: HTTP <code>: <first 512 bytes of the body, trimmed>"; an
// unreadable token file with "usage report token: ...".
class HTTPUsageReporter final : public UsageReporter {
 public:
  static support::Result<std::unique_ptr<HTTPUsageReporter>> New(std::string url, std::string token_file,
                                                                http::TlsOptions tls = {});
  support::Status Report(const kube::Context& ctx, const SandboxUsage& usage) const override;

 private:
  HTTPUsageReporter(std::string url, std::string token_file, std::shared_ptr<http::Client> client)
      : url_(std::move(url)), token_file_(std::move(token_file)), client_(std::move(client)) {}
  std::string url_;
  std::string token_file_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace session
}  // namespace op

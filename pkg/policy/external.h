// File: external.h
//
// The contract between a compiled tool-policy document and the gateway that
// enforces it: an `External` evaluator (compiled Cedar text) takes one tool
// call with its labels and answers whether one of its policies decided.
// The operator only compiles evaluators to validate documents; evaluation is
// the gateway's.
//
//   ExternalInput in{.request = {.namespace_name = "team-a", .agent = "bot",
//                                .server = "github", .tool = "create_issue"}};
//   nlohmann::json j = in;   // {"request":{...},"labels":{},"time":"..."}
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace policy {

// An approval requirement ("approval" of a rule).
struct ApprovalSpec {
  std::int64_t min_approvers = 0;  // 0 means one approver
  std::vector<std::string> approver_groups{};
  std::string user_confirmation{};  // empty or "ciba"
};

inline constexpr std::int64_t kMaxApprovers = 10;

// One tool call.
struct Request {
  std::string namespace_name{};
  std::string agent{};
  std::string session{};
  std::string user{};
  std::string server{};
  std::string tool{};
  std::map<std::string, nlohmann::json> args{};
  std::vector<std::string> groups{};
  std::vector<std::string> scopes{};
  std::vector<std::string> session_taints{};
  std::vector<std::string> sinks{};
  std::optional<std::chrono::system_clock::time_point> at{};
};

// The tool labels that apply to a call.
struct Labels {
  std::vector<std::string> taints{};
  std::vector<std::string> sinks{};
  std::vector<std::string> clear_taints{};
};

struct ExternalInput {
  Request request{};
  Labels labels{};
  std::string policy{};
  std::string policy_namespace{};
  std::chrono::system_clock::time_point time{};
};

// The answer of an evaluator; not serialised.
struct ExternalResult {
  bool matched = false;                   // a policy decided
  std::string action{};                     // "allow", "deny" or "require_approval"
  std::string rule{};                       // id of the deciding policy
  std::string reason{};
  std::optional<ApprovalSpec> approval{};
  std::optional<support::Error> err{};      // evaluation error
};

// A compiled evaluator. Implementations are immutable after construction and
// safe to call from several threads.
class External {
 public:
  virtual ~External() = default;
  virtual ExternalResult Evaluate(const ExternalInput& input) const = 0;
};

// JSON forms; empty members are omitted.
void to_json(nlohmann::json& j, const Request& r);
void to_json(nlohmann::json& j, const Labels& l);
void to_json(nlohmann::json& j, const ExternalInput& in);

// Decodes an input; the error names the bad member.
support::Result<ExternalInput> DecodeExternalInput(const nlohmann::json& j);

// RFC 3339 text of a time in UTC, with fractional seconds only when present
// ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z").
std::string FormatTime(std::chrono::system_clock::time_point t);
// Parses RFC 3339 text (any offset).
support::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace policy

// File: policy.h
//
// Tool policy documents: the unit in which tool-call governance travels from
// the operator to the gateway. `Parse` reads a JSON text (one document, a list
// of documents, or a bundle {"policies": [...]}) and validates every document;
// `PolicyDoc::Validate` checks one document and compiles its rule conditions,
// schedules and Cedar text.
//
//   Result<std::vector<PolicyDoc>> docs = Parse(text);
//   if (!docs) report(docs.error().message);   // e.g. policy "p" rule #0: invalid action "block"
//
// Documents are plain values; any number of threads may parse and validate at
// once. The registered Cedar compiler is the only shared state.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/policy/condition.h"
#include "pkg/policy/external.h"
#include "pkg/policy/schedule.h"
#include "support/result.h"

namespace policy {

inline constexpr std::size_t kMaxPins = 4096;
inline constexpr std::size_t kMaxCedarBytes = 65536;

// "allow", "deny" or "require_approval".
bool ValidAction(std::string_view action);

struct Principals {
  std::vector<std::string> users{};
  std::vector<std::string> groups{};
  std::vector<std::string> not_users{};
  std::vector<std::string> not_groups{};
};

struct TaintMatch {
  std::vector<std::string> any{};
  std::vector<std::string> all{};
};

struct Rule {
  std::string name{};
  std::vector<std::string> servers{};
  std::vector<std::string> tools{};
  std::map<std::string, std::string> arg_match{};
  std::string action{};
  std::string reason{};
  std::int64_t max_calls_per_minute = 0;
  std::optional<Principals> principals{};
  std::vector<std::string> scopes{};
  std::vector<Condition> when{};
  std::optional<Schedule> schedule{};
  std::optional<TaintMatch> session_taints{};
  std::vector<std::string> sinks{};
  std::optional<ApprovalSpec> approval{};

  // Set by validation.
  std::optional<CompiledRule> compiled{};
};

struct ToolLabel {
  std::vector<std::string> servers{};
  std::vector<std::string> tools{};
  std::vector<std::string> taints{};
  std::vector<std::string> sinks{};
  std::vector<std::string> clear_taints{};
};

struct ToolPins {
  std::string server{};
  std::string mode{};       // "", "off", "learn", "enforce"
  std::string on_change{};  // "", "hide", "approve", "alert"
  bool allow_unpinned = false;
  std::map<std::string, std::string> pins{};  // tool name -> "sha256:<64 hex>"
};

struct PolicyDoc {
  std::string name{};
  std::string namespace_name{};
  std::vector<std::string> agents{};
  std::string default_action{};
  std::vector<Rule> rules{};
  std::string enforcement{};       // "", "enforce", "dryRun"
  std::string dry_run_fallback{};  // "", "allow", "defaultAction"
  std::vector<ToolLabel> tool_labels{};
  std::vector<ToolPins> tool_pins{};
  std::string cedar{};

  // Set by validation: the compiled Cedar text, or null.
  std::shared_ptr<const External> external{};

  // Validates the document and compiles its rules and Cedar text in place.
  // Returns the first problem found.
  support::Status Validate();
};

// Reads every document of a JSON text; each is validated. Returns the first
// error; one bad document rejects the whole input.
support::Result<std::vector<PolicyDoc>> Parse(std::string_view text);
// Same, reading the whole stream first ("read policies: ..." on failure).
support::Result<std::vector<PolicyDoc>> Parse(std::istream& in);

// "sha256:" followed by exactly 64 lower-case hexadecimal digits.
bool ValidPin(std::string_view pin);

// The Cedar compile function: policy name and text to an evaluator.
using CedarCompiler = std::function<support::Result<std::shared_ptr<const External>>(
    std::string_view name, std::string_view text)>;

// Installs the Cedar compiler used by Validate. Thread-safe: registration is
// exclusive, validations read under a shared lock.
void RegisterCedar(CedarCompiler compiler);
CedarCompiler GetCedarCompiler();

}  // namespace policy

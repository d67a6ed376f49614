/*
 * Turns policy text into validated PolicyDoc values. Parse accepts a JSON array of documents, a
 * bundle object with a "policies" member, or a single document object. It validates each document
 * and rejects any two that share a namespace and name. Validate checks fields in order, stores
 * each rule's compiled conditions, runs the governance checks of ValidateV2, and finally compiles
 * any Cedar text into an External evaluator. The Cedar compiler lives in a process-wide slot
 * behind a reader-writer mutex: registration takes an exclusive lock, while compiling and reading
 * take a shared one.
 */
#include "pkg/policy/policy.h"

#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "pkg/policy/decode.h"
#include "pkg/policy/text.h"
#include "support/format.h"

namespace policy {
namespace {

using support::Error;
using support::Quote;
using support::Status;

// Function-local statics are built on first use, so the lock and the slot exist before any
// registration or compile, whatever the static initialisation order.
std::shared_mutex& CedarMutex() {
  static std::shared_mutex mu;
  return mu;
}

CedarCompiler& CedarSlot() {
  static CedarCompiler compiler;
  return compiler;
}

// Unnamed rules are labelled by their zero-based index, so the third rule, if unnamed, appears as
// "#2" in errors.
std::string RuleLabel(const Rule& r, std::size_t i) {
  if (!r.name.empty()) return r.name;
  std::string label = "#";
  label += std::to_string(i);
  return label;
}

// A server containing any of *, ? or [ is rejected as a glob. An empty mode or onChange passes;
// any other value must come from the listed set.
Status ValidatePins(const ToolPins& p) {
  if (p.server.empty()) return Error("server is required");
  if (p.server.find_first_of("*?[") != std::string::npos) {
    return Error("server " + Quote(p.server) + " must be a name, not a glob");
  }
  if (!p.mode.empty() && p.mode != "off" && p.mode != "learn" && p.mode != "enforce") {
    return Error("invalid mode " + Quote(p.mode) + " (off|learn|enforce)");
  }
  if (!p.on_change.empty() && p.on_change != "hide" && p.on_change != "approve" &&
      p.on_change != "alert") {
    return Error("invalid onChange " + Quote(p.on_change) + " (hide|approve|alert)");
  }
  if (p.pins.size() > kMaxPins) return Error("at most " + std::to_string(kMaxPins) + " pins");
  for (const auto& [tool, pin] : p.pins) {
    if (tool.empty()) return Error("pins: empty tool name");
    if (!ValidPin(pin)) return Error("pins[" + tool + "]: " + Quote(pin) + " is not sha256:<64 hex>");
  }
  return support::Ok();
}

// Checks of the governance members of a rule.
Status ValidateRuleV2(const Rule& r) {
  if (r.principals) {
    const Principals& p = *r.principals;
    RETURN_IF_ERROR(JoinErrors({ValidGlobs("principals.users", p.users),
                                ValidGlobs("principals.groups", p.groups),
                                ValidGlobs("principals.notUsers", p.not_users),
                                ValidGlobs("principals.notGroups", p.not_groups)}));
    // A principals object that is present must fill at least one of its four lists; an empty one
    // is an error.
    if (p.users.empty() && p.groups.empty() && p.not_users.empty() && p.not_groups.empty()) {
      return Error("principals: at least one of users, groups, notUsers, notGroups is required");
    }
  }
  for (const auto& s : r.scopes) {
    // A scope must be non-blank and must contain no space, tab, carriage return or newline.
    if (IsBlank(s) || s.find_first_of(" \t\r\n") != std::string::npos) {
      return Error("scopes: invalid scope " + Quote(s));
    }
  }
  if (r.session_taints) {
    const TaintMatch& t = *r.session_taints;
    if (t.any.empty() && t.all.empty()) return Error("sessionTaints: any or all is required");
    RETURN_IF_ERROR(JoinErrors({ValidLabels("sessionTaints.any", t.any, true),
                                ValidLabels("sessionTaints.all", t.all, true)}));
  }
  RETURN_IF_ERROR(ValidLabels("sinks", r.sinks, true));
  if (r.approval) {
    const ApprovalSpec& a = *r.approval;
    // Approval settings are accepted only on require_approval rules. minApprovers may range from 0
    // to kMaxApprovers, and 0 counts as one approver.
    if (r.action != "require_approval") {
      return Error("approval is only valid with action require_approval");
    }
    if (a.min_approvers < 0 || a.min_approvers > kMaxApprovers) {
      return Error("approval.minApprovers must be between 0 (= 1) and " +
                   std::to_string(kMaxApprovers));
    }
    RETURN_IF_ERROR(ValidGlobs("approval.approverGroups", a.approver_groups));
    if (!a.user_confirmation.empty() && a.user_confirmation != "ciba") {
      return Error("approval.userConfirmation must be \"ciba\" (or empty)");
    }
  }
  return support::Ok();
}

Status ValidateV2(const PolicyDoc& d) {
  const std::string prefix = "policy " + Quote(d.name);
  if (!d.enforcement.empty() && d.enforcement != "enforce" && d.enforcement != "dryRun") {
    return Error(prefix + ": invalid enforcement " + Quote(d.enforcement) + " (enforce|dryRun)");
  }
  if (!d.dry_run_fallback.empty() && d.dry_run_fallback != "allow" &&
      d.dry_run_fallback != "defaultAction") {
    return Error(prefix + ": invalid dryRunFallback " + Quote(d.dry_run_fallback) +
                 " (allow|defaultAction)");
  }
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    if (auto st = ValidateRuleV2(d.rules[i]); !st) {
      return support::Wrap(std::move(st).error(), prefix + " rule " + RuleLabel(d.rules[i], i));
    }
  }
  for (std::size_t i = 0; i < d.tool_labels.size(); ++i) {
    const ToolLabel& l = d.tool_labels[i];
    Status st = JoinErrors({ValidGlobs("servers", l.servers), ValidGlobs("tools", l.tools),
                            ValidLabels("taints", l.taints, false),
                            ValidLabels("sinks", l.sinks, false),
                            ValidLabels("clearTaints", l.clear_taints, true)});
    // The emptiness check runs only after the list checks pass, so an entry reports a malformed
    // list before a missing one.
    if (st && l.taints.empty() && l.sinks.empty() && l.clear_taints.empty()) {
      st = Error("one of taints, sinks or clearTaints is required");
    }
    if (!st) {
      return support::Wrap(std::move(st).error(),
                           prefix + " toolLabels[" + std::to_string(i) + "]");
    }
  }
  std::set<std::string> servers;
  for (std::size_t i = 0; i < d.tool_pins.size(); ++i) {
    if (auto st = ValidatePins(d.tool_pins[i]); !st) {
      return support::Wrap(std::move(st).error(), prefix + " toolPins[" + std::to_string(i) + "]");
    }
    // set::insert returns false for a server already seen in an earlier entry, so each server may
    // appear in at most one toolPins entry.
    if (!servers.insert(d.tool_pins[i].server).second) {
      return Error(prefix + " toolPins: duplicate server " + Quote(d.tool_pins[i].server));
    }
  }
  return support::Ok();
}

// The evaluator is cleared first. This way a document whose cedar is blank, too large or fails to
// compile never keeps an evaluator from an earlier Validate call.
Status CompileExternal(PolicyDoc& d) {
  d.external.reset();
  if (IsBlank(d.cedar)) return support::Ok();
  const std::string prefix = "policy " + Quote(d.name) + ": cedar";
  if (d.cedar.size() > kMaxCedarBytes) {
    return Error(prefix + ": " + std::to_string(d.cedar.size()) + " bytes exceeds the " +
                 std::to_string(kMaxCedarBytes) + " byte limit");
  }
  // The shared lock is held through the compile itself, so RegisterCedar waits for it to finish
  // and cannot replace the compiler mid-call.
  std::shared_lock lock(CedarMutex());
  const CedarCompiler& compile = CedarSlot();
  if (!compile) return Error(prefix + ": no cedar compiler is registered");
  auto ev = compile(d.name, d.cedar);
  if (!ev) return support::Wrap(std::move(ev).error(), prefix);
  d.external = std::move(ev).value();
  return support::Ok();
}

}  // namespace

bool ValidAction(std::string_view a) {
  return a == "allow" || a == "deny" || a == "require_approval";
}

// A valid pin is exactly "sha256:" followed by 64 lowercase hex digits, 71 characters in all.
// Uppercase hex is rejected.
bool ValidPin(std::string_view pin) {
  constexpr std::string_view kPrefix = "sha256:";
  if (pin.size() != kPrefix.size() + 64 || pin.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : pin.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void RegisterCedar(CedarCompiler compiler) {
  std::unique_lock lock(CedarMutex());
  CedarSlot() = std::move(compiler);
}

// Returns the compiler by value while holding the shared lock, so the caller keeps its own
// instance after the lock is released.
CedarCompiler GetCedarCompiler() {
  std::shared_lock lock(CedarMutex());
  return CedarSlot();
}

// Validate is not const: it stores each rule's compiled conditions and the document's evaluator,
// so those members are filled only after it succeeds. It stops at the first error.
Status PolicyDoc::Validate() {
  if (IsBlank(name)) return Error("policy name is required");
  const std::string prefix = "policy " + Quote(name);
  if (!default_action.empty() && !ValidAction(default_action)) {
    return Error(prefix + ": invalid defaultAction " + Quote(default_action));
  }
  if (auto st = CheckPattern(namespace_name); !st) {
    return support::Wrap(std::move(st).error(), prefix + ": namespace");
  }
  for (const auto& a : agents) {
    if (auto st = CheckPattern(a); !st) return support::Wrap(std::move(st).error(), prefix + ": agents");
  }
  // Each rule is checked and compiled before the next one. A failure in a later rule leaves the
  // earlier rules already compiled.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Rule& r = rules[i];
    const std::string rp = prefix + " rule " + RuleLabel(r, i);
    if (!ValidAction(r.action)) return Error(rp + ": invalid action " + Quote(r.action));
    if (r.max_calls_per_minute < 0) return Error(rp + ": maxCallsPerMinute must be >= 0");
    for (const auto& s : r.servers) {
      if (auto st = CheckPattern(s); !st) return support::Wrap(std::move(st).error(), rp + ": servers");
    }
    for (const auto& t : r.tools) {
      if (auto st = CheckPattern(t); !st) return support::Wrap(std::move(st).error(), rp + ": tools");
    }
    for (const auto& [key, glob] : r.arg_match) {
      if (key.empty()) return Error(rp + ": argMatch: empty key");
      if (auto st = CheckPattern(glob); !st) {
        return support::Wrap(std::move(st).error(), rp + ": argMatch[" + key + "]");
      }
    }
    auto compiled = CompileRule(r.when, r.schedule);
    if (!compiled) return support::Wrap(std::move(compiled).error(), rp);
    r.compiled = std::move(compiled).value();
  }
  // Cedar compilation runs last, and only for documents that passed every other check.
  RETURN_IF_ERROR(ValidateV2(*this));
  return CompileExternal(*this);
}

// The text is trimmed first, so leading whitespace does not hide the opening bracket.
support::Result<std::vector<PolicyDoc>> Parse(std::string_view input) {
  const std::string_view text = TrimSpace(input);
  if (text.empty()) return Error("policies: empty document");
  std::vector<PolicyDoc> docs;
  if (text.front() == '[') {
    // Only the first balanced array is decoded; anything after it is rejected below as trailing
    // data. When the brackets never balance, n is 0 and the whole text goes to ParseRaw.
    const std::size_t n = internal::FirstValueLength(text);
    const std::string_view first = n == 0 ? text : text.substr(0, n);
    auto raw = internal::ParseRaw(first);
    if (!raw) return support::Wrap(std::move(raw).error(), "policies");
    if (auto st = internal::DecodeDocs(*raw, docs); !st) {
      return support::Wrap(std::move(st).error(), "policies");
    }
    if (!TrimSpace(text.substr(first.size())).empty()) {
      return Error("policies: trailing data after JSON document");
    }
  } else if (text.front() == '{') {
    auto raw = internal::ParseRaw(text);
    if (!raw) return support::Wrap(std::move(raw).error(), "policies");
    // An object with a "policies" member is a bundle. Any other object is one document, decoded
    // into a freshly appended element.
    Status st = raw->contains("policies") ? internal::DecodeBundle(*raw, docs)
                                          : internal::DecodeDoc(*raw, docs.emplace_back());
    if (!st) return support::Wrap(std::move(st).error(), "policies");
  } else {
    return Error("policies: expected JSON object or array");
  }
  // Documents are keyed by "namespace/name", so the same name may appear once in each namespace.
  // Each document is validated before its duplicate check, so an invalid duplicate reports its
  // validation error.
  std::set<std::string> keys;
  for (PolicyDoc& d : docs) {
    RETURN_IF_ERROR(d.Validate());
    if (!keys.insert(d.namespace_name + "/" + d.name).second) {
      return Error("duplicate policy " + Quote(d.name) + " in namespace " + Quote(d.namespace_name));
    }
  }
  return docs;
}

// Reads the whole stream into memory. Exceptions thrown while reading become errors, and a stream
// left in the bad state fails even when no exception was thrown.
support::Result<std::vector<PolicyDoc>> Parse(std::istream& in) {
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return Error(std::string("read policies: ") + e.what());
  }
  if (in.bad()) return Error("read policies: input stream failed");
  return Parse(std::string_view(text));
}

}  // namespace policy

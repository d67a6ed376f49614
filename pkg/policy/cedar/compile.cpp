/*
 * Turns Cedar policy text into a `Compiled` object by parsing it and checking the annotations the
 * tool-policy model reads. For each policy it derives a `PolicyMeta`, then keeps the parsed set
 * with an id-to-index map and an id-to-meta map. The first bad annotation fails the whole text.
 * `Compile` exposes the result as a `policy::External`, and `Register` installs it with the policy
 * package.
 */
#include "pkg/policy/cedar/compile.h"

#include "pkg/policy/cedar/parser.h"
#include "pkg/policy/policy.h"
#include "support/format.h"

namespace cedar {
namespace {

// An absent annotation and an empty one both give "", so callers treat `@id("")` and a missing
// `@id` the same.
std::string Annotation(const Policy& p, const std::string& key) {
  auto it = p.annotations.find(key);
  return it == p.annotations.end() ? std::string() : it->second;
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // The digits after an optional sign are capped at 18, so `v * 10 + digit` cannot overflow int64.
  // A 19-digit value, or a lone sign or empty text, gives nullopt.
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// The input is ignored: every call returns the same error, and compiling exists only to validate.
policy::ExternalResult Compiled::Evaluate(const policy::ExternalInput&) const {
  policy::ExternalResult r;
  r.err = support::Error("cedar policies are evaluated by the gateway, not by the operator");
  return r;
}

support::Result<std::shared_ptr<const Compiled>> CompileText(std::string_view name, std::string_view text) {
  ASSIGN_OR_RETURN(PolicySet set, ParsePolicies(text, std::string(name) + ".cedar"));
  if (set.policies.empty()) return support::Error("no policies in cedar text");
  std::map<std::string, std::size_t> ids;
  std::map<std::string, PolicyMeta> meta;
  for (std::size_t i = 0; i < set.policies.size(); ++i) {
    const Policy& p = set.policies[i];
    PolicyMeta m;
    m.id = Annotation(p, "id");
    // Policies without an id are named by their position in text order, so an unnamed third policy
    // becomes "policy2".
    if (m.id.empty()) m.id = "policy" + std::to_string(i);
    m.reason = Annotation(p, "reason");
    m.action = Annotation(p, "action");
    m.groups = Annotation(p, "approverGroups");
    if (!m.action.empty() && m.action != "require_approval") {
      return support::Error("policy " + m.id + ": @action must be " + support::Quote("require_approval"));
    }
    // `@minApprovers` written without a value reads as "", which counts as absent and leaves `min`
    // at 0.
    if (const std::string min = Annotation(p, "minApprovers"); !min.empty()) {
      const auto v = ParseDecimal(min);
      if (!v || *v < 0 || *v > kMaxMinApprovers) {
        return support::Error("policy " + m.id + ": @minApprovers must be 0.." +
                              std::to_string(kMaxMinApprovers));
      }
      m.min = *v;
    }
    // Uniqueness is checked after default naming, so an explicit `@id("policy0")` collides with an
    // unnamed first policy.
    if (!ids.emplace(m.id, i).second) return support::Error("duplicate @id " + support::Quote(m.id));
    meta.emplace(m.id, std::move(m));
  }
  return std::make_shared<const Compiled>(std::move(set), std::move(ids), std::move(meta));
}

support::Result<std::shared_ptr<const policy::External>> Compile(std::string_view name,
                                                                  std::string_view text) {
  ASSIGN_OR_RETURN(auto compiled, CompileText(name, text));
  // Converts to the base `External` pointer the policy package stores.
  return std::shared_ptr<const policy::External>(std::move(compiled));
}

void Register() { policy::RegisterCedar(&Compile); }

}  // namespace cedar

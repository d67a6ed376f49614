// File: compile.h
//
// The Cedar adapter of tool-policy documents: `Compile` parses a document's
// Cedar text, reads the annotations through which Cedar policies take part in
// the tool-policy model (@id, @reason, @action, @approverGroups,
// @minApprovers) and returns the compiled policy set as the document's
// `External` evaluator. `Register` installs `Compile` as the compiler that
// `PolicyDoc::Validate` uses; call it once at program start.
//
//   cedar::Register();
//   auto docs = policy::Parse(text);   // Cedar members compiled on the way
//
// A compiled set is immutable and may be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/policy/cedar/ast.h"
#include "pkg/policy/external.h"
#include "support/result.h"

namespace cedar {

inline constexpr std::int64_t kMaxMinApprovers = 10;

// What the tool-policy model reads from one Cedar policy's annotations.
struct PolicyMeta {
  std::string id;      // @id, or "policy<i>" when absent or empty
  std::string reason;  // @reason
  std::string action;  // @action: empty or "require_approval"
  std::string groups;  // @approverGroups, kept as written
  std::int64_t min = 0;  // @minApprovers, 0 when absent
};

// A compiled Cedar text: the parsed policies under their ids and their metadata.
class Compiled : public policy::External {
 public:
  Compiled(PolicySet set, std::map<std::string, std::size_t> ids, std::map<std::string, PolicyMeta> meta)
      : set_(std::move(set)), ids_(std::move(ids)), meta_(std::move(meta)) {}

  // Evaluation against tool calls is the gateway's; the operator compiles
  // Cedar text only to validate it, so this answers with an error.
  policy::ExternalResult Evaluate(const policy::ExternalInput& input) const override;

  const PolicySet& policy_set() const { return set_; }
  // Policy id -> position in policy_set().policies.
  const std::map<std::string, std::size_t>& ids() const { return ids_; }
  const std::map<std::string, PolicyMeta>& meta() const { return meta_; }

 private:
  PolicySet set_;
  std::map<std::string, std::size_t> ids_;
  std::map<std::string, PolicyMeta> meta_;
};

// Compiles the Cedar text of the policy `name`; diagnostics name the file
// "<name>.cedar".
support::Result<std::shared_ptr<const Compiled>> CompileText(std::string_view name, std::string_view text);

// `CompileText` as the compile function registered with the policy package.
support::Result<std::shared_ptr<const policy::External>> Compile(std::string_view name,
                                                                  std::string_view text);

// Installs `Compile` through policy::RegisterCedar.
void Register();

}  // namespace cedar

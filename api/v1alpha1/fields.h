// File: fields.h
//
// The one description of every record of the API: for each struct, its
// members in JSON order with their JSON key and whether the key is omitted
// when the value is empty. The JSON codec (codec.h) and the CRD schemas
// (crd.h) are both derived from these tables, so they cannot disagree.
//
//   constexpr auto FieldsOf(Tag<SecretKeyRef>) {
//     return std::make_tuple(Req("name", &SecretKeyRef::name), Req("key", &SecretKeyRef::key));
//   }
#pragma once

#include <string_view>
#include <tuple>

#include "api/v1alpha1/types.h"

namespace api::v1alpha1 {

// An empty type that names T for overload selection. FieldsOf(Tag<T>{}) picks a table by type
// alone and needs no object of T. Each overload below takes one by value, and crd.cpp's Described
// concept tests for exactly this call.
template <class T>
struct Tag {};

// One table entry pairs a JSON key with a pointer to the member it maps, so one entry can both
// read and write that member. The member's declared type M is what SchemaOf in crd.cpp turns into
// a schema node.
template <class T, class M>
struct Field {
  // Points at the string literal given to Req or Opt, which has static storage, so the view stays
  // valid and the whole table can be constexpr.
  std::string_view key;
  // crd.cpp applies this as declval<T&>().*member and strips const and reference from the result.
  // It then chooses string, integer, boolean, array, map or nested object from that type.
  M T::*member;
  // False for Req and true for Opt. SchemaOf ignores it, so required and optional keys get the
  // same schema node.
  bool omit_empty;  // the field table marks the key "optional"
};

// A key that is always written.
template <class T, class M>
constexpr Field<T, M> Req(std::string_view key, M T::*member) {
  // With Req, an AgentSpec whose tier was never set still carries a "tier" key with its empty
  // value.
  return {key, member, false};
}
// A key that is omitted when the value is empty (or absent).
template <class T, class M>
constexpr Field<T, M> Opt(std::string_view key, M T::*member) {
  // T and M are deduced from the member pointer, so no entry spells out its types. A pointer into
  // the wrong struct is only caught where crd.cpp applies it to an object of the tabled type.
  return {key, member, true};
}

// True for the records described below.
template <class T>
concept Described = requires { FieldsOf(Tag<T>{}); };

// Shared records -------------------------------------------------------------

constexpr auto FieldsOf(Tag<Condition>) {
  using C = Condition;
  // The Ready printer columns in crd.cpp filter conditions on the "type" key and read "status".
  // Renaming either key here leaves those columns reading nothing. observedGeneration is the only
  // optional key of a condition, so reason and message are written even when empty.
  return std::make_tuple(Req("type", &C::type), Req("status", &C::status),
                         Opt("observedGeneration", &C::observed_generation),
                         Req("lastTransitionTime", &C::last_transition_time),
                         Req("reason", &C::reason), Req("message", &C::message));
}

// Same shape as ConfigMapKeyRef and InputConfigMapRef below: two required keys, name then key.
// Each table is separate, so a rename in one does not carry over to the others.
constexpr auto FieldsOf(Tag<SecretKeyRef>) {
  return std::make_tuple(Req("name", &SecretKeyRef::name), Req("key", &SecretKeyRef::key));
}

// Names only the object; no key inside it is selected.
constexpr auto FieldsOf(Tag<SecretRef>) { return std::make_tuple(Req("name", &SecretRef::name)); }

constexpr auto FieldsOf(Tag<ConfigMapKeyRef>) {
  return std::make_tuple(Req("name", &ConfigMapKeyRef::name), Req("key", &ConfigMapKeyRef::key));
}

// Agent ----------------------------------------------------------------------

constexpr auto FieldsOf(Tag<ModelFallback>) {
  using T = ModelFallback;
  // A fallback requires its endpoint. Every other key, including its own apiKeySecretRef, is
  // optional.
  return std::make_tuple(Req("endpoint", &T::endpoint), Opt("name", &T::name),
                         Opt("jurisdiction", &T::jurisdiction),
                         Opt("requestsPerMinute", &T::requests_per_minute),
                         Opt("apiKeySecretRef", &T::api_key_secret_ref));
}

// Every key of ModelSpec is Opt, so with all members empty it encodes to an object with no keys.
// fallbacks is an array whose items schema is the ModelFallback table above.
constexpr auto FieldsOf(Tag<ModelSpec>) {
  using T = ModelSpec;
  return std::make_tuple(
      Opt("provider", &T::provider), Opt("endpoint", &T::endpoint), Opt("name", &T::name),
      Opt("tokensPerMinute", &T::tokens_per_minute),
      Opt("maxTokensPerRequest", &T::max_tokens_per_request), Opt("dlpProfile", &T::dlp_profile),
      Opt("jurisdiction", &T::jurisdiction), Opt("requestsPerMinute", &T::requests_per_minute),
      Opt("fallbacks", &T::fallbacks), Opt("apiKeySecretRef", &T::api_key_secret_ref));
}

// The member is namespace_ because namespace is a C++ keyword. The JSON key keeps the plain word,
// as in TenantKeyRef.
constexpr auto FieldsOf(Tag<ServerRef>) {
  return std::make_tuple(Req("name", &ServerRef::name), Opt("namespace", &ServerRef::namespace_));
}

// Only name is required. upstreamURL and serverRef are both optional, and this table neither
// requires one of them nor forbids both.
constexpr auto FieldsOf(Tag<ToolSpec>) {
  return std::make_tuple(Req("name", &ToolSpec::name), Opt("upstreamURL", &ToolSpec::upstream_url),
                         Opt("serverRef", &ToolSpec::server_ref));
}

// These four keys are also the first four of BudgetLimits and appear in TenantQuotas. The tables
// are separate, so keys and types must be kept in step by hand.
constexpr auto FieldsOf(Tag<AgentBudget>) {
  using T = AgentBudget;
  return std::make_tuple(Opt("perSessionUSD", &T::per_session_usd),
                         Opt("perDayUSD", &T::per_day_usd), Opt("perMonthUSD", &T::per_month_usd),
                         Opt("currency", &T::currency));
}

// size is required even though workspace itself is Opt on AgentSpec, so any workspace that is
// written carries its size.
constexpr auto FieldsOf(Tag<WorkspaceSpec>) {
  using T = WorkspaceSpec;
  return std::make_tuple(Req("size", &T::size), Opt("storageClassName", &T::storage_class_name),
                         Opt("volumeSnapshotClassName", &T::volume_snapshot_class_name),
                         Opt("mountPath", &T::mount_path));
}

// id and name are required for each skill. tags and examples become arrays in the schema, with
// items typed by their element type.
constexpr auto FieldsOf(Tag<A2ASkill>) {
  using T = A2ASkill;
  return std::make_tuple(Req("id", &T::id), Req("name", &T::name),
                         Opt("description", &T::description), Opt("tags", &T::tags),
                         Opt("examples", &T::examples));
}

// expose is the only required key, so any a2a block that is written states it.
constexpr auto FieldsOf(Tag<AgentA2ASpec>) {
  using T = AgentA2ASpec;
  return std::make_tuple(Req("expose", &T::expose), Opt("endpoint", &T::endpoint),
                         Opt("description", &T::description), Opt("version", &T::version),
                         Opt("skills", &T::skills), Opt("allowedCallers", &T::allowed_callers),
                         Opt("streaming", &T::streaming), Opt("timeoutSeconds", &T::timeout_seconds),
                         Opt("trust", &T::trust));
}

// Two independent optional domain lists; nothing in this table relates them.
constexpr auto FieldsOf(Tag<WebSpec>) {
  return std::make_tuple(Opt("allowedDomains", &WebSpec::allowed_domains),
                         Opt("deniedDomains", &WebSpec::denied_domains));
}

constexpr auto FieldsOf(Tag<BrowserSpec>) {
  return std::make_tuple(Opt("allowedDomains", &BrowserSpec::allowed_domains),
                         Opt("liveView", &BrowserSpec::live_view));
}

constexpr auto FieldsOf(Tag<CodeInterpreterSpec>) {
  return std::make_tuple(Opt("workspaceSize", &CodeInterpreterSpec::workspace_size));
}

// The key order here is the property order of the Agent CRD schema. The Agent printer columns read
// .spec.tier and .spec.profile, so those two keys must keep their names or the column paths in
// crd.cpp must change with them.
constexpr auto FieldsOf(Tag<AgentSpec>) {
  using T = AgentSpec;
  return std::make_tuple(
      Req("image", &T::image), Opt("command", &T::command), Opt("args", &T::args),
      Opt("env", &T::env), Req("tier", &T::tier), Opt("model", &T::model),
      Opt("tools", &T::tools), Opt("policyRef", &T::policy_ref), Opt("scopes", &T::scopes),
      Opt("resources", &T::resources), Opt("idleTimeout", &T::idle_timeout),
      Opt("maxSessionTTL", &T::max_session_ttl), Opt("budget", &T::budget),
      Opt("workspace", &T::workspace), Opt("maxConcurrentSessions", &T::max_concurrent_sessions),
      Opt("a2a", &T::a2a), Opt("profile", &T::profile), Opt("web", &T::web),
      Opt("browser", &T::browser), Opt("codeInterpreter", &T::code_interpreter));
}

// .status.activeSessions is the Sessions printer column of Agent. If this key changes, the path in
// crd.cpp must change too.
constexpr auto FieldsOf(Tag<AgentStatus>) {
  using T = AgentStatus;
  return std::make_tuple(Opt("conditions", &T::conditions),
                         Opt("activeSessions", &T::active_sessions),
                         Opt("observedGeneration", &T::observed_generation));
}

// TrustTier ------------------------------------------------------------------

constexpr auto FieldsOf(Tag<TrustTierSpec>) {
  using T = TrustTierSpec;
  // runtimeClassName and isolation are the only required keys. Both back TrustTier printer
  // columns, as does warmPoolReady in the status below.
  return std::make_tuple(
      Req("runtimeClassName", &T::runtime_class_name), Req("isolation", &T::isolation),
      Opt("sandboxTemplateName", &T::sandbox_template_name),
      Opt("warmPoolSize", &T::warm_pool_size), Opt("warmPoolNamespaces", &T::warm_pool_namespaces),
      Opt("attestationRequired", &T::attestation_required), Opt("jurisdiction", &T::jurisdiction),
      Opt("allowedNodeLabels", &T::allowed_node_labels), Opt("egress", &T::egress),
      Opt("defaultResources", &T::default_resources), Opt("maxSessionTTL", &T::max_session_ttl));
}

constexpr auto FieldsOf(Tag<TrustTierStatus>) {
  using T = TrustTierStatus;
  return std::make_tuple(Opt("conditions", &T::conditions),
                         Opt("warmPoolReady", &T::warm_pool_ready),
                         Opt("observedGeneration", &T::observed_generation));
}

// AgentSession ---------------------------------------------------------------

constexpr auto FieldsOf(Tag<ForkSpec>) {
  // Both sources are optional. As far as this table goes, a fork may name a session, a snapshot,
  // both or neither.
  return std::make_tuple(Opt("fromSession", &ForkSpec::from_session),
                         Opt("fromSnapshot", &ForkSpec::from_snapshot));
}

// Same two required keys as ConfigMapKeyRef, kept as a separate table for a separate type.
constexpr auto FieldsOf(Tag<InputConfigMapRef>) {
  return std::make_tuple(Req("name", &InputConfigMapRef::name),
                         Req("key", &InputConfigMapRef::key));
}

constexpr auto FieldsOf(Tag<SessionInput>) {
  return std::make_tuple(Opt("task", &SessionInput::task),
                         Opt("configMapRef", &SessionInput::config_map_ref),
                         Opt("env", &SessionInput::env));
}

// agentRef and user are required and are the Agent and User columns of AgentSession. ttl is a
// Duration here only if the member is one; SchemaOf types Duration and Time as plain strings.
constexpr auto FieldsOf(Tag<AgentSessionSpec>) {
  using T = AgentSessionSpec;
  return std::make_tuple(Req("agentRef", &T::agent_ref), Req("user", &T::user),
                         Opt("scopes", &T::scopes), Opt("ttl", &T::ttl),
                         Opt("suspend", &T::suspend), Opt("fork", &T::fork),
                         Opt("input", &T::input), Opt("userGroups", &T::user_groups),
                         Opt("userAssertionRef", &T::user_assertion_ref));
}

// required is itself a required key, so any attestation block that is written always states it.
constexpr auto FieldsOf(Tag<AttestationStatus>) {
  using T = AttestationStatus;
  return std::make_tuple(Req("required", &T::required), Opt("releaseId", &T::release_id),
                         Opt("nonce", &T::nonce), Opt("renewUntil", &T::renew_until));
}

// result and finishedAt are required, so any outcome that is written names its result and finish
// time; the other four keys are optional.
constexpr auto FieldsOf(Tag<SessionOutcome>) {
  using T = SessionOutcome;
  return std::make_tuple(Req("result", &T::result), Opt("exitCode", &T::exit_code),
                         Opt("reason", &T::reason), Opt("summary", &T::summary),
                         Req("finishedAt", &T::finished_at), Opt("usageReport", &T::usage_report));
}

// All three keys are optional, so a principal can be written with any subset of them.
constexpr auto FieldsOf(Tag<PrincipalStatus>) {
  return std::make_tuple(Opt("user", &PrincipalStatus::user),
                         Opt("groups", &PrincipalStatus::groups),
                         Opt("verifiedBy", &PrincipalStatus::verified_by));
}

// parentSession is the only required key of a fork record; rootSession, snapshot, strategy and
// inheritedTaints are optional.
constexpr auto FieldsOf(Tag<ForkStatus>) {
  using T = ForkStatus;
  return std::make_tuple(Req("parentSession", &T::parent_session),
                         Opt("rootSession", &T::root_session), Opt("snapshot", &T::snapshot),
                         Opt("strategy", &T::strategy),
                         Opt("inheritedTaints", &T::inherited_taints));
}

// Both keys are required, so a variable with an empty value still writes "value".
constexpr auto FieldsOf(Tag<BootstrapEnvVar>) {
  return std::make_tuple(Req("name", &BootstrapEnvVar::name),
                         Req("value", &BootstrapEnvVar::value));
}

// tier is required in the bootstrap record. env is an array whose items follow the BootstrapEnvVar
// table.
constexpr auto FieldsOf(Tag<BootstrapStatus>) {
  using T = BootstrapStatus;
  return std::make_tuple(Req("tier", &T::tier), Opt("env", &T::env), Opt("pod", &T::pod),
                         Opt("podUID", &T::pod_uid), Opt("bootstrappedAt", &T::bootstrapped_at));
}

// Twenty-one keys, all optional. phase is the Phase column of AgentSession. conditions comes last
// here, while several other status tables put it first; order only affects output and schema
// order.
constexpr auto FieldsOf(Tag<AgentSessionStatus>) {
  using T = AgentSessionStatus;
  return std::make_tuple(
      Opt("phase", &T::phase), Opt("sandboxName", &T::sandbox_name),
      Opt("sandboxKind", &T::sandbox_kind), Opt("tokenSecretName", &T::token_secret_name),
      Opt("spiffeID", &T::spiffe_id), Opt("modelRoute", &T::model_route),
      Opt("attestation", &T::attestation), Opt("scopes", &T::scopes),
      Opt("startedAt", &T::started_at), Opt("readyAt", &T::ready_at),
      Opt("readyIn", &T::ready_in), Opt("outcome", &T::outcome), Opt("expiresAt", &T::expires_at),
      Opt("tokenIssuedAt", &T::token_issued_at), Opt("tokenExpiresAt", &T::token_expires_at),
      Opt("lastActivity", &T::last_activity), Opt("principal", &T::principal),
      Opt("fork", &T::fork), Opt("bootstrap", &T::bootstrap), Opt("message", &T::message),
      Opt("conditions", &T::conditions));
}

// AgentSessionSnapshot -------------------------------------------------------

constexpr auto FieldsOf(Tag<AgentSessionSnapshotSpec>) {
  using T = AgentSessionSnapshotSpec;
  // sessionRef is required and is the Session column. The Strategy column reads status.strategy,
  // not this optional spec key.
  return std::make_tuple(Req("sessionRef", &T::session_ref), Opt("strategy", &T::strategy),
                         Opt("volumeSnapshotClassName", &T::volume_snapshot_class_name));
}

// session, agent and user are required in the captured source; the lists and phase are optional.
constexpr auto FieldsOf(Tag<SnapshotSource>) {
  using T = SnapshotSource;
  return std::make_tuple(Req("session", &T::session), Req("agent", &T::agent),
                         Req("user", &T::user), Opt("scopes", &T::scopes),
                         Opt("groups", &T::groups), Opt("rootSession", &T::root_session),
                         Opt("taints", &T::taints), Opt("phase", &T::phase));
}

// phase and strategy back the Phase and Strategy columns of AgentSessionSnapshot.
constexpr auto FieldsOf(Tag<AgentSessionSnapshotStatus>) {
  using T = AgentSessionSnapshotStatus;
  return std::make_tuple(Opt("phase", &T::phase), Opt("strategy", &T::strategy),
                         Opt("volumeSnapshotName", &T::volume_snapshot_name),
                         Opt("sandboxSnapshotName", &T::sandbox_snapshot_name),
                         Opt("source", &T::source), Opt("capturedAt", &T::captured_at),
                         Opt("forks", &T::forks), Opt("message", &T::message),
                         Opt("conditions", &T::conditions));
}

// AgentRevocation ------------------------------------------------------------

constexpr auto FieldsOf(Tag<RevocationMatch>) {
  using T = RevocationMatch;
  // Every selector is optional, so the schema accepts a match block with no keys at all. Whether
  // that is acceptable is left to whatever reads it.
  return std::make_tuple(Opt("sessions", &T::sessions), Opt("agents", &T::agents),
                         Opt("users", &T::users), Opt("jtis", &T::jtis), Opt("all", &T::all));
}

// match is required while action is optional. action backs the Action column and expiresAt the
// Expires column.
constexpr auto FieldsOf(Tag<AgentRevocationSpec>) {
  using T = AgentRevocationSpec;
  return std::make_tuple(Req("match", &T::match), Opt("action", &T::action),
                         Opt("reason", &T::reason), Opt("expiresAt", &T::expires_at));
}

// affectedSessions is the only Req key in any kind's top-level status table. A revocation status
// therefore always writes the count shown in the Affected column.
constexpr auto FieldsOf(Tag<AgentRevocationStatus>) {
  using T = AgentRevocationStatus;
  return std::make_tuple(Req("affectedSessions", &T::affected_sessions),
                         Opt("appliedAt", &T::applied_at),
                         Opt("observedGeneration", &T::observed_generation),
                         Opt("conditions", &T::conditions));
}

// ToolPolicy -----------------------------------------------------------------

constexpr auto FieldsOf(Tag<PolicyPrincipals>) {
  using T = PolicyPrincipals;
  // Inclusion and exclusion lists of users and groups, all optional.
  return std::make_tuple(Opt("users", &T::users), Opt("groups", &T::groups),
                         Opt("notUsers", &T::not_users), Opt("notGroups", &T::not_groups));
}

// arg and op are required. value and values are both optional, so the schema allows either, both
// or neither.
constexpr auto FieldsOf(Tag<PolicyCondition>) {
  using T = PolicyCondition;
  return std::make_tuple(Req("arg", &T::arg), Req("op", &T::op), Opt("value", &T::value),
                         Opt("values", &T::values));
}

constexpr auto FieldsOf(Tag<PolicySchedule>) {
  using T = PolicySchedule;
  return std::make_tuple(Opt("timezone", &T::timezone), Opt("windows", &T::windows),
                         Opt("exceptWindows", &T::except_windows));
}

// any and all are both optional; the schema requires neither.
constexpr auto FieldsOf(Tag<TaintSelector>) {
  return std::make_tuple(Opt("any", &TaintSelector::any), Opt("all", &TaintSelector::all));
}

constexpr auto FieldsOf(Tag<ApprovalRequirement>) {
  using T = ApprovalRequirement;
  return std::make_tuple(Opt("minApprovers", &T::min_approvers),
                         Opt("approverGroups", &T::approver_groups),
                         Opt("userConfirmation", &T::user_confirmation));
}

// name and action are required for each rule. This table is the items schema of
// ToolPolicySpec.rules.
constexpr auto FieldsOf(Tag<ToolPolicyRule>) {
  using T = ToolPolicyRule;
  return std::make_tuple(
      Req("name", &T::name), Opt("servers", &T::servers), Opt("tools", &T::tools),
      Req("action", &T::action), Opt("argMatch", &T::arg_match),
      Opt("maxCallsPerMinute", &T::max_calls_per_minute), Opt("reason", &T::reason),
      Opt("principals", &T::principals), Opt("scopes", &T::scopes), Opt("when", &T::when),
      Opt("schedule", &T::schedule), Opt("sessionTaints", &T::session_taints),
      Opt("sinks", &T::sinks), Opt("approval", &T::approval));
}

// Carries the same taints, sinks and clearTaints keys as MCPToolLabels, plus optional servers and
// tools lists.
constexpr auto FieldsOf(Tag<ToolLabel>) {
  using T = ToolLabel;
  return std::make_tuple(Opt("servers", &T::servers), Opt("tools", &T::tools),
                         Opt("taints", &T::taints), Opt("sinks", &T::sinks),
                         Opt("clearTaints", &T::clear_taints));
}

// This is MCPToolPins plus a required server key. A pin set in a ToolPolicy always names its
// server, while the MCPServer form has no server key.
constexpr auto FieldsOf(Tag<ToolPinSet>) {
  using T = ToolPinSet;
  return std::make_tuple(Req("server", &T::server), Opt("mode", &T::mode),
                         Opt("onChange", &T::on_change), Opt("allowUnpinned", &T::allow_unpinned),
                         Opt("pins", &T::pins));
}

// Every key is optional, so an empty spec matches the schema. enforcement and defaultAction back
// the Enforcement and Default columns.
constexpr auto FieldsOf(Tag<ToolPolicySpec>) {
  using T = ToolPolicySpec;
  return std::make_tuple(Opt("agents", &T::agents), Opt("defaultAction", &T::default_action),
                         Opt("rules", &T::rules), Opt("enforcement", &T::enforcement),
                         Opt("dryRunFallback", &T::dry_run_fallback),
                         Opt("toolLabels", &T::tool_labels), Opt("toolPins", &T::tool_pins),
                         Opt("cedar", &T::cedar));
}

constexpr auto FieldsOf(Tag<ToolPolicyStatus>) {
  return std::make_tuple(Opt("conditions", &ToolPolicyStatus::conditions),
                         Opt("observedGeneration", &ToolPolicyStatus::observed_generation));
}

// MCPServer ------------------------------------------------------------------

constexpr auto FieldsOf(Tag<MCPOAuthClientCredentials>) {
  using T = MCPOAuthClientCredentials;
  // tokenURL and both credential references are required; scopes, audience and resource are
  // optional.
  return std::make_tuple(Req("tokenURL", &T::token_url), Req("clientIdRef", &T::client_id_ref),
                         Req("clientSecretRef", &T::client_secret_ref), Opt("scopes", &T::scopes),
                         Opt("audience", &T::audience), Opt("resource", &T::resource));
}

// A single required key.
constexpr auto FieldsOf(Tag<MCPTokenExchange>) {
  return std::make_tuple(Req("audience", &MCPTokenExchange::audience));
}

constexpr auto FieldsOf(Tag<MCPMTLS>) {
  return std::make_tuple(Req("certSecretRef", &MCPMTLS::cert_secret_ref));
}

// type is the only required key. The type-specific blocks (secretRef, oauth, tokenExchange, mtls)
// are all optional, so the schema accepts any combination.
constexpr auto FieldsOf(Tag<MCPServerAuth>) {
  using T = MCPServerAuth;
  return std::make_tuple(Req("type", &T::type), Opt("secretRef", &T::secret_ref),
                         Opt("headerName", &T::header_name), Opt("oauth", &T::oauth),
                         Opt("tokenExchange", &T::token_exchange), Opt("mtls", &T::mtls),
                         Opt("perUser", &T::per_user), Opt("provider", &T::provider));
}

constexpr auto FieldsOf(Tag<MCPToolPins>) {
  using T = MCPToolPins;
  return std::make_tuple(Opt("mode", &T::mode), Opt("onChange", &T::on_change),
                         Opt("allowUnpinned", &T::allow_unpinned), Opt("pins", &T::pins));
}

constexpr auto FieldsOf(Tag<MCPToolLabels>) {
  using T = MCPToolLabels;
  return std::make_tuple(Opt("taints", &T::taints), Opt("sinks", &T::sinks),
                         Opt("clearTaints", &T::clear_taints));
}

// url is required and is the URL column. shared backs the Shared column.
constexpr auto FieldsOf(Tag<MCPServerSpec>) {
  using T = MCPServerSpec;
  return std::make_tuple(
      Req("url", &T::url), Opt("transport", &T::transport),
      Opt("protocolVersions", &T::protocol_versions), Opt("trust", &T::trust),
      Opt("dataClass", &T::data_class), Opt("jurisdiction", &T::jurisdiction),
      Opt("timeoutSeconds", &T::timeout_seconds), Opt("caBundleRef", &T::ca_bundle_ref),
      Opt("auth", &T::auth), Opt("shared", &T::shared),
      Opt("allowedNamespaces", &T::allowed_namespaces), Opt("toolPins", &T::tool_pins),
      Opt("dlpProfile", &T::dlp_profile), Opt("toolLabels", &T::tool_labels));
}

// observedTools backs the Tools column; every status key is optional.
constexpr auto FieldsOf(Tag<MCPServerStatus>) {
  using T = MCPServerStatus;
  return std::make_tuple(Opt("conditions", &T::conditions),
                         Opt("observedGeneration", &T::observed_generation),
                         Opt("gatewayKey", &T::gateway_key),
                         Opt("observedTools", &T::observed_tools),
                         Opt("driftedTools", &T::drifted_tools), Opt("lastSeen", &T::last_seen));
}

// MemoryStore ----------------------------------------------------------------

constexpr auto FieldsOf(Tag<MemoryBackend>) {
  // Every backend key is optional, including type, which the Backend column reads as
  // .spec.backend.type.
  return std::make_tuple(Opt("type", &MemoryBackend::type),
                         Opt("endpoint", &MemoryBackend::endpoint),
                         Opt("credentialsSecretRef", &MemoryBackend::credentials_secret_ref));
}

constexpr auto FieldsOf(Tag<MemoryStoreSpec>) {
  using T = MemoryStoreSpec;
  // agents and jurisdiction are required, and jurisdiction is the Jurisdiction column. The size
  // and count limits are optional.
  return std::make_tuple(Req("agents", &T::agents), Opt("backend", &T::backend),
                         Req("jurisdiction", &T::jurisdiction), Opt("ttlDays", &T::ttl_days),
                         Opt("dlpProfile", &T::dlp_profile),
                         Opt("maxValueBytes", &T::max_value_bytes),
                         Opt("maxEntriesPerUser", &T::max_entries_per_user),
                         Opt("allowUnverifiedPrincipal", &T::allow_unverified_principal));
}

constexpr auto FieldsOf(Tag<MemoryStoreStatus>) {
  using T = MemoryStoreStatus;
  return std::make_tuple(Opt("observedGeneration", &T::observed_generation),
                         Opt("gatewayKey", &T::gateway_key), Opt("conditions", &T::conditions));
}

// BudgetPolicy ---------------------------------------------------------------

constexpr auto FieldsOf(Tag<BudgetLimits>) {
  using T = BudgetLimits;
  // Five optional limit keys, sharing names with AgentBudget and TenantQuotas but kept in their
  // own table.
  return std::make_tuple(Opt("perSessionUSD", &T::per_session_usd),
                         Opt("perDayUSD", &T::per_day_usd), Opt("perMonthUSD", &T::per_month_usd),
                         Opt("currency", &T::currency),
                         Opt("maxConcurrentSessions", &T::max_concurrent_sessions));
}

constexpr auto FieldsOf(Tag<BudgetPolicySpec>) {
  using T = BudgetPolicySpec;
  // All keys are optional. onExceed backs the On Exceed column.
  return std::make_tuple(Opt("namespaces", &T::namespaces), Opt("users", &T::users),
                         Opt("onExceed", &T::on_exceed),
                         Opt("alertAtPercent", &T::alert_at_percent));
}

constexpr auto FieldsOf(Tag<BudgetPolicyStatus>) {
  return std::make_tuple(Opt("observedGeneration", &BudgetPolicyStatus::observed_generation),
                         Opt("conditions", &BudgetPolicyStatus::conditions));
}

// A2APeer --------------------------------------------------------------------

constexpr auto FieldsOf(Tag<A2APeerCardKeys>) {
  using T = A2APeerCardKeys;
  // Three optional ways to give card keys: inline, from a ConfigMap reference or from a URL. The
  // table allows any combination.
  return std::make_tuple(Opt("jwks", &T::jwks), Opt("jwksConfigMapRef", &T::jwks_config_map_ref),
                         Opt("jwksURL", &T::jwks_url));
}

constexpr auto FieldsOf(Tag<A2APeerAuth>) {
  return std::make_tuple(Req("type", &A2APeerAuth::type),
                         Opt("tokenExchange", &A2APeerAuth::token_exchange));
}

constexpr auto FieldsOf(Tag<A2APeerSpec>) {
  using T = A2APeerSpec;
  // url is required and is the URL column. The Path column reads status.gatewayPath from the table
  // below.
  return std::make_tuple(
      Req("url", &T::url), Opt("cardURL", &T::card_url), Opt("cardKeys", &T::card_keys),
      Opt("requireSignedCard", &T::require_signed_card), Opt("trust", &T::trust),
      Opt("jurisdiction", &T::jurisdiction), Opt("allowedCallers", &T::allowed_callers),
      Opt("skills", &T::skills), Opt("caBundleRef", &T::ca_bundle_ref),
      Opt("timeoutSeconds", &T::timeout_seconds), Opt("auth", &T::auth));
}

constexpr auto FieldsOf(Tag<A2APeerStatus>) {
  using T = A2APeerStatus;
  return std::make_tuple(Opt("conditions", &T::conditions), Opt("gatewayPath", &T::gateway_path),
                         Opt("observedGeneration", &T::observed_generation));
}

// ConnectedAccount -----------------------------------------------------------

constexpr auto FieldsOf(Tag<ConnectedAccountSpec>) {
  // Both keys are required; they are the User and Provider columns of ConnectedAccount.
  return std::make_tuple(Req("user", &ConnectedAccountSpec::user),
                         Req("provider", &ConnectedAccountSpec::provider));
}

constexpr auto FieldsOf(Tag<ConnectedAccountStatus>) {
  using T = ConnectedAccountStatus;
  // All keys are optional. phase backs the Phase column.
  return std::make_tuple(Opt("phase", &T::phase), Opt("grant", &T::grant),
                         Opt("scopes", &T::scopes), Opt("connectedAt", &T::connected_at),
                         Opt("lastRefreshAt", &T::last_refresh_at),
                         Opt("refreshTokenRotatedAt", &T::refresh_token_rotated_at),
                         Opt("accessTokenExpiresAt", &T::access_token_expires_at),
                         Opt("keyID", &T::key_id), Opt("message", &T::message));
}

// Tenant ---------------------------------------------------------------------

constexpr auto FieldsOf(Tag<TenantKeyRef>) {
  // namespace and name are required, and key is optional. namespace_ again stands in for the
  // keyword.
  return std::make_tuple(Req("namespace", &TenantKeyRef::namespace_),
                         Req("name", &TenantKeyRef::name), Opt("key", &TenantKeyRef::key));
}

constexpr auto FieldsOf(Tag<TenantAdmin>) {
  // oidcAudience is required while oidcIssuer and roles are optional.
  return std::make_tuple(Opt("oidcIssuer", &TenantAdmin::oidc_issuer),
                         Req("oidcAudience", &TenantAdmin::oidc_audience),
                         Opt("roles", &TenantAdmin::roles));
}

constexpr auto FieldsOf(Tag<TenantQuotas>) {
  using T = TenantQuotas;
  return std::make_tuple(Opt("maxConcurrentSessions", &T::max_concurrent_sessions),
                         Opt("perSessionUSD", &T::per_session_usd),
                         Opt("perDayUSD", &T::per_day_usd), Opt("perMonthUSD", &T::per_month_usd),
                         Opt("currency", &T::currency), Opt("onExceed", &T::on_exceed));
}

constexpr auto FieldsOf(Tag<TenantSpec>) {
  using T = TenantSpec;
  // namespaces is the only required spec key. displayName is the Display Name column; the Trust
  // Domain column reads status.trustDomain, not this spec key.
  return std::make_tuple(Opt("displayName", &T::display_name), Req("namespaces", &T::namespaces),
                         Opt("trustDomain", &T::trust_domain),
                         Opt("signingKeySecretRef", &T::signing_key_secret_ref),
                         Opt("auditWormPrefix", &T::audit_worm_prefix), Opt("admin", &T::admin),
                         Opt("quotas", &T::quotas),
                         Opt("allowSharingWith", &T::allow_sharing_with));
}

constexpr auto FieldsOf(Tag<TenantStatus>) {
  using T = TenantStatus;
  // trustDomain here is the value the Trust Domain printer column shows.
  return std::make_tuple(Opt("observedGeneration", &T::observed_generation),
                         Opt("keyId", &T::key_id), Opt("trustDomain", &T::trust_domain),
                         Opt("namespaces", &T::namespaces), Opt("budgetPolicy", &T::budget_policy),
                         Opt("isolationViolations", &T::isolation_violations),
                         Opt("conditions", &T::conditions));
}

// SovereigntyPolicy ----------------------------------------------------------

constexpr auto FieldsOf(Tag<SovereigntyPolicySpec>) {
  using T = SovereigntyPolicySpec;
  // Every key is optional. enforcement is the Enforcement column, and its allowed words are not in
  // the schema.
  return std::make_tuple(Opt("jurisdiction", &T::jurisdiction),
                         Opt("allowedJurisdictions", &T::allowed_jurisdictions),
                         Opt("allowedRegistries", &T::allowed_registries),
                         Opt("allowedEgressHosts", &T::allowed_egress_hosts),
                         Opt("allowedEgressCIDRs", &T::allowed_egress_cidrs),
                         Opt("requireAttestationFor", &T::require_attestation_for),
                         Opt("keyCustody", &T::key_custody), Opt("telemetry", &T::telemetry),
                         Opt("auditRetentionDays", &T::audit_retention_days),
                         Opt("enforcement", &T::enforcement));
}

constexpr auto FieldsOf(Tag<SovereigntyPolicyStatus>) {
  using T = SovereigntyPolicyStatus;
  // violations is the Violations column of SovereigntyPolicy.
  return std::make_tuple(Opt("violations", &T::violations),
                         Opt("lastEvaluated", &T::last_evaluated),
                         Opt("conditions", &T::conditions));
}

}  // namespace api::v1alpha1

// File: types.h
//
// The custom resource kinds of `tavrin.internal/v1alpha1` as plain value
// structs: every kind, its list kind, and the records its spec and status
// are made of. Members follow the JSON keys in snake_case; "optional X"
// fields are `std::optional` so that absent and zero stay distinct. A copy is
// a deep copy: no two objects share a list, map or optional.
//
//   Result<Agent> a = FromJson<Agent>(json);          // codec.h
//   for (const auto& s : a->spec.EffectiveScopes()) ...
//   kube::Json out = ToJson(*a);
//
// Durations, quantities and timestamps keep the text they were written with,
// so a round trip is exact; their Parse() accessors give the value and the
// error a reconciler reports as a condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/container.h"
#include "kube/meta.h"
#include "kube/resource.h"
#include "support/result.h"

namespace api::v1alpha1 {

using kube::core::EnvVar;
using kube::core::Quantity;
using kube::core::ResourceRequirements;

// A Kubernetes duration string ("30m", "1h30m").
struct Duration {
  // The text is kept verbatim, so == compares spellings: "90m" and "1h30m" are unequal even though
  // both parse to 5400 seconds.
  std::string text;

  // Checks only that text has no characters; non-empty text may still fail Parse().
  bool empty() const { return text.empty(); }
  // Nothing is cached; each call parses text again through support::ParseDuration.
  support::Result<std::chrono::nanoseconds> Parse() const;
  bool operator==(const Duration&) const = default;
};

// An RFC 3339 timestamp ("2026-01-02T15:04:05Z", or with microseconds).
struct Time {
  // Equality also compares the raw text, so one instant written with and without microseconds
  // compares unequal, though Parse() gives both the same second.
  std::string text;

  bool empty() const { return text.empty(); }
  // The time in whole seconds, UTC; any fraction is dropped.
  support::Result<std::chrono::sys_seconds> Parse() const;
  bool operator==(const Time&) const = default;
};

// A standard status condition.
struct Condition {
  // Equality covers every member, so two conditions differing only in message or
  // last_transition_time are unequal.
  std::string type;
  // Compared as plain text, so case matters.
  std::string status;  // "True", "False" or "Unknown"
  // Zero both by default and when the JSON leaves it out.
  std::int64_t observed_generation = 0;
  Time last_transition_time;
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};

// Metadata of a list response.
struct ListMeta {
  std::string resource_version;
  // The trailing underscore avoids the C++ keyword.
  std::string continue_;
  // Optional, so a count of zero stays distinct from none given.
  std::optional<std::int64_t> remaining_item_count;
  bool operator==(const ListMeta&) const = default;
};

// Words of a fixed vocabulary stay strings, so that an unknown value reaches
// the reconciler (which reports it) instead of failing the decode.
using IsolationLevel = std::string;
using EgressMode = std::string;
using SessionPhase = std::string;
using SnapshotPhase = std::string;
using RevocationAction = std::string;
using DefaultAction = std::string;
using PolicyEnforcement = std::string;
using PolicyAction = std::string;
using ConditionOperator = std::string;
using BudgetExceedAction = std::string;
using KeyCustody = std::string;
using TelemetryMode = std::string;
using EnforcementMode = std::string;

// ---------------------------------------------------------------------------
// Shared references.

struct SecretKeyRef {
  std::string name;
  std::string key;
  bool operator==(const SecretKeyRef&) const = default;
};

// Names a whole Secret with no key, unlike SecretKeyRef.
struct SecretRef {
  std::string name;
  bool operator==(const SecretRef&) const = default;
};

struct ConfigMapKeyRef {
  std::string name;
  std::string key;
  bool operator==(const ConfigMapKeyRef&) const = default;
};

// ---------------------------------------------------------------------------
// Agent

struct ModelFallback {
  std::string endpoint;
  std::string name;
  std::string jurisdiction;
  // A plain int32, so an unset limit and 0 cannot be told apart; only the std::optional members
  // keep that difference.
  std::int32_t requests_per_minute = 0;
  std::optional<SecretKeyRef> api_key_secret_ref;
  bool operator==(const ModelFallback&) const = default;
};

// Equality is order-sensitive on fallbacks: the same fallbacks in another order compare unequal.
struct ModelSpec {
  std::string provider;
  std::string endpoint;
  std::string name;
  // 64-bit, while requests_per_minute is 32-bit.
  std::int64_t tokens_per_minute = 0;
  std::int64_t max_tokens_per_request = 0;
  std::string dlp_profile;
  std::string jurisdiction;
  std::int32_t requests_per_minute = 0;
  std::vector<ModelFallback> fallbacks;
  std::optional<SecretKeyRef> api_key_secret_ref;
  bool operator==(const ModelSpec&) const = default;
};

struct ServerRef {
  std::string name;
  // The trailing underscore avoids the C++ keyword.
  std::string namespace_;
  bool operator==(const ServerRef&) const = default;
};

// name is what AgentSpec::EffectiveScopes turns into "tools:" + name; nothing here stops
// upstream_url and server_ref from both being set.
struct ToolSpec {
  std::string name;
  std::string upstream_url;
  std::optional<ServerRef> server_ref;
  bool operator==(const ToolSpec&) const = default;
};

// Same money fields as BudgetLimits and TenantQuotas, but separate types with no conversion
// between them.
struct AgentBudget {
  std::optional<Quantity> per_session_usd;
  std::optional<Quantity> per_day_usd;
  std::optional<Quantity> per_month_usd;
  std::string currency;
  bool operator==(const AgentBudget&) const = default;
};

struct WorkspaceSpec {
  // Not optional, unlike storage_class_name, so a default Quantity is always present.
  Quantity size;
  // Optional, so a name written as empty text stays distinct from no name.
  std::optional<std::string> storage_class_name;
  std::string volume_snapshot_class_name;
  std::string mount_path;
  bool operator==(const WorkspaceSpec&) const = default;
};

struct A2ASkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;
  bool operator==(const A2ASkill&) const = default;
};

struct AgentA2ASpec {
  // Both flags default to false and timeout_seconds to 0 when absent.
  bool expose = false;
  std::string endpoint;
  std::string description;
  std::string version;
  std::vector<A2ASkill> skills;
  std::vector<std::string> allowed_callers;
  bool streaming = false;
  std::int32_t timeout_seconds = 0;
  std::string trust;
  bool operator==(const AgentA2ASpec&) const = default;
};

struct WebSpec {
  std::vector<std::string> allowed_domains;
  std::vector<std::string> denied_domains;
  bool operator==(const WebSpec&) const = default;
};

// Carries its own allowed_domains list, separate from WebSpec's.
struct BrowserSpec {
  std::vector<std::string> allowed_domains;
  bool live_view = false;
  bool operator==(const BrowserSpec&) const = default;
};

struct CodeInterpreterSpec {
  std::optional<Quantity> workspace_size;
  bool operator==(const CodeInterpreterSpec&) const = default;
};

// The web, browser and code_interpreter blocks are independent of profile here; only
// EffectiveScopes reads profile.
struct AgentSpec {
  std::string image;
  std::vector<std::string> command;
  std::vector<std::string> args;
  // An ordered list of kube::core::EnvVar, unlike SessionInput::env, which is a key-sorted map.
  std::vector<EnvVar> env;
  std::string tier;
  ModelSpec model;
  std::vector<ToolSpec> tools;
  std::string policy_ref;
  // When non-empty, EffectiveScopes uses this list as is and ignores tools.
  std::vector<std::string> scopes;
  ResourceRequirements resources;
  std::optional<Duration> idle_timeout;
  std::optional<Duration> max_session_ttl;
  std::optional<AgentBudget> budget;
  std::optional<WorkspaceSpec> workspace;
  // Optional, so 0 stays distinct from not set.
  std::optional<std::int32_t> max_concurrent_sessions;
  std::optional<AgentA2ASpec> a2a;
  // Matched exactly against "browser" and "codeInterpreter" by EffectiveScopes; other spellings
  // add nothing.
  std::string profile;
  std::optional<WebSpec> web;
  std::optional<BrowserSpec> browser;
  std::optional<CodeInterpreterSpec> code_interpreter;

  // The scopes a session of this agent may hold: `scopes` when set, else
  // "tools:" + each tool binding's name in order; the browser profile adds
  // "tools:tavrin-egress" and the codeInterpreter profile "tools:tavrin-exec"
  // unless already present.
  std::vector<std::string> EffectiveScopes() const;

  // Compares all members in declaration order, including whether each optional is present.
  bool operator==(const AgentSpec&) const = default;
};

struct AgentStatus {
  std::vector<Condition> conditions;
  // Zero by default.
  std::int32_t active_sessions = 0;
  std::int64_t observed_generation = 0;
  bool operator==(const AgentStatus&) const = default;
};

// ---------------------------------------------------------------------------
// TrustTier

struct TrustTierSpec {
  std::string runtime_class_name;
  IsolationLevel isolation;
  std::string sandbox_template_name;
  std::int32_t warm_pool_size = 0;
  std::vector<std::string> warm_pool_namespaces;
  bool attestation_required = false;
  std::string jurisdiction;
  // A std::map, so keys are unique and kept sorted; equality does not depend on insertion order.
  std::map<std::string, std::string> allowed_node_labels;
  EgressMode egress;
  // A full ResourceRequirements value, present even when empty.
  ResourceRequirements default_resources;
  std::optional<Duration> max_session_ttl;
  bool operator==(const TrustTierSpec&) const = default;
};

struct TrustTierStatus {
  std::vector<Condition> conditions;
  std::int32_t warm_pool_ready = 0;
  std::int64_t observed_generation = 0;
  bool operator==(const TrustTierStatus&) const = default;
};

// ---------------------------------------------------------------------------
// AgentSession

struct ForkSpec {
  // Plain strings; nothing here stops both from being set.
  std::string from_session;
  std::string from_snapshot;
  bool operator==(const ForkSpec&) const = default;
};

// Same shape as ConfigMapKeyRef but a distinct type.
struct InputConfigMapRef {
  std::string name;
  std::string key;
  bool operator==(const InputConfigMapRef&) const = default;
};

struct SessionInput {
  std::string task;
  std::optional<InputConfigMapRef> config_map_ref;
  // Keys are unique and sorted; a repeated name keeps one value.
  std::map<std::string, std::string> env;
  bool operator==(const SessionInput&) const = default;
};

struct AgentSessionSpec {
  std::string agent_ref;
  std::string user;
  std::vector<std::string> scopes;
  std::optional<Duration> ttl;
  // Defaults to false.
  bool suspend = false;
  std::optional<ForkSpec> fork;
  std::optional<SessionInput> input;
  std::vector<std::string> user_groups;
  // Optional SecretKeyRef, shaped like the api key refs in ModelSpec.
  std::optional<SecretKeyRef> user_assertion_ref;
  bool operator==(const AgentSessionSpec&) const = default;
};

struct AttestationStatus {
  bool required = false;
  std::string release_id;
  std::string nonce;
  // Optional, unlike the plain release_id and nonce strings.
  std::optional<Time> renew_until;
  bool operator==(const AttestationStatus&) const = default;
};

struct SessionOutcome {
  std::string result;
  // Optional, so an exit code of 0 stays distinct from no exit code.
  std::optional<std::int32_t> exit_code;
  std::string reason;
  std::string summary;
  // Not optional: an outcome always has a Time, possibly with empty text.
  Time finished_at;
  std::string usage_report;
  bool operator==(const SessionOutcome&) const = default;
};

struct PrincipalStatus {
  std::string user;
  std::vector<std::string> groups;
  std::string verified_by;
  bool operator==(const PrincipalStatus&) const = default;
};

struct ForkStatus {
  std::string parent_session;
  std::string root_session;
  std::string snapshot;
  std::string strategy;
  std::vector<std::string> inherited_taints;
  bool operator==(const ForkStatus&) const = default;
};

struct BootstrapEnvVar {
  std::string name;
  std::string value;
  bool operator==(const BootstrapEnvVar&) const = default;
};

struct BootstrapStatus {
  std::string tier;
  // Plain name and value pairs in order, unlike the kube::core::EnvVar entries of AgentSpec::env.
  std::vector<BootstrapEnvVar> env;
  std::string pod;
  std::string pod_uid;
  std::optional<Time> bootstrapped_at;  // with microseconds
  bool operator==(const BootstrapStatus&) const = default;
};

// Every timestamp but the bootstrap one sits directly on this status as an optional Time.
struct AgentSessionStatus {
  SessionPhase phase;
  std::string sandbox_name;
  std::string sandbox_kind;
  std::string token_secret_name;
  std::string spiffe_id;
  std::string model_route;
  std::optional<AttestationStatus> attestation;
  std::vector<std::string> scopes;
  std::optional<Time> started_at;
  std::optional<Time> ready_at;
  // A Duration, so it keeps the text it was written with.
  std::optional<Duration> ready_in;
  std::optional<SessionOutcome> outcome;
  std::optional<Time> expires_at;
  std::optional<Time> token_issued_at;
  std::optional<Time> token_expires_at;
  std::optional<Time> last_activity;
  std::optional<PrincipalStatus> principal;
  std::optional<ForkStatus> fork;
  std::optional<BootstrapStatus> bootstrap;
  std::string message;
  std::vector<Condition> conditions;
  bool operator==(const AgentSessionStatus&) const = default;
};

// ---------------------------------------------------------------------------
// AgentSessionSnapshot

struct AgentSessionSnapshotSpec {
  std::string session_ref;
  std::string strategy;
  std::string volume_snapshot_class_name;
  bool operator==(const AgentSessionSnapshotSpec&) const = default;
};

// Holds its own copies of the session's fields rather than references to them.
struct SnapshotSource {
  std::string session;
  std::string agent;
  std::string user;
  std::vector<std::string> scopes;
  std::vector<std::string> groups;
  std::string root_session;
  std::vector<std::string> taints;
  // Uses the SessionPhase alias, while the snapshot itself uses SnapshotPhase; both are plain
  // strings.
  SessionPhase phase;
  bool operator==(const SnapshotSource&) const = default;
};

struct AgentSessionSnapshotStatus {
  SnapshotPhase phase;
  std::string strategy;
  std::string volume_snapshot_name;
  std::string sandbox_snapshot_name;
  std::optional<SnapshotSource> source;
  std::optional<Time> captured_at;
  // Defaults to 0.
  std::int32_t forks = 0;
  std::string message;
  std::vector<Condition> conditions;
  bool operator==(const AgentSessionSnapshotStatus&) const = default;
};

// ---------------------------------------------------------------------------
// AgentRevocation

struct RevocationMatch {
  // The four lists and the all flag are independent; nothing here requires only one to be set.
  std::vector<std::string> sessions;
  std::vector<std::string> agents;
  std::vector<std::string> users;
  std::vector<std::string> jtis;
  // Defaults to false.
  bool all = false;
  bool operator==(const RevocationMatch&) const = default;
};

struct AgentRevocationSpec {
  RevocationMatch match;
  RevocationAction action;
  std::string reason;
  // Optional, so a revocation may carry no expiry.
  std::optional<Time> expires_at;
  bool operator==(const AgentRevocationSpec&) const = default;
};

struct AgentRevocationStatus {
  std::int32_t affected_sessions = 0;
  std::optional<Time> applied_at;
  std::int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  bool operator==(const AgentRevocationStatus&) const = default;
};

// ---------------------------------------------------------------------------
// ToolPolicy

struct PolicyPrincipals {
  std::vector<std::string> users;
  std::vector<std::string> groups;
  std::vector<std::string> not_users;
  std::vector<std::string> not_groups;
  bool operator==(const PolicyPrincipals&) const = default;
};

// Carries both a single value and a list of values.
struct PolicyCondition {
  std::string arg;
  ConditionOperator op;
  std::string value;
  std::vector<std::string> values;
  bool operator==(const PolicyCondition&) const = default;
};

struct PolicySchedule {
  std::string timezone;
  std::vector<std::string> windows;
  std::vector<std::string> except_windows;
  bool operator==(const PolicySchedule&) const = default;
};

struct TaintSelector {
  // The member named all is a list here, unlike the bool all in RevocationMatch.
  std::vector<std::string> any;
  std::vector<std::string> all;
  bool operator==(const TaintSelector&) const = default;
};

struct ApprovalRequirement {
  std::int32_t min_approvers = 0;
  std::vector<std::string> approver_groups;
  std::string user_confirmation;
  bool operator==(const ApprovalRequirement&) const = default;
};

struct ToolPolicyRule {
  std::string name;
  std::vector<std::string> servers;
  std::vector<std::string> tools;
  PolicyAction action;
  // Key-sorted map, so equality ignores insertion order.
  std::map<std::string, std::string> arg_match;
  // Zero by default, indistinguishable from an explicit 0.
  std::int32_t max_calls_per_minute = 0;
  std::string reason;
  std::optional<PolicyPrincipals> principals;
  std::vector<std::string> scopes;
  // An ordered list of conditions; order counts for equality.
  std::vector<PolicyCondition> when;
  std::optional<PolicySchedule> schedule;
  std::optional<TaintSelector> session_taints;
  std::vector<std::string> sinks;
  std::optional<ApprovalRequirement> approval;
  bool operator==(const ToolPolicyRule&) const = default;
};

struct ToolLabel {
  std::vector<std::string> servers;
  std::vector<std::string> tools;
  std::vector<std::string> taints;
  std::vector<std::string> sinks;
  std::vector<std::string> clear_taints;
  bool operator==(const ToolLabel&) const = default;
};

// The same fields as MCPToolPins plus the server it applies to.
struct ToolPinSet {
  std::string server;
  std::string mode;
  std::string on_change;
  bool allow_unpinned = false;
  // Key-sorted map; keys are unique.
  std::map<std::string, std::string> pins;
  bool operator==(const ToolPinSet&) const = default;
};

struct ToolPolicySpec {
  std::vector<std::string> agents;
  DefaultAction default_action;
  std::vector<ToolPolicyRule> rules;
  PolicyEnforcement enforcement;
  std::string dry_run_fallback;
  std::vector<ToolLabel> tool_labels;
  std::vector<ToolPinSet> tool_pins;
  // Kept as one opaque string.
  std::string cedar;
  bool operator==(const ToolPolicySpec&) const = default;
};

struct ToolPolicyStatus {
  std::vector<Condition> conditions;
  std::int64_t observed_generation = 0;
  bool operator==(const ToolPolicyStatus&) const = default;
};

// ---------------------------------------------------------------------------
// MCPServer

struct MCPOAuthClientCredentials {
  std::string token_url;
  // Not optional inside an optional oauth block, so present whenever oauth is.
  SecretKeyRef client_id_ref;
  SecretKeyRef client_secret_ref;
  std::vector<std::string> scopes;
  std::string audience;
  std::string resource;
  bool operator==(const MCPOAuthClientCredentials&) const = default;
};

struct MCPTokenExchange {
  std::string audience;
  bool operator==(const MCPTokenExchange&) const = default;
};

struct MCPMTLS {
  SecretRef cert_secret_ref;
  bool operator==(const MCPMTLS&) const = default;
};

// Each auth block is its own optional; several may be present at once.
struct MCPServerAuth {
  std::string type;
  std::optional<SecretKeyRef> secret_ref;
  std::string header_name;
  std::optional<MCPOAuthClientCredentials> oauth;
  std::optional<MCPTokenExchange> token_exchange;
  std::optional<MCPMTLS> mtls;
  // Defaults to false.
  bool per_user = false;
  std::string provider;
  bool operator==(const MCPServerAuth&) const = default;
};

struct MCPToolPins {
  std::string mode;
  std::string on_change;
  bool allow_unpinned = false;
  std::map<std::string, std::string> pins;
  bool operator==(const MCPToolPins&) const = default;
};

struct MCPToolLabels {
  std::vector<std::string> taints;
  std::vector<std::string> sinks;
  std::vector<std::string> clear_taints;
  bool operator==(const MCPToolLabels&) const = default;
};

struct MCPServerSpec {
  std::string url;
  std::string transport;
  std::vector<std::string> protocol_versions;
  std::string trust;
  std::string data_class;
  std::string jurisdiction;
  // Zero by default.
  std::int32_t timeout_seconds = 0;
  std::optional<ConfigMapKeyRef> ca_bundle_ref;
  std::optional<MCPServerAuth> auth;
  bool shared = false;
  std::vector<std::string> allowed_namespaces;
  std::optional<MCPToolPins> tool_pins;
  std::string dlp_profile;
  // Keyed by string, sorted; each entry is a full MCPToolLabels.
  std::map<std::string, MCPToolLabels> tool_labels;
  bool operator==(const MCPServerSpec&) const = default;
};

struct MCPServerStatus {
  std::vector<Condition> conditions;
  std::int64_t observed_generation = 0;
  std::string gateway_key;
  std::int32_t observed_tools = 0;
  // An ordered list; order counts for equality.
  std::vector<std::string> drifted_tools;
  std::optional<Time> last_seen;
  bool operator==(const MCPServerStatus&) const = default;
};

// ---------------------------------------------------------------------------
// MemoryStore

struct MemoryBackend {
  std::string type;
  std::string endpoint;
  // Optional, so a backend may have no credentials.
  std::optional<SecretRef> credentials_secret_ref;
  bool operator==(const MemoryBackend&) const = default;
};

struct MemoryStoreSpec {
  std::vector<std::string> agents;
  MemoryBackend backend;
  std::string jurisdiction;
  // These int32 limits all default to 0 and cannot mark absence.
  std::int32_t ttl_days = 0;
  std::string dlp_profile;
  std::int32_t max_value_bytes = 0;
  std::int32_t max_entries_per_user = 0;
  bool allow_unverified_principal = false;
  bool operator==(const MemoryStoreSpec&) const = default;
};

struct MemoryStoreStatus {
  std::int64_t observed_generation = 0;
  std::string gateway_key;
  std::vector<Condition> conditions;
  bool operator==(const MemoryStoreStatus&) const = default;
};

// ---------------------------------------------------------------------------
// BudgetPolicy

struct BudgetLimits {
  std::optional<Quantity> per_session_usd;
  std::optional<Quantity> per_day_usd;
  std::optional<Quantity> per_month_usd;
  std::string currency;
  // Optional, unlike the plain limits in MemoryStoreSpec.
  std::optional<std::int32_t> max_concurrent_sessions;
  bool operator==(const BudgetLimits&) const = default;
};

struct BudgetPolicySpec {
  // Two key-sorted maps from name to limits; a key repeated in either map keeps one entry.
  std::map<std::string, BudgetLimits> namespaces;
  std::map<std::string, BudgetLimits> users;
  BudgetExceedAction on_exceed;
  // Ordered int32 list; duplicates are kept and order counts for equality.
  std::vector<std::int32_t> alert_at_percent;
  bool operator==(const BudgetPolicySpec&) const = default;
};

struct BudgetPolicyStatus {
  std::int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  bool operator==(const BudgetPolicyStatus&) const = default;
};

// ---------------------------------------------------------------------------
// A2APeer

struct A2APeerCardKeys {
  // The inline jwks, jwks_config_map_ref and jwks_url can all be present together.
  std::string jwks;
  std::optional<ConfigMapKeyRef> jwks_config_map_ref;
  std::string jwks_url;
  bool operator==(const A2APeerCardKeys&) const = default;
};

struct A2APeerAuth {
  std::string type;
  // Reuses MCPTokenExchange rather than defining its own type.
  std::optional<MCPTokenExchange> token_exchange;
  bool operator==(const A2APeerAuth&) const = default;
};

struct A2APeerSpec {
  std::string url;
  std::string card_url;
  std::optional<A2APeerCardKeys> card_keys;
  // A std::optional bool has three states: absent, true and false.
  std::optional<bool> require_signed_card;
  std::string trust;
  std::string jurisdiction;
  std::vector<std::string> allowed_callers;
  std::vector<std::string> skills;
  std::optional<ConfigMapKeyRef> ca_bundle_ref;
  // Zero by default.
  std::int32_t timeout_seconds = 0;
  std::optional<A2APeerAuth> auth;
  bool operator==(const A2APeerSpec&) const = default;
};

struct A2APeerStatus {
  std::vector<Condition> conditions;
  std::string gateway_path;
  std::int64_t observed_generation = 0;
  bool operator==(const A2APeerStatus&) const = default;
};

// ---------------------------------------------------------------------------
// ConnectedAccount

struct ConnectedAccountSpec {
  // Two plain strings, with no optional members.
  std::string user;
  std::string provider;
  bool operator==(const ConnectedAccountSpec&) const = default;
};

struct ConnectedAccountStatus {
  std::string phase;
  std::string grant;
  std::vector<std::string> scopes;
  std::optional<Time> connected_at;
  std::optional<Time> last_refresh_at;
  std::optional<Time> refresh_token_rotated_at;
  std::optional<Time> access_token_expires_at;
  std::string key_id;
  std::string message;
  bool operator==(const ConnectedAccountStatus&) const = default;
};

// ---------------------------------------------------------------------------
// Tenant

struct TenantKeyRef {
  // Unlike SecretKeyRef, carries its own namespace; the underscore avoids the C++ keyword.
  std::string namespace_;
  std::string name;
  std::string key;
  bool operator==(const TenantKeyRef&) const = default;
};

struct TenantAdmin {
  std::string oidc_issuer;
  std::string oidc_audience;
  // Sorted map from role name to an ordered list of values.
  std::map<std::string, std::vector<std::string>> roles;
  bool operator==(const TenantAdmin&) const = default;
};

struct TenantQuotas {
  std::optional<std::int32_t> max_concurrent_sessions;
  std::optional<Quantity> per_session_usd;
  std::optional<Quantity> per_day_usd;
  std::optional<Quantity> per_month_usd;
  std::string currency;
  // Same alias as BudgetPolicySpec::on_exceed, a plain string.
  BudgetExceedAction on_exceed;
  bool operator==(const TenantQuotas&) const = default;
};

struct TenantSpec {
  std::string display_name;
  std::vector<std::string> namespaces;
  std::string trust_domain;
  // Optional TenantKeyRef, so the namespace travels with the reference.
  std::optional<TenantKeyRef> signing_key_secret_ref;
  std::string audit_worm_prefix;
  std::optional<TenantAdmin> admin;
  std::optional<TenantQuotas> quotas;
  std::vector<std::string> allow_sharing_with;
  bool operator==(const TenantSpec&) const = default;
};

struct TenantStatus {
  std::int64_t observed_generation = 0;
  std::string key_id;
  std::string trust_domain;
  // A list separate from spec.namespaces; equality compares each independently.
  std::vector<std::string> namespaces;
  std::string budget_policy;
  std::vector<std::string> isolation_violations;
  std::vector<Condition> conditions;
  bool operator==(const TenantStatus&) const = default;
};

// ---------------------------------------------------------------------------
// SovereigntyPolicy

struct SovereigntyPolicySpec {
  std::string jurisdiction;
  std::vector<std::string> allowed_jurisdictions;
  std::vector<std::string> allowed_registries;
  std::vector<std::string> allowed_egress_hosts;
  std::vector<std::string> allowed_egress_cidrs;
  // Uses the IsolationLevel alias of TrustTierSpec::isolation, so entries compare as plain
  // strings.
  std::vector<IsolationLevel> require_attestation_for;
  KeyCustody key_custody;
  TelemetryMode telemetry;
  // Zero by default.
  std::int32_t audit_retention_days = 0;
  EnforcementMode enforcement;
  bool operator==(const SovereigntyPolicySpec&) const = default;
};

struct SovereigntyPolicyStatus {
  // A count defaulting to 0.
  std::int32_t violations = 0;
  std::optional<Time> last_evaluated;
  std::vector<Condition> conditions;
  bool operator==(const SovereigntyPolicyStatus&) const = default;
};

// ---------------------------------------------------------------------------
// The kinds and their list kinds. "spec" and "status" are omitted from the
// JSON when empty; apiVersion and kind are always written.

struct Agent {
  // Item kinds use kube::ObjectMeta; their list kinds use ListMeta.
  kube::ObjectMeta metadata;
  AgentSpec spec;
  AgentStatus status;
  // namespaced is true in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const Agent&) const = default;
};

struct AgentList {
  ListMeta metadata;
  std::vector<Agent> items;
  // Returns the same entry as Agent::GetResource, plural "agents".
  static const kube::Resource& GetResource();
  bool operator==(const AgentList&) const = default;
};

struct TrustTier {
  kube::ObjectMeta metadata;
  TrustTierSpec spec;
  TrustTierStatus status;
  // namespaced is false in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const TrustTier&) const = default;
};

struct TrustTierList {
  ListMeta metadata;
  std::vector<TrustTier> items;
  static const kube::Resource& GetResource();
  bool operator==(const TrustTierList&) const = default;
};

struct AgentSession {
  kube::ObjectMeta metadata;
  AgentSessionSpec spec;
  AgentSessionStatus status;
  // namespaced is true in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const AgentSession&) const = default;
};

struct AgentSessionList {
  ListMeta metadata;
  std::vector<AgentSession> items;
  static const kube::Resource& GetResource();
  bool operator==(const AgentSessionList&) const = default;
};

struct AgentSessionSnapshot {
  kube::ObjectMeta metadata;
  AgentSessionSnapshotSpec spec;
  AgentSessionSnapshotStatus status;
  static const kube::Resource& GetResource();
  bool operator==(const AgentSessionSnapshot&) const = default;
};

struct AgentSessionSnapshotList {
  ListMeta metadata;
  std::vector<AgentSessionSnapshot> items;
  static const kube::Resource& GetResource();
  bool operator==(const AgentSessionSnapshotList&) const = default;
};

struct AgentRevocation {
  kube::ObjectMeta metadata;
  AgentRevocationSpec spec;
  AgentRevocationStatus status;
  static const kube::Resource& GetResource();
  bool operator==(const AgentRevocation&) const = default;
};

struct AgentRevocationList {
  ListMeta metadata;
  std::vector<AgentRevocation> items;
  static const kube::Resource& GetResource();
  bool operator==(const AgentRevocationList&) const = default;
};

struct ToolPolicy {
  kube::ObjectMeta metadata;
  ToolPolicySpec spec;
  ToolPolicyStatus status;
  // namespaced is true in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const ToolPolicy&) const = default;
};

struct ToolPolicyList {
  ListMeta metadata;
  std::vector<ToolPolicy> items;
  static const kube::Resource& GetResource();
  bool operator==(const ToolPolicyList&) const = default;
};

struct MCPServer {
  kube::ObjectMeta metadata;
  MCPServerSpec spec;
  MCPServerStatus status;
  static const kube::Resource& GetResource();
  bool operator==(const MCPServer&) const = default;
};

struct MCPServerList {
  ListMeta metadata;
  std::vector<MCPServer> items;
  static const kube::Resource& GetResource();
  bool operator==(const MCPServerList&) const = default;
};

struct MemoryStore {
  kube::ObjectMeta metadata;
  MemoryStoreSpec spec;
  MemoryStoreStatus status;
  static const kube::Resource& GetResource();
  bool operator==(const MemoryStore&) const = default;
};

struct MemoryStoreList {
  ListMeta metadata;
  std::vector<MemoryStore> items;
  static const kube::Resource& GetResource();
  bool operator==(const MemoryStoreList&) const = default;
};

struct BudgetPolicy {
  kube::ObjectMeta metadata;
  BudgetPolicySpec spec;
  BudgetPolicyStatus status;
  // namespaced is false in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const BudgetPolicy&) const = default;
};

struct BudgetPolicyList {
  ListMeta metadata;
  std::vector<BudgetPolicy> items;
  static const kube::Resource& GetResource();
  bool operator==(const BudgetPolicyList&) const = default;
};

struct A2APeer {
  kube::ObjectMeta metadata;
  A2APeerSpec spec;
  A2APeerStatus status;
  // namespaced is true in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const A2APeer&) const = default;
};

struct A2APeerList {
  ListMeta metadata;
  std::vector<A2APeer> items;
  static const kube::Resource& GetResource();
  bool operator==(const A2APeerList&) const = default;
};

struct ConnectedAccount {
  kube::ObjectMeta metadata;
  ConnectedAccountSpec spec;
  ConnectedAccountStatus status;
  static const kube::Resource& GetResource();
  bool operator==(const ConnectedAccount&) const = default;
};

struct ConnectedAccountList {
  ListMeta metadata;
  std::vector<ConnectedAccount> items;
  static const kube::Resource& GetResource();
  bool operator==(const ConnectedAccountList&) const = default;
};

struct Tenant {
  kube::ObjectMeta metadata;
  TenantSpec spec;
  TenantStatus status;
  // namespaced is false in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const Tenant&) const = default;
};

struct TenantList {
  ListMeta metadata;
  std::vector<Tenant> items;
  static const kube::Resource& GetResource();
  bool operator==(const TenantList&) const = default;
};

struct SovereigntyPolicy {
  kube::ObjectMeta metadata;
  SovereigntyPolicySpec spec;
  SovereigntyPolicyStatus status;
  // namespaced is false in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const SovereigntyPolicy&) const = default;
};

struct SovereigntyPolicyList {
  ListMeta metadata;
  std::vector<SovereigntyPolicy> items;
  // Returns the same entry as SovereigntyPolicy::GetResource, the last of the 13 in Resources().
  static const kube::Resource& GetResource();
  bool operator==(const SovereigntyPolicyList&) const = default;
};

}  // namespace api::v1alpha1

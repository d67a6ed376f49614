#include "api/v1alpha1/crd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/fields.h"
#include "api/v1alpha1/register.h"
#include "api/v1alpha1/types.h"
#include "kube/core/container.h"

namespace api::v1alpha1 {
namespace {

// The same type tests the codec uses, so schema and codec read a field alike.
using codec_internal::IsOptional;
using codec_internal::IsStringMap;
using codec_internal::IsVector;

OrderedJson Ordered(const kube::Json& j) { return OrderedJson::parse(j.dump()); }

OrderedJson Typed(const char* type) { return OrderedJson{{"type", type}}; }

template <class T>
OrderedJson SchemaOf() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Duration> ||
                std::is_same_v<T, Time>) {
    return Typed("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return Typed("boolean");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return OrderedJson{{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return OrderedJson{{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<T, kube::core::Quantity>) {
    return Ordered(kube::core::QuantitySchema());
  } else if constexpr (std::is_same_v<T, kube::core::EnvVar>) {
    return Ordered(kube::core::EnvVarSchema());
  } else if constexpr (std::is_same_v<T, kube::core::ResourceRequirements>) {
    return Ordered(kube::core::ResourceRequirementsSchema());
  } else if constexpr (IsOptional<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return OrderedJson{{"type", "array"}, {"items", SchemaOf<typename T::value_type>()}};
  } else if constexpr (IsStringMap<T>::value) {
    return OrderedJson{{"type", "object"},
                       {"additionalProperties", SchemaOf<typename T::mapped_type>()}};
  } else {
    static_assert(Described<T>, "no schema for this type");
    OrderedJson props = OrderedJson::object();
    std::apply(
        [&](const auto&... f) {
          ((props[std::string(f.key)] =
                SchemaOf<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>()),
           ...);
        },
        FieldsOf(Tag<T>{}));
    return OrderedJson{{"type", "object"}, {"properties", std::move(props)}};
  }
}

template <class Spec, class Status>
OrderedJson Envelope() {
  OrderedJson props = OrderedJson::object();
  props["apiVersion"] = Typed("string");
  props["kind"] = Typed("string");
  props["metadata"] = Typed("object");
  props["spec"] = SchemaOf<Spec>();
  props["status"] = SchemaOf<Status>();
  return OrderedJson{{"type", "object"}, {"properties", std::move(props)}};
}

PrinterColumn Col(std::string name, std::string type, std::string path) {
  return PrinterColumn{std::move(name), std::move(type), std::move(path)};
}

const char* kReady = R"(.status.conditions[?(@.type=="Ready")].status)";

const std::map<std::string, CrdNames>& AllNames() {
  static const std::map<std::string, CrdNames> kNames = {
      {"Agent",
       {"agent",
        {"ag"},
        {Col("Tier", "string", ".spec.tier"), Col("Profile", "string", ".spec.profile"),
         Col("Sessions", "integer", ".status.activeSessions"), Col("Ready", "string", kReady)}}},
      {"TrustTier",
       {"trusttier",
        {"tt", "tier"},
        {Col("Isolation", "string", ".spec.isolation"),
         Col("Runtime Class", "string", ".spec.runtimeClassName"),
         Col("Warm Ready", "integer", ".status.warmPoolReady"), Col("Ready", "string", kReady)}}},
      {"AgentSession",
       {"agentsession",
        {"ases", "sess"},
        {Col("Agent", "string", ".spec.agentRef"), Col("User", "string", ".spec.user"),
         Col("Phase", "string", ".status.phase")}}},
      {"AgentSessionSnapshot",
       {"agentsessionsnapshot",
        {"assnap"},
        {Col("Session", "string", ".spec.sessionRef"), Col("Strategy", "string", ".status.strategy"),
         Col("Phase", "string", ".status.phase")}}},
      {"AgentRevocation",
       {"agentrevocation",
        {"arev"},
        {Col("Action", "string", ".spec.action"),
         Col("Affected", "integer", ".status.affectedSessions"),
         Col("Expires", "string", ".spec.expiresAt")}}},
      {"ToolPolicy",
       {"toolpolicy",
        {"tp"},
        {Col("Enforcement", "string", ".spec.enforcement"),
         Col("Default", "string", ".spec.defaultAction"), Col("Ready", "string", kReady)}}},
      {"MCPServer",
       {"mcpserver",
        {"mcp"},
        {Col("URL", "string", ".spec.url"), Col("Shared", "boolean", ".spec.shared"),
         Col("Tools", "integer", ".status.observedTools"), Col("Ready", "string", kReady)}}},
      {"MemoryStore",
       {"memorystore",
        {"mem"},
        {Col("Jurisdiction", "string", ".spec.jurisdiction"),
         Col("Backend", "string", ".spec.backend.type"), Col("Ready", "string", kReady)}}},
      {"BudgetPolicy",
       {"budgetpolicy",
        {"bp"},
        {Col("On Exceed", "string", ".spec.onExceed"), Col("Ready", "string", kReady)}}},
      {"A2APeer",
       {"a2apeer",
        {"a2a"},
        {Col("URL", "string", ".spec.url"), Col("Path", "string", ".status.gatewayPath"),
         Col("Ready", "string", kReady)}}},
      {"ConnectedAccount",
       {"connectedaccount",
        {"cacct"},
        {Col("User", "string", ".spec.user"), Col("Provider", "string", ".spec.provider"),
         Col("Phase", "string", ".status.phase")}}},
      {"Tenant",
       {"tenant",
        {"tn"},
        {Col("Display Name", "string", ".spec.displayName"),
         Col("Trust Domain", "string", ".status.trustDomain"), Col("Ready", "string", kReady)}}},
      {"SovereigntyPolicy",
       {"sovereigntypolicy",
        {"sov"},
        {Col("Enforcement", "string", ".spec.enforcement"),
         Col("Violations", "integer", ".status.violations"), Col("Ready", "string", kReady)}}},
  };
  return kNames;
}

}  // namespace

const CrdNames& NamesOf(const kube::Resource& r) {
  static const CrdNames kNone;
  auto it = AllNames().find(r.kind);
  return it == AllNames().end() ? kNone : it->second;
}

OrderedJson KindSchema(const kube::Resource& r) {
  const std::string& k = r.kind;
  if (k == "Agent") return Envelope<AgentSpec, AgentStatus>();
  if (k == "TrustTier") return Envelope<TrustTierSpec, TrustTierStatus>();
  if (k == "AgentSession") return Envelope<AgentSessionSpec, AgentSessionStatus>();
  if (k == "AgentSessionSnapshot") {
    return Envelope<AgentSessionSnapshotSpec, AgentSessionSnapshotStatus>();
  }
  if (k == "AgentRevocation") return Envelope<AgentRevocationSpec, AgentRevocationStatus>();
  if (k == "ToolPolicy") return Envelope<ToolPolicySpec, ToolPolicyStatus>();
  if (k == "MCPServer") return Envelope<MCPServerSpec, MCPServerStatus>();
  if (k == "MemoryStore") return Envelope<MemoryStoreSpec, MemoryStoreStatus>();
  if (k == "BudgetPolicy") return Envelope<BudgetPolicySpec, BudgetPolicyStatus>();
  if (k == "A2APeer") return Envelope<A2APeerSpec, A2APeerStatus>();
  if (k == "ConnectedAccount") return Envelope<ConnectedAccountSpec, ConnectedAccountStatus>();
  if (k == "Tenant") return Envelope<TenantSpec, TenantStatus>();
  if (k == "SovereigntyPolicy") return Envelope<SovereigntyPolicySpec, SovereigntyPolicyStatus>();
  return OrderedJson{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
}

OrderedJson Crd(const kube::Resource& r) {
  const CrdNames& names = NamesOf(r);
  OrderedJson crd = OrderedJson::object();
  crd["apiVersion"] = "apiextensions.k8s.io/v1";
  crd["kind"] = "CustomResourceDefinition";
  crd["metadata"] = OrderedJson{{"name", r.resource + "." + r.group}};

  OrderedJson spec = OrderedJson::object();
  spec["group"] = r.group;
  OrderedJson n = OrderedJson::object();
  n["kind"] = r.kind;
  n["listKind"] = r.kind + "List";
  n["plural"] = r.resource;
  n["singular"] = names.singular;
  n["shortNames"] = names.short_names;
  n["categories"] = OrderedJson::array({"tavrin"});
  spec["names"] = std::move(n);
  spec["scope"] = r.namespaced ? "Namespaced" : "Cluster";

  OrderedJson version = OrderedJson::object();
  version["name"] = r.version;
  version["served"] = true;
  version["storage"] = true;
  version["subresources"] = OrderedJson{{"status", OrderedJson::object()}};
  OrderedJson columns = OrderedJson::array();
  for (const auto& c : names.columns) {
    columns.push_back(OrderedJson{{"name", c.name}, {"type", c.type}, {"jsonPath", c.json_path}});
  }
  columns.push_back(
      OrderedJson{{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}});
  version["additionalPrinterColumns"] = std::move(columns);
  version["schema"] = OrderedJson{{"openAPIV3Schema", KindSchema(r)}};
  spec["versions"] = OrderedJson::array({std::move(version)});
  crd["spec"] = std::move(spec);
  return crd;
}

std::string CrdFileName(const kube::Resource& r) { return r.group + "_" + r.resource + ".yaml"; }

std::string CrdYaml(const kube::Resource& r) {
  return "# Generated by tavrin-crdgen from api/v1alpha1/fields.h; do not edit by hand.\n---\n" +
         ToYaml(Crd(r));
}

namespace {

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  static const char* kReserved[] = {"true", "false", "yes", "no", "on", "off", "null", "~",
                                    "True", "False", "Yes", "No", "On", "Off", "Null", "TRUE",
                                    "FALSE", "YES", "NO", "ON", "OFF", "NULL", "y", "n", "Y", "N"};
  for (const char* w : kReserved) {
    if (s == w) return true;
  }
  // Anything that starts like a number, an indicator or holds ": ", " #",
  // quotes or control characters is quoted.
  char first = s.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') return true;
  if (std::string("!&*[]{}|>'\"%@`#,?:").find(first) != std::string::npos) return true;
  if (s.back() == ' ' || s.back() == ':' || first == ' ') return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

std::string Scalar(const OrderedJson& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return NeedsQuotes(s) ? v.dump() : s;  // JSON string syntax is valid YAML
  }
  return v.dump();
}

bool IsEmptyCollection(const OrderedJson& v) {
  return (v.is_object() || v.is_array()) && v.empty();
}

void Emit(const OrderedJson& v, int indent, std::string& out);

void EmitEntry(const OrderedJson& v, int indent, std::string& out) {
  if (IsEmptyCollection(v) || !(v.is_object() || v.is_array())) {
    out += ' ';
    out += IsEmptyCollection(v) ? (v.is_object() ? "{}" : "[]") : Scalar(v);
    out += '\n';
    return;
  }
  out += '\n';
  Emit(v, indent, out);
}

void Emit(const OrderedJson& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      out += pad + Scalar(OrderedJson(k)) + ':';
      EmitEntry(e, indent + 2, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_object() && !e.empty()) {
        // The first member goes on the dash line, the rest aligned below it.
        std::string nested;
        Emit(e, indent + 2, nested);
        out += pad + "- " + nested.substr(static_cast<std::size_t>(indent) + 2);
      } else {
        out += pad + '-';
        EmitEntry(e, indent + 2, out);
      }
    }
  } else {
    out += pad + Scalar(v) + '\n';
  }
}

}  // namespace

std::string ToYaml(const OrderedJson& value) {
  std::string out;
  Emit(value, 0, out);
  return out;
}

}  // namespace api::v1alpha1

/*
 * Runs the plugin's command line. Main picks a subcommand, ParseFlags fills Flags with the long
 * flags that subcommand allows, and Check, Render or Sessions runs it. Check and Render share
 * CheckAll, which loads the manifests and passes each policy, in load order, to CheckOne along
 * with a namespace/name map shared across the run, so later repeats of a name become diagnostics.
 * CheckOne both produces diagnostics and collects the objects Render hands to the operator's
 * renderer. Sessions instead lists AgentSession and Agent resources of the cluster and prints a
 * table. Unreadable input outranks invalid policies in the exit code.
 */
#include "cmd/kubectl-tavrin/plugin.h"

#include <chrono>
#include <map>
#include <ostream>
#include <set>

#include "api/v1alpha1/codec.h"
#include "cmd/kubectl-tavrin/locate.h"
#include "cmd/kubectl-tavrin/manifests.h"
#include "cmd/kubectl-tavrin/sessions.h"
#include "kube/config.h"
#include "kube/rest.h"
#include "operator/gateway/toolpolicy.h"
#include "pkg/policy/cedar/compile.h"
#include "support/format.h"

namespace kubectl_tavrin {
namespace {

namespace v1 = api::v1alpha1;
using Json = nlohmann::json;

constexpr const char* kUsage =
    "Usage:\n"
    "  kubectl tavrin check [-o text|json] [-n NAMESPACE] FILE|DIR|-...\n"
    "      Validate ToolPolicy manifests exactly as the operator does. Exit 0 when all\n"
    "      are valid, 1 when one is invalid, 2 when input cannot be read.\n"
    "  kubectl tavrin render [-n NAMESPACE] FILE|DIR|-...\n"
    "      Print the policies.json the operator would publish for these manifests.\n"
    "  kubectl tavrin sessions [-n NAMESPACE | -A] [--kubeconfig FILE] [--context NAME]\n"
    "      List the agent sessions of the current cluster.\n"
    "Folders are read recursively (*.yaml, *.yml, *.json); - reads standard input.\n"
    "Manifests without metadata.namespace are read in NAMESPACE (default \"default\").\n";

// Usage errors exit with kExitInput, the same status as unreadable input; an empty why prints only
// the usage text.
int Usage(std::ostream& err, const std::string& why) {
  if (!why.empty()) err << "error: " << why << "\n";
  err << kUsage;
  return kExitInput;
}

struct Flags {
  std::vector<std::string> paths;
  std::string namespace_;
  bool all_namespaces = false;
  std::string output = "text";
  std::string kubeconfig;
  std::string context;
  bool help = false;
};

// Parses the flags of a subcommand; `allowed` names the long flags it takes.
bool ParseFlags(const std::vector<std::string>& args, std::size_t from, const std::set<std::string>& allowed,
                Flags& f, std::string* why) {
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool has_value = false;
    // Only long flags are split at "=": "-n=x" stays whole, maps to no alias and fails as unknown
    // flag -n=x.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      has_value = true;
    }
    // Aliases are mapped before the allowed check, so "-A" on check fails as an unknown flag, and
    // the message shows the flag as typed.
    if (a == "-n") a = "--namespace";
    if (a == "-o") a = "--output";
    if (a == "-A") a = "--all-namespaces";
    // Help is only recorded, so an unknown flag earlier in the arguments has already failed; one
    // later also fails.
    if (a == "-h" || a == "--help") {
      f.help = true;
      continue;
    }
    // Everything after "--" is a path, even when it starts with "-".
    if (a == "--") {
      for (++i; i < args.size(); ++i) f.paths.push_back(args[i]);
      break;
    }
    // Any argument starting with '-' and longer than one character is a flag; "-" alone falls
    // through to the paths.
    if (a.size() > 1 && a[0] == '-') {  // "-" alone is standard input
      if (!allowed.contains(a)) {
        *why = "unknown flag " + args[i];
        return false;
      }
      // Takes no value: a "=value" written with it is ignored and the flag is set.
      if (a == "--all-namespaces") {
        f.all_namespaces = true;
        continue;
      }
      // The next argument is taken as the value even when it looks like a flag, so "-n -o" sets
      // namespace "-o".
      if (!has_value) {
        if (i + 1 >= args.size()) {
          *why = "flag " + args[i] + " needs a value";
          return false;
        }
        value = args[++i];
      }
      // A repeated flag keeps its last value.
      if (a == "--namespace") f.namespace_ = value;
      if (a == "--output") f.output = value;
      if (a == "--kubeconfig") f.kubeconfig = value;
      if (a == "--context") f.context = value;
      continue;
    }
    f.paths.push_back(args[i]);
  }
  return true;
}

// {"a.yaml", 12, 15} prints "a.yaml:12:15"; a line of 0 prints the file name alone.
std::string At(const Position& p) {
  std::string s = p.file;
  if (p.line > 0) s += ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
  return s;
}

// Continuation lines of a joined message are indented, so that every
// diagnostic starts a line with its position.
std::string Indent(const std::string& message) {
  std::string out;
  for (char c : message) {
    out.push_back(c);
    // Four spaces after each newline set continuation lines apart from lines that start a new
    // diagnostic.
    if (c == '\n') out += "    ";
  }
  return out;
}

// Count(1, "file", "files") gives "1 file", and a count of 0 takes the plural.
std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct Diagnostic {
  Position at;
  std::string namespace_;
  std::string policy;
  std::string message;
};

struct Checked {
  Loaded loaded;
  std::vector<Diagnostic> diagnostics;
  // Counts policies, not diagnostics: a policy with two unknown fields adds one.
  std::size_t invalid = 0;  // policies with at least one diagnostic
  // What the operator would be given: every policy kubectl would apply (it
  // decodes and has no unknown fields), the first of each namespace and name.
  std::vector<v1::ToolPolicy> objects;
};

// The problems of one manifest, in the order kubectl and then the operator
// would find them; `first` holds where each namespace/name was seen first.
std::vector<Diagnostic> CheckOne(const PolicyManifest& m, std::map<std::string, Position>& first,
                                 std::vector<v1::ToolPolicy>& objects) {
  std::vector<Diagnostic> out;
  // Every message gets the quoted policy name as prefix, along with the namespace and name for the
  // JSON output.
  auto add = [&](Position at, std::string message) {
    Diagnostic d;
    d.at = std::move(at);
    d.namespace_ = m.namespace_;
    d.policy = m.name;
    d.message = "policy " + support::Quote(m.name) + ": " + std::move(message);
    out.push_back(std::move(d));
  };
  // Refused by kubectl's strict field validation or the API server's schema.
  for (const auto& [pointer, path] : m.unknown_fields) add(m.Key(pointer), "unknown field " + support::Quote(path));
  // The text before the first ": " of the decode error is read as a dotted path.
  // "spec.rules[0].maxCallsPerMinute: expected integer, got string" is placed at
  // /spec/rules/0/maxCallsPerMinute. An undecodable policy stops here and is never registered
  // under its name.
  if (!m.object) {
    const std::size_t colon = m.decode_error.find(": ");
    const std::string path = colon == std::string::npos ? std::string() : m.decode_error.substr(0, colon);
    add(m.Where(PointerOfPath(path)), m.decode_error);
    return out;
  }
  // Keyed as namespace/name, for example "team-b/schedule". A repeat is reported at its
  // metadata.name with the first position and is not checked further.
  const std::string key = m.namespace_ + "/" + m.name;
  if (auto it = first.find(key); it != first.end()) {
    add(m.Where("/metadata/name"),
        "defined again in namespace " + support::Quote(m.namespace_) + " (first at " + At(it->second) + ")");
    return out;
  }
  // Registered even when unknown fields were found, so a later policy of the same name is still a
  // repeat.
  first.emplace(key, m.at);
  // Empty output here means no unknown fields. A policy kubectl would refuse is still checked by
  // the operator's rules but is kept out of objects.
  if (out.empty()) objects.push_back(*m.object);
  // The operator's own check: the record it would publish, read back by the
  // gateway's reader.
  auto rendered = op::gateway::RenderToolPolicies({*m.object});
  std::string message;
  if (!rendered) {
    message = rendered.error().message;
  } else if (!rendered->errors.empty()) {
    message = rendered->errors.begin()->second;
  } else {
    return out;
  }
  // Built without add because the renderer's message already names the policy, as in `policy
  // "bad-action" rule r2: invalid action "block"`.
  Diagnostic d;
  // The position comes from parsing the message, which names the rule, member and value.
  d.at = Locate(m, message);
  d.namespace_ = m.namespace_;
  d.policy = m.name;
  d.message = std::move(message);
  out.push_back(std::move(d));
  return out;
}

Checked CheckAll(const std::vector<std::string>& paths, const std::string& default_namespace, std::istream& in) {
  cedar::Register();
  Checked out;
  out.loaded = LoadToolPolicies(paths, default_namespace, &in);
  std::map<std::string, Position> first;
  // Policies come in load order, so "first at" always points at the earliest file and document.
  for (const PolicyManifest& m : out.loaded.policies) {
    std::vector<Diagnostic> found = CheckOne(m, first, out.objects);
    if (found.empty()) continue;
    ++out.invalid;
    for (auto& d : found) out.diagnostics.push_back(std::move(d));
  }
  return out;
}

void PrintInputErrors(const Loaded& in, std::ostream& err) {
  for (const InputError& e : in.errors) {
    // Positioned errors read like diagnostics ("file:L:C: message"); the others get an "error: "
    // prefix.
    if (e.at.line > 0) {
      err << At(e.at) << ": " << e.message << "\n";
    } else {
      err << "error: " << e.message << "\n";
    }
  }
}

int Check(const Flags& f, std::istream& in, std::ostream& out, std::ostream& err) {
  if (f.paths.empty()) return Usage(err, "check needs at least one file or folder");
  if (f.output != "text" && f.output != "json") return Usage(err, "--output must be text or json");
  // An empty -n means the namespace "default".
  Checked c = CheckAll(f.paths, f.namespace_.empty() ? "default" : f.namespace_, in);
  // Input errors take precedence: a missing file next to an invalid policy exits 2, not 1.
  const int code = !c.loaded.errors.empty() ? kExitInput : !c.diagnostics.empty() ? kExitInvalid : kExitOk;
  // In JSON mode everything, input errors included, goes to stdout as one document and no summary
  // is printed.
  if (f.output == "json") {
    Json doc = Json::object();
    doc["checked"] = c.loaded.policies.size();
    doc["invalid"] = c.invalid;
    Json diags = Json::array();
    for (const auto& d : c.diagnostics) {
      diags.push_back(Json{{"file", d.at.file}, {"line", d.at.line}, {"column", d.at.column},
                           {"namespace", d.namespace_}, {"policy", d.policy}, {"message", d.message}});
    }
    doc["diagnostics"] = std::move(diags);
    Json errors = Json::array();
    for (const auto& e : c.loaded.errors) {
      errors.push_back(Json{{"file", e.at.file}, {"line", e.at.line}, {"column", e.at.column}, {"message", e.message}});
    }
    doc["errors"] = std::move(errors);
    doc["exitCode"] = code;
    // The replace handler writes invalid UTF-8 bytes, such as one in a policy name, as U+FFFD
    // instead of throwing.
    out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return code;
  }
  PrintInputErrors(c.loaded, err);
  // In text mode diagnostics go to stdout, while input errors and the summary go to stderr, so
  // stdout is empty when all is valid.
  for (const auto& d : c.diagnostics) out << At(d.at) << ": " << Indent(d.message) << "\n";
  err << Count(c.loaded.policies.size(), "ToolPolicy", "ToolPolicies") << " checked in "
      << Count(c.loaded.files, "file", "files") << ", " << c.invalid << " invalid\n";
  return code;
}

int Render(const Flags& f, std::istream& in, std::ostream& out, std::ostream& err) {
  if (f.paths.empty()) return Usage(err, "render needs at least one file or folder");
  // The full check runs so that repeats and policies with unknown fields stay out of objects and
  // their diagnostics can be printed.
  Checked c = CheckAll(f.paths, f.namespace_.empty() ? "default" : f.namespace_, in);
  // Any unreadable input prints no document at all.
  if (!c.loaded.errors.empty()) {
    PrintInputErrors(c.loaded, err);
    return kExitInput;
  }
  // One render of every collected object. The objects include policies that failed the operator's
  // check in CheckOne, and the document comes out without them.
  auto rendered = op::gateway::RenderToolPolicies(c.objects);
  if (!rendered) {
    err << "error: " << rendered.error().message << "\n";
    return kExitInvalid;
  }
  // Written with no trailing newline and flushed before the diagnostics go to stderr.
  out << rendered->document;
  out.flush();
  // Invalid policies are left out, as the operator leaves them out.
  for (const auto& d : c.diagnostics) err << At(d.at) << ": " << Indent(d.message) << "\n";
  // Exits 1 when any policy was invalid, even though a document was printed.
  return c.diagnostics.empty() ? kExitOk : kExitInvalid;
}

int Sessions(const Flags& f, std::ostream& out, std::ostream& err) {
  if (!f.paths.empty()) return Usage(err, "sessions takes no arguments");
  if (f.all_namespaces && !f.namespace_.empty()) return Usage(err, "use either -n or -A");
  kube::LoadOptions lo;
  lo.kubeconfig = f.kubeconfig;
  lo.context = f.context;
  auto cfg = kube::LoadConfig(lo);
  if (!cfg) {
    err << "error: " << cfg.error().message << "\n";
    return kExitInput;
  }
  cfg->user_agent = "kubectl-tavrin";
  auto client = kube::RestClient::New(*cfg);
  if (!client) {
    err << "error: " << client.error().message << "\n";
    return kExitInput;
  }
  // -A passes an empty namespace; otherwise -n, then the kubeconfig's namespace, then "default".
  const std::string ns = f.all_namespaces ? std::string()
                         : !f.namespace_.empty() ? f.namespace_
                         : !cfg->namespace_.empty() ? cfg->namespace_
                                                    : std::string("default");
  auto sessions = (*client)->List(v1::AgentSession::GetResource(), ns, kube::ListOptions{});
  if (!sessions) {
    err << "error: list agent sessions: " << sessions.error().message << "\n";
    return kExitInput;
  }
  auto list = v1::FromJson<v1::AgentSessionList>(*sessions);
  if (!list) {
    err << "error: read agent sessions: " << list.error().message << "\n";
    return kExitInput;
  }
  // The tier is the agent's; without access to agents the column shows "-".
  std::map<std::string, std::string> tiers;
  // A failure to list or read agents is ignored: tiers stays empty and every row gets an empty
  // tier.
  if (auto agents = (*client)->List(v1::Agent::GetResource(), ns, kube::ListOptions{})) {
    if (auto al = v1::FromJson<v1::AgentList>(*agents)) {
      // Sessions look up their agent as the session's own namespace plus agent_ref, so an agent of
      // another namespace never matches.
      for (const auto& a : al->items) tiers[a.metadata.namespace_ + "/" + a.metadata.name] = a.spec.tier;
    }
  }
  // An empty list prints a kubectl-style notice on stderr and still exits 0.
  if (list->items.empty()) {
    if (f.all_namespaces) {
      err << "No resources found\n";
    } else {
      err << "No resources found in " << ns << " namespace.\n";
    }
    return kExitOk;
  }
  // Truncated to whole seconds for the age and time-left computations in RowOf.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<SessionRow> rows;
  for (const auto& s : list->items) {
    auto t = tiers.find(s.metadata.namespace_ + "/" + s.spec.agent_ref);
    rows.push_back(RowOf(s, t == tiers.end() ? std::string() : t->second, now));
  }
  // Rows are ordered by namespace, then name, whatever order the API returned.
  std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    return std::tie(a.namespace_, a.name) < std::tie(b.namespace_, b.name);
  });
  out << FormatTable(rows, f.all_namespaces);
  return kExitOk;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // No arguments prints usage to stderr and exits 2; an explicit help request prints it to stdout
  // and exits 0.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? kExitInput : kExitOk;
  }
  const std::string& cmd = args[0];
  // The allowed set decides which flags parse: render given "-o json" fails with "unknown flag
  // -o".
  std::set<std::string> flags;
  if (cmd == "check") {
    flags = {"--namespace", "--output"};
  } else if (cmd == "render") {
    flags = {"--namespace"};
  } else if (cmd == "sessions") {
    flags = {"--namespace", "--all-namespaces", "--kubeconfig", "--context"};
  } else {
    return Usage(err, "unknown command " + support::Quote(cmd));
  }
  Flags f;
  std::string why;
  if (!ParseFlags(args, 1, flags, f, &why)) return Usage(err, why);
  // Help, once parsed, wins over any subcommand checks, such as those for missing paths.
  if (f.help) {
    out << kUsage;
    return kExitOk;
  }
  if (cmd == "check") return Check(f, in, out, err);
  if (cmd == "render") return Render(f, in, out, err);
  // Only sessions can reach this point.
  return Sessions(f, out, err);
}

}  // namespace kubectl_tavrin

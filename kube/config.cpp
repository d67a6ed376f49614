/*
 * Turns kubeconfig YAML or a pod's service-account environment into a RestConfig. MergeDocument
 * folds each parsed file into one Merged value, whose cluster, user and context maps keep the
 * first entry of each name together with the directory of the file that defined it. Build then
 * resolves the chosen context to its cluster and user, fills the config, and resolves relative
 * paths against each entry's own directory. LoadConfig chooses the source in order: the flag file,
 * the KUBECONFIG list, the in-cluster variables, then the home-directory file.
 */
#include "kube/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kube/kinds.h"
#include "support/file.h"
#include "support/base64.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

using support::ReadFile;

// When the getenv hook is set it fully replaces the process environment, so tests see only what it
// returns; an unset variable reads as "".
std::string Env(const LoadOptions& o, const std::string& name) {
  if (o.getenv) return o.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// One named entry (cluster, user or context) with the directory of the file
// that defined it, for relative paths.
struct Named {
  YAML::Node node;
  std::string dir;
};

struct Merged {
  std::map<std::string, Named> clusters, users, contexts;
  std::string current_context;
  std::vector<std::string> files;
};

// Returns "" for a null node, a non-map, a missing key or a non-scalar value under the key, so
// callers cannot tell absence from an empty string.
std::string Scalar(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return {};
  const YAML::Node v = n[key];
  if (!v || !v.IsScalar()) return {};
  return v.as<std::string>();
}

// yaml-cpp throws on malformed text and on failed conversions; the catch turns any such exception
// into a Fail naming the file. `name` only labels messages, while `dir` is stored with every
// entry.
support::Status MergeDocument(const std::string& text, const std::string& dir, const std::string& name, Merged& m) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return support::Ok();  // an empty file adds nothing
    if (!root.IsMap()) return support::Fail(name + ": not a kubeconfig document (expected a mapping)");
    auto merge_list = [&](const char* key, const char* inner, std::map<std::string, Named>& into) -> support::Status {
      const YAML::Node list = root[key];
      if (!list || list.IsNull()) return support::Ok();
      if (!list.IsSequence()) return support::Fail(name + ": " + key + " must be a list");
      for (const auto& item : list) {
        const std::string n = Scalar(item, "name");
        if (n.empty()) return support::Fail(name + ": an entry of " + key + " has no name");
        // emplace never overwrites, so with files merged in order a name from an earlier file
        // keeps its node; a duplicate name within one file also keeps its first entry.
        into.emplace(n, Named{item[inner], dir});  // the first definition wins
      }
      return support::Ok();
    };
    RETURN_IF_ERROR(merge_list("clusters", "cluster", m.clusters));
    RETURN_IF_ERROR(merge_list("users", "user", m.users));
    RETURN_IF_ERROR(merge_list("contexts", "context", m.contexts));
    // Like the entries, current-context comes from the first document that sets it to a non-empty
    // value.
    if (m.current_context.empty()) m.current_context = Scalar(root, "current-context");
  } catch (const std::exception& e) {
    return support::Fail(name + ": invalid kubeconfig: " + e.what());
  }
  return support::Ok();
}

// An empty `dir` leaves relative paths untouched. Example: "certs/ca.pem" with dir "/home/u/.kube"
// gives "/home/u/.kube/certs/ca.pem", and "../ca.pem" normalizes to "/home/u/ca.pem".
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// An absent or empty field yields an empty string rather than an error; callers read that as "use
// the file form instead".
support::Result<std::string> DataField(const YAML::Node& n, const char* key) {
  const std::string v = Scalar(n, key);
  if (v.empty()) return std::string();
  auto decoded = support::Base64DecodeAnyPadding(v);
  if (!decoded) return support::Fail(std::string(key) + ": " + decoded.error().message);
  return *decoded;
}

support::Result<RestConfig> Build(const Merged& m, const std::string& context_flag) {
  const std::string where = m.files.empty() ? "kubeconfig" : m.files.front();
  // A non-empty context flag overrides current-context.
  const std::string ctx_name = context_flag.empty() ? m.current_context : context_flag;
  if (ctx_name.empty()) {
    if (m.clusters.empty() && m.contexts.empty()) return support::Fail(where + ": the kubeconfig is empty");
    return support::Fail(where + ": no current-context is set and no context was given");
  }
  auto ctx = m.contexts.find(ctx_name);
  if (ctx == m.contexts.end()) return support::Fail("context \"" + ctx_name + "\" does not exist in " + where);
  const std::string cluster_name = Scalar(ctx->second.node, "cluster");
  const std::string user_name = Scalar(ctx->second.node, "user");
  // merge_list rejects nameless entries, so a context without a cluster key (cluster_name "")
  // always fails here.
  auto cl = m.clusters.find(cluster_name);
  if (cl == m.clusters.end()) {
    return support::Fail("cluster \"" + cluster_name + "\" of context \"" + ctx_name + "\" does not exist in " + where);
  }
  RestConfig c;
  c.source = where;
  c.namespace_ = Scalar(ctx->second.node, "namespace");
  const YAML::Node& cn = cl->second.node;
  c.host = Scalar(cn, "server");
  while (!c.host.empty() && c.host.back() == '/') c.host.pop_back();
  if (c.host.empty()) return support::Fail("cluster \"" + cluster_name + "\" has no server in " + where);
  if (c.host.find("://") == std::string::npos) c.host = "https://" + c.host;
  try {
    // An absent key reads as false; a non-boolean scalar makes as<bool> throw.
    c.insecure_skip_tls_verify = cn && cn.IsMap() && cn["insecure-skip-tls-verify"] &&
                                 cn["insecure-skip-tls-verify"].as<bool>();
  } catch (const std::exception&) {
    return support::Fail("cluster \"" + cluster_name + "\": insecure-skip-tls-verify must be true or false");
  }
  c.tls_server_name = Scalar(cn, "tls-server-name");
  ASSIGN_OR_RETURN(c.ca_data, DataField(cn, "certificate-authority-data"));
  // Inline data wins: the file path is filled only when the data field is empty.
  if (c.ca_data.empty()) c.ca_file = Resolve(Scalar(cn, "certificate-authority"), cl->second.dir);

  // A context with no user yields a config without credentials, while a named user that is not
  // defined fails.
  if (!user_name.empty()) {
    auto us = m.users.find(user_name);
    if (us == m.users.end()) {
      return support::Fail("user \"" + user_name + "\" of context \"" + ctx_name + "\" does not exist in " + where);
    }
    const YAML::Node& un = us->second.node;
    c.bearer_token = Scalar(un, "token");
    c.bearer_token_file = Resolve(Scalar(un, "tokenFile"), us->second.dir);
    ASSIGN_OR_RETURN(c.client_cert_data, DataField(un, "client-certificate-data"));
    if (c.client_cert_data.empty()) c.client_cert_file = Resolve(Scalar(un, "client-certificate"), us->second.dir);
    ASSIGN_OR_RETURN(c.client_key_data, DataField(un, "client-key-data"));
    if (c.client_key_data.empty()) c.client_key_file = Resolve(Scalar(un, "client-key"), us->second.dir);
    c.username = Scalar(un, "username");
    c.password = Scalar(un, "password");
    // This check runs after the other user fields are read, but failing it rejects the whole
    // config.
    if (un && un.IsMap() && (un["exec"] || un["auth-provider"])) {
      return support::Fail("user \"" + user_name + "\": exec and auth-provider credentials are not supported");
    }
  }
  return c;
}

}  // namespace

support::Result<RestConfig> ParseKubeconfig(const std::string& yaml, const std::string& context,
                                            const std::string& dir) {
  Merged m;
  RETURN_IF_ERROR(MergeDocument(yaml, dir, "kubeconfig", m));
  return Build(m, context);
}

support::Result<RestConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths, const std::string& context,
                                                bool skip_missing) {
  Merged m;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    // Empty entries (from "a::b" or a leading ':') and repeated paths are skipped, so a file
    // listed twice merges once.
    if (p.empty() || !seen.insert(p).second) continue;
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      if (skip_missing) continue;
      return support::Fail("kubeconfig " + p + ": file does not exist");
    }
    ASSIGN_OR_RETURN(std::string text, ReadFile(p));
    // The file's parent directory is passed on, so each entry's relative paths resolve against the
    // file that defined it.
    RETURN_IF_ERROR(MergeDocument(text, fs::path(p).parent_path().string(), p, m));
    m.files.push_back(p);
  }
  // LoadConfig matches the prefix of this message to fall through to the next source, so the text
  // must not change.
  if (m.files.empty()) return support::Fail("no kubeconfig file found among " + std::to_string(paths.size()) + " path(s)");
  return Build(m, context);
}

support::Result<RestConfig> InClusterConfig(const LoadOptions& opts) {
  const std::string host = Env(opts, "KUBERNETES_SERVICE_HOST");
  const std::string port = Env(opts, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return support::Fail("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                         "KUBERNETES_SERVICE_PORT must be defined");
  }
  const std::string dir =
      opts.service_account_dir.empty() ? "/var/run/secrets/kubernetes.io/serviceaccount" : opts.service_account_dir;
  RestConfig c;
  c.source = "in-cluster";
  // An IPv6 host needs brackets in the URL.
  c.host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  c.bearer_token_file = dir + "/token";
  // The token is read only to prove the file is readable; the config keeps the path, not the
  // contents.
  auto token = ReadFile(c.bearer_token_file);
  if (!token) return support::Wrap(token.error(), "in-cluster service account token");
  c.ca_file = dir + "/ca.crt";
  // The namespace file is optional; trailing newlines and spaces are trimmed from it.
  if (auto ns = ReadFile(dir + "/namespace")) {
    c.namespace_ = *ns;
    while (!c.namespace_.empty() && (c.namespace_.back() == '\n' || c.namespace_.back() == ' ')) c.namespace_.pop_back();
  }
  return c;
}

support::Result<RestConfig> LoadConfig(const LoadOptions& opts) {
  // With the flag set, a missing file fails at once, with no fallback to other sources.
  if (!opts.kubeconfig.empty()) return LoadKubeconfigFiles({opts.kubeconfig}, opts.context, false);
  const std::string env = Env(opts, "KUBECONFIG");
  if (!env.empty()) {
    std::vector<std::string> paths;
    std::stringstream ss(env);
    // Splits on ':'; empty segments are dropped later by LoadKubeconfigFiles.
    for (std::string p; std::getline(ss, p, ':');) paths.push_back(p);
    auto c = LoadKubeconfigFiles(paths, opts.context, true);
    // Every listed file missing falls through to the next source.
    if (c || c.error().message.rfind("no kubeconfig file found", 0) != 0) return c;
  }
  // Only the host variable is tested here, so a missing port makes InClusterConfig fail instead of
  // falling through to the home file.
  if (!Env(opts, "KUBERNETES_SERVICE_HOST").empty()) return InClusterConfig(opts);
  std::string home = opts.home.empty() ? Env(opts, "HOME") : opts.home;
  if (!home.empty()) {
    const std::string path = home + "/.kube/config";
    std::error_code ec;
    if (fs::exists(path, ec)) return LoadKubeconfigFiles({path}, opts.context, false);
  }
  return support::Fail(
      "no Kubernetes configuration found: pass --kubeconfig, set KUBECONFIG, run in a cluster "
      "(KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT) or create ~/.kube/config");
}

}  // namespace kube

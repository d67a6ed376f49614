// File: config.h
//
// Where the client finds its API server and credentials. Discovery order:
//   1. the --kubeconfig flag value (the file must exist; no merging);
//   2. KUBECONFIG, a ':'-separated list: missing files are skipped, the rest
//      merged (the first file to set a value wins);
//   3. the in-cluster service account (KUBERNETES_SERVICE_HOST/PORT, token,
//      CA and namespace files);
//   4. ~/.kube/config.
//
//   auto cfg = kube::LoadConfig({.kubeconfig = flags.kubeconfig});
//   if (!cfg) return Wrap(cfg.error(), "load kubeconfig");
//   cfg->qps = 50; cfg->burst = 100;
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/result.h"

namespace kube {

struct RestConfig {
  std::string host;  // "https://host:port", no trailing slash
  // Bearer token, or a file holding it (re-read when it changes, as mounted
  // service-account tokens rotate). The file wins when both are set.
  std::string bearer_token;
  std::string bearer_token_file;
  // PEM data; the *_file forms are read by the client at start.
  std::string ca_data;
  std::string ca_file;
  std::string client_cert_data;
  std::string client_cert_file;
  std::string client_key_data;
  std::string client_key_file;
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string username;
  std::string password;
  // The context's namespace, or the service account's namespace in-cluster.
  std::string namespace_;
  double qps = 20;  // <= 0: no client-side limit
  int burst = 30;
  std::chrono::milliseconds timeout{0};  // per request (watches excepted); 0: 30 s
  std::string user_agent;
  std::string source;  // the file or "in-cluster": for messages
};

struct LoadOptions {
  std::string kubeconfig;  // the --kubeconfig flag value
  std::string context;     // the --context flag value
  // Hooks for tests; empty means the process environment and real paths.
  std::function<std::string(const std::string&)> getenv;
  std::string home;                  // default: $HOME
  std::string service_account_dir;   // default: /var/run/secrets/kubernetes.io/serviceaccount
};

// The discovery order above. Fails with a message naming every place
// searched when nothing is found.
support::Result<RestConfig> LoadConfig(const LoadOptions& opts = {});

// Merges kubeconfig files (first value wins) and resolves `context` (empty:
// current-context). Missing files are skipped when `skip_missing`.
support::Result<RestConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths, const std::string& context,
                                                bool skip_missing);
// Parses one kubeconfig document; `dir` resolves relative file paths.
support::Result<RestConfig> ParseKubeconfig(const std::string& yaml, const std::string& context,
                                            const std::string& dir = {});

// The in-cluster configuration; fails when not running in a pod.
support::Result<RestConfig> InClusterConfig(const LoadOptions& opts = {});

}  // namespace kube

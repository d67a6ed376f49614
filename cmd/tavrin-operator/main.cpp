// tavrin-operator: parses the command line, sets up logging, the client
// configuration, the manager and the controllers, and runs until SIGINT or
// SIGTERM.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavrin-operator/config.h"
#include "kube/config.h"
#include "operator/buildinfo/buildinfo.h"
#include "support/flags.h"
#include "support/log.h"

namespace {

using tavrin_operator::Config;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Main(const std::vector<std::string>& args) {
  const op::buildinfo::Info build =
      op::buildinfo::New("operator", op::buildinfo::BuildVersion(), op::buildinfo::BuildCommit(),
                         op::buildinfo::BuildDate());
  if (tavrin_operator::IsVersionQuery(args)) {
    std::cout << build.version << "\n";
    return kExitOk;
  }

  support::FlagSet fs("tavrin-operator");
  support::LogOptions log_options;
  support::BindLogFlags(fs, &log_options);
  support::Result<Config> cfg = tavrin_operator::ParseFlags(fs, args);
  if (!cfg) {
    if (support::IsHelpRequested(cfg.error())) {
      std::cerr << fs.Usage();
      return kExitOk;
    }
    std::cerr << cfg.error().message << "\n";
    if (tavrin_operator::IsFlagSetError(cfg.error())) std::cerr << fs.Usage();
    return kExitUsage;
  }

  support::SetLogger(support::Logger::New(log_options, std::make_shared<support::LogSink>()));
  const support::Logger setup = support::Log().WithName("setup");
  const op::Options options = cfg->BuildOptions();

  const char* token_env = std::getenv("TAVRIN_BROKER_TOKEN");
  const std::string broker_token = token_env != nullptr ? token_env : "";
  if (broker_token.empty()) {
    setup.Info("TAVRIN_BROKER_TOKEN is empty; broker/attest calls will be unauthenticated");
  }

  kube::LoadOptions load;
  load.kubeconfig = cfg->kubeconfig;
  support::Result<kube::RestConfig> rest = kube::LoadConfig(load);
  if (!rest) {
    setup.Error(rest.error(), "unable to get kubeconfig");
    return kExitFailure;
  }
  rest->qps = cfg->kube_qps;
  rest->burst = cfg->kube_burst;
  rest->user_agent = "tavrin-operator/" + build.version;

  setup.Error(support::Error("the controller manager is not part of this build"),
              "unable to create manager");
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Main(args);
}

// A toy operator on the client runtime, driven by the runtime end-to-end
// tests. It reconciles Widgets (e2e.example.com/v1): each gets an owned
// ConfigMap "<name>-out" whose data mirrors the Widget's spec.color, and its
// status.observedGeneration records the generation handled. Prints
// "RECONCILE <name>" for every pass and "LEADING <identity>" when its
// leader-only runnable starts.
//
//   runtime_toy_manager --kubeconfig F --id ID [--leader-elect] [--metrics ADDR] [--probe ADDR]
//                       [--lease-ms N --renew-ms N --retry-ms N]
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "kube/builder.h"
#include "kube/config.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/manager.h"

namespace {

// kWidgets registers the Widget as unstructured in the scheme and names it in event references;
// kWidgetGvk is what the client Get and the controller's ForKind use.
const kube::Resource kWidgets{"e2e.example.com", "v1", "widgets", "Widget", true};
const kube::GroupVersionKind kWidgetGvk{"e2e.example.com", "v1", "Widget"};

// Returns "" when spec or spec.color is missing or not a string, so such a widget is mirrored as
// an empty color.
std::string ColorOf(const kube::Unstructured& w) {
  const kube::Json& o = w.object;
  if (o.contains("spec") && o["spec"].is_object() && o["spec"].contains("color") && o["spec"]["color"].is_string()) {
    return o["spec"]["color"].get<std::string>();
  }
  return "";
}

// One pass reads the Widget, makes the owned ConfigMap match its color, then records the
// generation in status. A NotFound widget ends the pass quietly; any other read error is returned
// as a failure.
support::Result<kube::ReconcileResult> Reconcile(kube::Manager& mgr, const kube::Request& req) {
  kube::Client& c = mgr.GetClient();
  auto widget = c.Get(kWidgetGvk, req.namespace_, req.name);
  if (!widget) {
    if (kube::IsNotFound(widget.error())) return kube::ReconcileResult::AwaitChange();
    return support::Fail(widget.error());
  }
  const std::string color = ColorOf(*widget);
  // The owned ConfigMap mirrors the color.
  auto cm = c.Get<kube::ConfigMap>(req.namespace_, req.name + "-out");
  // Only NotFound leads to creating the ConfigMap; any other error ends the pass before a write.
  if (!cm) {
    if (!kube::IsNotFound(cm.error())) return support::Fail(cm.error());
    kube::ConfigMap out;
    out.metadata.name = req.name + "-out";
    out.metadata.namespace_ = req.namespace_;
    // The reference carries the widget's uid, which ties the ConfigMap to this Widget instance.
    // Through it, ConfigMap events are mapped back to the Widget by Owns.
    out.metadata.owner_references.push_back(
        {"e2e.example.com/v1", "Widget", req.name, widget->metadata.uid, true, true});
    out.data["color"] = color;
    RETURN_IF_ERROR(c.Create(out));
  } else if (cm->data["color"] != color) {
    cm->data["color"] = color;
    RETURN_IF_ERROR(c.Update(*cm));
  }
  // Record the generation seen in status (a status-only write the
  // generation filter must not turn into another pass), once per generation.
  std::printf("RECONCILE %s\n", req.name.c_str());
  // Printed and flushed on every pass, including passes that change nothing. The test counts these
  // lines in the log file while the process runs, so they must not sit in the stdout buffer.
  std::fflush(stdout);
  kube::Unstructured w = *widget;
  // -1 when there is no status. Generations start at 1, so a new widget's first pass always writes
  // status.
  std::int64_t seen = -1;
  if (w.object.contains("status") && w.object["status"].is_object()) {
    seen = w.object["status"].value("observedGeneration", std::int64_t{-1});
  }
  // Writes only once per generation. Passes caused by ConfigMap events then leave status alone,
  // and the status write itself does not change the generation, so the predicate filters it.
  if (seen != w.metadata.generation) {
    // Replaces the whole status object with these two fields.
    w.object["status"] = {{"observedGeneration", w.metadata.generation}, {"color", color}};
    RETURN_IF_ERROR(c.UpdateStatus(w));
    mgr.GetEventRecorderFor("toy").Eventf(kube::ReferenceTo(w.metadata, kWidgets), std::nullopt,
                                          kube::kEventTypeNormal, "Reconciled", "Reconcile", "color " + color);
  }
  return kube::ReconcileResult::AwaitChange();
}

}  // namespace

int main(int argc, char** argv) {
  kube::Context stop = kube::SetupSignalHandler();
  std::map<std::string, std::string> flags;
  // Only "--name" arguments count. leader-elect takes no value; every other flag takes the next
  // argument. A flag given last without a value is dropped, and a repeated flag keeps its last
  // value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    if (a == "leader-elect") {
      flags[a] = "true";
    } else if (i + 1 < argc) {
      flags[a] = argv[++i];
    }
  }
  kube::LoadOptions lo;
  lo.kubeconfig = flags["kubeconfig"];
  auto cfg = kube::LoadConfig(lo);
  if (!cfg) {
    std::cerr << "load config: " << cfg.error().message << "\n";
    return 1;
  }
  cfg->qps = 50;
  cfg->burst = 100;
  // Static so that it outlives main's locals; the options hold only a pointer to it.
  static kube::Scheme scheme;
  scheme.Add<kube::ConfigMap>();
  scheme.Add<kube::Lease>();
  scheme.Add<kube::Event>();
  scheme.AddUnstructured(kWidgets);
  kube::ManagerOptions o;
  o.scheme = &scheme;
  // The metrics address falls back to "0" and the probe address to "", so the two defaults differ.
  o.metrics_bind_address = flags.count("metrics") ? flags["metrics"] : "0";
  o.health_probe_bind_address = flags.count("probe") ? flags["probe"] : "";
  o.leader_election = flags.count("leader-elect") > 0;
  o.leader_election_id = "toy.e2e.example.com";
  o.leader_election_namespace = "default";
  // The same id is printed in the LEADING and STOPPED lines, which the tests match against the
  // identity.
  o.leader_identity = flags["id"];
  if (flags.count("lease-ms")) o.lease_duration = std::chrono::milliseconds(std::stoi(flags["lease-ms"]));
  if (flags.count("renew-ms")) o.renew_deadline = std::chrono::milliseconds(std::stoi(flags["renew-ms"]));
  if (flags.count("retry-ms")) o.retry_period = std::chrono::milliseconds(std::stoi(flags["retry-ms"]));
  // Kept below the 10 s the SIGTERM test waits for the exit.
  o.graceful_shutdown_timeout = std::chrono::seconds(5);
  auto mgr = kube::Manager::New(*cfg, o);
  if (!mgr) {
    std::cerr << "unable to create manager: " << mgr.error().message << "\n";
    return 1;
  }
  kube::Manager& m = **mgr;
  auto ctl = kube::Builder(m)
                 .Named("widget")
                 .ForKind(kWidgetGvk, {kube::GenerationChangedPredicate()})
                 .Owns<kube::ConfigMap>()
                 .Complete([&m](const kube::Context&, const kube::Request& r) { return Reconcile(m, r); });
  if (!ctl) {
    std::cerr << "unable to set up controller: " << ctl.error().message << "\n";
    return 1;
  }
  const std::string id = flags["id"];
  // The second argument marks this runnable as leader-only. It prints LEADING when it starts, then
  // blocks until the context ends.
  m.Add(
      [id](const kube::Context& ctx) {
        std::printf("LEADING %s\n", id.c_str());
        std::fflush(stdout);
        ctx.Wait();
        return support::Ok();
      },
      true);
  if (!m.AddHealthzCheck("healthz", kube::Ping) || !m.AddReadyzCheck("readyz", kube::Ping)) return 1;
  auto st = m.Run(stop);
  if (!st) {
    std::cerr << "manager exited: " << st.error().message << "\n";
    return 1;
  }
  // Reached only when Run ends without error. The return from main flushes this line.
  std::printf("STOPPED %s\n", id.c_str());
  return 0;
}

// File: crds.h
//
// The CustomResourceDefinitions of the agent-sandbox kinds the stand-ins
// serve (Sandbox, SandboxClaim, SandboxTemplate, SandboxWarmPool at one
// version), and their installation through the API. Spec and status keep
// whatever they are given (x-kubernetes-preserve-unknown-fields), so both
// layouts and any later field are stored. The same definitions are committed
// under deploy/testing/agent-sandbox/<version>/ for `kubectl apply -k`.
//
//   ASSIGN_OR_RETURN(std::vector<kube::Json> crds, standins::SandboxCrds(layout));
//   RETURN_IF_ERROR(standins::InstallCrds(api, layout, ctx, std::chrono::seconds(60)));
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube/context.h"
#include "standins/layout.h"
#include "support/result.h"

namespace standins {

// The four definitions at the layout's version, in kind order.
std::vector<kube::Json> SandboxCrds(const Layout& layout);
// "<group>_<plural>.yaml": the file name of a definition under deploy/.
std::string CrdFileName(const kube::Resource& r);

// Creates each definition, or replaces the spec of the one in place, then
// waits until every one is Established and its resource answers a list.
// Fails on an API error, or when `timeout` passes (or `ctx` ends) first.
// A version change on a cluster that stores objects at the old version is
// refused by a real API server (status.storedVersions); delete the
// definitions first.
support::Status InstallCrds(kube::ApiClient& api, const Layout& layout, const kube::Context& ctx,
                            std::chrono::milliseconds timeout);

}  // namespace standins

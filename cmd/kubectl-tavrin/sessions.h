// File: sessions.h
//
// `kubectl tavrin sessions`: one row per AgentSession with its agent, the
// agent's trust tier, phase, age, time left until status.expiresAt and the
// reason of its first condition that is not "True".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "api/v1alpha1/types.h"

namespace kubectl_tavrin {

struct SessionRow {
  std::string namespace_;
  std::string name;
  std::string agent;
  std::string tier;
  std::string phase;
  std::string age;
  std::string time_left;
  std::string reason;
};

// kubectl's short form of a duration: 45s, 5m12s, 17m, 3h4m, 20h, 3d4h, 12d.
std::string ShortDuration(std::chrono::seconds d);

// The row of one session; `tier` is its agent's tier ("" when unknown).
SessionRow RowOf(const api::v1alpha1::AgentSession& s, const std::string& tier, std::chrono::sys_seconds now);

// The table, columns padded as kubectl pads them; NAMESPACE first when
// `with_namespace`.
std::string FormatTable(const std::vector<SessionRow>& rows, bool with_namespace);

}  // namespace kubectl_tavrin

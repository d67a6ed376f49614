/*
 * Builds the text of the sessions table. RowOf turns one AgentSession and its agent's tier into
 * display strings, using ShortDuration for the age and the time left. FormatTable then lays a list
 * of rows out as columns padded with spaces.
 */
#include "cmd/kubectl-tavrin/sessions.h"

#include <algorithm>

#include "api/v1alpha1/constants.h"

namespace kubectl_tavrin {
namespace {

namespace v1 = api::v1alpha1;

std::string OrDash(std::string s) { return s.empty() ? "-" : s; }

}  // namespace

// Precision drops as the duration grows. For example, 5000s gives m=83 and h=1, so it takes the
// h<3 branch and reads "83m"; 30000s gives h=8, so it reads "8h".
std::string ShortDuration(std::chrono::seconds d) {
  long long s = d.count();
  // A negative duration, such as an expiry already in the past, is clamped and prints as "0s".
  if (s < 0) s = 0;
  const long long m = s / 60, h = s / 3600, days = s / 86400;
  if (s < 120) return std::to_string(s) + "s";
  if (m < 10) return std::to_string(m) + "m" + (s % 60 == 0 ? "" : std::to_string(s % 60) + "s");
  if (h < 3) return std::to_string(m) + "m";
  if (h < 8) return std::to_string(h) + "h" + (m % 60 == 0 ? "" : std::to_string(m % 60) + "m");
  if (h < 48) return std::to_string(h) + "h";
  if (days < 8) return std::to_string(days) + "d" + (h % 24 == 0 ? "" : std::to_string(h % 24) + "h");
  return std::to_string(days) + "d";
}

SessionRow RowOf(const v1::AgentSession& s, const std::string& tier, std::chrono::sys_seconds now) {
  SessionRow r;
  r.namespace_ = s.metadata.namespace_;
  r.name = s.metadata.name;
  r.agent = OrDash(s.spec.agent_ref);
  r.tier = OrDash(tier);
  r.phase = OrDash(s.status.phase);
  r.age = "-";
  // The age stays "-" when the creation timestamp does not parse.
  if (auto created = v1::Time{s.metadata.creation_timestamp}.Parse()) r.age = ShortDuration(now - *created);
  r.time_left = "-";
  // Completed and Failed sessions show "-" for time left, even when expiresAt is set.
  const bool finished = s.status.phase == v1::kPhaseCompleted || s.status.phase == v1::kPhaseFailed;
  if (!finished && s.status.expires_at) {
    if (auto expires = s.status.expires_at->Parse()) r.time_left = ShortDuration(*expires - now);
  }
  r.reason = "-";
  // Only the first condition that is not True, in list order, supplies the reason; if every
  // condition is True the reason stays "-".
  for (const auto& c : s.status.conditions) {
    if (c.status != v1::kConditionTrue) {
      r.reason = OrDash(c.reason);
      break;
    }
  }
  return r;
}

std::string FormatTable(const std::vector<SessionRow>& rows, bool with_namespace) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"NAME", "AGENT", "TIER", "PHASE", "AGE", "TIME LEFT", "REASON"};
  if (with_namespace) head.insert(head.begin(), "NAMESPACE");
  cells.push_back(head);
  for (const auto& r : rows) {
    std::vector<std::string> row = {r.name, r.agent, r.tier, r.phase, r.age, r.time_left, r.reason};
    if (with_namespace) row.insert(row.begin(), r.namespace_);
    cells.push_back(std::move(row));
  }
  // Every row has as many cells as the header, because both get NAMESPACE under the same flag.
  std::vector<std::size_t> width(head.size(), 0);
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Each column is padded to its widest cell plus three spaces; for example, a "NAME" column
      // next to the name "a" gets 4-1+3=6 spaces. The last column is never padded, so lines have
      // no trailing spaces.
      if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 3, ' ');
    }
    out += "\n";
  }
  return out;
}

}  // namespace kubectl_tavrin

/*
 * Keeps status conditions keyed by type. SetCond inserts a new entry at the end or updates the
 * matching one in place, leaving the other entries and their order alone. FindCond, RemoveCond and
 * IsCondTrue look up or drop entries by exact type match.
 */
#include "api/v1alpha1/conditions.h"

#include <algorithm>

#include "support/format.h"
#include "support/timefmt.h"

namespace api::v1alpha1 {

bool SetCond(std::vector<Condition>& conditions, std::int64_t observed_generation,
             std::string_view type, bool ok, std::string_view reason, std::string_view message,
             std::chrono::system_clock::time_point now) {
  const std::string_view status = ok ? "True" : "False";
  // The message is cut before comparing, so resending the same over-long message compares equal
  // and reports no change.
  message = support::Utf8Prefix(message, kMaxConditionMessageBytes);
  auto it = std::find_if(conditions.begin(), conditions.end(),
                         [&](const Condition& c) { return c.type == type; });
  if (it == conditions.end()) {
    Condition c;
    c.type = std::string(type);
    c.status = std::string(status);
    c.observed_generation = observed_generation;
    c.last_transition_time.text = support::FormatRFC3339(now);
    c.reason = std::string(reason);
    c.message = std::string(message);
    conditions.push_back(std::move(c));
    return true;
  }
  // Working on a copy lets the final comparison with the stored entry tell whether anything
  // changed; the transition time moves only when the status value differs.
  Condition next = *it;
  if (next.status != status) {
    next.status = std::string(status);
    next.last_transition_time.text = support::FormatRFC3339(now);
  }
  next.observed_generation = observed_generation;
  next.reason = std::string(reason);
  next.message = std::string(message);
  if (next == *it) return false;
  *it = std::move(next);
  return true;
}

const Condition* FindCond(const std::vector<Condition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

bool RemoveCond(std::vector<Condition>& conditions, std::string_view type) {
  auto n = std::erase_if(conditions, [&](const Condition& c) { return c.type == type; });
  return n > 0;
}

bool IsCondTrue(const std::vector<Condition>& conditions, std::string_view type) {
  const Condition* c = FindCond(conditions, type);
  // A missing condition counts as not true, as does any status other than True, such as Unknown.
  return c != nullptr && c->status == "True";
}

}  // namespace api::v1alpha1

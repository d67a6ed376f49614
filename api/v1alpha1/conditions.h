// File: conditions.h
//
// The one way status conditions are written.
//
//   bool changed = SetCond(status.conditions, obj.metadata.generation, "Ready", true,
//                          "Published", "", now);
//
// SetCond sets or replaces the condition of the given type: status "True"
// when `ok`, "False" otherwise, with the reason, message and observed
// generation. The last transition time is set to `now` when the condition is
// new or its status value changes, and kept otherwise; setting an identical
// condition changes nothing. `now` is passed in so that callers decide the
// clock (tests pass a fixed time); it is written in whole seconds, UTC.
// Messages longer than kMaxConditionMessageBytes are cut at a character
// boundary: they often quote user input, and an API server refuses a
// condition message beyond that size, which would lose the whole status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"

namespace api::v1alpha1 {

// The largest condition message the API accepts, in bytes.
inline constexpr std::size_t kMaxConditionMessageBytes = 32768;

// Returns whether `conditions` changed.
bool SetCond(std::vector<Condition>& conditions, std::int64_t observed_generation,
             std::string_view type, bool ok, std::string_view reason, std::string_view message,
             std::chrono::system_clock::time_point now);

// The condition of `type`, or nullptr.
const Condition* FindCond(const std::vector<Condition>& conditions, std::string_view type);

// Removes the condition of `type`; returns whether it was there.
bool RemoveCond(std::vector<Condition>& conditions, std::string_view type);

// True when the condition of `type` exists with status "True".
bool IsCondTrue(const std::vector<Condition>& conditions, std::string_view type);

}  // namespace api::v1alpha1

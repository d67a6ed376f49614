// File: decode.h
//
// JSON reading for policy documents. Numbers are kept as their literal text
// (a condition value 2.50 stays "2.50"), so the tree produced here holds every
// number as a binary value with the number's bytes; the typed decoders below
// read it back. Decoding is strict: a member that matches no field, at any
// depth, is an error.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/policy/policy.h"
#include "support/result.h"

namespace policy::internal {

// Parses exactly one JSON value spanning the whole text.
support::Result<nlohmann::json> ParseRaw(std::string_view text);

// Length of the first JSON value of a text that starts with "[" or "{" (its
// closing bracket included), or 0 when the brackets never balance.
std::size_t FirstValueLength(std::string_view text);

support::Status DecodeDocs(const nlohmann::json& raw, std::vector<PolicyDoc>& out);
support::Status DecodeDoc(const nlohmann::json& raw, PolicyDoc& out);
support::Status DecodeBundle(const nlohmann::json& raw, std::vector<PolicyDoc>& out);

}  // namespace policy::internal

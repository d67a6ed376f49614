// File: docjson.h
//
// The JSON writer of the gateway documents. The gateway reads these documents
// byte for byte, so the output is fixed:
//   - compact: no indentation, no spaces between tokens, no trailing newline;
//   - members in the order of the value (build records in their field order);
//     map-valued objects in ascending byte order of their keys (SortKeys, or
//     the sort_keys option for a document made of maps only);
//   - null stays null and an empty list is [] (absent vs empty lists);
//   - strings escape '"', '\\', control characters (\b \f \n \r \t, others
//     \u00XX), U+2028 and U+2029 always, and "<", ">", "&" only with
//     escape_html; invalid UTF-8 bytes become \ufffd;
//   - floating-point numbers in the shortest form that reads back to the same
//     double: plain decimal for magnitudes from 1e-6 up to but excluding 1e21,
//     exponent form otherwise ("1e+21", "1e-7"). NaN and infinities are errors.
//
//   nlohmann::ordered_json doc = {{"stores", nlohmann::ordered_json::array()}};
//   Result<std::string> text = EncodeDocument(doc);   // {"stores":[]}
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace support {

struct DocJsonOptions {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = false;
  // Write the members of every object in byte order of their keys.
  bool sort_keys = false;
};

Result<std::string> EncodeDocument(const nlohmann::ordered_json& value, DocJsonOptions opts = {});

// Appends the document form of `value` to `out`; on error `out` holds a
// partial text.
Status AppendDocument(std::string& out, const nlohmann::ordered_json& value,
                      DocJsonOptions opts = {});

// `object` with its members reordered by the bytes of their keys (one level);
// other values are returned unchanged. For map-valued members of records.
nlohmann::ordered_json SortKeys(nlohmann::ordered_json object);

// A JSON string literal of `s` with the escaping above.
std::string QuoteJSON(std::string_view s, bool escape_html = false);

// A JSON number for `v` as above; an error for NaN and infinities.
Result<std::string> FormatJSONFloat(double v);

}  // namespace support

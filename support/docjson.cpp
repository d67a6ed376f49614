/*
 * Writes nlohmann ordered JSON values as compact text with a fixed byte form. Append walks a value
 * recursively. Strings and keys go through AppendString, which copies runs of plain bytes whole
 * and escapes the rest. Floats go through FormatJSONFloat. Objects keep their member order unless
 * sort_keys asks for byte order, and SortKeys reorders the members of one object instead. An error
 * stops the walk at once and leaves partial text in the output: a NaN or infinite float, a binary
 * value, or an unlisted type.
 */
#include "support/docjson.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/format.h"

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;  // start of the pending run copied as is
  std::size_t i = 0;
  // Appends the pending run from `start` up to `end`, so plain bytes are copied in one append
  // rather than one at a time.
  auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Among ASCII bytes, only those below 0x20, the quote, the backslash and, with escape_html,
    // '<', '>' and '&' break the run; 0x7f is copied as is.
    if (b < 0x80) {
      const bool html = escape_html && (b == '<' || b == '>' || b == '&');
      if (b >= 0x20 && b != '"' && b != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two runes are escaped whatever escape_html says.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    // A valid multi-byte rune stays in the pending run unchanged.
    i += d.size;
  }
  flush(i);
  out.push_back('"');
}

// Compares as unsigned bytes; with a signed char, bytes from 0x80 up would sort before ASCII.
bool ByteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

Status Append(std::string& out, const nlohmann::ordered_json& v, const DocJsonOptions& opts) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return Ok();
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case Type::number_integer:
      // Integers print exactly through to_string, never by way of double, so 64-bit extremes keep
      // every digit.
      out += std::to_string(v.get<std::int64_t>());
      return Ok();
    case Type::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return Ok();
    case Type::number_float: {
      ASSIGN_OR_RETURN(std::string f, FormatJSONFloat(v.get<double>()));
      out += f;
      return Ok();
    }
    case Type::string:
      AppendString(out, v.get_ref<const std::string&>(), opts.escape_html);
      return Ok();
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        RETURN_IF_ERROR(Append(out, e, opts));
      }
      out.push_back(']');
      return Ok();
    }
    case Type::object: {
      // Pointers to keys and values let the member order be sorted without copying members.
      std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (opts.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return ByteLess(*a.first, *b.first); });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, *key, opts.escape_html);
        out.push_back(':');
        RETURN_IF_ERROR(Append(out, *value, opts));
      }
      out.push_back('}');
      return Ok();
    }
    case Type::binary:
      return Fail("json: unsupported value: binary");
  }
  return Fail("json: unsupported value");
}

}  // namespace

Result<std::string> FormatJSONFloat(double v) {
  // NaN and infinities have no JSON form; the message carries their 'g' formatting.
  if (std::isnan(v) || std::isinf(v)) return Fail("json: unsupported value: " + FormatFloat(v, 'g'));
  const double a = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e21) take plain decimals, so 1e-6 is "0.000001", while 1e-7 and
  // 1e21 take the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e');
    // Exponents have at least one digit here, not two: 1e-07 -> 1e-7.
    const std::size_t n = s.size();
    // Only a negative two-digit exponent with a leading zero is shortened, as in "1e-07" to
    // "1e-7"; a positive one such as "1e+21" is kept as formatted.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  return FormatFloat(v, 'f');
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

Status AppendDocument(std::string& out, const nlohmann::ordered_json& value, DocJsonOptions opts) {
  return Append(out, value, opts);
}

Result<std::string> EncodeDocument(const nlohmann::ordered_json& value, DocJsonOptions opts) {
  std::string out;
  RETURN_IF_ERROR(Append(out, value, opts));
  return out;
}

nlohmann::ordered_json SortKeys(nlohmann::ordered_json object) {
  if (!object.is_object()) return object;
  // The members sit in a vector with constant keys: sort positions, then move
  // the values into a new vector in that order (keys are unique already).
  auto& object_members = object.get_ref<nlohmann::ordered_json::object_t&>();
  auto* members = object_members.data();
  std::vector<std::size_t> order(object_members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices rather than pairs avoids moving elements whose keys are const and cannot be
  // assigned.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ByteLess(members[a].first, members[b].first);
  });
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  auto& out = sorted.get_ref<nlohmann::ordered_json::object_t&>();
  out.reserve(order.size());
  // Keys are copied because they are const in the stored pairs; only the values are moved out of
  // `object`, which is dropped on return.
  for (std::size_t i : order) out.emplace_back(members[i].first, std::move(members[i].second));
  return sorted;
}

}  // namespace support

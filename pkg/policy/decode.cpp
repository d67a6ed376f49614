/*
 * Decodes JSON policy text into PolicyDoc structures, refusing unknown fields. ParseRaw runs the
 * nlohmann SAX parser with RawBuilder, which builds a tree in which every number is a binary value
 * holding its literal text, so decoded values keep the digits as written. The Get overloads then
 * walk that tree under a Ctx that carries the member path for error messages. Object makes every
 * member name be claimed by a field callback. DecodeDoc, DecodeDocs and DecodeBundle are the entry
 * points for one document, an array of documents, or an object with a "policies" array.
 */
#include "pkg/policy/decode.h"

#include <cstdint>
#include <exception>
#include <functional>

#include "support/format.h"

namespace policy::internal {
namespace {

using nlohmann::json;
using support::Error;

// Bounds both the containers RawBuilder keeps open and the recursion depth in AppendRaw.
constexpr std::size_t kMaxDepth = 1000;

// Builds a json tree; numbers become binary values holding their text.
class RawBuilder : public nlohmann::json_sax<json> {
 public:
  // root_ is a reference, so the tree passed in must outlive the builder.
  explicit RawBuilder(json& root) : root_(root) {}

  bool null() override { return Put(json(nullptr)); }
  bool boolean(bool v) override { return Put(json(v)); }
  // Integer tokens are stored as the decimal text of the parsed value. Float tokens keep the
  // literal text the parser saw.
  bool number_integer(number_integer_t v) override { return PutNumber(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return PutNumber(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return PutNumber(s); }
  bool string(string_t& v) override { return Put(json(std::move(v))); }
  bool binary(binary_t& v) override { return Put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(json::object()); }
  // The key is held until the next value is stored under it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  // Removes the "[json.exception...] " prefix from nlohmann's message. Returning false stops
  // parsing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    if (auto pos = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      msg.erase(0, pos + 2);
    }
    error_ = msg;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool PutNumber(const std::string& text) {
    return Put(json::binary(json::binary_t::container_type(text.begin(), text.end())));
  }
  // Stores v under the current container and returns its address. Only the top of stack_ ever
  // gains elements, so the open ancestors' pointers stay valid.
  json* Put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // For objects the value goes under the last key, so a repeated key replaces the earlier value.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  // Fails once kMaxDepth containers are open, before the new one is stored.
  bool Open(json v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Put(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// Numbers appear as binary values in this tree, so binary is reported as "number". The default
// case covers nlohmann's native number types.
std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::binary: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Requires a binary value, which is how RawBuilder stores numbers.
std::string NumberText(const json& j) {
  const auto& b = j.get_binary();
  return std::string(b.begin(), b.end());
}

// Raw JSON text of a value, numbers as written.
void AppendRaw(std::string& out, const json& j, std::size_t depth = 0) {
  if (depth > kMaxDepth) return;
  switch (j.type()) {
    case json::value_t::binary: out += NumberText(j); return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        AppendRaw(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += json(k).dump();
        out.push_back(':');
        AppendRaw(out, v, depth + 1);
      }
      out.push_back('}');
      return;
    }
    default: out += j.dump(); return;
  }
}

// Decoding context: the member path for messages.
class Ctx {
 public:
  explicit Ctx(std::string path) : path_(std::move(path)) {}
  Ctx Member(std::string_view key) const {
    return Ctx(path_.empty() ? std::string(key) : path_ + "." + std::string(key));
  }
  Ctx Index(std::size_t i) const { return Ctx(path_ + "[" + std::to_string(i) + "]"); }
  // Builds a message such as "json: cannot decode number into rules[0].name (expected string)".
  Error Mismatch(const json& j, std::string_view want) const {
    return Error("json: cannot decode " + TypeName(j) + " into " +
                 (path_.empty() ? std::string("document") : path_) + " (expected " +
                 std::string(want) + ")");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A null leaves out unchanged, and that holds for every scalar Get.
support::Status Get(const json& j, const Ctx& c, std::string& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_string()) return c.Mismatch(j, "string");
  out = j.get<std::string>();
  return support::Ok();
}

support::Status Get(const json& j, const Ctx& c, bool& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_boolean()) return c.Mismatch(j, "boolean");
  out = j.get<bool>();
  return support::Ok();
}

// Parses the number's literal text. '.', 'e' or a sign other than a leading '-' fails, so "1.0"
// and "1e3" are not integers. The bound allows INT64_MAX + 1 when negative, so INT64_MIN is
// accepted and anything beyond fails.
support::Status Get(const json& j, const Ctx& c, std::int64_t& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_binary()) return c.Mismatch(j, "integer");
  const std::string text = NumberText(j);
  std::size_t i = text[0] == '-' ? 1 : 0;
  const bool neg = i == 1;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char d = text[i];
    if (d < '0' || d > '9' || v > (static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0) - (d - '0')) / 10) {
      return Error("json: cannot decode number " + text + " into " + c.path() +
                   " (expected integer)");
    }
    v = v * 10 + static_cast<std::uint64_t>(d - '0');
  }
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 maps to INT64_MIN.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return support::Ok();
}

// Replaces the whole vector. The first bad element stops decoding, with its index in the path.
template <class T>
support::Status Get(const json& j, const Ctx& c, std::vector<T>& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_array()) return c.Mismatch(j, "array");
  out.clear();
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    T v{};
    RETURN_IF_ERROR(Get(j[i], c.Index(i), v));
    out.push_back(std::move(v));
  }
  return support::Ok();
}

// Values must be strings. A null value is stored as an empty string.
support::Status Get(const json& j, const Ctx& c, std::map<std::string, std::string>& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_object()) return c.Mismatch(j, "object");
  out.clear();
  for (const auto& [k, v] : j.items()) {
    std::string s;
    RETURN_IF_ERROR(Get(v, c.Member(k), s));
    out[k] = std::move(s);
  }
  return support::Ok();
}

// Null leaves the optional as it was. Otherwise a fresh T is decoded and only assigned on success.
template <class T>
support::Status Get(const json& j, const Ctx& c, std::optional<T>& out) {
  if (j.is_null()) return support::Ok();
  T v{};
  RETURN_IF_ERROR(Get(j, c, v));
  out = std::move(v);
  return support::Ok();
}

// Walks the members of an object; every member must be claimed by `field`,
// which returns false for names it does not know.
using FieldFn = std::function<std::optional<support::Status>(std::string_view, const json&, const Ctx&)>;

// Non-objects, null included, fail here. Members are visited in nlohmann's key order, and the
// first unknown or failing member stops decoding.
support::Status Object(const json& j, const Ctx& c, const FieldFn& field) {
  if (!j.is_object()) return c.Mismatch(j, "object");
  for (const auto& [k, v] : j.items()) {
    auto st = field(k, v, c.Member(k));
    if (!st) {
      return Error("json: unknown field " + support::Quote(k) +
                   (c.path().empty() ? std::string() : " in " + c.path()));
    }
    RETURN_IF_ERROR(*st);
  }
  return support::Ok();
}

// A condition value: string, number (its text) or boolean; null is empty.
support::Status GetValue(const json& j, std::string& out) {
  if (j.is_null()) return support::Ok();
  if (j.is_string()) {
    out = j.get<std::string>();
  } else if (j.is_binary()) {
    out = NumberText(j);
  } else if (j.is_boolean()) {
    out = j.get<bool>() ? "true" : "false";
  } else {
    std::string raw;
    AppendRaw(raw, j);
    return Error("condition value must be a string, number or boolean, got " + raw);
  }
  return support::Ok();
}

support::Status Get(const json& j, const Ctx& c, Condition& out) {
  if (j.is_null()) return support::Ok();
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "arg") return Get(v, m, out.arg);
    if (k == "op") return Get(v, m, out.op);
    if (k == "value") return GetValue(v, out.value);
    // Replaces any earlier list. Each element follows the same rules as "value", and a null
    // element becomes an empty string.
    if (k == "values") {
      if (v.is_null()) return support::Ok();
      if (!v.is_array()) return m.Mismatch(v, "array");
      out.values.clear();
      for (const auto& e : v) {
        std::string s;
        RETURN_IF_ERROR(GetValue(e, s));
        out.values.push_back(std::move(s));
      }
      return support::Ok();
    }
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, Schedule& out) {
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "timezone") return Get(v, m, out.timezone);
    if (k == "windows") return Get(v, m, out.windows);
    if (k == "exceptWindows") return Get(v, m, out.except_windows);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, Principals& out) {
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "users") return Get(v, m, out.users);
    if (k == "groups") return Get(v, m, out.groups);
    if (k == "notUsers") return Get(v, m, out.not_users);
    if (k == "notGroups") return Get(v, m, out.not_groups);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, TaintMatch& out) {
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "any") return Get(v, m, out.any);
    if (k == "all") return Get(v, m, out.all);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, ApprovalSpec& out) {
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "minApprovers") return Get(v, m, out.min_approvers);
    if (k == "approverGroups") return Get(v, m, out.approver_groups);
    if (k == "userConfirmation") return Get(v, m, out.user_confirmation);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, Rule& out) {
  if (j.is_null()) return support::Ok();
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "name") return Get(v, m, out.name);
    if (k == "servers") return Get(v, m, out.servers);
    if (k == "tools") return Get(v, m, out.tools);
    if (k == "argMatch") return Get(v, m, out.arg_match);
    if (k == "action") return Get(v, m, out.action);
    if (k == "reason") return Get(v, m, out.reason);
    if (k == "maxCallsPerMinute") return Get(v, m, out.max_calls_per_minute);
    if (k == "principals") return Get(v, m, out.principals);
    if (k == "scopes") return Get(v, m, out.scopes);
    if (k == "when") return Get(v, m, out.when);
    if (k == "schedule") return Get(v, m, out.schedule);
    if (k == "sessionTaints") return Get(v, m, out.session_taints);
    if (k == "sinks") return Get(v, m, out.sinks);
    if (k == "approval") return Get(v, m, out.approval);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, ToolLabel& out) {
  if (j.is_null()) return support::Ok();
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "servers") return Get(v, m, out.servers);
    if (k == "tools") return Get(v, m, out.tools);
    if (k == "taints") return Get(v, m, out.taints);
    if (k == "sinks") return Get(v, m, out.sinks);
    if (k == "clearTaints") return Get(v, m, out.clear_taints);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, ToolPins& out) {
  if (j.is_null()) return support::Ok();
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "server") return Get(v, m, out.server);
    if (k == "mode") return Get(v, m, out.mode);
    if (k == "onChange") return Get(v, m, out.on_change);
    if (k == "allowUnpinned") return Get(v, m, out.allow_unpinned);
    if (k == "pins") return Get(v, m, out.pins);
    return std::nullopt;
  });
}

support::Status Get(const json& j, const Ctx& c, PolicyDoc& out) {
  if (j.is_null()) return support::Ok();
  return Object(j, c, [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "name") return Get(v, m, out.name);
    if (k == "namespace") return Get(v, m, out.namespace_name);
    if (k == "agents") return Get(v, m, out.agents);
    if (k == "defaultAction") return Get(v, m, out.default_action);
    if (k == "rules") return Get(v, m, out.rules);
    if (k == "enforcement") return Get(v, m, out.enforcement);
    if (k == "dryRunFallback") return Get(v, m, out.dry_run_fallback);
    if (k == "toolLabels") return Get(v, m, out.tool_labels);
    if (k == "toolPins") return Get(v, m, out.tool_pins);
    if (k == "cedar") return Get(v, m, out.cedar);
    return std::nullopt;
  });
}

}  // namespace

// Exceptions thrown during parsing and builder refusals are both turned into errors. A refusal
// without a message becomes "invalid JSON".
support::Result<json> ParseRaw(std::string_view text) {
  json root;
  RawBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!ok) return Error(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

// Returns the length up to and including the bracket that closes the first top-level array or
// object, skipping brackets inside strings and escaped characters. For {"a":[1]} x it returns 9.
// It returns 0 if a closer comes with nothing open or the text ends first.
std::size_t FirstValueLength(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return 0;
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// Expects a top-level array of documents. A null leaves out unchanged.
support::Status DecodeDocs(const json& raw, std::vector<PolicyDoc>& out) {
  return Get(raw, Ctx(""), out);
}

support::Status DecodeDoc(const json& raw, PolicyDoc& out) { return Get(raw, Ctx(""), out); }

// The only member allowed is "policies". Any other member is an unknown-field error.
support::Status DecodeBundle(const json& raw, std::vector<PolicyDoc>& out) {
  return Object(raw, Ctx(""), [&](std::string_view k, const json& v, const Ctx& m) -> std::optional<support::Status> {
    if (k == "policies") return Get(v, m, out);
    return std::nullopt;
  });
}

}  // namespace policy::internal

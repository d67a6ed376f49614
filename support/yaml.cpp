/*
 * Turns YAML text into nlohmann JSON values, typing plain scalars by the YAML 1.2 core schema and
 * recording where each value and mapping key starts, keyed by JSON pointer. LoadAll first walks
 * the text with CheckProgress, a separate event-driven parse that only notes where each document
 * starts. It then hands the text to yaml-cpp's LoadAll. ParseDocuments runs Convert over each root
 * node, which recursively fills Document::values and Document::keys; Document::At later reads
 * those maps back. yaml-cpp exceptions become failed results, with the position prefixed when it
 * is known.
 */
#include "support/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

namespace support::yaml {
namespace {

using Json = nlohmann::json;

// Convert fails when depth exceeds this, so the root is depth 0 and depth 200 is still accepted.
constexpr int kMaxDepth = 200;

// Only these three spellings of the word count; a scalar such as "nULL" stays a string.
bool IsNullWord(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Any other casing, and YAML 1.1 words such as "yes", give nullopt, so Convert keeps them as
// strings.
std::optional<bool> BoolWord(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<Json> NumberWord(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // i skips at most one sign, and a lone "+" or "-" is rejected.
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  bool digits_only = std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    std::int64_t v = 0;
    // from_chars takes a leading '-' but not '+', so only '+' is skipped.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    // An integer outside int64 range, such as twenty nines, fails here and stays a string; it is
    // not retried as a double.
    if (ec == std::errc() && p == s.data() + s.size()) return Json(v);
    return std::nullopt;
  }
  // Decimal and exponent forms of YAML 1.2's core schema.
  bool seen_digit = false, seen_dot = false, seen_exp = false;
  // Accepts digits, at most one dot before any exponent, and one exponent after a digit. For
  // example, "-1.5e3" passes and parses to -1500.0, while "1e", "1e+" and "1.2.3" return nullopt.
  for (std::size_t k = i; k < s.size(); ++k) {
    char c = s[k];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
    } else if (c == '.' && !seen_dot && !seen_exp) {
      seen_dot = true;
    } else if ((c == 'e' || c == 'E') && seen_digit && !seen_exp) {
      seen_exp = true;
      // Steps over the exponent's sign; the check below then requires at least one character after
      // it.
      if (k + 1 < s.size() && (s[k + 1] == '+' || s[k + 1] == '-')) ++k;
      if (k + 1 >= s.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Rejects forms with no digits at all, such as "." or "-.".
  if (!seen_digit) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  // The whole text must be consumed, so a number followed by trailing text stays a string.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return Json(d);
}

// yaml-cpp counts lines and columns from 0; adding 1 keeps 0 free to mean an unknown (null) mark.
Mark FromYaml(const YAML::Mark& m) {
  Mark out;
  if (m.is_null()) return out;
  out.line = m.line + 1;
  out.column = m.column + 1;
  out.offset = static_cast<std::size_t>(m.pos);
  return out;
}

// Converts `node`; when `doc` is set, records positions under `pointer`.
support::Result<Json> Convert(const YAML::Node& node, int depth, Document* doc, const std::string& pointer) {
  if (depth > kMaxDepth) return support::Fail("YAML nesting too deep");
  // Records a mark for every node, nulls included, so the root is stored under "".
  if (doc != nullptr) doc->values[pointer] = FromYaml(node.Mark());
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      const std::string& tag = node.Tag();
      // Scalars tagged "!" (quoted in yaml-cpp) or "!!str" stay strings even when they read as
      // numbers; any other tag falls through to the plain-word rules.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(s);
      if (tag == "tag:yaml.org,2002:null") return Json(nullptr);
      if (IsNullWord(s)) return Json(nullptr);
      if (auto b = BoolWord(s)) return Json(*b);
      if (auto n = NumberWord(s)) return *n;
      return Json(s);
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) {
        // The index is taken before push_back, so the first item's pointer ends in "/0".
        ASSIGN_OR_RETURN(Json v, Convert(item, depth + 1, doc, pointer + "/" + std::to_string(arr.size())));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        // One non-scalar key, such as "? [a, b]", fails the whole document.
        if (!kv.first.IsScalar()) return support::Fail("YAML mapping keys must be scalars");
        // The pointer uses the escaped token, while the JSON member uses the raw key. If a key is
        // visited twice, the later value and marks overwrite the earlier ones.
        const std::string child = pointer + "/" + PointerToken(kv.first.Scalar());
        if (doc != nullptr) doc->keys[child] = FromYaml(kv.first.Mark());
        ASSIGN_OR_RETURN(Json v, Convert(kv.second, depth + 1, doc, child));
        obj[kv.first.Scalar()] = std::move(v);
      }
      return obj;
    }
  }
  return Json(nullptr);
}

// Notes where each document starts; events inside are not needed.
class DocumentStarts : public YAML::EventHandler {
 public:
  // Each HandleNextDocument call overwrites this, so it holds the start of the latest document.
  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  YAML::Mark start = YAML::Mark::null_mark();
};

// Walks the documents once and fails at a document that starts where the
// one before it started: yaml-cpp's LoadAll would loop there for ever.
void CheckProgress(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts starts;
  // Real positions are never negative, so the first document cannot match.
  int previous = -1;
  while (parser.HandleNextDocument(starts)) {
    // Throwing a ParserException lets LoadAll's YAML::Exception handler format it with its line
    // and column.
    if (starts.start.pos == previous) throw YAML::ParserException(starts.start, "unexpected character at the top level");
    previous = starts.start.pos;
  }
}

support::Unexpected SyntaxError(const YAML::Exception& e, Mark* error_mark) {
  const Mark m = FromYaml(e.mark);
  if (error_mark != nullptr) *error_mark = m;
  // A line of 0 means the exception had no mark, so only the bare message is returned.
  if (m.line == 0) return support::Fail(e.msg);
  return support::Fail("line " + std::to_string(m.line) + ", column " + std::to_string(m.column) + ": " + e.msg);
}

}  // namespace

support::Result<std::vector<YAML::Node>> LoadAll(std::string_view text, Mark* error_mark) {
  try {
    const std::string copy(text);
    // This must run first, because YAML::LoadAll would not return on this input; the text is
    // therefore parsed twice.
    CheckProgress(copy);
    return YAML::LoadAll(copy);
  } catch (const YAML::Exception& e) {
    return SyntaxError(e, error_mark);
  } catch (const std::exception& e) {
    // Non-YAML exceptions from parsing also become failed results instead of escaping.
    return support::Fail(e.what());
  }
}

// Each character is escaped on its own, so "a/b~c" becomes "a~1b~0c".
std::string PointerToken(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Mark Document::At(std::string pointer) const {
  for (;;) {
    auto v = values.find(pointer);
    if (v != values.end()) {
      auto k = keys.find(pointer);
      bool collection = false;
      try {
        // The json_pointer constructor throws on a malformed pointer, for example one with a "~2"
        // escape.
        const nlohmann::json::json_pointer p(pointer);
        collection = value.contains(p) && value.at(p).is_structured();
      } catch (const nlohmann::json::exception&) {
        // Not a pointer into the value: treated as a scalar.
      }
      // A key's mark is used for an object or array under a key, or when the value's mark is
      // unknown. Sequence entries have no key entry, so they fall through to their own mark.
      if (k != keys.end() && (collection || v->second.line == 0)) return k->second;
      if (v->second.line != 0) return v->second;
    }
    // The root has been reached without a known mark, so the position of the document's root node
    // is used.
    if (pointer.empty()) return start;
    // Drops the last token, e.g. "/spec/rules/0/missing" becomes "/spec/rules/0".
    pointer.erase(pointer.rfind('/'));
  }
}

// Passing a null Document means no positions are recorded.
support::Result<Json> ToJson(const YAML::Node& node) { return Convert(node, 0, nullptr, ""); }

support::Result<std::vector<Document>> ParseDocuments(std::string_view text, Mark* error_mark) {
  ASSIGN_OR_RETURN(std::vector<YAML::Node> nodes, LoadAll(text, error_mark));
  std::vector<Document> out;
  for (const auto& n : nodes) {
    Document doc;
    doc.start = FromYaml(n.Mark());
    ASSIGN_OR_RETURN(doc.value, Convert(n, 0, &doc, ""));
    // Any document whose value converts to null is dropped, along with its recorded positions.
    // This covers empty documents and also one holding just "~".
    if (doc.value.is_null()) continue;
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace support::yaml

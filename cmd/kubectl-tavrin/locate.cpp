/*
 * Maps a validation message about one ToolPolicy manifest back to a position in its file.
 * PointerOf reads the message's prefix (whole-policy, rule, toolPins or toolLabels forms) to get a
 * JSON pointer relative to the manifest, then narrows it to the string value the message quotes.
 * Locate turns the pointer into a position through the manifest's Where, except for Cedar
 * diagnostics carrying line:column, which are placed inside the cedar text scalar using the source
 * text and value marks. Several rules sharing one name are told apart by rendering each one alone.
 */
#include "cmd/kubectl-tavrin/locate.h"

#include <charconv>
#include <deque>

#include "operator/gateway/toolpolicy.h"
#include "support/format.h"

namespace kubectl_tavrin {
namespace {

using Json = nlohmann::json;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The path is appended to the manifest's own pointer m.pointer. A malformed path, for example one
// not starting with '/', makes json_pointer throw and yields nullptr.
const Json* ValueAt(const PolicyManifest& m, const std::string& relative) {
  try {
    const Json::json_pointer p(m.pointer + relative);
    if (!m.doc->value.contains(p)) return nullptr;
    return &m.doc->value.at(p);
  } catch (const Json::exception&) {
    return nullptr;  // a path from a message that is no pointer into the manifest
  }
}

// The member a message tail starts with: "approval.minApprovers must be ..."
// -> "approval.minApprovers", "when[0] (amount lt): ..." -> "when[0]",
// "invalid action ..." -> "action".
std::string LeadPath(std::string_view tail) {
  // A tail with no space, colon or parenthesis is returned whole.
  if (StartsWith(tail, "invalid ")) tail.remove_prefix(8);
  const std::size_t end = tail.find_first_of(" :(");
  return std::string(tail.substr(0, end));
}

// Under `relative`, the first string (breadth first, a few levels deep) whose
// quoted form the message shows: the value the message complains about.
std::string Refine(const PolicyManifest& m, const std::string& relative, const std::string& message) {
  const Json* root = ValueAt(m, relative);
  if (root == nullptr || !root->is_structured()) return relative;
  std::deque<std::pair<std::string, const Json*>> queue{{relative, root}};
  while (!queue.empty()) {
    auto [ptr, v] = queue.front();
    queue.pop_front();
    if (v->is_string()) {
      if (message.find(support::Quote(v->get<std::string>())) != std::string::npos) return ptr;
      continue;
    }
    // Strings are tested before this depth check, so values up to three levels below relative are
    // found while containers at that depth are not opened.
    if (std::count(ptr.begin() + static_cast<long>(relative.size()), ptr.end(), '/') >= 3) continue;
    if (v->is_array()) {
      for (std::size_t i = 0; i < v->size(); ++i) queue.emplace_back(ptr + "/" + std::to_string(i), &(*v)[i]);
    } else if (v->is_object()) {
      for (const auto& [k, e] : v->items()) queue.emplace_back(ptr + "/" + support::yaml::PointerToken(k), &e);
    }
  }
  return relative;
}

// The rule a message "policy "p" rule <label>: ..." is about; among rules of
// the same name, the first that fails alone with the same message.
std::optional<std::size_t> RuleOf(const PolicyManifest& m, const std::string& prefix, const std::string& message,
                                  std::string* tail) {
  if (!m.object) return std::nullopt;
  const auto& rules = m.object->spec.rules;
  std::vector<std::size_t> candidates;
  std::string rest;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // An unnamed rule is labelled "#i" by its index, as in "rule #2: ...".
    const std::string label = rules[i].name.empty() ? "#" + std::to_string(i) : rules[i].name;
    const std::string head = prefix + " rule " + label + ": ";
    if (StartsWith(message, head)) {
      candidates.push_back(i);
      rest = message.substr(head.size());
    }
  }
  if (candidates.empty()) return std::nullopt;
  *tail = rest;
  if (candidates.size() == 1) return candidates[0];
  // Each candidate is rendered alone, with labels, pins and Cedar cleared so only that rule can
  // produce errors, and the first error is compared with the message. Example: two rules named r1
  // where only the second has a bad action, so index 1 is returned. With no match the first
  // candidate is used.
  for (std::size_t i : candidates) {
    api::v1alpha1::ToolPolicy alone = *m.object;
    alone.spec.rules = {rules[i]};
    alone.spec.tool_labels.clear();
    alone.spec.tool_pins.clear();
    alone.spec.cedar.clear();
    auto r = op::gateway::RenderToolPolicies({alone});
    if (r && !r->errors.empty() && r->errors.begin()->second == message) return i;
  }
  return candidates[0];
}

int LeadingSpaces(std::string_view line) {
  int n = 0;
  while (static_cast<std::size_t>(n) < line.size() && line[static_cast<std::size_t>(n)] == ' ') ++n;
  return n;
}

// Line and column of a Cedar diagnostic ("<name>.cedar:L:C: ...").
std::optional<std::pair<int, int>> CedarPosition(const PolicyManifest& m, const std::string& message) {
  const std::string file = m.name + ".cedar:";
  // The 9 skipped below is the length of ": cedar: ". For "...: cedar: guard.cedar:3:14: ..." the
  // result is (3, 14), and both values must be at least 1.
  const std::size_t at = message.find(": cedar: " + file);
  if (at == std::string::npos) return std::nullopt;
  const char* p = message.data() + at + 9 + file.size();
  const char* end = message.data() + message.size();
  int line = 0, column = 0;
  auto r1 = std::from_chars(p, end, line);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ':') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, column);
  if (r2.ec != std::errc() || line < 1 || column < 1) return std::nullopt;
  return std::make_pair(line, column);
}

// The file position of Cedar line/column `lc` inside the scalar at `ptr`.
std::optional<Position> InCedarText(const PolicyManifest& m, const std::string& ptr, std::pair<int, int> lc) {
  auto v = m.doc->values.find(m.pointer + ptr);
  if (v == m.doc->values.end() || v->second.line == 0) return std::nullopt;
  const support::yaml::Mark mark = v->second;
  const std::string& text = *m.text;
  if (mark.offset >= text.size()) return std::nullopt;
  // The first character of the scalar decides the mapping: a literal block, or a single plain or
  // quoted line.
  const char style = text[mark.offset];
  const auto [line, column] = lc;
  if (style == '|') {
    // A literal block: text line k is file line mark.line + k, shifted by the
    // block's indentation (that of its first non-blank line).
    std::size_t pos = text.find('\n', mark.offset);
    int indent = -1;
    while (pos != std::string::npos && pos + 1 < text.size()) {
      const std::size_t next = text.find('\n', pos + 1);
      std::string_view l(text.data() + pos + 1, (next == std::string::npos ? text.size() : next) - pos - 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.find_first_not_of(' ') != std::string_view::npos) {
        indent = LeadingSpaces(l);
        break;
      }
      pos = next;
    }
    if (indent < 0) return std::nullopt;
    // An explicit indentation indicator (|2, |-2) counts from the
    // indentation of the mapping that holds the key.
    for (std::size_t i = mark.offset + 1; i < text.size() && i < mark.offset + 3; ++i) {
      if (text[i] >= '1' && text[i] <= '9') {
        auto key = m.doc->keys.find(m.pointer + ptr);
        if (key == m.doc->keys.end() || key->second.line == 0) return std::nullopt;
        indent = key->second.column - 1 + (text[i] - '0');
        break;
      }
    }
    return Position{m.at.file, mark.line + line, indent + column};
  }
  // Folded text, or a tag or anchor before the text: lines do not map.
  if (style == '>' || style == '!' || style == '&' || line != 1) return std::nullopt;
  // One is added for an opening quote: mark column 10, quoted, Cedar column 5 gives 10+1+5-1=15.
  const int quote = (style == '"' || style == '\'') ? 1 : 0;
  return Position{m.at.file, mark.line, mark.column + quote + column - 1};
}

}  // namespace

// "approval.minApprovers" becomes "/approval/minApprovers" and "when[0]" becomes "/when/0". Empty
// dotted tokens are dropped, but bracket contents are always emitted, so "a[]" gives "/a/". Each
// token is escaped with PointerToken.
std::string PointerOfPath(const std::string& path) {
  std::string out;
  std::string token;
  bool open = false;
  auto flush = [&] {
    if (!token.empty()) out += "/" + support::yaml::PointerToken(token);
    token.clear();
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (open) {
      if (c == ']') {
        open = false;
        out += "/" + support::yaml::PointerToken(token);
        token.clear();
      } else {
        token.push_back(c);
      }
    } else if (c == '.') {
      flush();
    } else if (c == '[') {
      flush();
      open = true;
    } else {
      token.push_back(c);
    }
  }
  flush();
  return out;
}

std::string PointerOf(const PolicyManifest& m, const std::string& message) {
  // The only message matched without the quoted policy-name prefix; any other message not about
  // this policy gives "".
  if (message == "policy name is required") return "/metadata/name";
  const std::string prefix = "policy " + support::Quote(m.name);
  if (!StartsWith(message, prefix)) return "";
  std::string tail;
  if (auto rule = RuleOf(m, prefix, message, &tail)) {
    const std::string base = "/spec/rules/" + std::to_string(*rule);
    const std::string member = base + PointerOfPath(LeadPath(tail));
    return Refine(m, ValueAt(m, member) != nullptr ? member : base, tail);
  }
  const std::string rest = message.substr(prefix.size());
  if (StartsWith(rest, ": ")) {
    tail = rest.substr(2);
    const std::string lead = LeadPath(tail);
    if (lead == "namespace") return "/metadata/namespace";
    if (lead == "cedar") return "/spec/cedar";
    return Refine(m, "/spec" + PointerOfPath(lead), tail);
  }
  // Short-circuiting means seen grows only for entries whose quoted server appears in the message,
  // so the second such entry is the one returned.
  if (StartsWith(rest, " toolPins: duplicate server ")) {
    // The second set naming the server.
    const Json* pins = ValueAt(m, "/spec/toolPins");
    if (pins != nullptr && pins->is_array()) {
      int seen = 0;
      for (std::size_t i = 0; i < pins->size(); ++i) {
        const Json& e = (*pins)[i];
        if (e.is_object() && e.contains("server") && e["server"].is_string() &&
            rest.find(support::Quote(e["server"].get<std::string>())) != std::string::npos && ++seen == 2) {
          return "/spec/toolPins/" + std::to_string(i) + "/server";
        }
      }
    }
    return "/spec/toolPins";
  }
  // The bracket contents are used raw as the pointer token: " toolPins[2]: server ..." gives
  // "/spec/toolPins/2/server". A head without "]: " stops the search.
  for (const char* list : {"toolLabels", "toolPins"}) {
    const std::string head = std::string(" ") + list + "[";
    if (!StartsWith(rest, head)) continue;
    const std::size_t close = rest.find("]: ", head.size());
    if (close == std::string::npos) break;
    const std::string base = "/spec/" + std::string(list) + "/" + rest.substr(head.size(), close - head.size());
    tail = rest.substr(close + 3);
    const std::string member = base + PointerOfPath(LeadPath(tail));
    return Refine(m, ValueAt(m, member) != nullptr ? member : base, tail);
  }
  return "";
}

Position Locate(const PolicyManifest& m, const std::string& message) {
  const std::string ptr = PointerOf(m, message);
  // Only Cedar diagnostics try a line-and-column position; any failure along the way falls back to
  // Where(ptr).
  if (ptr == "/spec/cedar") {
    if (auto lc = CedarPosition(m, message)) {
      if (auto p = InCedarText(m, ptr, *lc)) return *p;
    }
  }
  return m.Where(ptr);
}

}  // namespace kubectl_tavrin

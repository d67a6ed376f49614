/*
 * Turns label selector text, or a JSON selector object, into a list of LabelRequirement values,
 * and parses comma-separated field selectors. Text goes through Lex, which always ends the token
 * list with kEnd, and then through Parser, which checks keys and values as it reads them. A
 * selector matches only when every requirement matches on its own. String writes requirements back
 * as text, and FieldValue resolves the dotted paths that FieldSelector::Matches compares as
 * strings.
 */
#include "kube/selector.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kube {
namespace {

enum class Tok { kEnd, kIdent, kNot, kNotEquals, kEquals, kDoubleEquals, kGreater, kLess, kIn, kNotIn, kOpen, kClose, kComma, kError };

// lit is the text that error messages quote; it is "" for kEnd, so a trailing comma reports "found
// ''".
struct Token {
  Tok tok;
  std::string lit;
};

// Special characters end an identifier; '-', '_', '.' and '/' are not special, so
// "example.com/app" lexes as one identifier.
bool IsSpecial(char c) { return c == '!' || c == '=' || c == '>' || c == '<' || c == '(' || c == ')' || c == ','; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Two-character operators are tried before single ones, so "!=" becomes one kNotEquals and "!x"
// becomes kNot then identifier x. The single kEnd at the end is what lets the Parser stop without
// reading past the vector.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    char c = s[i];
    if (IsSpecial(c)) {
      // substr clamps at the end, so at the last character neither two-character comparison can
      // match.
      std::string_view two = s.substr(i, 2);
      if (two == "!=") { out.push_back({Tok::kNotEquals, "!="}); i += 2; continue; }
      if (two == "==") { out.push_back({Tok::kDoubleEquals, "=="}); i += 2; continue; }
      switch (c) {
        case '!': out.push_back({Tok::kNot, "!"}); break;
        case '=': out.push_back({Tok::kEquals, "="}); break;
        case '>': out.push_back({Tok::kGreater, ">"}); break;
        case '<': out.push_back({Tok::kLess, "<"}); break;
        case '(': out.push_back({Tok::kOpen, "("}); break;
        case ')': out.push_back({Tok::kClose, ")"}); break;
        default: out.push_back({Tok::kComma, ","}); break;
      }
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j]) && !IsSpecial(s[j])) ++j;
    std::string word(s.substr(i, j - i));
    // Only the exact words "in" and "notin" become keywords; "In" stays an identifier.
    if (word == "in") out.push_back({Tok::kIn, word});
    else if (word == "notin") out.push_back({Tok::kNotIn, word});
    else out.push_back({Tok::kIdent, word});
    i = j;
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// DNS-1123 subdomain check for label key prefixes.
bool IsDnsSubdomain(std::string_view s) {
  // Each dot-separated part must be non-empty, start and end alphanumeric, and hold only lowercase
  // letters, digits or '-'. "a.b-c" passes; "a..b" and "a." fail on an empty part.
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !IsAlnum(part.front()) || !IsAlnum(part.back())) return false;
    for (char c : part) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Accepts 1 to 63 characters with an alphanumeric at each end and alphanumerics, '-', '_' or '.'
// inside; uppercase is allowed.
bool IsQualifiedNamePart(std::string_view s) {
  if (s.empty() || s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

const char kNameMsg[] =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";

// Splits at the first '/': the prefix must be a DNS subdomain and the rest a name part. "a/" fails
// on the empty name, and "a/b/c" fails because the name "b/c" contains '/'.
support::Status ValidateKey(std::string_view key) {
  std::string_view name = key;
  if (auto slash = key.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (!IsDnsSubdomain(prefix)) {
      return support::Fail("unable to parse requirement: <nil>: Invalid value: \"" + std::string(key) +
                           "\": prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                           "characters, '-' or '.', and must start and end with an alphanumeric character");
    }
  }
  if (name.size() > 63) {
    return support::Fail("unable to parse requirement: <nil>: Invalid value: \"" + std::string(key) +
                         "\": name part must be no more than 63 characters");
  }
  if (!IsQualifiedNamePart(name)) {
    return support::Fail("unable to parse requirement: <nil>: Invalid value: \"" + std::string(key) + "\": " + kNameMsg);
  }
  return support::Ok();
}

// Empty is accepted, so "app=" and "(a,)" can carry "" as a value.
support::Status ValidateValue(std::string_view v) {
  if (v.empty()) return support::Ok();
  if (v.size() > 63) {
    return support::Fail("unable to parse requirement: <nil>: Invalid value: \"" + std::string(v) +
                         "\": must be no more than 63 characters");
  }
  if (!IsQualifiedNamePart(v)) {
    return support::Fail("unable to parse requirement: <nil>: Invalid value: \"" + std::string(v) +
                         "\": a valid label must be an empty string or consist of alphanumeric characters, '-', '_' "
                         "or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
                         "'my_value',  or '12345', regex used for validation is "
                         "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')");
  }
  return support::Ok();
}

// pos_ indexes toks_ and never moves past the final kEnd, so Peek always has a token to return.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Reads comma-separated requirements until kEnd. An empty token list gives an empty vector,
  // which matches everything. A comma must be followed by another requirement, so "app=web,"
  // fails.
  support::Result<std::vector<LabelRequirement>> Parse() {
    std::vector<LabelRequirement> out;
    while (true) {
      const Token& t = Peek();
      if (t.tok == Tok::kEnd) return out;
      if (t.tok != Tok::kIdent && t.tok != Tok::kNot && t.tok != Tok::kIn && t.tok != Tok::kNotIn) {
        return support::Fail("found '" + t.lit + "', expected: !, identifier, or 'end of string'");
      }
      ASSIGN_OR_RETURN(LabelRequirement r, ParseRequirement());
      out.push_back(std::move(r));
      const Token& n = Peek();
      if (n.tok == Tok::kEnd) return out;
      if (n.tok != Tok::kComma) return support::Fail("found '" + n.lit + "', expected: ',' or 'end of string'");
      Next();
      const Token& a = Peek();
      if (a.tok != Tok::kIdent && a.tok != Tok::kNot && a.tok != Tok::kIn && a.tok != Tok::kNotIn) {
        return support::Fail("found '" + a.lit + "', expected: identifier after ','");
      }
    }
  }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  // In value and key positions "in"/"notin" are plain identifiers.
  static bool IsIdent(const Token& t) { return t.tok == Tok::kIdent || t.tok == Tok::kIn || t.tok == Tok::kNotIn; }

  // Reads an optional "!", then a key, then one of three forms: nothing (existence), an operator
  // with one value, or in/notin with a list in parentheses. It stops before the ',' or kEnd that
  // Parse checks next.
  support::Result<LabelRequirement> ParseRequirement() {
    LabelRequirement r;
    bool not_exists = false;
    if (Peek().tok == Tok::kNot) {
      Next();
      not_exists = true;
    }
    const Token& k = Next();
    if (!IsIdent(k)) return support::Fail("found '" + k.lit + "', expected: identifier");
    RETURN_IF_ERROR(ValidateKey(k.lit));
    r.key = k.lit;
    Tok after = Peek().tok;
    // "!key" must be followed by ',' or the end, otherwise this fails. A bare key followed by
    // anything else goes on to operator parsing.
    if (not_exists || after == Tok::kEnd || after == Tok::kComma) {
      if (!not_exists || after == Tok::kEnd || after == Tok::kComma) {
        r.op = not_exists ? SelectorOp::kDoesNotExist : SelectorOp::kExists;
        return r;
      }
      return support::Fail("found '" + Peek().lit + "', expected: ',' or 'end of string'");
    }
    // Only the symbols '>' and '<' select Gt and Lt; the word gt lexes as an identifier and
    // reaches the default case.
    const Token& op = Next();
    switch (op.tok) {
      case Tok::kEquals: r.op = SelectorOp::kEquals; break;
      case Tok::kDoubleEquals: r.op = SelectorOp::kDoubleEquals; break;
      case Tok::kNotEquals: r.op = SelectorOp::kNotEquals; break;
      case Tok::kIn: r.op = SelectorOp::kIn; break;
      case Tok::kNotIn: r.op = SelectorOp::kNotIn; break;
      case Tok::kGreater: r.op = SelectorOp::kGreaterThan; break;
      case Tok::kLess: r.op = SelectorOp::kLessThan; break;
      default:
        return support::Fail("found '" + op.lit + "', expected: in, notin, =, ==, !=, gt, lt");
    }
    // "()" gives [""], a leading or doubled comma adds "" for the empty slot, and each identifier
    // passes ValidateValue.
    if (r.op == SelectorOp::kIn || r.op == SelectorOp::kNotIn) {
      const Token& open = Next();
      if (open.tok != Tok::kOpen) return support::Fail("unable to parse requirement: found '" + open.lit + "' expected: '('");
      while (true) {
        const Token& t = Peek();
        if (t.tok == Tok::kClose) {
          Next();
          if (r.values.empty()) r.values.push_back("");
          break;
        }
        if (IsIdent(t)) {
          RETURN_IF_ERROR(ValidateValue(t.lit));
          r.values.push_back(t.lit);
          Next();
          const Token& sep = Next();
          if (sep.tok == Tok::kClose) break;
          if (sep.tok != Tok::kComma) return support::Fail("found '" + sep.lit + "', expected: ',' or ')'");
          // A comma just before ')' stands for an empty value; the next pass then closes the list.
          if (Peek().tok == Tok::kClose) r.values.push_back("");
          continue;
        }
        if (t.tok == Tok::kComma) {
          Next();
          r.values.push_back("");
          continue;
        }
        return support::Fail("found '" + t.lit + "', expected: ',', ')' or identifier");
      }
      // "(b,a,a)" is stored as ["a","b"], so String prints lists in a stable order.
      std::sort(r.values.begin(), r.values.end());
      r.values.erase(std::unique(r.values.begin(), r.values.end()), r.values.end());
      return r;
    }
    // A missing value, as in "app=" or "app=,", is stored as "".
    const Token& v = Peek();
    if (v.tok == Tok::kEnd || v.tok == Tok::kComma) {
      r.values.push_back("");
    } else if (IsIdent(v)) {
      Next();
      r.values.push_back(v.lit);
    } else {
      return support::Fail("found '" + v.lit + "', expected: identifier");
    }
    // The whole value must parse as an int64: "5" passes, "5x" fails on the leftover character,
    // and "x" fails through ec.
    if (r.op == SelectorOp::kGreaterThan || r.op == SelectorOp::kLessThan) {
      std::int64_t n = 0;
      const std::string& s = r.values[0];
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || p != s.data() + s.size()) {
        return support::Fail("unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer");
      }
    } else {
      RETURN_IF_ERROR(ValidateValue(r.values[0]));
    }
    return r;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

// The spaces around in and notin make the output read "tier in (a,b)".
std::string OpText(SelectorOp op) {
  switch (op) {
    case SelectorOp::kEquals: return "=";
    case SelectorOp::kDoubleEquals: return "==";
    case SelectorOp::kNotEquals: return "!=";
    case SelectorOp::kIn: return " in ";
    case SelectorOp::kNotIn: return " notin ";
    case SelectorOp::kGreaterThan: return ">";
    case SelectorOp::kLessThan: return "<";
    case SelectorOp::kExists: return "";
    case SelectorOp::kDoesNotExist: return "";
  }
  return "";
}

}  // namespace

// Equality and in need the key present with its value listed; != and notin also succeed when the
// key is absent. For Gt/Lt the label must parse fully as an int64: with n=5, "n>4" is 5 > 4, true.
bool LabelRequirement::Matches(const std::map<std::string, std::string>& labels) const {
  auto it = labels.find(key);
  const bool has = it != labels.end();
  switch (op) {
    case SelectorOp::kEquals:
    case SelectorOp::kDoubleEquals:
    case SelectorOp::kIn:
      return has && std::find(values.begin(), values.end(), it->second) != values.end();
    case SelectorOp::kNotEquals:
    case SelectorOp::kNotIn:
      return !has || std::find(values.begin(), values.end(), it->second) == values.end();
    case SelectorOp::kExists: return has;
    case SelectorOp::kDoesNotExist: return !has;
    case SelectorOp::kGreaterThan:
    case SelectorOp::kLessThan: {
      if (!has || values.empty()) return false;
      std::int64_t have = 0, want = 0;
      const std::string& h = it->second;
      auto r1 = std::from_chars(h.data(), h.data() + h.size(), have);
      auto r2 = std::from_chars(values[0].data(), values[0].data() + values[0].size(), want);
      if (r1.ec != std::errc() || r1.ptr != h.data() + h.size() || r2.ec != std::errc()) return false;
      return op == SelectorOp::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

// Any failure keeps its message and is returned with code 400 and reason "BadRequest".
support::Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  Parser p(Lex(text));
  auto reqs = p.Parse();
  if (!reqs) return support::Fail(reqs.error().message, 400, "BadRequest");
  LabelSelector s;
  s.requirements_ = std::move(*reqs);
  return s;
}

// Null gives an empty selector. Each matchLabels entry becomes a kEquals requirement after
// ValidateKey. values is read only when it is an array. Only In, NotIn, Exists and DoesNotExist
// are accepted, and In or NotIn with no values fails.
support::Result<LabelSelector> LabelSelector::FromJson(const Json& selector) {
  LabelSelector s;
  if (selector.is_null()) return s;
  if (!selector.is_object()) return support::Fail("label selector: expected an object");
  if (auto ml = selector.find("matchLabels"); ml != selector.end() && !ml->is_null()) {
    if (!ml->is_object()) return support::Fail("label selector: matchLabels: expected an object");
    for (auto it = ml->begin(); it != ml->end(); ++it) {
      if (!it.value().is_string()) return support::Fail("label selector: matchLabels: values must be strings");
      RETURN_IF_ERROR(ValidateKey(it.key()));
      s.requirements_.push_back({it.key(), SelectorOp::kEquals, {it.value().get<std::string>()}});
    }
  }
  if (auto me = selector.find("matchExpressions"); me != selector.end() && !me->is_null()) {
    if (!me->is_array()) return support::Fail("label selector: matchExpressions: expected a list");
    for (const Json& e : *me) {
      if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !e.contains("operator") ||
          !e["operator"].is_string()) {
        return support::Fail("label selector: matchExpressions: each entry needs a key and an operator");
      }
      LabelRequirement r;
      r.key = e["key"].get<std::string>();
      RETURN_IF_ERROR(ValidateKey(r.key));
      const std::string op = e["operator"].get<std::string>();
      if (auto vs = e.find("values"); vs != e.end() && vs->is_array()) {
        for (const Json& v : *vs) {
          if (!v.is_string()) return support::Fail("label selector: matchExpressions: values must be strings");
          r.values.push_back(v.get<std::string>());
        }
      }
      if (op == "In") r.op = SelectorOp::kIn;
      else if (op == "NotIn") r.op = SelectorOp::kNotIn;
      else if (op == "Exists") r.op = SelectorOp::kExists;
      else if (op == "DoesNotExist") r.op = SelectorOp::kDoesNotExist;
      else return support::Fail("\"" + op + "\" is not a valid label selector operator");
      if ((r.op == SelectorOp::kIn || r.op == SelectorOp::kNotIn) && r.values.empty()) {
        return support::Fail("label selector: values: Required value: must be specified when `operator` is 'In' or 'NotIn'");
      }
      s.requirements_.push_back(std::move(r));
    }
  }
  return s;
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(), [&](const LabelRequirement& r) { return r.Matches(labels); });
}

// Only string-valued labels are copied. Non-object labels give an empty map, where only !=, notin
// and !key can match.
bool LabelSelector::Matches(const Json& labels) const {
  if (requirements_.empty()) return true;
  std::map<std::string, std::string> m;
  if (labels.is_object()) {
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      if (it.value().is_string()) m.emplace(it.key(), it.value().get<std::string>());
    }
  }
  return Matches(m);
}

// Joins requirements with "," in stored order. kDoesNotExist on "legacy" prints "!legacy";
// operators other than in and notin print only values[0].
std::string LabelSelector::String() const {
  std::string out;
  for (const auto& r : requirements_) {
    if (!out.empty()) out += ",";
    if (r.op == SelectorOp::kDoesNotExist) out += "!";
    out += r.key;
    out += OpText(r.op);
    if (r.op == SelectorOp::kIn || r.op == SelectorOp::kNotIn) {
      out += "(";
      for (std::size_t i = 0; i < r.values.size(); ++i) out += (i ? "," : "") + r.values[i];
      out += ")";
    } else if (!r.values.empty() && r.op != SelectorOp::kExists && r.op != SelectorOp::kDoesNotExist) {
      out += r.values[0];
    }
  }
  return out;
}

// Splits on commas not preceded by a backslash, then cuts each term at its operator. Empty text
// gives an empty selector; any other term needs an operator and a non-empty field.
support::Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector s;
  // Split on unescaped commas.
  std::vector<std::string> terms;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\," is copied as a pair, so it does not split the term; a backslash at the very end is
    // copied alone.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur += text[i];
      cur += text[++i];
    } else if (text[i] == ',') {
      terms.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  terms.push_back(std::move(cur));
  if (terms.size() == 1 && terms[0].empty()) return s;
  for (const std::string& term : terms) {
    FieldRequirement r;
    std::size_t pos;
    std::size_t len;
    // "==" is tried before "=" so that "a==b" gets the value "b" and not "=b".
    if ((pos = term.find("!=")) != std::string::npos) {
      len = 2;
      r.negate = true;
    } else if ((pos = term.find("==")) != std::string::npos) {
      len = 2;
    } else if ((pos = term.find('=')) != std::string::npos) {
      len = 1;
    } else {
      return support::Fail("invalid selector: '" + std::string(text) + "'; can't understand '" + term + "'", 400,
                           "BadRequest");
    }
    r.field = term.substr(0, pos);
    while (!r.field.empty() && IsSpace(r.field.back())) r.field.pop_back();
    while (!r.field.empty() && IsSpace(r.field.front())) r.field.erase(0, 1);
    std::string raw = term.substr(pos + len);
    // Drops each escaping backslash and keeps the character it escapes: "x\,y" becomes "x,y".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      r.value += raw[i];
    }
    if (r.field.empty()) {
      return support::Fail("invalid selector: '" + std::string(text) + "'; can't understand '" + term + "'", 400,
                           "BadRequest");
    }
    s.requirements_.push_back(std::move(r));
  }
  return s;
}

// Any step that is not an object, or a missing key, gives "". Strings come back as they are, null
// as "", booleans as "true"/"false", and numbers through dump, so 3 gives "3". Arrays and objects
// give "".
std::string FieldValue(const Json& object, std::string_view path) {
  const Json* cur = &object;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_number()) return cur->dump();
  return "";
}

// A missing field reads as "", so "metadata.uid=" matches an object that has no uid.
bool FieldSelector::Matches(const Json& object) const {
  for (const auto& r : requirements_) {
    const bool eq = FieldValue(object, r.field) == r.value;
    if (eq == r.negate) return false;
  }
  return true;
}

}  // namespace kube

/*
 * Parses Cedar policy text into a `PolicySet` in two passes. `Lexer` turns the whole text into
 * tokens whose text views into the input, each with a line and column. `Parser` then walks the
 * tokens by recursive descent and appends each expression to the set's arena. Intermediate `Node`
 * values carry either an arena index or a bare name, plus flags that only the `has` and `is`
 * operands read. Every error is a single message of the form "file:line:column: message", and the
 * first error ends parsing.
 */
#include "pkg/policy/cedar/parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "pkg/policy/text.h"
#include "support/format.h"

namespace cedar {
namespace {

using support::Error;

// ---------------------------------------------------------------------------
// Tokens

enum class Tok { kIdent, kInt, kString, kSlot, kPunct, kEnd };

// `text` and the `Node` paths view the source text, so they are valid only while that text lives.
// Everything stored in `PolicySet` is copied into `std::string`.
struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;  // raw text; strings keep their quotes
  Position pos;
};

// Reserved words are still lexed as identifiers. `CheckNamePart` and `CheckAttrName` reject them
// as name parts and attribute names, and the parser matches them by text where they act as
// keywords.
constexpr std::array<std::string_view, 9> kReserved = {"true", "false", "if",   "then", "else",
                                                       "in",   "is",    "like", "has"};

bool IsReserved(std::string_view id) {
  return std::find(kReserved.begin(), kReserved.end(), id) != kReserved.end();
}

// Identifiers are ASCII only, so a non-ASCII letter ends up as an invalid token.
bool IsIdentStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  Lexer(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  // The output always ends with one `kEnd` token, which the parser's lookahead relies on when it
  // clamps at the last token.
  support::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      SkipSpaceAndComments();
      Token t;
      // The position is taken after whitespace and comments are skipped, so it points at the
      // token's first character.
      t.pos = Pos();
      if (i_ >= text_.size()) {
        t.kind = Tok::kEnd;
        out.push_back(t);
        return out;
      }
      const std::size_t start = i_;
      const char c = text_[i_];
      if (IsIdentStart(c)) {
        while (i_ < text_.size() && IsIdentChar(text_[i_])) ++i_;
        t.kind = Tok::kIdent;
      } else if (IsDigit(c)) {
        while (i_ < text_.size() && IsDigit(text_[i_])) ++i_;
        // Integer tokens are unsigned digit runs. A leading minus is a separate token, and
        // `ParseUnary` joins it to the literal.
        t.kind = Tok::kInt;
      } else if (c == '"') {
        // A string is only delimited here: the backslash skip keeps `\"` from closing it, and
        // `Unescape` checks the escapes later. A raw line feed inside the quotes is accepted.
        ++i_;
        while (i_ < text_.size() && text_[i_] != '"') {
          if (text_[i_] == '\\') {
            // An escape covers any one character but a line feed.
            if (i_ + 1 < text_.size() && text_[i_ + 1] == '\n') return Fail(t.pos, "invalid token");
            ++i_;
          }
          ++i_;
        }
        if (i_ >= text_.size()) return Fail(t.pos, "unterminated string literal");
        ++i_;
        t.kind = Tok::kString;
      } else if (c == '?') {
        // Only `?principal` and `?resource` lex as slots, so `?foo` is an invalid token.
        ++i_;
        while (i_ < text_.size() && IsIdentChar(text_[i_])) ++i_;
        const std::string_view slot = text_.substr(start, i_ - start);
        if (slot != "?principal" && slot != "?resource") return Fail(t.pos, "invalid token");
        t.kind = Tok::kSlot;
      } else {
        // Two-character operators are tried first, so "==" is not read as two "=" and "::" is not
        // read as two ":". "/", "%" and "=" are lexed only so the parser can give a specific
        // error.
        std::string_view two = text_.substr(i_, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" ||
            two == "||" || two == "::") {
          i_ += 2;
        } else if (std::string_view("@()[]{},;:.!<>+-*/%=").find(c) != std::string_view::npos) {
          ++i_;
        } else {
          return Fail(t.pos, "invalid token");
        }
        t.kind = Tok::kPunct;
      }
      t.text = text_.substr(start, i_ - start);
      out.push_back(t);
    }
  }

 private:
  // Uses the same format as `Parser::At`, so lexer and parser errors look alike.
  Error Fail(Position p, std::string_view msg) const {
    return Error(std::string(file_) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                 ": " + std::string(msg));
  }

  // Line and column are advanced forward from the last call, because token starts only grow, which
  // keeps the total work linear. Columns count code points: "é" is two bytes but one column.
  Position Pos() {
    // Advance the cached line/column to i_.
    while (pos_index_ < i_) {
      const char c = text_[pos_index_];
      if (c == '\n') {
        ++line_;
        column_ = 1;
        ++pos_index_;
      } else {
        const auto d = support::DecodeRune(text_.substr(pos_index_));
        pos_index_ += d.size;
        ++column_;
      }
    }
    return Position{line_, column_};
  }

  // A line comment stops before the line break, and the next loop pass consumes the break as
  // whitespace.
  void SkipSpaceAndComments() {
    while (i_ < text_.size()) {
      if (const std::size_t n = policy::SpaceRuneLength(text_.substr(i_)); n > 0) {
        i_ += n;
      } else if (text_.substr(i_, 2) == "//") {
        while (i_ < text_.size() && text_[i_] != '\n' && text_[i_] != '\r') ++i_;
      } else {
        break;
      }
    }
  }

  std::string_view text_;
  std::string_view file_;
  // `i_` is the scan position. `pos_index_`, `line_` and `column_` hold the position `Pos` last
  // computed.
  std::size_t i_ = 0;
  std::size_t pos_index_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// ---------------------------------------------------------------------------
// String literals

int Hex(char c) {
  // Returns -1 for anything that is not a hex digit, so callers test with `< 0`.
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In a like pattern a literal star or backslash is kept escaped ("\\*",
// "\\\\"), so that a plain "*" is always the wildcard.
constexpr std::string_view kLiteralStar = "\\*";

// Unescapes the body of a string literal (without its quotes). `pattern`
// allows "\*". Returns the offending escape on failure.
std::optional<std::string> Unescape(std::string_view s, bool pattern, std::string& bad) {
  // `bad` gets the text of the escape that failed, for the error message. For a raw carriage
  // return it is left empty instead.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\r') {
      bad.clear();
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    ++i;
    if (i >= s.size()) {
      bad = "\\";
      return std::nullopt;
    }
    const char e = s[i++];
    // In pattern mode a backslash or star that comes from an escape is written with a backslash in
    // front. That way the only bare "*" in the result is one written bare in the source, the
    // wildcard. For example, `\*` gives `\*` and `\\` gives `\\\\`.
    auto put = [&](char ch) {
      if (pattern && (ch == '\\' || ch == '*')) out.push_back('\\');
      out.push_back(ch);
    };
    switch (e) {
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case '0': put('\0'); break;
      case '\\': put('\\'); break;
      case '\'': put('\''); break;
      case '"': put('"'); break;
      case '*':
        if (!pattern) {
          bad = std::string(s.substr(start, i - start));
          return std::nullopt;
        }
        out += kLiteralStar;
        break;
      case 'x': {
        // `\x` takes exactly two hex digits and a first digit of at most 7, so the value is at
        // most 0x7F: `\x41` is "A" and `\x80` is rejected.
        if (i + 2 > s.size() || Hex(s[i]) < 0 || Hex(s[i + 1]) < 0 || Hex(s[i]) > 7) {
          bad = std::string(s.substr(start, std::min(s.size(), i + 2) - start));
          return std::nullopt;
        }
        put(static_cast<char>(Hex(s[i]) * 16 + Hex(s[i + 1])));
        i += 2;
        break;
      }
      case 'u': {
        if (i >= s.size() || s[i] != '{') {
          bad = std::string(s.substr(start, std::min(s.size(), i + 1) - start));
          return std::nullopt;
        }
        ++i;
        char32_t v = 0;
        int digits = 0;
        bool ok = true;
        while (i < s.size() && s[i] != '}') {
          if (s[i] == '_' && digits > 0) {
            ++i;
            continue;
          }
          const int h = Hex(s[i]);
          if (h < 0) {
            ok = false;
            break;
          }
          // Scanning goes on past a seventh digit so that `bad` reports the escape up to its
          // closing brace.
          if (++digits > 6) ok = false;
          v = v * 16 + static_cast<char32_t>(h);
          ++i;
        }
        if (i >= s.size() || s[i] != '}') ok = false;
        // The closing brace is taken only when the escape is well formed, so a failed escape is
        // reported without it.
        if (ok) ++i;
        if (!ok || digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          bad = std::string(s.substr(start, std::min(s.size(), i) - start));
          return std::nullopt;
        }
        if (pattern && (v == '\\' || v == '*')) out.push_back('\\');
        support::AppendRune(out, v);
        break;
      }
      default:
        // Any other escaped character, such as `\q`, is rejected with the two characters as `bad`.
        bad = std::string(s.substr(start, i - start));
        return std::nullopt;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parser

constexpr std::array<std::string_view, 4> kFunctions = {"ip", "decimal", "datetime", "duration"};

struct MethodArity {
  std::string_view name;
  // A method with arity -1 takes any number of arguments here.
  int arity;  // -1: not checked here
};
constexpr std::array<MethodArity, 24> kMethods = {{
    {"contains", 1},        {"containsAll", 1},     {"containsAny", 1},  {"isEmpty", 0},
    {"getTag", 1},          {"hasTag", 1},          {"isIpv4", -1},      {"isIpv6", -1},
    {"isLoopback", -1},     {"isMulticast", -1},    {"isInRange", -1},   {"lessThan", -1},
    {"lessThanOrEqual", -1}, {"greaterThan", -1},   {"greaterThanOrEqual", -1},
    {"offset", -1},         {"durationSince", -1},  {"toDate", -1},      {"toTime", -1},
    {"toMilliseconds", -1}, {"toSeconds", -1},      {"toMinutes", -1},   {"toHours", -1},
    {"toDays", -1},
}};

bool IsVar(std::string_view id) {
  return id == "principal" || id == "action" || id == "resource" || id == "context";
}

// Intermediate results of the expression grammar: an arena index, or a bare
// name (a path that is neither a variable, an entity nor a call), which only
// the right-hand sides of `is` and `has` accept.
struct Node {
  std::uint32_t index = 0;
  bool is_name = false;
  std::vector<std::string_view> path;  // when is_name, or a has-path
  bool parenthesized = false;
  bool plain_string = false;  // an unparenthesized string literal
  std::string_view raw;       // raw text of that literal
  Position pos;
  bool has_path = false;      // an attribute chain rooted at a bare name: a.b.c
  bool plain_var = false;     // an unparenthesized variable without accessors
};

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view file) : toks_(std::move(tokens)), file_(file) {}

  // Parses policies until the end token, and the first error stops everything, so a text either
  // parses whole or not at all.
  support::Result<PolicySet> Run() {
    while (Peek().kind != Tok::kEnd) {
      RETURN_IF_ERROR(ParsePolicy());
    }
    return std::move(set_);
  }

 private:
  // --- token helpers ---
  const Token& Peek(std::size_t ahead = 0) const {
    // Looking past the end returns the final `kEnd` token instead of reading outside the vector.
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  const Token& Next() {
    const Token& t = toks_[pos_];
    // `Next` never moves past `kEnd`, so parsing at the end keeps seeing it and reports
    // "unexpected end of input".
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool IsPunct(std::string_view p, std::size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::kPunct && Peek(ahead).text == p;
  }
  bool IsIdent(std::string_view id, std::size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::kIdent && Peek(ahead).text == id;
  }

  Error At(Position p, std::string_view msg) const {
    return Error(std::string(file_) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                 ": " + std::string(msg));
  }
  Error Unexpected(const Token& t) const {
    if (t.kind == Tok::kEnd) return At(t.pos, "unexpected end of input");
    return At(t.pos, "unexpected token `" + std::string(t.text) + "`");
  }
  support::Status Expect(std::string_view p) {
    if (!IsPunct(p)) return Unexpected(Peek());
    Next();
    return support::Ok();
  }

  // Strips the two quotes from a `kString` token's raw text and unescapes the rest. The `has`
  // branch passes a token rebuilt from a node's raw literal.
  support::Result<std::string> StringValue(const Token& t, bool pattern = false) {
    std::string bad;
    auto v = Unescape(t.text.substr(1, t.text.size() - 2), pattern, bad);
    if (!v) return At(t.pos, "the input `" + bad + "` is not a valid escape");
    return *v;
  }

  // Nodes are made only after their operands, so an expression's kids always sit at lower arena
  // indices than the expression itself.
  std::uint32_t Add(Expr e) {
    set_.exprs.push_back(std::move(e));
    return static_cast<std::uint32_t>(set_.exprs.size() - 1);
  }

  // --- policies ---
  support::Status ParsePolicy() {
    Policy p;
    p.pos = Peek().pos;
    while (IsPunct("@")) {
      Next();
      const Token& name = Peek();
      if (name.kind != Tok::kIdent) return Unexpected(name);
      Next();
      std::string value;
      if (IsPunct("(")) {
        Next();
        const Token& v = Peek();
        if (v.kind != Tok::kString) return Unexpected(v);
        Next();
        ASSIGN_OR_RETURN(value, StringValue(v));
        RETURN_IF_ERROR(Expect(")"));
      }
      if (!p.annotations.emplace(std::string(name.text), std::move(value)).second) {
        return At(name.pos, "duplicate annotation: @" + std::string(name.text));
      }
    }
    const Token& effect = Peek();
    if (effect.kind != Tok::kIdent) return Unexpected(effect);
    Next();
    // The "(" is checked before the effect word, so `allow;` reports the unexpected ";" rather
    // than an invalid effect.
    if (!IsPunct("(")) return Unexpected(Peek());
    if (effect.text == "permit") {
      p.effect = Effect::kPermit;
    } else if (effect.text == "forbid") {
      p.effect = Effect::kForbid;
    } else {
      return At(effect.pos, "invalid policy effect `" + std::string(effect.text) +
                                "`, expected `permit` or `forbid`");
    }
    Next();
    RETURN_IF_ERROR(ParseScope(p));
    // Any identifier after the scope must begin a clause, and any other token must be the ";".
    while (Peek().kind == Tok::kIdent) {
      const Token& kw = Peek();
      if (kw.text != "when" && kw.text != "unless") {
        return At(kw.pos, "invalid condition keyword `" + std::string(kw.text) +
                              "`, expected `when` or `unless`");
      }
      Next();
      RETURN_IF_ERROR(Expect("{"));
      if (IsPunct("}")) return At(Peek().pos, "this policy has an empty `" + std::string(kw.text) + "` clause");
      ASSIGN_OR_RETURN(Node body, ParseExpr());
      // A clause body must be a value, so a bare name such as `when { foo }` is rejected here.
      RETURN_IF_ERROR(Value(body));
      RETURN_IF_ERROR(Expect("}"));
      p.clauses.push_back(Clause{kw.text == "when", body.index});
    }
    RETURN_IF_ERROR(Expect(";"));
    set_.policies.push_back(std::move(p));
    return support::Ok();
  }

  // The scope must list principal, action and resource in that order, each with an optional
  // constraint. Missing, misplaced and unknown variables each get their own message, and a
  // trailing comma is allowed.
  support::Status ParseScope(Policy& p) {
    static constexpr std::array<std::string_view, 3> kVars = {"principal", "action", "resource"};
    ScopeConstraint* out[3] = {&p.principal, &p.action, &p.resource};
    for (int v = 0; v < 3; ++v) {
      const Token& var = Peek();
      if (var.kind != Tok::kIdent) {
        if (IsPunct(")")) {
          return At(var.pos, "this policy is missing the `" + std::string(kVars[v]) +
                                 "` variable in the scope");
        }
        return Unexpected(var);
      }
      if (var.text != kVars[v]) {
        if (var.text == "principal" || var.text == "action" || var.text == "resource") {
          return At(var.pos, "found the variable `" + std::string(var.text) + "` where `" +
                                 std::string(kVars[v]) + "` was expected");
        }
        return At(var.pos, "found an invalid variable in the policy scope: " + std::string(var.text));
      }
      Next();
      RETURN_IF_ERROR(ParseScopeConstraint(var, *out[v]));
      if (v < 2) {
        if (IsPunct(")")) {
          return At(Peek().pos, "this policy is missing the `" + std::string(kVars[v + 1]) +
                                    "` variable in the scope");
        }
        RETURN_IF_ERROR(Expect(","));
      }
    }
    if (IsPunct(",")) Next();  // a trailing comma is allowed
    // Only an extra identifier gets the "extra element" message. Any other token fails at
    // `Expect(")")`.
    if (!IsPunct(")") && Peek().kind == Tok::kIdent) {
      return At(Peek().pos, "this policy has an extra element in the scope: " + std::string(Peek().text));
    }
    return Expect(")");
  }

  // Reads "Path::\"id\"" for a scope; slots make the policy a template.
  support::Result<EntityUid> ScopeEntity(const Token& var) {
    // A slot is always an error here, because only static policy sets are parsed. A slot that does
    // not match its variable gets its own message first.
    const Token& t = Peek();
    if (t.kind == Tok::kSlot) {
      if (var.text == "action") return At(t.pos, "the action scope cannot contain a template slot");
      if (t.text != "?" + std::string(var.text)) {
        return At(t.pos, "expected an entity uid or matching template slot, found " +
                             std::string(t.text) + " instead of ?" + std::string(var.text));
      }
      return At(t.pos, "template slots are not allowed in a static policy set: " + std::string(t.text));
    }
    // A list only reaches here for principal and resource. `action in [...]` is taken by the
    // caller before it calls this.
    if (IsPunct("[")) {
      return At(t.pos, "expected single entity uid or template slot, found set of entity uids");
    }
    return EntityLiteral();
  }

  // Path "::" string; the tokens after it must end the scope element.
  support::Result<EntityUid> EntityLiteral() {
    const Token& start = Peek();
    ASSIGN_OR_RETURN(auto path, ParsePath());
    // `ParsePath` stops before "::" plus a string, so the type path has been read and the id must
    // be the next two tokens.
    if (!IsPunct("::") || Peek(1).kind != Tok::kString) {
      if (IsPunct("::")) return Unexpected(Peek(1));
      return At(start.pos, "expected an entity uid, found name `" + Join(path) + "`");
    }
    Next();
    const Token& id = Next();
    ASSIGN_OR_RETURN(std::string value, StringValue(id));
    // A scope entity cannot start an expression: `principal == User::"a" + 1` or `User::"a".x`
    // stops here.
    if (IsPunct("+") || IsPunct("-") || IsPunct("*") || IsPunct(".") || IsPunct("[") ||
        IsPunct("(")) {
      return At(Peek().pos, "expected an entity uid, found an expression");
    }
    return EntityUid{Join(path), std::move(value)};
  }

  static std::string Join(const std::vector<std::string_view>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += "::";
      out += path[i];
    }
    return out;
  }

  // Ident { "::" Ident }, stopping before "::" followed by a string.
  support::Result<std::vector<std::string_view>> ParsePath() {
    // For `App::User::"a"` the result is ["App", "User"], and the "::" before the string is left
    // for the caller.
    std::vector<std::string_view> path;
    const Token& first = Peek();
    if (first.kind != Tok::kIdent) return Unexpected(first);
    RETURN_IF_ERROR(CheckNamePart(first));
    path.push_back(Next().text);
    while (IsPunct("::") && Peek(1).kind == Tok::kIdent) {
      Next();
      RETURN_IF_ERROR(CheckNamePart(Peek()));
      path.push_back(Next().text);
    }
    return path;
  }

  support::Status CheckNamePart(const Token& t) {
    if (IsReserved(t.text)) {
      return At(t.pos, "this identifier is reserved and cannot be used: " + std::string(t.text));
    }
    if (t.text == "__cedar") {
      return At(t.pos, "The name `__cedar` contains `__cedar`, which is reserved");
    }
    return support::Ok();
  }

  support::Status CheckActionType(const EntityUid& uid, Position pos) {
    // The type must be `Action` itself or end in "::Action" with a namespace in front.
    // "App::Action" passes and "MyAction" fails.
    const bool ok = uid.type == "Action" ||
                    (uid.type.size() > 8 && uid.type.compare(uid.type.size() - 8, 8, "::Action") == 0);
    if (!ok) {
      return At(pos, "expected an entity uid with type `Action` but got `" + uid.type + "::\"" +
                         uid.id + "\"`");
    }
    return support::Ok();
  }

  // Reads the part after the scope variable: nothing (any), `== E`, `in E`, `in [E, ...]` for
  // action only, `is T` or `is T in E`. `is` is not allowed for action, and action entities must
  // have an Action type.
  support::Status ParseScopeConstraint(const Token& var, ScopeConstraint& c) {
    const bool is_action = var.text == "action";
    if (IsIdent("is")) {
      if (is_action) return At(Peek().pos, "`is` cannot appear in the action scope");
      Next();
      ASSIGN_OR_RETURN(auto type, ParsePath());
      c.op = ScopeConstraint::Op::kIs;
      c.type = Join(type);
      if (IsIdent("in")) {
        Next();
        ASSIGN_OR_RETURN(auto uid, ScopeEntity(var));
        c.op = ScopeConstraint::Op::kIsIn;
        c.entities.push_back(std::move(uid));
      } else if (IsPunct("==")) {
        return At(Peek().pos, "`is` cannot be used together with `==`");
      }
      return support::Ok();
    }
    if (IsPunct("==")) {
      Next();
      const Position pos = Peek().pos;
      ASSIGN_OR_RETURN(auto uid, ScopeEntity(var));
      if (is_action) RETURN_IF_ERROR(CheckActionType(uid, pos));
      c.op = ScopeConstraint::Op::kEq;
      c.entities.push_back(std::move(uid));
    } else if (IsIdent("in")) {
      Next();
      c.op = ScopeConstraint::Op::kIn;
      if (is_action && IsPunct("[")) {
        Next();
        c.list = true;
        // Commas separate the list entries and one may trail. An empty list `action in []` is
        // accepted with `list` set and no entities.
        while (!IsPunct("]")) {
          const Position pos = Peek().pos;
          if (Peek().kind == Tok::kSlot) return At(pos, "the action scope cannot contain a template slot");
          ASSIGN_OR_RETURN(auto uid, EntityLiteral());
          RETURN_IF_ERROR(CheckActionType(uid, pos));
          c.entities.push_back(std::move(uid));
          if (IsPunct(",")) {
            Next();
          } else if (!IsPunct("]")) {
            return Unexpected(Peek());
          }
        }
        Next();
      } else {
        const Position pos = Peek().pos;
        ASSIGN_OR_RETURN(auto uid, ScopeEntity(var));
        if (is_action) RETURN_IF_ERROR(CheckActionType(uid, pos));
        c.entities.push_back(std::move(uid));
      }
    } else {
      // With no operator the constraint stays at its default, `kAny`.
      return support::Ok();
    }
    // `in E is T` is rejected because the `is` form must be written `is T in E`.
    if (IsIdent("is")) return At(Peek().pos, "when `is` and `in` are used together, `is` must come first");
    return support::Ok();
  }

  // --- expressions ---

  // A node used as a value: bare names are not values.
  support::Status Value(const Node& n) {
    // A chain like `a.b.c` on a bare name reports its root as having no fields, because it is only
    // allowed after `has`.
    if (n.has_path) {
      return At(n.pos, "invalid member access `" + Join(n.path) + "`: `" + std::string(n.path[0]) +
                           "` has no fields or methods");
    }
    if (n.is_name) {
      const std::string name = Join(n.path);
      if (n.path.size() == 1) {
        return At(n.pos, "unknown variable or bare identifier `" + name + "`");
      }
      return At(n.pos, "expected an expression, found name `" + name + "`");
    }
    return support::Ok();
  }

  Node Make(Expr e) {
    Node n;
    n.pos = e.pos;
    n.index = Add(std::move(e));
    return n;
  }

  Node Binary(ExprKind kind, std::string_view op, const Node& l, const Node& r, Position pos) {
    Expr e;
    e.kind = kind;
    e.pos = pos;
    e.text = std::string(op);
    e.kids = {l.index, r.index};
    return Make(std::move(e));
  }

  support::Result<Node> ParseExpr() {
    // Depth counts nested `ParseExpr` calls, which come from parentheses, if branches, arguments,
    // set elements and record values. Operator chains loop without recursing and do not add to it.
    // The counter is decremented on failure too, because the result is returned only after the
    // decrement.
    if (++depth_ > kMaxNesting) {
      return At(Peek().pos, "expression nested more than " + std::to_string(kMaxNesting) + " levels deep");
    }
    auto r = ParseExprInner();
    --depth_;
    return r;
  }

  support::Result<Node> ParseExprInner() {
    // `if` has the lowest precedence, and each of its three parts is a full expression that must
    // be a value.
    if (IsIdent("if")) {
      const Position pos = Next().pos;
      ASSIGN_OR_RETURN(Node c, ParseExpr());
      RETURN_IF_ERROR(Value(c));
      if (!IsIdent("then")) return Unexpected(Peek());
      Next();
      ASSIGN_OR_RETURN(Node t, ParseExpr());
      RETURN_IF_ERROR(Value(t));
      if (!IsIdent("else")) return Unexpected(Peek());
      Next();
      ASSIGN_OR_RETURN(Node f, ParseExpr());
      RETURN_IF_ERROR(Value(f));
      Expr e;
      e.kind = ExprKind::kIf;
      e.pos = pos;
      e.kids = {c.index, t.index, f.index};
      return Make(std::move(e));
    }
    ASSIGN_OR_RETURN(Node left, ParseAnd());
    while (IsPunct("||")) {
      const Position pos = Next().pos;
      // Operands are checked with `Value` only when an operator joins them. A lone node passes up
      // unchanged, and its final consumer calls `Value`.
      RETURN_IF_ERROR(Value(left));
      ASSIGN_OR_RETURN(Node right, ParseAnd());
      RETURN_IF_ERROR(Value(right));
      left = Binary(ExprKind::kOr, "||", left, right, pos);
    }
    return left;
  }

  support::Result<Node> ParseAnd() {
    ASSIGN_OR_RETURN(Node left, ParseRelation());
    while (IsPunct("&&")) {
      const Position pos = Next().pos;
      RETURN_IF_ERROR(Value(left));
      ASSIGN_OR_RETURN(Node right, ParseRelation());
      RETURN_IF_ERROR(Value(right));
      left = Binary(ExprKind::kAnd, "&&", left, right, pos);
    }
    return left;
  }

  bool AtRelOp() const {
    // "=" is included only so that `ParseRelation` can reject it with a clear message.
    return IsPunct("==") || IsPunct("!=") || IsPunct("<") || IsPunct("<=") || IsPunct(">") ||
           IsPunct(">=") || IsIdent("in") || IsIdent("has") || IsIdent("like") || IsIdent("is") ||
           IsPunct("=");
  }

  // Relational operators do not chain: after one of them, another at the same level is an error,
  // so `a < b < c` needs parentheses.
  support::Result<Node> ParseRelation() {
    ASSIGN_OR_RETURN(Node left, ParseAdd());
    if (!AtRelOp()) return left;
    RETURN_IF_ERROR(Value(left));
    const Token& op = Next();
    Node result;
    if (op.text == "=") {
      return At(op.pos, "'=' is not a valid operator in Cedar");
    } else if (op.text == "has") {
      // The key after `has` can be a plain string literal, a plain variable (`context has
      // principal` gives the key "principal"), a single bare identifier, or a chain `a.b.c`, which
      // gives the keys ["a", "b", "c"].
      ASSIGN_OR_RETURN(Node rhs, ParseAdd());
      std::vector<std::string> keys;
      // A string literal counts as plain only when no "." or "[" follows it and it is not
      // parenthesized.
      if (rhs.plain_string) {
        ASSIGN_OR_RETURN(std::string key, StringValue(Token{Tok::kString, rhs.raw, rhs.pos}));
        keys.push_back(std::move(key));
      } else if (rhs.plain_var) {
        keys.push_back(set_.exprs[rhs.index].text);
      } else if ((rhs.is_name && rhs.path.size() == 1) || rhs.has_path) {
        for (auto part : rhs.path) keys.emplace_back(part);
      } else {
        return At(rhs.pos, "invalid RHS of a `has` operation");
      }
      Expr e;
      e.kind = ExprKind::kHas;
      e.pos = op.pos;
      e.kids = {left.index};
      e.keys = std::move(keys);
      result = Make(std::move(e));
    } else if (op.text == "like") {
      // The pattern must be a string literal on its own; it is unescaped with
      // the pattern rules, in which "\*" is a literal star.
      const Token& lit = Peek();
      // The pattern is taken straight from the next token, not parsed as an expression. It must be
      // a string literal with no arithmetic operator or accessor after it, so `like "a*" + "b"` is
      // rejected.
      const bool alone = lit.kind == Tok::kString && !IsPunct("+", 1) && !IsPunct("-", 1) &&
                         !IsPunct("*", 1) && !IsPunct("/", 1) && !IsPunct("%", 1) &&
                         !IsPunct(".", 1) && !IsPunct("[", 1);
      if (!alone) {
        return At(lit.pos, "right hand side of a `like` expression must be a pattern literal");
      }
      Next();
      ASSIGN_OR_RETURN(std::string pattern, StringValue(lit, true));
      Expr e;
      e.kind = ExprKind::kLike;
      e.pos = op.pos;
      e.kids = {left.index};
      e.text = std::move(pattern);
      result = Make(std::move(e));
    } else if (op.text == "is") {
      ASSIGN_OR_RETURN(Node rhs, ParseAdd());
      // The type must be an unparenthesized bare path, so `is App::User` passes and `is User::"a"`
      // fails.
      if (!rhs.is_name || rhs.parenthesized) {
        return At(rhs.pos, "right hand side of an `is` expression must be an entity type name");
      }
      Expr e;
      e.kind = ExprKind::kIs;
      e.pos = op.pos;
      e.text = Join(rhs.path);
      e.kids = {left.index};
      if (IsIdent("in")) {
        Next();
        // The optional `in` operand is parsed at additive level and must be a value.
        ASSIGN_OR_RETURN(Node in, ParseAdd());
        RETURN_IF_ERROR(Value(in));
        e.kids.push_back(in.index);
      }
      result = Make(std::move(e));
    } else {
      ASSIGN_OR_RETURN(Node rhs, ParseAdd());
      RETURN_IF_ERROR(Value(rhs));
      // The remaining operators, == != < <= > >= and in, become `kBinary` nodes whose text is the
      // operator.
      result = Binary(ExprKind::kBinary, op.text, left, rhs, op.pos);
    }
    if (AtRelOp()) {
      return At(Peek().pos,
                "multiple relational operators (>, ==, in, etc.) must be used with parentheses to "
                "make ordering explicit");
    }
    return result;
  }

  support::Result<Node> ParseAdd() {
    ASSIGN_OR_RETURN(Node left, ParseMult());
    // Additive operators group to the left: `a - b + c` is `(a - b) + c`.
    while (IsPunct("+") || IsPunct("-")) {
      const Token& op = Next();
      RETURN_IF_ERROR(Value(left));
      ASSIGN_OR_RETURN(Node right, ParseMult());
      RETURN_IF_ERROR(Value(right));
      left = Binary(ExprKind::kBinary, op.text, left, right, op.pos);
    }
    return left;
  }

  support::Result<Node> ParseMult() {
    ASSIGN_OR_RETURN(Node left, ParseUnary());
    while (IsPunct("*") || IsPunct("/") || IsPunct("%")) {
      const Token& op = Next();
      // "/" and "%" are rejected outright, so "*" is the only multiplicative operator the arena
      // holds.
      if (op.text == "/") return At(op.pos, "division is not supported");
      if (op.text == "%") return At(op.pos, "remainder is not supported");
      RETURN_IF_ERROR(Value(left));
      ASSIGN_OR_RETURN(Node right, ParseUnary());
      RETURN_IF_ERROR(Value(right));
      left = Binary(ExprKind::kBinary, "*", left, right, op.pos);
    }
    return left;
  }

  support::Result<Node> ParseUnary() {
    // A run of the same prefix operator is counted. Up to four are allowed, so `!!!!!x` fails.
    if (!IsPunct("!") && !IsPunct("-")) return ParseMember();
    const Token& first = Peek();
    const std::string_view op = first.text;
    int count = 0;
    while (IsPunct(op)) {
      Next();
      ++count;
    }
    if (count > 4) return At(first.pos, "too many occurrences of `" + std::string(op) + "`");
    // A negated integer literal is read as one negative literal.
    if (op == "-" && Peek().kind == Tok::kInt && !IsPunct(".", 1) && !IsPunct("[", 1)) {
      const Token& lit = Peek();
      auto v = ReadInt(lit.text, true);
      if (!v) return At(lit.pos, "integer literal `" + std::string(lit.text) + "` is too large");
      Next();
      Expr e;
      e.kind = ExprKind::kLong;
      e.pos = first.pos;
      e.number = *v;
      Node n = Make(std::move(e));
      // The literal has absorbed one minus, so `--5` becomes `kNeg(kLong -5)`.
      --count;
      for (; count > 0; --count) n = Unary(ExprKind::kNeg, n, first.pos);
      return n;
    }
    ASSIGN_OR_RETURN(Node operand, ParseMember());
    RETURN_IF_ERROR(Value(operand));
    // Each operator in the run wraps the previous result, so `!!x` is `kNot(kNot(x))`.
    for (; count > 0; --count) operand = Unary(op == "!" ? ExprKind::kNot : ExprKind::kNeg, operand, first.pos);
    return operand;
  }

  Node Unary(ExprKind kind, const Node& operand, Position pos) {
    Expr e;
    e.kind = kind;
    e.pos = pos;
    e.kids = {operand.index};
    return Make(std::move(e));
  }

  static std::optional<std::int64_t> ReadInt(std::string_view digits, bool negative) {
    std::uint64_t v = 0;
    // The limit is INT64_MAX, or INT64_MAX + 1 when the minus is folded in. The check `v > (limit
    // - d) / 10` keeps `v * 10 + d` within the limit before it is computed.
    const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    for (char c : digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (limit - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    // For the negative maximum, v is 2^63, and `0 - v` converted to int64 gives INT64_MIN.
    if (negative) return static_cast<std::int64_t>(0 - v);
    return static_cast<std::int64_t>(v);
  }

  support::Result<Node> ParseMember() {
    ASSIGN_OR_RETURN(Node n, ParsePrimary());
    return ParseAccessors(n);
  }

  // Applies `.attr`, `.method(args)` and `["key"]` from left to right. On a single bare name, a
  // dotted attribute builds a `has_path` chain instead of an arena entry, for use after `has`.
  // Methods and indexing need a value.
  support::Result<Node> ParseAccessors(Node n) {
    while (IsPunct(".") || IsPunct("[")) {
      const Token& op = Next();
      if (op.text == "[") {
        RETURN_IF_ERROR(Value(n));
        const Token& key = Peek();
        if (key.kind != Tok::kString) {
          // An integer or identifier inside brackets gets a specific message, because only string
          // keys are allowed.
          if (key.kind == Tok::kInt || key.kind == Tok::kIdent) {
            return At(key.pos, "invalid string literal: " + std::string(key.text));
          }
          return Unexpected(key);
        }
        Next();
        ASSIGN_OR_RETURN(std::string attr, StringValue(key));
        RETURN_IF_ERROR(Expect("]"));
        Expr e;
        e.kind = ExprKind::kAttr;
        e.pos = op.pos;
        e.text = std::move(attr);
        e.kids = {n.index};
        n = Make(std::move(e));
        continue;
      }
      const Token& name = Peek();
      if (name.kind != Tok::kIdent) return Unexpected(name);
      Next();
      if (IsPunct("(")) {
        RETURN_IF_ERROR(Value(n));
        RETURN_IF_ERROR(CheckAttrName(name));
        const MethodArity* m = nullptr;
        // The method must be one of `kMethods`. Arity is checked unless it is -1, so
        // `x.contains(1, 2)` fails while `x.isInRange(a, b, c)` is accepted here.
        for (const auto& cand : kMethods) {
          if (cand.name == name.text) m = &cand;
        }
        if (m == nullptr) return At(name.pos, "`" + std::string(name.text) + "` is not a valid method");
        Next();
        ASSIGN_OR_RETURN(auto args, ParseArgs(")"));
        if (m->arity >= 0 && static_cast<int>(args.size()) != m->arity) {
          return At(name.pos, "call to `" + std::string(name.text) + "` requires exactly " +
                                  std::to_string(m->arity) + " argument" + (m->arity == 1 ? "" : "s") +
                                  ", but got " + std::to_string(args.size()) + " arguments");
        }
        Expr e;
        e.kind = ExprKind::kMethod;
        e.pos = name.pos;
        e.text = std::string(name.text);
        e.kids.push_back(n.index);
        e.kids.insert(e.kids.end(), args.begin(), args.end());
        n = Make(std::move(e));
        continue;
      }
      RETURN_IF_ERROR(CheckAttrName(name));
      if (n.is_name || n.has_path) {
        // An attribute chain on a bare name is only meaningful after `has`.
        if (n.is_name && n.path.size() != 1) {
          return At(n.pos, "invalid member access `" + Join(n.path) + "." + std::string(name.text) + "`");
        }
        // The chain keeps the root's position and extends its path. It never gets an arena index.
        Node chain = n;
        chain.is_name = false;
        chain.has_path = true;
        chain.path.push_back(name.text);
        n = chain;
        continue;
      }
      Expr e;
      e.kind = ExprKind::kAttr;
      e.pos = name.pos;
      e.text = std::string(name.text);
      e.kids = {n.index};
      n = Make(std::move(e));
      n.parenthesized = false;
    }
    return n;
  }

  support::Status CheckAttrName(const Token& t) {
    if (IsReserved(t.text)) {
      return At(t.pos, "this identifier is reserved and cannot be used: " + std::string(t.text));
    }
    if (t.text == "__cedar") return At(t.pos, "The name `__cedar` contains `__cedar`, which is reserved");
    return support::Ok();
  }

  // Comma-separated expressions up to `close` (consumed); a trailing comma is allowed.
  support::Result<std::vector<std::uint32_t>> ParseArgs(std::string_view close) {
    // Accepts an empty list and a trailing comma, so `[]` and `[1, 2,]` are valid. `[,]` fails in
    // `ParseExpr`.
    std::vector<std::uint32_t> out;
    while (!IsPunct(close)) {
      ASSIGN_OR_RETURN(Node arg, ParseExpr());
      RETURN_IF_ERROR(Value(arg));
      out.push_back(arg.index);
      if (IsPunct(",")) {
        Next();
      } else if (!IsPunct(close)) {
        return Unexpected(Peek());
      }
    }
    Next();
    return out;
  }

  support::Result<Node> ParsePrimary() {
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kInt: {
        // A positive literal may reach only INT64_MAX. Larger literals are accepted only through
        // the negative form in `ParseUnary`.
        auto v = ReadInt(t.text, false);
        if (!v) return At(t.pos, "integer literal `" + std::string(t.text) + "` is too large");
        Next();
        Expr e;
        e.kind = ExprKind::kLong;
        e.pos = t.pos;
        e.number = *v;
        return Make(std::move(e));
      }
      case Tok::kString: {
        Next();
        ASSIGN_OR_RETURN(std::string s, StringValue(t));
        Expr e;
        e.kind = ExprKind::kString;
        e.pos = t.pos;
        e.text = std::move(s);
        Node n = Make(std::move(e));
        // Whether the literal is plain depends on the token after it: `"a".b` or `"a"["b"]` is not
        // a plain string for `has`.
        n.plain_string = !IsPunct(".") && !IsPunct("[");
        n.raw = t.text;
        return n;
      }
      case Tok::kSlot:
        return At(t.pos, "template slots are not allowed in a static policy set: " + std::string(t.text));
      case Tok::kEnd:
        return Unexpected(t);
      case Tok::kPunct:
        break;
      case Tok::kIdent:
        return ParseNamePrimary();
    }
    // A parenthesized expression must be a value. Its plain flags are cleared so that `has ("a")`
    // and `has (principal)` do not take the key forms.
    if (t.text == "(") {
      Next();
      ASSIGN_OR_RETURN(Node inner, ParseExpr());
      RETURN_IF_ERROR(Value(inner));
      RETURN_IF_ERROR(Expect(")"));
      inner.parenthesized = true;
      inner.plain_string = false;
      inner.plain_var = false;
      return inner;
    }
    // A set literal may be empty, and its elements are the kids in text order.
    if (t.text == "[") {
      Next();
      ASSIGN_OR_RETURN(auto elems, ParseArgs("]"));
      Expr e;
      e.kind = ExprKind::kSet;
      e.pos = t.pos;
      e.kids = std::move(elems);
      return Make(std::move(e));
    }
    if (t.text == "{") {
      Next();
      return ParseRecord(t.pos);
    }
    return Unexpected(t);
  }

  // A record key can be a string literal or a non-reserved identifier, and `keys[i]` names
  // `kids[i]`. An empty record and a trailing comma are allowed.
  support::Result<Node> ParseRecord(Position pos) {
    Expr e;
    e.kind = ExprKind::kRecord;
    e.pos = pos;
    std::set<std::string> seen;
    while (!IsPunct("}")) {
      const Token& key = Peek();
      std::string name;
      if (key.kind == Tok::kString) {
        ASSIGN_OR_RETURN(name, StringValue(key));
      } else if (key.kind == Tok::kIdent) {
        RETURN_IF_ERROR(CheckAttrName(key));
        name = std::string(key.text);
      } else if (key.kind == Tok::kInt) {
        return At(key.pos, "invalid attribute name: " + std::string(key.text));
      } else {
        return Unexpected(key);
      }
      Next();
      RETURN_IF_ERROR(Expect(":"));
      ASSIGN_OR_RETURN(Node value, ParseExpr());
      RETURN_IF_ERROR(Value(value));
      // The duplicate check comes after the value is parsed, so an error inside the value is
      // reported before a repeated key.
      if (!seen.insert(name).second) {
        return At(key.pos, "duplicate key `" + name + "` in record literal");
      }
      e.keys.push_back(std::move(name));
      e.kids.push_back(value.index);
      if (IsPunct(",")) {
        Next();
      } else if (!IsPunct("}")) {
        return Unexpected(Peek());
      }
    }
    Next();
    return Make(std::move(e));
  }

  // An identifier: a variable, an entity reference, a function call or a bare name.
  support::Result<Node> ParseNamePrimary() {
    const Token& first = Peek();
    if (first.text == "true" || first.text == "false") {
      Next();
      Expr e;
      e.kind = ExprKind::kBool;
      e.pos = first.pos;
      e.flag = first.text == "true";
      return Make(std::move(e));
    }
    // A variable name followed by "::" is read as an entity type instead, so `principal::"x"` is
    // an entity of type principal.
    if (IsVar(first.text) && !IsPunct("::", 1)) {
      Next();
      if (IsPunct("(")) return At(first.pos, "`" + std::string(first.text) + "(...)` is not a valid function call");
      Expr e;
      e.kind = ExprKind::kVar;
      e.pos = first.pos;
      e.text = std::string(first.text);
      Node n = Make(std::move(e));
      n.plain_var = !IsPunct(".") && !IsPunct("[");
      return n;
    }
    ASSIGN_OR_RETURN(auto path, ParsePath());
    const std::string name = Join(path);
    // "::" can remain here only when `ParsePath` stopped before a non-identifier, and that must be
    // the entity id string.
    if (IsPunct("::")) {
      // Path "::" followed by something other than an identifier.
      const Token& after = Peek(1);
      if (after.kind != Tok::kString) return Unexpected(after);
      Next();
      Next();
      ASSIGN_OR_RETURN(std::string id, StringValue(after));
      Expr e;
      e.kind = ExprKind::kEntity;
      e.pos = first.pos;
      e.uid = EntityUid{name, std::move(id)};
      return Make(std::move(e));
    }
    if (IsPunct("(")) {
      const bool known = path.size() == 1 &&
                         std::find(kFunctions.begin(), kFunctions.end(), path[0]) != kFunctions.end();
      if (!known) {
        // A method name called like a function gets a hint instead of the generic message.
        for (const auto& m : kMethods) {
          if (path.size() == 1 && m.name == path[0]) {
            return At(first.pos, "`" + name + "` is a method, not a function");
          }
        }
        return At(first.pos, "`" + name + "` is not a valid function");
      }
      Next();
      ASSIGN_OR_RETURN(auto args, ParseArgs(")"));
      Expr e;
      e.kind = ExprKind::kCall;
      e.pos = first.pos;
      e.text = name;
      e.kids = std::move(args);
      return Make(std::move(e));
    }
    Node n;
    n.is_name = true;
    n.pos = first.pos;
    n.path = std::move(path);
    return n;
  }

  std::vector<Token> toks_;
  // `pos_` is the index of the current token, and `depth_` is the current `ParseExpr` nesting.
  std::size_t pos_ = 0;
  std::string_view file_;
  PolicySet set_;
  int depth_ = 0;
};

}  // namespace

support::Result<PolicySet> ParsePolicies(std::string_view text, std::string_view file_name) {
  // The whole text is lexed before parsing begins, so a lexical error is reported even when a
  // syntax error comes earlier in the text.
  ASSIGN_OR_RETURN(auto tokens, Lexer(text, file_name).Run());
  return Parser(std::move(tokens), file_name).Run();
}

}  // namespace cedar

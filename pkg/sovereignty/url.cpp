#include "pkg/sovereignty/url.h"

#include "pkg/sovereignty/netaddr.h"
#include "support/format.h"

namespace sovereignty {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// RFC 3986 unreserved characters and sub-delimiters.
bool IsUnreservedOrSubDelim(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

support::Error Failure(std::string message, bool authority = false) {
  return support::Error(std::move(message), 0,
                        authority ? std::string(kAuthorityFailure) : std::string());
}

support::Error EscapeError(std::string_view s, std::size_t i, bool authority) {
  return Failure("invalid URL escape " + support::Quote(s.substr(i, 3)), authority);
}

// Checks that every "%" in `s` starts a two-digit hex escape.
support::Status CheckEscapes(std::string_view s, bool authority) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return EscapeError(s, i, authority);
    }
    i += 2;
  }
  return support::Ok();
}

// Decodes a host name or zone. In a host name an escape may only encode a
// byte above 0x7F or "%" itself; a zone may escape anything.
support::Result<std::string> DecodeHostPart(std::string_view s, bool zone) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s, i, true);
      }
      if (!zone && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s, i, true);
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !IsUnreservedOrSubDelim(c)) {
      return Failure("invalid character " + support::Quote(std::string_view(&c, 1)) +
                         (zone ? " in IPv6 zone" : " in host name"),
                     true);
    }
    out.push_back(c);
  }
  return out;
}

// ":digits" or empty; returns the digits.
support::Result<std::string> ParsePort(std::string_view colon_port) {
  if (colon_port.empty()) return std::string();
  bool ok = colon_port[0] == ':' && colon_port.size() <= 6;
  long value = 0;
  for (std::size_t i = 1; ok && i < colon_port.size(); ++i) {
    if (!IsDigit(colon_port[i])) {
      ok = false;
      break;
    }
    value = value * 10 + (colon_port[i] - '0');
  }
  if (!ok || value > 65535) {
    return Failure("invalid port " + support::Quote(colon_port) + " after host", true);
  }
  return std::string(colon_port.substr(1));
}

support::Status ParseHost(std::string_view h, Url& url) {
  if (!h.empty() && h[0] == '[') {
    const auto close = h.rfind(']');
    if (close == std::string_view::npos) return Failure("missing ']' in host", true);
    ASSIGN_OR_RETURN(url.port, ParsePort(h.substr(close + 1)));
    std::string_view literal = h.substr(1, close - 1);
    std::string zone;
    if (const auto z = literal.find("%25"); z != std::string_view::npos) {
      ASSIGN_OR_RETURN(zone, DecodeHostPart(literal.substr(z + 3), true));
      if (zone.empty()) return Failure("empty IPv6 zone in host", true);
      literal = literal.substr(0, z);
    } else if (const auto pct = literal.find('%'); pct != std::string_view::npos) {
      return EscapeError(literal, pct, true);
    }
    auto addr = ParseAddr(literal);
    if (!addr || addr->Is4()) {
      return Failure("invalid IPv6 address " + support::Quote(literal) + " in host", true);
    }
    url.host = std::string(literal);
    if (!zone.empty()) url.host += "%" + zone;
    url.bracketed = true;
    return support::Ok();
  }
  std::string_view name = h;
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    ASSIGN_OR_RETURN(url.port, ParsePort(h.substr(colon)));
    name = h.substr(0, colon);
  }
  ASSIGN_OR_RETURN(url.host, DecodeHostPart(name, false));
  return support::Ok();
}

support::Status ParseAuthority(std::string_view authority, std::size_t offset, Url& url) {
  std::string_view host = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!IsUnreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') {
        return Failure("invalid user information", true);
      }
    }
    RETURN_IF_ERROR(CheckEscapes(userinfo, true));
    url.has_userinfo = true;
    url.userinfo_begin = offset;
    url.userinfo_end = offset + at + 1;
    host = authority.substr(at + 1);
  }
  return ParseHost(host, url);
}

}  // namespace

support::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Failure("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    RETURN_IF_ERROR(CheckEscapes(rest.substr(hash + 1), false));
    rest = rest.substr(0, hash);
  }
  std::size_t offset = 0;  // of `rest` in `text`
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        url.scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s + 32 : s));
      }
      rest = rest.substr(i + 1);
      offset = i + 1;
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Failure("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    url.has_authority = true;
    const std::string_view after = rest.substr(2);
    const auto slash = after.find('/');
    const std::string_view authority = after.substr(0, slash);
    RETURN_IF_ERROR(ParseAuthority(authority, offset + 2, url));
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  }
  RETURN_IF_ERROR(CheckEscapes(rest, false));
  return url;
}

std::string Redact(std::string_view text, const Url& url) {
  if (url.has_userinfo && url.userinfo_end <= text.size() && url.userinfo_begin <= url.userinfo_end) {
    std::string out(text.substr(0, url.userinfo_begin));
    out.append(text.substr(url.userinfo_end));
    return out;
  }
  if (!url.has_authority && !url.scheme.empty()) {
    const std::size_t begin = url.scheme.size() + 1;
    if (begin <= text.size()) {
      const std::string_view opaque = text.substr(begin);
      const std::string_view head = opaque.substr(0, opaque.find_first_of("/?#"));
      if (const auto at = head.rfind('@'); at != std::string_view::npos) {
        std::string out(text.substr(0, begin));
        out.append(opaque.substr(at + 1));
        return out;
      }
    }
  }
  return std::string(text);
}

std::string RedactUnparsed(std::string_view text, bool* removed) {
  if (removed) *removed = false;
  const auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < slashes + 2) return std::string(text);
  if (removed) *removed = true;
  std::string out(text.substr(0, slashes + 2));
  out.append(text.substr(at + 1));
  return out;
}

}  // namespace sovereignty

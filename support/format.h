// File: format.h
//
// The text conventions of every message the operator writes:
//   %q  Quote(s)       a double-quoted string with backslash escapes
//   %v  List(items)    entries separated by single spaces inside brackets: [EU EEA]
//   %d  std::to_string
//   %w  Wrap(err, ctx) in result.h
// Quote follows the usual escaping rules of Go-style %q, so messages read the
// same as those of the rest of the platform: printable characters stay as they
// are; \a \b \f \n \r \t \v \\ \" are escaped by name; other control bytes and
// invalid UTF-8 bytes become \xHH; other non-printable code points become
// \uHHHH or \UHHHHHHHH.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// %q of a string.
std::string Quote(std::string_view s);

// Appends %q of `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// %v of a list of strings: "[a b c]"; an empty list is "[]".
std::string List(std::span<const std::string> items);
std::string List(std::span<const std::string_view> items);
inline std::string List(const std::vector<std::string>& items) {
  return List(std::span<const std::string>(items));
}

// %q of each entry inside brackets, as %q of a list prints: ["a" "b"].
std::string QuoteList(std::span<const std::string> items);

// True when the code point prints as itself under %q (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length in bytes; an invalid or truncated sequence yields U+FFFD with
// length 1 (and `valid` false). `s` must not be empty.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (a valid code point) to `out`.
void AppendRune(std::string& out, char32_t r);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character: where a byte cut would split a valid multi-byte
// sequence, the whole character is left out. Bytes of `s` that are not valid
// UTF-8 are cut like single bytes. Use it for every length limit on text
// that is later encoded as JSON (event notes, condition messages).
std::string_view Utf8Prefix(std::string_view s, std::size_t max_bytes);

// White space as Unicode's White_Space property has it (ASCII and Unicode
// spaces, U+0085, U+2028, U+2029).
bool IsSpace(char32_t r);
// Length in bytes of the white-space character that starts / ends `s`, or 0.
std::size_t LeadingSpaceLength(std::string_view s);
std::size_t TrailingSpaceLength(std::string_view s);
// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The shortest text that reads back as the same double, in the notation of
// Go's strconv.FormatFloat(v, fmt, -1, 64):
//   'f'  plain decimal:        "0.000001", "1000000"
//   'e'  exponent, 2+ digits:  "1e+21", "1.5e-07"
//   'g'  'e' when the exponent is below -4 or at least 6, else 'f'
//        ("50", "0.5", "1e+06", "1e-05")
// Infinities and NaN are "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt);

}  // namespace support

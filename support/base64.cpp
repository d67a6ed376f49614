/*
 * Encodes and decodes base64 in the standard and URL-safe alphabets. Encoding turns each 3 bytes
 * into 4 characters and ends a 1- or 2-byte tail with 2 or 3 characters plus optional padding.
 * Both public decoders share one routine that gathers 6 bits per character and emits a byte
 * whenever 8 are held. That routine skips line breaks and treats padding as required, forbidden or
 * optional.
 */
#include "support/base64.h"

#include <array>

namespace support {
namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Base64Alphabet a) { return a == Base64Alphabet::kUrl ? kUrlChars : kStandardChars; }

// The value of each byte in `chars`, -1 for the others.
std::array<int, 256> Reverse(std::string_view chars) {
  std::array<int, 256> rev;
  rev.fill(-1);
  // Maps each alphabet byte to its index, so decoding a character is one lookup.
  for (std::size_t i = 0; i < chars.size(); ++i) rev[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
  return rev;
}

enum class Padding { kRequired, kForbidden, kOptional };

Error Illegal(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

bool LineBreak(char c) { return c == '\r' || c == '\n'; }

Result<std::string> Decode(std::string_view in, Base64Alphabet alphabet, Padding padding) {
  static const std::array<int, 256> kStandardRev = Reverse(kStandardChars);
  static const std::array<int, 256> kUrlRev = Reverse(kUrlChars);
  const std::array<int, 256>& rev = alphabet == Base64Alphabet::kUrl ? kUrlRev : kStandardRev;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  std::size_t count = 0;  // alphabet characters read
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (LineBreak(c)) continue;
    if (c == '=') {
      // Padding completes the last group of two or three characters.
      const std::size_t group = count % 4;
      if (padding == Padding::kForbidden || group < 2) return Illegal(i);
      std::size_t needed = 4 - group;
      std::size_t j = i;
      // Line breaks may sit between '=' characters, and after them only line breaks may follow.
      for (; j < in.size() && needed > 0; ++j) {
        if (LineBreak(in[j])) continue;
        if (in[j] != '=') return Illegal(j);
        --needed;
      }
      // Too few '=' reports the end of the input as the bad position.
      if (needed > 0) return Illegal(in.size());
      for (; j < in.size(); ++j) {
        if (!LineBreak(in[j])) return Illegal(j);
      }
      return out;
    }
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++count;
    // Two characters give 12 bits: one byte goes out and 4 bits stay for the next character. The
    // unused bits of a final group are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  const std::size_t group = count % 4;
  // A lone last character carries 6 bits, never a whole byte, so it is refused in every mode. An
  // unfinished group without '=' is refused only when padding is required.
  if (group == 1 || (group != 0 && padding == Padding::kRequired)) return Illegal(in.size());
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in, Base64Encoding encoding) {
  const std::string_view chars = Chars(encoding.alphabet);
  std::string out;
  // The padded length: for example, 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The condition i + 2 < size stops before a tail of one or two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  // One leftover byte (8 bits) is written as two characters covering 12 bits, the low 4 zero, then
  // "=". Two bytes (16 bits) become three characters and "=".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (encoding.padded) out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (encoding.padded) out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding) {
  // Padded encodings require the final padding; unpadded ones refuse any '='.
  return Decode(text, encoding.alphabet, encoding.padded ? Padding::kRequired : Padding::kForbidden);
}

Result<std::string> Base64DecodeAnyPadding(std::string_view text, Base64Alphabet alphabet) {
  return Decode(text, alphabet, Padding::kOptional);
}

}  // namespace support

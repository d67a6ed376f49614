// File: base64.h
//
// Base64 in the four forms Go names: standard and URL-safe alphabets, each
// with or without "=" padding. Secret and ConfigMap bytes and kubeconfig data
// are standard padded; continue tokens and JWT segments URL-safe unpadded.
//
//   support::Base64Encode("hello")                           // "aGVsbG8="
//   support::Base64Encode("\xfb\xff", support::kBase64RawUrl)  // "-_8"
//   ASSIGN_OR_RETURN(std::string raw, support::Base64Decode(text));
//
// Decoding skips line breaks ("\r", "\n") as Go does and reports the first
// bad byte: "illegal base64 data at input byte 4".
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrl,       // A-Z a-z 0-9 - _
};

struct Base64Encoding {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  bool padded = true;
};

inline constexpr Base64Encoding kBase64Std{Base64Alphabet::kStandard, true};
inline constexpr Base64Encoding kBase64RawStd{Base64Alphabet::kStandard, false};
inline constexpr Base64Encoding kBase64Url{Base64Alphabet::kUrl, true};
inline constexpr Base64Encoding kBase64RawUrl{Base64Alphabet::kUrl, false};

std::string Base64Encode(std::string_view bytes, Base64Encoding encoding = kBase64Std);

// Strict about padding, as Go's decoders are: a padded encoding needs the
// padding of its last group, an unpadded one refuses "=".
Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding = kBase64Std);

// Accepts the text with or without the padding of its last group (what
// kubeconfig files and hand-written Secrets sometimes carry).
Result<std::string> Base64DecodeAnyPadding(std::string_view text,
                                           Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace support

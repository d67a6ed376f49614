// File: random.h
//
// Random text from the system's cryptographic random source (getrandom),
// for nonces, identifiers and tokens that must not be guessed.
//
//   ASSIGN_OR_RETURN(std::string nonce, support::RandomHex(32));  // 64 hex digits
#pragma once

#include <cstddef>
#include <string>

#include "support/result.h"

namespace support {

// `n` random bytes as 2n lower-case hexadecimal characters. Fails only when
// the system's random source cannot be read.
Result<std::string> RandomHex(std::size_t n);

}  // namespace support

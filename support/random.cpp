/*
 * Fills n bytes from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted (EINTR, retried). It then writes each byte as two hex digits, high nibble first; n
 * of 0 gives an empty string.
 */
#include "support/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace support {

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("reading the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace support

// Fuzzes the parsers of the sovereignty checks (image references, URLs, IP
// addresses, address ranges, host patterns) and the endpoint check built on
// them, checking invariants that must hold for any input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/sovereignty/sovereignty.h"

namespace {

// Aborting is how a libFuzzer target reports a broken invariant: the input is saved as a crash.
void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckAddr(std::string_view s) {
  auto addr = sovereignty::ParseAddr(s);
  if (addr) {
    // Canonical text parses back to the same address.
    auto again = sovereignty::ParseAddr(addr->ToString());
    Require(again && *again == *addr);
  }
  // The comparison with inet_pton is skipped for zoned input, which the C library does not parse,
  // and for input with an embedded NUL, which c_str() would cut short.
  if (s.find('%') == std::string_view::npos && s.find('\0') == std::string_view::npos) {
    const std::string text(s);
    unsigned char buf[16];
    const bool v6 = text.find(':') != std::string::npos;
    const bool want = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
    Require(want == addr.has_value());
    if (want) Require(std::memcmp(buf, addr->bytes(), v6 ? 16 : 4) == 0);
  }
  if (auto prefix = sovereignty::ParsePrefix(s)) {
    // A parsed prefix holds its address with host bits cleared and no zone, so it must contain
    // that address, and its text must parse back to an equal prefix.
    Require(prefix->Contains(prefix->addr()));
    auto again = sovereignty::ParsePrefix(prefix->ToString());
    Require(again && *again == *prefix);
  }
}

void CheckUrl(std::string_view s) {
  if (auto url = sovereignty::ParseUrl(s); url && url->has_userinfo) {
    const std::string shown = sovereignty::Redact(s, *url);
    Require(shown.size() < s.size());
  }
  // Built once on the first call and reused for every input; the "*" entry lets names pass the
  // host check, while address literals still need one of the two listed ranges.
  static const sovereignty::Policy policy([] {
    sovereignty::PolicyFields f;
    f.allowed_egress_hosts = {"*.example.org", "api.example.com", "svc-?.internal", "*"};
    f.allowed_egress_cidrs = {"10.0.0.0/8", "2001:db8::/32"};
    return f;
  }());
  const auto found = sovereignty::CheckEndpoint(policy, s);
  // CheckEndpoint returns after its first invalid-url finding and otherwise adds at most one
  // egress finding, so two or more findings break its contract.
  Require(found.size() <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)sovereignty::ParseImage(s);
  CheckAddr(s);
  CheckUrl(s);
  // A '|' splits the input into pattern and host, so the fuzzer can vary both sides of
  // HostMatches; otherwise the whole input is the pattern.
  if (const auto bar = s.find('|'); bar != std::string_view::npos) {
    (void)sovereignty::HostMatches(s.substr(0, bar), s.substr(bar + 1));
  } else {
    (void)sovereignty::HostMatches(s, "a.example.org");
  }
  return 0;
}

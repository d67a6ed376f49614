#include "support/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace support {
namespace {

TEST(RandomHex, LengthAndAlphabet) {
  for (std::size_t n : {0u, 1u, 16u, 32u, 300u}) {
    SCOPED_TRACE(n);
    Result<std::string> s = RandomHex(n);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->size(), 2 * n);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
  }
}

TEST(RandomHex, DrawsAreDistinctAndUseEveryDigit) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> s = RandomHex(32);
    ASSERT_TRUE(s);
    seen.insert(*s);
    digits.insert(s->begin(), s->end());
  }
  EXPECT_EQ(seen.size(), 64u);
  // 64 draws of 64 digits each: a digit missing from all of them means the
  // bytes are not spread over the whole range.
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace support

/*
 * Checks that Split keeps empty and space-padded pieces, including those at either end. Also
 * checks that SplitCommaList trims tabs and newlines, drops empty items and keeps inner spaces.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Split, KeepsEveryPiece) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {" a , b ", {" a ", " b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Split(c.in, ','), c.want);
  }
  // Split works for any separator, as when an Accept header entry is split at ';'.
  EXPECT_EQ(Split("text/html;q=0.9", ';'), (std::vector<std::string_view>{"text/html", "q=0.9"}));
}

TEST(SplitCommaList, TrimsAndDropsEmptyItems) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"team-a", {"team-a"}},
      {" a, b,,c ", {"a", "b", "c"}},
      {"netgo,\tosusergo\n", {"netgo", "osusergo"}},
      {"a b,c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitCommaList(c.in), c.want);
  }
}

}  // namespace
}  // namespace support

/*
 * Checks ParseQuantity and Quantity against hand-worked values. Accepted texts are checked for
 * their canonical String(), Value() and MilliValue(), and each is reparsed from its canonical
 * text. Rejected texts must give an exact error message. Comparison and sign are checked across
 * formats, and += must keep the left operand's format and saturate instead of wrapping.
 */
#include "support/quantity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace support {
namespace {

// Value() and MilliValue() saturate to this; 1Ei in thousandths (2^60 * 1000) and 16Ei in units
// (2^64) both exceed it.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

TEST(ParseQuantity, CanonicalFormAndValues) {
  // One accepted input with its canonical text and its values rounded up in magnitude. For
  // example, "100m" has value 1 because 0.1 rounds away from zero, and "1.5Gi" is 1.5 * 1024 Mi,
  // so it prints as 1536Mi.
  struct Case {
    std::string in;
    std::string canonical;
    std::int64_t value, milli;
  } cases[] = {
      {"0", "0", 0, 0},
      {"-0", "0", 0, 0},
      {"0Gi", "0", 0, 0},
      {"000", "0", 0, 0},
      {"1", "1", 1, 1000},
      {"+5", "5", 5, 5000},
      {"1Gi", "1Gi", 1LL << 30, 1000LL << 30},
      {"512Mi", "512Mi", 512LL << 20, 512000LL << 20},
      {"1024Ki", "1Mi", 1 << 20, 1000LL << 20},
      {"1536Mi", "1536Mi", 1536LL << 20, 1536000LL << 20},
      {"1.5Gi", "1536Mi", 1536LL << 20, 1536000LL << 20},
      {"1Ei", "1Ei", 1LL << 60, kMaxInt64},  // milli value saturates
      {"0.5Ki", "512", 512, 512000},
      {"1023Ki", "1023Ki", 1023 * 1024, 1023000 * 1024},
      {"1000", "1k", 1000, 1000000},
      {"1000Ki", "1000Ki", 1024000, 1024000000},
      {"100m", "100m", 1, 100},
      {"1500m", "1500m", 2, 1500},
      {"1.5", "1500m", 2, 1500},
      {"0.5", "500m", 1, 500},
      {".5", "500m", 1, 500},
      {"1.", "1", 1, 1000},
      {"1000m", "1", 1, 1000},
      {"1k", "1k", 1000, 1000000},
      {"1.5k", "1500", 1500, 1500000},
      {"12M", "12M", 12000000, 12000000000},
      {"1E", "1E", 1000000000000000000, kMaxInt64},
      {"1000E", "1000E", kMaxInt64, kMaxInt64},
      {"100n", "100n", 1, 1},
      {"1u", "1u", 1, 1},
      {"0.1n", "1n", 1, 1},   // finer than nano rounds up
      {"1e3", "1e3", 1000, 1000000},
      {"1E3", "1e3", 1000, 1000000},
      {"1.5e3", "1500", 1500, 1500000},
      {"5e-1", "500e-3", 1, 500},
      {"1e+3", "1e3", 1000, 1000000},
      {"1e-20", "1e-9", 1, 1},
      {"0e9999999999999999999", "0", 0, 0},
      {"-1Gi", "-1Gi", -(1LL << 30), -(1000LL << 30)},
      {"-100m", "-100m", -1, -100},
      {"-0.1n", "-1n", -1, -1},
      {"-1.5", "-1500m", -2, -1500},
      {"16Ei", "9223372036854775807", kMaxInt64, kMaxInt64},  // binary SI is capped
  };
  // Reparsing the canonical text must give an equal value and the same text again; for these
  // inputs the first print is already stable, unlike the binary case below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = ParseQuantity(c.in);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->Value(), c.value);
    EXPECT_EQ(q->MilliValue(), c.milli);
    auto again = ParseQuantity(q->String());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *q);
    EXPECT_EQ(again->String(), c.canonical);
  }
}

// 664687.5Ki is 664687.5 * 1024 = 680640000 units. The .5 leaves a remainder of 512, so no binary
// suffix divides it and it prints bare; read as decimal SI, the same number divides by 1000 and
// prints as 680640k.
TEST(ParseQuantity, BinaryWithoutSuffixReadsBackAsDecimal) {
  // A binary-SI value with no whole 1024 factor prints as a plain number, which
  // reads back in decimal SI: the value survives, the text may get shorter.
  auto q = ParseQuantity("664687.5Ki");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->String(), "680640000");
  auto back = ParseQuantity(q->String());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *q);
  EXPECT_EQ(back->String(), "680640k");
}

// Each rejection carries one of three messages. The syntax message covers text outside the
// number-and-suffix shape; the suffix message covers a fitting shape with an unknown suffix
// (lower-case "ki", "K", a bare "e"); the size message covers magnitudes of 10^29 and above.
TEST(ParseQuantity, RejectsGarbage) {
  const std::string format =
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::string suffix = "unable to parse quantity's suffix";
  const std::string large = "quantity is too large (the magnitude must stay below 10^29)";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", format},       {"-", format},       {".", format},      {"Gi", format},
      {"abc", format},    {"1 Gi", format},    {"1.5.5", format},  {"1Gi ", format},
      {"--1", format},    {"1e3.5", format},   {"1Gix", format},   {"1x", format},
      {"1KiB", format},   {"1GB", format},     {" 1", format},     {"1e", suffix},
      {"1Ki5", suffix},   {"1ki", suffix},     {"1K", suffix},     {"1mi", suffix},
      {"1e+", suffix},    {"1kk", suffix},     {"1e1000", large},  {"1e29", large},
      {"100000000000000000000000000000", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = ParseQuantity(c.in);
    // The streamed String() runs only when the assertion fails, that is when q does hold a value.
    ASSERT_FALSE(q) << q->String();
    EXPECT_EQ(q.error().message, c.want);
  }
  // Just below the limit still parses and prints back exactly.
  auto near = ParseQuantity("99999999999999999999999999999");
  // Twenty-nine nines is 10^29 - 1, the largest magnitude accepted.
  ASSERT_TRUE(near) << near.error().message;
  EXPECT_EQ(near->String(), "99999999999999999999999999999");
}

TEST(Quantity, CompareAndSign) {
  // Dereferences without a check, so every text passed here must parse.
  auto q = [](std::string_view s) { return *ParseQuantity(s); };
  EXPECT_EQ(q("1Gi").Compare(q("1073741824")), 0);
  EXPECT_EQ(q("1Gi"), q("1024Mi"));
  // 1G is 10^9 and 1Gi is 1073741824, so the binary one is larger.
  EXPECT_EQ(q("1G").Compare(q("1Gi")), -1);
  EXPECT_EQ(q("1Gi").Compare(q("1G")), 1);
  EXPECT_LT(q("-1"), q("0"));
  EXPECT_LT(q("999m"), q("1"));
  EXPECT_GT(q("1n"), q("0"));
  EXPECT_EQ(q("-1Gi").Sign(), -1);
  EXPECT_EQ(q("0").Sign(), 0);
  EXPECT_EQ(q("1n").Sign(), 1);
  EXPECT_TRUE(q("0Ki").IsZero());
  EXPECT_FALSE(q("1n").IsZero());
  EXPECT_TRUE(Quantity().IsZero());
  EXPECT_EQ(Quantity().String(), "0");
  EXPECT_EQ(Quantity::FromValue(1 << 30, QuantityFormat::kBinarySI).String(), "1Gi");
  EXPECT_EQ(Quantity::FromMilli(1500).String(), "1500m");
  EXPECT_DOUBLE_EQ(q("1.5Gi").AsApproximateDouble(), 1.5 * (1 << 30));
}

TEST(Quantity, SumsKeepTheirFormatAndSaturate) {
  auto q = [](std::string_view s) { return *ParseQuantity(s); };
  Quantity sum = q("500m");
  sum += q("0.5");
  EXPECT_EQ(sum, q("1"));
  EXPECT_EQ(sum.String(), "1");
  Quantity mem = q("512Mi");
  mem += q("512Mi");
  EXPECT_EQ(mem.String(), "1Gi");
  mem += q("-1Gi");
  EXPECT_TRUE(mem.IsZero());
  // Two of the largest quantities do not wrap around.
  Quantity big = q("99999E24");
  // Each operand is 9.9999 * 10^28, just under the 10^29 parse limit, so the sum would be near 2 *
  // 10^29; only the order against one operand is checked.
  big += q("99999E24");
  EXPECT_GT(big, q("99999E24"));
  Quantity low = q("-99999E24");
  low += q("-99999E24");
  EXPECT_LT(low, q("-99999E24"));
}

}  // namespace
}  // namespace support

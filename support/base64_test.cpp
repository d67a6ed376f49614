/*
 * Tests the Base64 encoder and decoders against fixed tables. Each of the four encoding forms
 * (padded or raw, standard or URL alphabet) is checked for exact output and for reading back to
 * the same bytes. Decoding is checked for strict padding and for error texts that give the offset
 * of the first bad byte. The any-padding decoder is checked to take padded and unpadded text
 * alike.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Base64, EncodesInTheFourForms) {
  struct Case {
    std::string in;
    std::string std, raw_std, url, raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"hello", "aGVsbG8=", "aGVsbG8", "aGVsbG8=", "aGVsbG8"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\xfb\xff", 3), "APv/", "APv/", "APv_", "APv_"},
  };
  // Each input is compared with all four fixed outputs before the round trips, so an encoder and
  // decoder that agree on a wrong alphabet still fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, kBase64RawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, kBase64Url), c.url);
    EXPECT_EQ(Base64Encode(c.in, kBase64RawUrl), c.raw_url);
    for (Base64Encoding e : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
      auto back = Base64Decode(Base64Encode(c.in, e), e);
      // ASSERT ends the test on a failed decode, so `*back` is never read from an error.
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, c.in);
    }
  }
}

// The offsets follow where decoding stops: "aGVsbG8" fails at byte 7, its length, since the last
// group needs padding; "Zg==Zg==" fails at byte 4, where data follows padding; "\r\n" is skipped
// but a space is not.
TEST(Base64, DecodingIsStrictAboutPaddingAndNamesTheBadByte) {
  struct Case {
    const char* name;
    std::string in;
    Base64Encoding enc;
    std::string want;  // the bytes, or the error text
    bool ok;
  } cases[] = {
      {"padded", "aGVsbG8=", kBase64Std, "hello", true},
      {"line breaks are skipped", "aGVs\r\nbG8=\n", kBase64Std, "hello", true},
      {"padding missing", "aGVsbG8", kBase64Std, "illegal base64 data at input byte 7", false},
      {"padding short", "Zg=", kBase64Std, "illegal base64 data at input byte 3", false},
      {"padding too early", "Z===", kBase64Std, "illegal base64 data at input byte 1", false},
      {"data after padding", "Zg==Zg==", kBase64Std, "illegal base64 data at input byte 4", false},
      {"raw refuses padding", "Zg==", kBase64RawStd, "illegal base64 data at input byte 2", false},
      {"raw", "Zg", kBase64RawStd, "f", true},
      {"one character left", "Zm9vZ", kBase64RawStd, "illegal base64 data at input byte 5", false},
      {"wrong alphabet", "-_8", kBase64RawStd, "illegal base64 data at input byte 0", false},
      {"url alphabet", "-_8", kBase64RawUrl, "\xfb\xff", true},
      {"standard characters in url", "+/8", kBase64RawUrl, "illegal base64 data at input byte 0", false},
      {"space is not skipped", "Zm9v Zm9v", kBase64Std, "illegal base64 data at input byte 4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.in, c.enc);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(Base64, AnyPaddingAcceptsBothForms) {
  // Padded, unpadded and line-broken text all decode alike; extra padding and a lone character
  // still fail, and the alphabet is a second argument.
  for (const char* in : {"aGVsbG8=", "aGVsbG8", "aGVs\nbG8"}) {
    auto got = Base64DecodeAnyPadding(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message;
    EXPECT_EQ(*got, "hello");
  }
  EXPECT_FALSE(Base64DecodeAnyPadding("aGVsbG8=="));
  EXPECT_FALSE(Base64DecodeAnyPadding("a"));
  EXPECT_EQ(*Base64DecodeAnyPadding("-_8", Base64Alphabet::kUrl), "\xfb\xff");
}

}  // namespace
}  // namespace support

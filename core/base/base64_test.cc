#include "core/base/base64.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(Base64Test, StandardAlphabetPadded) {
  // The test vectors of RFC 4648, then the two characters that differ
  // between the alphabets.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {"\xfb\xff", "+/8="}, {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(base64_encode(bytes), want) << want;
}

TEST(Base64Test, StandardDecodeTakesBackWhatTheEncoderWrites) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foobar"), std::string("\xfb\xff"), std::string("\0\x01\0", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << base64_encode(bytes);
  }
  // Wrong length, stray characters, the other alphabet, misplaced or extra
  // padding, and set bits under the padding.
  for (const char* bad : {"Zg=", "Zm9", "Zm9v\n", "-_8=", "Z===", "=Zg=", "Zm=v", "Zh==", "Zm9=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64Test, UrlAlphabetUnpadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(base64url_encode_unpadded(bytes), want) << want;
}

}  // namespace
}  // namespace tarvon

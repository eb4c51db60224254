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

TEST(Base64Test, UrlAlphabetUnpadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(base64url_encode_unpadded(bytes), want) << want;
}

}  // namespace
}  // namespace tarvon

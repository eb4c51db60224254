#include "core/attach/utf8_lossy.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(Utf8LossyTest, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82" "x", r + "x"},            // one replacement for the well-formed prefix
      {"\xE0\x80\x80", r + r + r},          // overlong: the second byte is out of range
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

}  // namespace
}  // namespace tarvon

#include "core/base/json_text.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(JsonTextTest, WholeTextMustBeOneValue) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":[1,\"\\u0000\"]} \n", true},
      {"[1]", true},
      {"null", true},
      {"", false},
      {"{} x", false},
      {std::string("{}\0", 3), false},              // nlohmann alone stops at the NUL
      {std::string("{}\0junk}", 8), false},
      {std::string("{\"a\":\"\0\"}", 9), false},    // raw NUL inside a string
      {"\xEF\xBB\xBF{}", false},                    // a byte-order mark is not white space
      {"{\"a\":\"\xff\"}", false},                  // not UTF-8
      {"{\"a\":1,}", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(!parse_json_text(text).is_discarded(), ok) << text;
  EXPECT_EQ(parse_json_text(R"({"b":1,"a":2})").size(), 2u);
}

}  // namespace
}  // namespace tarvon

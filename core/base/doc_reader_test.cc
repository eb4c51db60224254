#include "core/base/doc_reader.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

constexpr FieldDef kFields[] = {{"v", Presence::Optional}, {"n", Presence::Default}};

Result<std::string> read_v(const std::string& doc) {
  std::string v;
  auto st = read_record_document(doc, "Probe", kFields, 0, [&](DocReader& r, size_t i) -> DocStatus {
    if (i == 0) return r.read_raw_value(v);
    uint32_t n;
    return r.read_u32(n);
  });
  if (!st) return fail(st.error());
  return v;
}

TEST(DocReaderTest, FieldValuesNestAtMost127LevelsWithTheRecord) {
  // The record's own object is level 1: 126 more levels read, 127 fail.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto ok = read_v("{\"v\":" + nested(126) + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, nested(126));
  auto bad = read_v("{\"v\":" + nested(127) + "}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "recursion limit exceeded at line 1 column 132");
  // The same depth under a key that names no field is skipped.
  EXPECT_TRUE(read_v("{\"w\":" + nested(500) + "}"));
}

TEST(DocReaderTest, UnsignedAndFloatMessages) {
  struct Case {
    std::string doc, message;
  };
  const Case cases[] = {
      {"{\"n\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"n\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"n\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"{\"n\":99999999999999999999}",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 25"},
      {"{\"n\":01}", "invalid number at line 1 column 7"},
      {"{\"n\":1e999}", "number out of range at line 1 column 10"},
      {"{\"n\":nul}", "expected ident at line 1 column 9"},
      {"{\"n\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {"{\"v\":1 \"n\":1}", "expected `,` or `}` at line 1 column 8"},
      {"{\"v\" 1}", "expected `:` at line 1 column 6"},
      {"{\"v\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_v(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.message) << c.doc;
  }
}

TEST(DocReaderTest, ExpectedWordsForms) {
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(expected_words(two), "`a` or `b`");
  EXPECT_EQ(expected_words(three), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace tarvon

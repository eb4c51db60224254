/*
 * Checks DocReader through whole small documents: depth limits, the wording and column of error
 * messages, and tagged records. Plain records pass through read_v, which turns a failure into the
 * library's error type, while tagged ones use a reader directly and must call finish() themselves.
 * Columns count characters from 1, so the expected positions depend on the exact spelling of each
 * document.
 */
#include "core/base/doc_reader.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Neither field is required, so a case may give just one of them, or only an unknown key.
constexpr FieldDef kFields[] = {{"v", Presence::Optional}, {"n", Presence::Default}};

Result<std::string> read_v(const std::string& doc) {
  std::string v;
  auto st = read_record_document(doc, "Probe", kFields, 0, [&](DocReader& r, size_t i) -> DocStatus {
    // `v` is kept as its source text, which lets a test compare nesting exactly. `n` is read and
    // dropped, since only its type and range checks matter here.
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
  // The prefix `{"v":` takes 5 characters and the 127th bracket opens level 128, so reading stops
  // at column 5 + 127 = 132.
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
    // Each document here must fail; a success ends the test before error() is touched.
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

// An internally tagged record of two shapes: "a" has the field x, "b"
// the fields y (required) and z.
struct Tagged {
  std::string word;
  std::string x, y, z;
};

std::string read_tagged(const std::string& doc, Tagged& t) {
  static constexpr std::string_view kWords[] = {"a", "b"};
  static constexpr FieldDef kA[] = {{"x", Presence::Default}};
  // `z` has a default, so the array form of "b" may stop after `y`; that is the minimum length of
  // 1 passed below.
  static constexpr FieldDef kB[] = {{"y", Presence::Required}, {"z", Presence::Default}};
  DocReader r(doc);
  DocStatus st = r.read_tagged_struct(
      "Probe", "tag", kWords,
      [&](size_t w) -> TaggedVariant {
        // The word must be stored before any field is read, because the field callback gets only
        // an index: 0 means `x` under "a" but `y` under "b".
        t.word = kWords[w];
        return w == 0 ? TaggedVariant{"A", kA, 0} : TaggedVariant{"B", kB, 1};
      },
      [&](size_t i) -> DocStatus { return r.read_string(t.word == "a" ? t.x : i == 0 ? t.y : t.z); });
  if (st) st = r.finish();
  return st ? std::string() : st.error().text();
}

TEST(DocReaderTest, TaggedRecords) {
  struct Case {
    std::string doc;
    std::string error;  // empty: reads as word/x/y/z
    std::string word, x, y, z;
  };
  // The tag is looked for through the whole object before the other keys are read, so it may come
  // last, and a truncated object fails even when its tag was already seen. Array lengths leave out
  // the tag: `["b","2","3","4","5"]` reports 4, at the closing bracket.
  const Case cases[] = {
      {R"({"tag":"a","x":"1"})", "", "a", "1", "", ""},
      {R"({"y":"2","z":"3","tag":"b"})", "", "b", "", "2", "3"},  // the tag after the record's keys
      {R"(["b","2"])", "", "b", "", "2", ""},
      {R"(["b","2","3"])", "", "b", "", "2", "3"},
      {R"({"tag":"a","y":"2"})", "unknown field `y`, expected `x` at line 1 column 14", "", "", "", ""},
      {R"({"x":"1"})", "missing field `tag` at line 1 column 9", "", "", "", ""},
      {R"({"tag":"a","tag":"a"})", "duplicate field `tag` at line 1 column 16", "", "", "", ""},
      {R"({"tag":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 10", "", "", "", ""},
      {R"({"tag":null})", "invalid type: null, expected variant identifier at line 1 column 11", "", "", "", ""},
      {R"({"tag":"b"})", "missing field `y` at line 1 column 11", "", "", "", ""},
      {R"(["b"])", "invalid length 0, expected struct B with 2 elements at line 1 column 5", "", "", "", ""},
      {R"(["b","2","3","4","5"])", "invalid length 4, expected struct B with 2 elements at line 1 column 21", "",
       "", "", ""},
      {"[]", "invalid length 0, expected internally tagged enum Probe at line 1 column 2", "", "", "", ""},
      {"7", "invalid type: integer `7`, expected internally tagged enum Probe at line 1 column 1", "", "", "", ""},
      {R"({"tag":"a",)", "EOF while parsing a value at line 1 column 11", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Tagged t;
    EXPECT_EQ(read_tagged(c.doc, t), c.error) << c.doc;
    // A failed read can leave `t` partly filled: `{"tag":"b"}` sets the word before `y` is found
    // missing. The members are therefore compared only after a success.
    if (!c.error.empty()) continue;
    EXPECT_EQ(t.word, c.word) << c.doc;
    EXPECT_EQ(t.x, c.x) << c.doc;
    EXPECT_EQ(t.y, c.y) << c.doc;
    EXPECT_EQ(t.z, c.z) << c.doc;
  }
}

}  // namespace
}  // namespace tarvon

/*
 * Exercises DocReader's record, sequence and depth rules by feeding it short JSON texts and
 * comparing the exact error text, position included. Record cases go through three_error, which
 * reads one struct and then checks the document's end; sequence cases drive read_seq with
 * callbacks that call back into the same reader, so nesting depth is counted across the recursive
 * calls.
 */
#include "core/base/doc_reader_ext.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Three plain text fields; unknown keys refused; "alt" names field 2.
DocStatus read_three(DocReader& r, std::string (&out)[3], bool deny_unknown) {
  static constexpr FieldDef kFields[] = {
      {"a", Presence::Required}, {"b", Presence::Default}, {"c", Presence::Optional}};
  // The number is an index into kFields, so "alt" fills out[2], and a clash between "c" and "alt"
  // is reported as a duplicate of `c`.
  static constexpr KeyAlias kAliases[] = {{"alt", 2}};
  // A minimum array length of 3 means that even the optional field needs an element in the array
  // form, if only null.
  return r.read_struct("Three", kFields, 3, [&](size_t i) { return r.read_string(out[i]); },
                       StructRules{deny_unknown, kAliases});
}

std::string three_error(std::string_view text, bool deny_unknown) {
  DocReader r(text);
  std::string out[3];
  DocStatus st = read_three(r, out, deny_unknown);
  // finish() runs only after a successful read; otherwise it would replace the first error.
  if (st) st = r.finish();
  return st ? std::string() : st.error().text();
}

TEST(DocReaderRulesTest, AliasesUnknownKeysAndShortArrays) {
  struct Case {
    std::string text;
    bool deny_unknown;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"a":"1","x":[1]})", false, ""},
      {R"({"a":"1","x":[1]})", true, "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 12"},
      {R"({"a":"1","alt":"2"})", true, ""},
      {R"({"a":"1","c":"2","alt":"3"})", false, "duplicate field `c` at line 1 column 22"},
      {R"({"a":"1","alt":"2","alt":"3"})", false, "duplicate field `c` at line 1 column 24"},
      // The count names the first field that cannot be left off: `b` has a
      // default, so an array ending after `a` stops at `c`.
      {R"(["1"])", false, "invalid length 2, expected struct Three with 3 elements at line 1 column 5"},
      {R"([])", false, "invalid length 0, expected struct Three with 3 elements at line 1 column 2"},
      {R"(["1","2",null])", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(three_error(c.text, c.deny_unknown), c.error) << c.text;
}

TEST(DocReaderRulesTest, SequencesReadElementByElement) {
  struct Case {
    std::string text;
    std::string error;
    size_t count;
  };
  // Columns follow what was consumed: `{}` is refused before it is taken, hence column 0, while
  // `true` is consumed first, hence column 5, its last letter.
  const Case cases[] = {
      {"[]", "", 0},
      {" [ 1 , 2 ] ", "", 2},
      {"[1,]", "trailing comma at line 1 column 4", 1},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", 1},
      {"[1", "EOF while parsing a list at line 1 column 2", 1},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0", 0},
      {"[true]", "invalid type: boolean `true`, expected i64 at line 1 column 5", 0},
  };
  for (const Case& c : cases) {
    DocReader r(c.text);
    size_t count = 0;
    DocStatus st = r.read_seq([&]() -> DocStatus {
      int64_t v = 0;
      TARVON_DOC_TRY(r.read_i64(v));
      // Reached only when the integer was read, so `[1,]` counts 1 and `[true]` counts 0.
      ++count;
      return {};
    });
    if (st) st = r.finish();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

// Nested sequences read into fields count against the depth limit.
TEST(DocReaderRulesTest, SequencesObeyTheDepthLimit) {
  // The lambda calls itself through the reference to `nest`, which therefore needs a declared
  // type. The innermost `[]` has no element and ends the recursion.
  std::function<DocStatus(DocReader&)> nest = [&](DocReader& r) -> DocStatus {
    return r.read_seq([&] { return nest(r); });
  };
  for (int depth : {127, 128}) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    DocReader r(text);
    DocStatus st = nest(r);
    if (depth == 127) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace tarvon

/*
 * Checks that the frame header reader takes the type and the one length field under each of its
 * three names, in object and array form, and refuses a second length.
 */
#include "core/records/frame_preamble.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

FramePreamble job12() { return FramePreamble{"job", 12}; }
FramePreamble success3() { return FramePreamble{"success", 3}; }
FramePreamble ping() { return FramePreamble{"ping", std::nullopt}; }

TEST(FramePreambleTest, ReadsTheHeaderLine) {
  // Rows with an empty error compare against the maker function; the others have none. [] reports
  // length 0 because type, the first field, is required. Two length keys fail as payload_len, the
  // field they share, even when that name is not in the text.
  run_doc_cases<FramePreamble>({
      {"job with members", R"({"type":"job","job_id":"j","task":{"a":[1]},"payload_len":12})", "", job12},
      {"result length", R"({"result_len":3,"type":"success"})", "", success3},
      {"extra length", R"({"type":"job","extra_len":12})", "", job12},
      {"type only", R"({"type":"ping"})", "", ping},
      {"null length", R"({"type":"ping","payload_len":null})", "", ping},
      {"array of two", R"(["job",12])", "", job12},
      {"array of one", R"(["ping"])", "", ping},
      {"empty array", "[]", "invalid length 0, expected struct FramePreamble with 2 elements", nullptr},
      {"array of three", R"(["job",12,1])", "trailing characters", nullptr},
      {"two length keys", R"({"type":"job","payload_len":1,"extra_len":2})", "duplicate field `payload_len`",
       nullptr},
      {"result and extra", R"({"type":"job","result_len":1,"extra_len":2})", "duplicate field `payload_len`",
       nullptr},
      {"one key twice", R"({"type":"job","extra_len":1,"extra_len":2})", "duplicate field `payload_len`", nullptr},
      {"negative length", R"({"type":"job","payload_len":-1})", "invalid value: integer `-1`, expected usize",
       nullptr},
      {"missing type", R"({"payload_len":1})", "missing field `type`", nullptr},
      {"wrong kind", R"("job")", R"(invalid type: string "job", expected struct FramePreamble)", nullptr},
  });
  // The duplicate is reported at the second length key, before its value.
  auto r = read_record<FramePreamble>(R"({"type":"job","payload_len":1,"extra_len":2})");
  ASSERT_FALSE(r.has_value());
  // Column 41 is the closing quote of "extra_len": the first length value stands at column 29 and
  // the second key takes columns 31 to 41.
  EXPECT_EQ(r.error().text(), "duplicate field `payload_len` at line 1 column 41");
}

}  // namespace
}  // namespace tarvon

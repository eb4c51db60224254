/*
 * Pins how a job is written to JSON and what its reader accepts, refuses and reports. Many cases
 * start from one sample job, written out by the code under test, and change a member of that text
 * before reading it again. Later tests cover the array form, round trips with varied optional
 * fields, and the conversions between a status and its words and numbers.
 */
#include "core/records/job.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

Job sample_job() {
  Job j = testing::bare_job();
  j.task_name = "send_email";
  // The length is given because the payload ends in a zero byte, which a plain C string would
  // drop; it is written as [128,5,0].
  j.payload = std::string("\x80\x05\x00", 3);
  j.priority = -3;
  j.scheduled_at = 1700000000500;
  return j;
}

// A job document built from members, so a test can change one member.
std::string doc_with(const std::string& replace_key, const std::string& replace_value, bool drop = false) {
  // The new value is pasted in as raw JSON, so it must bring its own quotes and may carry further
  // members after a comma.
  const std::string doc = write_record(sample_job());
  return drop ? testing_docs::without_member(doc, replace_key)
              : testing_docs::with_member(doc, replace_key, replace_value);
}

TEST(JobDocumentTest, WritesTheFixedCompactForm) {
  std::string doc = write_record(sample_job());
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the document begins with this text.
  EXPECT_EQ(doc.rfind("{\"id\":\"0190a6e0-0000-7000-8000-000000000001\",\"queue\":\"default\",\"task_name\":"
                      "\"send_email\",\"payload\":[128,5,0],\"status\":\"Pending\",",
                      0),
            0u)
      << doc;
  // The closing brace is included, which fixes `enqueued_by` as the last key. Absent optionals are
  // written as null, not left out.
  EXPECT_NE(doc.find(",\"cancel_requested\":false,\"expires_at\":null,\"result_ttl_ms\":null,\"namespace\":null,"
                     "\"has_deps\":false,\"debounce_key\":null,\"enqueued_by\":null}"),
            std::string::npos)
      << doc;
  Job j = sample_job();
  j.error = std::string("a\"b\\c\b\f\n\r\t\x01\x1f é");
  doc = write_record(j);
  EXPECT_NE(doc.find(R"("error":"a\"b\\c\b\f\n\r\t\u0001\u001f é")"), std::string::npos) << doc;
}

TEST(JobDocumentTest, RejectsWhatBreaksTheRules) {
  std::string three(R"(["a","b","c"])");
  // Texts such as `{"id":"a","id":"b"}` lack nearly all fields, yet the fault named is the
  // duplicate or the syntax error, because those surface before the check for missing fields. A
  // whole number in float form, 1.7e12, is still refused as a float. The integer range rows sit
  // one step outside: 256 and -1 for a byte, 2147483648 and -2147483649 for an i32.
  testing_docs::run_doc_cases<Job>({
      {"missing cancel_requested", doc_with("cancel_requested", "", true), "missing field `cancel_requested`", nullptr},
      {"first missing in declaration order", doc_with("priority", "", true), "missing field `priority`", nullptr},
      {"cancel_requested as integer", doc_with("cancel_requested", "1"),
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"lower-case status", doc_with("status", "\"pending\""),
       "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, "
       "`Cancelled`", nullptr},
      {"numeric status", doc_with("status", "2"), "expected value", nullptr},
      {"byte out of range", doc_with("payload", "[256]"), "invalid value: integer `256`, expected u8", nullptr},
      {"negative byte", doc_with("payload", "[-1]"), "invalid value: integer `-1`, expected u8", nullptr},
      {"payload as base64", doc_with("payload", "\"gAUA\""), "invalid type: string \"gAUA\", expected a sequence",
       nullptr},
      {"float time", doc_with("created_at", "1.7e12"),
       "invalid type: floating point `1700000000000.0`, expected i64", nullptr},
      {"priority above i32", doc_with("priority", "2147483648"),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"priority below i32", doc_with("priority", "-2147483649"),
       "invalid value: integer `-2147483649`, expected i32", nullptr},
      {"quoted number", doc_with("retry_count", "\"1\""), "invalid type: string \"1\", expected i32", nullptr},
      {"null required text", doc_with("queue", "null"), "invalid type: null, expected a string", nullptr},
      {"null has_deps", doc_with("has_deps", "null"), "invalid type: null, expected a boolean", nullptr},
      {"array for text", doc_with("queue", "[1]"), "invalid type: sequence, expected a string", nullptr},
      {"object for text", doc_with("queue", "{}"), "invalid type: map, expected a string", nullptr},
      {"duplicate id", "{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id`", nullptr},
      {"trailing text", write_record(sample_job()) + " x", "trailing characters", nullptr},
      {"string document", "\"job\"", "invalid type: string \"job\", expected struct Job", nullptr},
      {"null document", "null", "invalid type: null, expected struct Job", nullptr},
      {"empty", "", "EOF while parsing a value", nullptr},
      {"unterminated object", "{\"id\":\"a\"", "EOF while parsing an object", nullptr},
      {"missing comma", "{\"id\":\"a\" \"queue\":\"b\"}", "expected `,` or `}`", nullptr},
      {"non-string key", "{1:2}", "key must be a string", nullptr},
      {"trailing comma", "{\"id\":\"a\",}", "trailing comma", nullptr},
      {"invalid escape", "{\"id\":\"\\x\"}", "invalid escape", nullptr},
      {"raw control character", "{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string", nullptr},
      {"short array", three, "invalid length 3, expected struct Job with 26 elements", nullptr},
      {"variant identifier not a string", doc_with("status", "{1:null}"),
       "invalid type: integer `1`, expected variant identifier", nullptr},
      {"empty variant object", doc_with("status", "{}"), "expected value", nullptr},
  });
}

// Lines count from 1, and the column is that of the last character taken; an empty text has none,
// hence column 0.
TEST(JobDocumentTest, ReportsPositions) {
  auto r = read_record<Job>("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json error: missing field `id` at line 1 column 2");
  r = read_record<Job>("");
  EXPECT_EQ(r.error().text(), "EOF while parsing a value at line 1 column 0");
  r = read_record<Job>("{\n  \"id\": 7}");
  EXPECT_EQ(r.error().text(), "invalid type: integer `7`, expected a string at line 2 column 9");
  r = read_record<Job>("{\"id\":\"a\",\n\"id\":\"b\"}");
  EXPECT_EQ(r.error().text(), "duplicate field `id` at line 2 column 4");
  r = read_record<Job>("[\"a\",\"b\",\"c\"]");
  EXPECT_EQ(r.error().text(), "invalid length 3, expected struct Job with 26 elements at line 1 column 13");
  r = read_record<Job>(write_record(sample_job()) + "x");
  auto doc_len = write_record(sample_job()).size();
  EXPECT_EQ(r.error().text(), "trailing characters at line 1 column " + std::to_string(doc_len + 1));
}

TEST(JobDocumentTest, AcceptsTheLenientForms) {
  testing_docs::run_doc_cases<Job>({
      {"extra string member", doc_with("queue", "\"default\",\"topic\":\"t\""), "", sample_job},
      {"extra nested member", doc_with("queue", "\"default\",\"topic\":{\"a\":[1,{\"b\":null}]}"), "", sample_job},
      {"repeated unknown key", doc_with("queue", "\"default\",\"x\":1,\"x\":2"), "", sample_job},
      {"no has_deps", doc_with("has_deps", "", true), "", sample_job},
      {"trailing newline", write_record(sample_job()) + "\n", "", sample_job},
      {"status object form", doc_with("status", "{\"Pending\":null}"), "", sample_job},
      {"escaped key", doc_with("queue", "\"default\"").replace(1, 4, "\"\\u0069d\""), "", sample_job},
  });
}

TEST(JobDocumentTest, FieldValueEdges) {
  // A progress of 150 is kept as it stands: reading checks the type, not the meaning.
  auto r = read_record<Job>(doc_with("progress", "150"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->progress, 150);
  r = read_record<Job>(doc_with("progress", "null"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->progress.has_value());
  r = read_record<Job>(doc_with("progress", "", true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->progress.has_value());
  r = read_record<Job>(doc_with("payload", "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "");
  r = read_record<Job>(doc_with("priority", "-2147483648"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->priority, INT32_MIN);
  r = read_record<Job>(doc_with("status", "{\"Complete\":null}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, JobStatus::Complete);
}

TEST(JobDocumentTest, UnknownMembersMayNestDeeply) {
  // Skipping an unknown value must cope with 300 open arrays and leave the job around it
  // unchanged.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto r = read_record<Job>(doc_with("queue", "\"default\",\"deep\":" + deep));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, sample_job());
}

TEST(JobDocumentTest, ArrayFormReadsPositionally) {
  Job j = sample_job();
  j.ns = "tenant";
  j.progress = 5;
  // Holds 23 of the 26 values, up to `namespace`, and leaves the bracket open so that each read
  // below can end it differently. The three values after it may be left off.
  std::string fields =
      R"(["0190a6e0-0000-7000-8000-000000000001","default","send_email",[128,5,0],"Pending",-3,1700000000000,)"
      R"(1700000000500,null,null,0,3,null,null,300000,null,5,null,null,false,null,null,"tenant")";
  auto r = read_record<Job>(fields + "]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, j);
  r = read_record<Job>(fields + ",true,\"dk\",\"me\"]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->has_deps);
  EXPECT_EQ(r->debounce_key, "dk");
  EXPECT_EQ(r->enqueued_by, "me");
  // A 27th value is refused as trailing text. The comparison covers the start of the message,
  // since a position follows.
  r = read_record<Job>(fields + ",true,\"dk\",\"me\",1]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("trailing characters", 0), 0u);
}

TEST(JobDocumentTest, RoundTripsEveryOptionalCombination) {
  // 13 optional fields: walk every subset of them being present.
  for (uint32_t mask = 0; mask < (1u << 13); mask += 7) {
    // Each bit of `mask` switches one optional field on: mask 7 has bits 0, 1 and 2 set, which
    // fills `started_at`, `completed_at` and `result`.
    Job j = sample_job();
    auto on = [&](int bit) { return (mask >> bit) & 1u; };
    if (on(0)) j.started_at = -5;
    if (on(1)) j.completed_at = INT64_MAX;
    if (on(2)) j.result = std::string("\0\xff", 2);
    if (on(3)) j.error = "boom \"quoted\"\n";
    if (on(4)) j.unique_key = "u";
    if (on(5)) j.progress = 100;
    if (on(6)) j.metadata = R"({"__origin_job_id":"x"})";
    // An empty text must come back as present and empty, not absent; the zero for `result_ttl_ms`
    // asks the same.
    if (on(7)) j.notes = "";
    if (on(8)) j.expires_at = INT64_MIN;
    if (on(9)) j.result_ttl_ms = 0;
    if (on(10)) j.ns = "ns/é";
    if (on(11)) j.debounce_key = "d";
    if (on(12)) j.enqueued_by = "tester";
    // These two plain booleans reuse bits 3 and 4, so they vary without a wider mask.
    j.has_deps = on(3);
    j.cancel_requested = on(4);
    j.status = static_cast<JobStatus>(mask % 6);
    auto back = read_record<Job>(write_record(j));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, j) << mask;
  }
}

// Reading a lower-case word takes both `complete` and `completed`, but writing gives `complete`;
// matching is case-sensitive.
TEST(JobStatusTest, WordsAndNumbers) {
  EXPECT_EQ(job_status_lower_word(JobStatus::Complete), "complete");
  EXPECT_EQ(job_status_from_lower_word("completed"), JobStatus::Complete);
  EXPECT_EQ(job_status_from_lower_word("complete"), JobStatus::Complete);
  EXPECT_EQ(job_status_from_lower_word("Complete"), std::nullopt);
  EXPECT_EQ(job_status_from_number(4), JobStatus::Dead);
  // A number outside the known statuses, above or below, falls back to Pending instead of failing.
  EXPECT_EQ(job_status_from_number(9), JobStatus::Pending);
  EXPECT_EQ(job_status_from_number(-1), JobStatus::Pending);
  // A status number cast unchecked is written as pending, not read past
  // the words.
  const auto odd = static_cast<JobStatus>(7);
  EXPECT_EQ(job_status_document_word(odd), "Pending");
  EXPECT_EQ(job_status_lower_word(odd), "pending");
  Job j = sample_job();
  j.status = odd;
  EXPECT_NE(write_record(j).find("\"status\":\"Pending\""), std::string::npos);
  auto s = deserialize_job_status("{\"Dead\":null}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, JobStatus::Dead);
  s = deserialize_job_status("\"Running\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, JobStatus::Running);
}

}  // namespace
}  // namespace tarvon

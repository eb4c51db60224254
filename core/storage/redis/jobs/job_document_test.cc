/*
 * Pins the stored text of a job from both sides. The first test compares the writer's output with
 * literal documents and reads those literals back; the second edits one written document per case
 * and checks how the strict reader answers. Both start from the same bare job, so a change to that
 * sample or to the member order shows up here.
 */
#include "core/storage/redis/jobs/job_document.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

TEST(JobDocumentFormTest, WritesEveryMemberByteForByte) {
  Job absent = testing::bare_job();
  Job full = testing::bare_job();
  // The byte 0xff must come out as 255, not as a negative number.
  full.payload = std::string("\x01\x02\xff", 3);
  full.status = JobStatus::Running;
  full.priority = -2147483647 - 1;
  full.started_at = 1700000000001;
  full.completed_at = -5;
  full.retry_count = 2;
  // Present but empty: written as [], where the absent result in the other case is null.
  full.result = std::string("", 0);
  // Quotes, backslash and newline must be escaped, while 0x7f and the UTF-8 text go through as raw
  // bytes.
  full.error = "say \"hi\"\\ \n\x7f é 日本";
  full.unique_key = "u";
  full.progress = 100;
  full.metadata = R"({"a":1})";
  full.notes = "n";
  full.cancel_requested = true;
  // The largest int64 must keep every digit; a detour through a double would round it to
  // 9223372036854775808.
  full.expires_at = 9223372036854775807;
  full.result_ttl_ms = 0;
  full.ns = "a:b";
  full.has_deps = true;
  full.debounce_key = "d";
  full.enqueued_by = "me";
  const struct {
    const char* name;
    Job job;
    std::string doc;
  } cases[] = {
      {"every optional absent, empty payload", absent,
       R"({"id":"0190a6e0-0000-7000-8000-000000000001","queue":"default","task_name":"t","payload":[],)"
       R"("status":"Pending","priority":0,"created_at":1700000000000,"scheduled_at":1700000000000,)"
       R"("started_at":null,"completed_at":null,"retry_count":0,"max_retries":3,"result":null,"error":null,)"
       R"("timeout_ms":300000,"unique_key":null,"progress":null,"metadata":null,"notes":null,)"
       R"("cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":null,"has_deps":false,)"
       R"("debounce_key":null,"enqueued_by":null})"},
      {"every member present", full,
       R"({"id":"0190a6e0-0000-7000-8000-000000000001","queue":"default","task_name":"t","payload":[1,2,255],)"
       R"("status":"Running","priority":-2147483648,"created_at":1700000000000,"scheduled_at":1700000000000,)"
       R"("started_at":1700000000001,"completed_at":-5,"retry_count":2,"max_retries":3,"result":[],)"
       "\"error\":\"say \\\"hi\\\"\\\\ \\n\x7f é 日本\","
       R"("timeout_ms":300000,"unique_key":"u","progress":100,"metadata":"{\"a\":1}","notes":"n",)"
       R"("cancel_requested":true,"expires_at":9223372036854775807,"result_ttl_ms":0,"namespace":"a:b",)"
       R"("has_deps":true,"debounce_key":"d","enqueued_by":"me"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_job_fields(c.job), c.doc) << c.name;
    // Reads the literal rather than the writer's output, so an error shared by writer and reader
    // cannot cancel itself out.
    auto back = read_record<Job>(c.doc);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.job) << c.name;
  }
  // What the claim script relies on: one top-level "status", and a pending
  // job's "started_at":null exactly once.
  const std::string doc = write_job_fields(absent);
  // Equal first and last positions rule out a second occurrence; that the text occurs at all is
  // pinned by the byte comparison in the loop.
  EXPECT_EQ(doc.find("\"status\":\"Pending\""), doc.rfind("\"status\":\"Pending\""));
  EXPECT_EQ(doc.find("\"started_at\":null"), doc.rfind("\"started_at\":null"));
}

TEST(JobDocumentFormTest, TheReaderNamesWhatIsWrong) {
  const std::string doc = write_job_fields(testing::bare_job());
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    // Only the first occurrence changes, so "{" means the outer brace. `from` must occur in the
    // document: otherwise find gives npos and std::string::replace throws.
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // Refused documents carry the expected error text and no job; accepted ones carry an empty text
  // and the job they must equal. For example, the duplicate case puts "queue":"x" ahead of the
  // original "queue":"default".
  testing_docs::run_doc_cases<Job>({
      {"missing required", replace("\"queue\":\"default\",", ""), "missing field `queue`", nullptr},
      {"duplicate", replace("{", "{\"queue\":\"x\","), "duplicate field `queue`", nullptr},
      {"wrong type", replace("\"priority\":0", "\"priority\":\"0\""), "invalid type: string \"0\", expected i32",
       nullptr},
      {"unknown status word", replace("\"Pending\"", "\"Waiting\""), "unknown variant `Waiting`", nullptr},
      {"trailing text", doc + "x", "trailing characters", nullptr},
      {"not an object", "[]", "invalid length 0, expected struct Job", nullptr},
      {"unknown key ignored", replace("{", "{\"extra\":{\"deep\":[1,{}]},"), "", testing::bare_job},
      {"older document without the later keys", replace(",\"debounce_key\":null,\"enqueued_by\":null", ""), "",
       testing::bare_job},
      {"trailing white space", doc + " \n", "", testing::bare_job},
  });
}

}  // namespace
}  // namespace tarvon

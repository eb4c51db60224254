/*
 * Pins the JSON text a DeadJobEntry is written as and the texts it can be read from. Two makers
 * give a bare entry, its optional fields absent, and a full one; many reading cases start from
 * their documents and remove or replace members. Each case then expects either an equal entry or a
 * given error.
 */
#include "core/records/dead_letter.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using namespace testing_docs;

DeadJobEntry bare_dead_letter() {
  DeadJobEntry e = testing::minimal_dead_entry("0190a6e0-0000-7000-8000-0000000000d1", "job-1", "default", "send",
                                               1700000000000);
  // These two bytes appear in the document as their values, [97,98].
  e.payload = std::string("ab", 2);
  e.retry_count = 3;
  e.priority = -1;
  e.max_retries = 3;
  e.timeout_ms = 30000;
  return e;
}

// Built on the bare entry, so the fields set there, such as priority -1, are the same in both
// documents.
DeadJobEntry full_dead_letter() {
  DeadJobEntry e = bare_dead_letter();
  e.error = "boom";
  e.metadata = R"({"m":2})";
  e.notes = R"({"n":1})";
  e.result_ttl_ms = 60000;
  e.ns = "tenant";
  e.dlq_retry_count = 2;
  e.shed = true;
  e.origin_job_id = "job-0";
  e.job_metadata = R"({"a":1})";
  e.enqueued_by = "alice";
  return e;
}

TEST(DeadJobEntryDocumentTest, WritesEveryKeyWithNullForAbsent) {
  EXPECT_EQ(write_record(bare_dead_letter()),
            R"({"id":"0190a6e0-0000-7000-8000-0000000000d1","original_job_id":"job-1","queue":"default",)"
            R"("task_name":"send","payload":[97,98],"error":null,"retry_count":3,"failed_at":1700000000000,)"
            R"("metadata":null,"notes":null,"priority":-1,"max_retries":3,"timeout_ms":30000,)"
            R"("result_ttl_ms":null,"namespace":null,"dlq_retry_count":0,"shed":false,"origin_job_id":null,)"
            R"("job_metadata":null,"enqueued_by":null})");
}

TEST(DeadJobEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(full_dead_letter());
  const std::string bare_doc = write_record(bare_dead_letter());
  // The bracket is left open so that each array case can add its own ending: a closing bracket
  // alone gives 14 values, six more values give 20 and seven give 21. The fourteenth,
  // result_ttl_ms, is where the array form may stop.
  const std::string first14 =
      R"(["0190a6e0-0000-7000-8000-0000000000d1","job-1","default","send",[97,98],null,3,1700000000000,)"
      R"(null,null,-1,3,30000,null)";
  auto empty_payload = [] {
    DeadJobEntry e = bare_dead_letter();
    e.payload.clear();
    return e;
  };
  // An empty error text means the document must read as the entry the maker returns; failing cases
  // have no maker. With queue and priority both missing, queue is reported because it is declared
  // first. A Default field such as shed may be left out but may not be null. 2147483648 is one
  // more than an int32 can hold. The duplicate case puts a second shed key into the replaced
  // value.
  run_doc_cases<DeadJobEntry>({
      {"round trip full", doc, "", full_dead_letter},
      {"round trip bare", bare_doc, "", bare_dead_letter},
      {"missing trailing keys take defaults",
       without_members(bare_doc, {"namespace", "dlq_retry_count", "shed", "origin_job_id", "job_metadata",
                                  "enqueued_by"}),
       "", bare_dead_letter},
      {"missing optionals read as absent",
       without_members(bare_doc, {"error", "metadata", "notes", "result_ttl_ms"}), "", bare_dead_letter},
      {"empty payload", with_member(bare_doc, "payload", "[]"), "", empty_payload},
      {"array of 14", first14 + "]", "", bare_dead_letter},
      {"array of 20", first14 + R"(,null,0,false,null,null,null])", "", bare_dead_letter},
      {"array of 13", R"(["i","o","q","t",[],null,3,1,null,null,-1,3,30000])",
       "invalid length 13, expected struct DeadJobEntry with 20 elements", nullptr},
      {"array of 21", first14 + R"(,null,0,false,null,null,null,1])", "trailing characters", nullptr},
      {"missing priority", without_member(doc, "priority"), "missing field `priority`", nullptr},
      {"missing queue and priority", without_members(doc, {"priority", "queue"}), "missing field `queue`",
       nullptr},
      {"payload byte 256", with_member(doc, "payload", "[256]"), "invalid value: integer `256`, expected u8",
       nullptr},
      {"payload byte -1", with_member(doc, "payload", "[-1]"), "invalid value: integer `-1`, expected u8",
       nullptr},
      {"payload as string", with_member(doc, "payload", R"("ab")"),
       R"(invalid type: string "ab", expected a sequence)", nullptr},
      {"payload null", with_member(doc, "payload", "null"), "invalid type: null, expected a sequence", nullptr},
      {"shed null", with_member(doc, "shed", "null"), "invalid type: null, expected a boolean", nullptr},
      {"retry_count wide", with_member(doc, "retry_count", "2147483648"),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"duplicate shed", with_member(doc, "shed", "true,\"shed\":true"), "duplicate field `shed`", nullptr},
      {"wrong kind", R"("entry")", R"(invalid type: string "entry", expected struct DeadJobEntry)", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

/*
 * Pins the exact JSON text of topic and subscription records and the faults reported when one is
 * read back. Each test writes a sample record, compares its bytes, then derives altered documents
 * from that text and runs them as one case table. A case with an empty error text names the
 * function that makes the expected record; a case with an error passes nullptr instead.
 */
#include "core/records/topic.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using namespace testing_docs;

TopicEntry unbounded() { return TopicEntry{"log", std::nullopt, 1700000000000}; }
TopicEntry bounded() { return TopicEntry{"log", 86400000, 1700000000000}; }

TEST(TopicEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bounded());
  EXPECT_EQ(doc, R"({"mode":"log","retention_ms":86400000,"created_at":1700000000000})");
  // An object may leave retention_ms out, but the array form has no names to go by, so a null must
  // hold its place: two elements are too few, and a fourth is trailing text.
  run_doc_cases<TopicEntry>({
      {"round trip", doc, "", bounded},
      {"round trip unbounded", write_record(unbounded()), "", unbounded},
      {"no retention", without_member(doc, "retention_ms"), "", unbounded},
      {"array of three", R"(["log",null,1700000000000])", "", unbounded},
      {"array of two", R"(["log",null])", "invalid length 2, expected struct TopicEntry with 3 elements", nullptr},
      {"array of four", R"(["log",null,1,2])", "trailing characters", nullptr},
      {"missing created_at", without_member(doc, "created_at"), "missing field `created_at`", nullptr},
      {"wrong kind", "7", "invalid type: integer `7`, expected struct TopicEntry", nullptr},
  });
}

using testing::bare_sub_entry;
using testing::full_sub_entry;

TEST(SubEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bare_sub_entry());
  EXPECT_EQ(doc, R"({"topic":"orders","subscription_name":"billing","task_name":"bill","queue":"default",)"
                 R"("active":true,"durable":true,"owner_worker_id":null,"created_at":1700000000000,)"
                 R"("priority":null,"max_retries":null,"timeout_ms":null,"mode":"fanout","cursor":null})");
  // Left without its closing bracket so that the cases can append to it. It holds the eight
  // leading members; the other five may be missing together, which gives the accepted lengths 8
  // and 13.
  const std::string eight = R"(["orders","billing","bill","default",true,true,null,1700000000000)";
  // 2147483648 is one above the largest int32_t. With both topic and queue gone, the fault names
  // topic, the earlier of the two in written order, although the removal list has queue first.
  run_doc_cases<SubEntry>({
      {"round trip bare_sub_entry", doc, "", bare_sub_entry},
      {"round trip full", write_record(full_sub_entry()), "", full_sub_entry},
      {"trailing keys missing",
       without_members(doc, {"priority", "max_retries", "timeout_ms", "mode", "cursor"}), "", bare_sub_entry},
      {"no owner", without_member(doc, "owner_worker_id"), "", bare_sub_entry},
      {"array of eight", eight + "]", "", bare_sub_entry},
      {"array of thirteen", eight + R"(,null,null,null,"fanout",null])", "", bare_sub_entry},
      {"array of seven", R"(["orders","billing","bill","default",true,true,null])",
       "invalid length 7, expected struct SubEntry with 13 elements", nullptr},
      {"array of fourteen", eight + R"(,null,null,null,"fanout",null,1])", "trailing characters", nullptr},
      {"null mode", with_member(doc, "mode", "null"), "invalid type: null, expected a string", nullptr},
      {"priority too wide", with_member(doc, "priority", "2147483648"),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"missing active", without_member(doc, "active"), "missing field `active`", nullptr},
      {"missing topic and queue", without_members(doc, {"queue", "topic"}), "missing field `topic`", nullptr},
      {"wrong kind", R"("sub")", R"(invalid type: string "sub", expected struct SubEntry)", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

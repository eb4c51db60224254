/*
 * Checks the periodic entry document: the written text of a bare entry, then reads in object and
 * array form after small changes. `args` gets extra rows because it holds bytes, written as an
 * array of numbers.
 */
#include "core/records/periodic.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using namespace testing_docs;

using testing::bare_periodic_entry;
using testing::full_periodic_entry;

PeriodicEntry with_args() {
  PeriodicEntry p = bare_periodic_entry();
  // These are the bytes 1, 2 and 255, which the `args bytes` row spells as [1,2,255]; 255 cannot
  // occur in UTF-8 text, so the field must be handled as bytes.
  p.args = std::string("\x01\x02\xff", 3);
  return p;
}

TEST(PeriodicEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bare_periodic_entry());
  EXPECT_EQ(doc, R"({"name":"nightly","task_name":"report","cron_expr":"0 0 2 * * *","args":null,"kwargs":null,)"
                 R"("queue":"default","enabled":true,"last_run":null,"next_run":1700000000000,"timezone":null,)"
                 R"("namespace":null})");
  // Ten values end at `timezone` and omit `namespace`, the one value an array may leave off. Nine
  // stop at `next_run` and fail: `timezone` may be null but must have its place. Twelve are one
  // too many, reported as trailing text.
  const std::string ten =
      R"(["nightly","report","0 0 2 * * *",null,null,"default",true,null,1700000000000,null)";
  run_doc_cases<PeriodicEntry>({
      {"round trip bare", doc, "", bare_periodic_entry},
      {"round trip full", write_record(full_periodic_entry()), "", full_periodic_entry},
      {"args bytes", with_member(doc, "args", "[1,2,255]"), "", with_args},
      {"no namespace", without_member(doc, "namespace"), "", bare_periodic_entry},
      {"array of ten", ten + "]", "", bare_periodic_entry},
      {"array of eleven", ten + ",null]", "", bare_periodic_entry},
      {"array of nine", R"(["nightly","report","c",null,null,"default",true,null,1])",
       "invalid length 9, expected struct PeriodicEntry with 11 elements", nullptr},
      {"array of twelve", ten + ",null,null]", "trailing characters", nullptr},
      {"args as string", with_member(doc, "args", R"("AQL/")"), R"(invalid type: string "AQL/", expected a sequence)",
       nullptr},
      {"args byte 256", with_member(doc, "args", "[256]"), "invalid value: integer `256`, expected u8", nullptr},
      {"args byte -1", with_member(doc, "args", "[1,-1]"), "invalid value: integer `-1`, expected u8", nullptr},
      {"missing next_run", without_member(doc, "next_run"), "missing field `next_run`", nullptr},
      {"missing name and queue", without_members(doc, {"queue", "name"}), "missing field `name`", nullptr},
      {"wrong kind", "null", "invalid type: null, expected struct PeriodicEntry", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

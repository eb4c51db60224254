/*
 * Checks the metric entry document: its written text, and reads of that text in object and array
 * form after small changes. Rows give either the expected entry or the expected fault.
 */
#include "core/records/metric.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

MetricEntry bare_metric() { return MetricEntry{"m1", "send", "j1", 1500000, 0, true, 1700000000000, std::nullopt}; }

// Differs from the bare entry in three fields, so the full round trip covers the largest i64,
// `false` and a present namespace.
MetricEntry longest() {
  MetricEntry e = bare_metric();
  e.wall_time_ns = INT64_MAX;
  e.succeeded = false;
  e.ns = "tenant";
  return e;
}

TEST(MetricEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bare_metric());
  EXPECT_EQ(doc, R"({"id":"m1","task_name":"send","job_id":"j1","wall_time_ns":1500000,"memory_bytes":0,)"
                 R"("succeeded":true,"recorded_at":1700000000000,"namespace":null})");
  // Seven values up to `recorded_at`, left without a closing bracket so that rows can end it.
  // Seven or eight values are accepted, as `namespace` may be left off; six stop short of
  // `recorded_at`, and a ninth counts as trailing text.
  const std::string seven = R"(["m1","send","j1",1500000,0,true,1700000000000)";
  // INT64_MAX itself must be read; the row one higher, 9223372036854775808, must be refused and
  // not wrapped.
  auto max_wall = [] {
    MetricEntry e = bare_metric();
    e.wall_time_ns = INT64_MAX;
    return e;
  };
  run_doc_cases<MetricEntry>({
      {"round trip bare", doc, "", bare_metric},
      {"round trip full", write_record(longest()), "", longest},
      {"no namespace", without_member(doc, "namespace"), "", bare_metric},
      {"largest wall time", with_member(doc, "wall_time_ns", "9223372036854775807"), "", max_wall},
      {"array of seven", seven + "]", "", bare_metric},
      {"array of eight", seven + ",null]", "", bare_metric},
      {"array of nine", seven + ",null,null]", "trailing characters", nullptr},
      {"array of six", R"(["m1","send","j1",1,0,true])",
       "invalid length 6, expected struct MetricEntry with 8 elements", nullptr},
      {"wall time too large", with_member(doc, "wall_time_ns", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64", nullptr},
      {"wall time float", with_member(doc, "wall_time_ns", "1.5e9"),
       "invalid type: floating point `1500000000.0`, expected i64", nullptr},
      {"succeeded as 1", with_member(doc, "succeeded", "1"), "invalid type: integer `1`, expected a boolean",
       nullptr},
      {"missing succeeded", without_member(doc, "succeeded"), "missing field `succeeded`", nullptr},
      {"wrong kind", "false", "invalid type: boolean `false`, expected struct MetricEntry", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

/*
 * Checks the job error document both ways: the written text against a literal, then reads of that
 * text after small changes. A row gives either the record a read must produce or the fault it must
 * report.
 */
#include "core/records/job_error.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

JobError sample_error() { return JobError{"0190a6e0-0000-7000-8000-00000000000e", "job-1", 2, "boom \"x\"", 1700000000123}; }

TEST(JobErrorDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(sample_error());
  EXPECT_EQ(doc,
            R"({"id":"0190a6e0-0000-7000-8000-00000000000e","job_id":"job-1","attempt":2,"error":"boom \"x\"",)"
            R"("failed_at":1700000000123})");
  // A replacement is pasted in as raw text, which is how the `id` rows add a second member after
  // the first. Missing keys are reported in declaration order, so dropping `failed_at` and
  // `job_id` names `job_id`. The array form needs exactly five values: four give a length fault,
  // while a sixth is taken as trailing text.
  run_doc_cases<JobError>({
      {"round trip", doc, "", sample_error},
      {"unknown key ignored", with_member(doc, "id", R"("0190a6e0-0000-7000-8000-00000000000e","x":[1])"), "",
       sample_error},
      {"array form", R"(["0190a6e0-0000-7000-8000-00000000000e","job-1",2,"boom \"x\"",1700000000123])", "",
       sample_error},
      {"missing error", without_member(doc, "error"), "missing field `error`", nullptr},
      {"first missing named", without_members(doc, {"failed_at", "job_id"}), "missing field `job_id`", nullptr},
      {"attempt above i32", with_member(doc, "attempt", "2147483648"),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"failed_at float", with_member(doc, "failed_at", "1.5"), "invalid type: floating point `1.5`, expected i64",
       nullptr},
      {"null error", with_member(doc, "error", "null"), "invalid type: null, expected a string", nullptr},
      {"duplicate key", with_member(doc, "id", R"("a","id":"b")"), "duplicate field `id`", nullptr},
      {"short array", R"(["a","b",1,"e"])", "invalid length 4, expected struct JobError with 5 elements", nullptr},
      {"long array", R"(["a","b",1,"e",2,3])", "trailing characters", nullptr},
      {"wrong kind", "7", "invalid type: integer `7`, expected struct JobError", nullptr},
      {"trailing text", doc + "x", "trailing characters", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

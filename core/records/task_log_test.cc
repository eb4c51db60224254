/*
 * Checks the JSON document of a log entry: its exact written text, the round trip of a bare and a
 * full entry, and which shortened, overlong or mistyped forms are accepted or refused.
 */
#include "core/records/task_log.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

LogEntry bare_task_log() { return LogEntry{"l1", "j1", "send", "info", "hello\nworld", std::nullopt, 1700000000000, {}}; }

LogEntry full_task_log() {
  LogEntry e = bare_task_log();
  e.level = "whatever";
  // This text looks like JSON but must come back as the same string, not as a parsed object.
  e.extra = R"({"k":1})";
  e.ns = "tenant";
  return e;
}

TEST(LogEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bare_task_log());
  // Absent optionals are written as null, so even a bare entry has all eight members, and the
  // newline is escaped.
  EXPECT_EQ(doc, R"({"id":"l1","job_id":"j1","task_name":"send","level":"info","message":"hello\nworld",)"
                 R"("extra":null,"logged_at":1700000000000,"namespace":null})");
  // Left without its closing bracket so that cases can end it or add to it. Seven values reach
  // logged_at, the fewest allowed; an eighth is the namespace, and a ninth is refused as trailing
  // characters.
  const std::string seven = R"(["l1","j1","send","info","hello\nworld",null,1700000000000)";
  // 1e3 is whole in value but written as a floating-point number, so logged_at refuses it.
  run_doc_cases<LogEntry>({
      {"round trip bare", doc, "", bare_task_log},
      {"round trip full", write_record(full_task_log()), "", full_task_log},
      {"no namespace, no extra", without_members(doc, {"namespace", "extra"}), "", bare_task_log},
      {"array of seven", seven + "]", "", bare_task_log},
      {"array of eight", seven + ",null]", "", bare_task_log},
      {"array of nine", seven + ",null,1]", "trailing characters", nullptr},
      {"array of six", R"(["l1","j1","send","info","m",null])",
       "invalid length 6, expected struct LogEntry with 8 elements", nullptr},
      {"missing level", without_member(doc, "level"), "missing field `level`", nullptr},
      {"missing job_id and message", without_members(doc, {"message", "job_id"}), "missing field `job_id`",
       nullptr},
      {"logged_at float", with_member(doc, "logged_at", "1e3"), "invalid type: floating point `1000.0`, expected i64",
       nullptr},
      {"empty array", "[]", "invalid length 0, expected struct LogEntry with 8 elements", nullptr},
      {"string document", R"("log")", R"(invalid type: string "log", expected struct LogEntry)", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

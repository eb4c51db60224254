/*
 * Checks the JSON document of a replay entry in both directions: entries are written and compared
 * as text, then object and array forms are read against expected entries or error messages.
 */
#include "core/records/replay.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

ReplayHistoryEntry bare_replay() { return ReplayHistoryEntry{"r1", "j1", "j2", 1700000000000, {}, {}, {}, {}}; }

ReplayHistoryEntry full_replay() {
  ReplayHistoryEntry e = bare_replay();
  // The length is given because the bytes include a zero, at which a plain literal would end after
  // two.
  e.original_result = std::string("\x80\x05\x00", 3);
  // Present but empty, which must stay distinct from absent: it is written as [] and not null.
  e.replay_result = std::string();
  e.original_error = "boom";
  e.replay_error = "again";
  return e;
}

ReplayHistoryEntry with_result() {
  ReplayHistoryEntry e = bare_replay();
  e.original_result = std::string("\x80\x05\x00", 3);
  return e;
}

TEST(ReplayHistoryEntryDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(bare_replay());
  EXPECT_EQ(doc, R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2","replayed_at":1700000000000,)"
                 R"("original_result":null,"replay_result":null,"original_error":null,"replay_error":null})");
  EXPECT_NE(write_record(full_replay()).find(R"("original_result":[128,5,0],"replay_result":[])"),
            std::string::npos);
  // Success rows name the function that builds the expected entry; failure rows give a message and
  // nullptr. An object may leave out the four optional keys, but an array needs all eight values,
  // so seven is an invalid length and a ninth is trailing.
  run_doc_cases<ReplayHistoryEntry>({
      {"round trip bare", doc, "", bare_replay},
      {"round trip full", write_record(full_replay()), "", full_replay},
      {"optional keys missing",
       without_members(doc, {"original_result", "replay_result", "original_error", "replay_error"}), "", bare_replay},
      {"result bytes", with_member(doc, "original_result", "[128,5,0]"), "", with_result},
      {"array of eight", R"(["r1","j1","j2",1700000000000,[128,5,0],null,null,null])", "", with_result},
      {"array of seven", R"(["r1","j1","j2",1700000000000,null,null,null])",
       "invalid length 7, expected struct ReplayHistoryEntry with 8 elements", nullptr},
      {"array of nine", R"(["r1","j1","j2",1,null,null,null,null,null])", "trailing characters", nullptr},
      {"result byte too large", with_member(doc, "replay_result", "[300]"),
       "invalid value: integer `300`, expected u8", nullptr},
      {"missing replay_job_id", without_member(doc, "replay_job_id"), "missing field `replay_job_id`", nullptr},
      {"wrong kind", "1.5", "invalid type: floating point `1.5`, expected struct ReplayHistoryEntry", nullptr},
  });
}

}  // namespace
}  // namespace tarvon

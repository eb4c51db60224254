/*
 * Pins the executor protocol byte for byte, in both directions, using streams held in memory.
 * Golden frames fix the exact text of each message kind, and the tests after them probe the header
 * size limit, mismatched lengths, invalid text, and headers the reader must refuse or accept. The
 * refusal cases mostly start from one complete header and change a single member, so that a
 * failure points at one rule. Expected error texts are spelled out, so rewording an error breaks
 * these tests.
 */
#include "core/worker/executor_message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/message_frames.h"
#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace executor_msg;
using testing_docs::with_member;
using testing_docs::without_member;

// Fixes the writer for the shared helper, so a test can measure a frame or join several into one
// stream.
std::string frame_bytes(const ExecutorMessage& m, std::string_view bytes) {
  return testing_frames::frame_bytes(write_executor_message, m, bytes);
}

// Reads the first frame of a stream through a fresh reader. The source only views the string,
// which the caller keeps alive for the whole call; whatever follows the first frame is dropped
// with the reader.
ProtoResult<ExecutorFrame> read_one(const std::string& stream) {
  MemorySource src(stream);
  BufferedReader r(src);
  return read_executor_frame(r);
}

// Field order, the members left out and the ones written as null.
TEST(ExecutorMessageTest, GoldenFrames) {
  // Each row holds a name, the message, its trailing bytes and the whole expected frame: header,
  // newline, then those bytes. The newline is a separate ordinary literal because a raw string
  // would keep the backslash. In the first task_log row the message holds a real line break, which
  // must appear escaped in the header, or the header would end too early. The rows also set null,
  // 0 and left out side by side: result_len is null without a result and 0 for an empty one, while
  // a missing lease leaves no trace.
  const testing_frames::GoldenFrame<ExecutorMessage> cases[] = {
      {"hello with token",
       Hello{"e1", "python", "2.1.0", {"a", "b"}, 4, 1, {"lease", "steps"}, "tok"},
       "",
       R"({"type":"hello","executor_id":"e1","sdk":"python","version":"2.1.0","tasks":["a","b"],"slots":4,)"
       R"("protocol_version":1,"capabilities":["lease","steps"],"token":"tok"})"
       "\n"},
      {"hello without token, empty capabilities",
       Hello{"e1", "python", "2.1.0", {}, 1, 1, {}, std::nullopt},
       "",
       R"({"type":"hello","executor_id":"e1","sdk":"python","version":"2.1.0","tasks":[],"slots":1,)"
       R"("protocol_version":1,"capabilities":[]})"
       "\n"},
      {"heartbeat", Heartbeat{0}, "", "{\"type\":\"heartbeat\",\"free_slots\":0}\n"},
      {"progress with lease", Progress{"j", -5, "AAAAAAAAAAE"}, "",
       "{\"type\":\"progress\",\"job_id\":\"j\",\"progress\":-5,\"lease\":\"AAAAAAAAAAE\"}\n"},
      {"progress without lease", Progress{"j", 50, std::nullopt}, "",
       "{\"type\":\"progress\",\"job_id\":\"j\",\"progress\":50}\n"},
      {"task_log with extra", TaskLog{"j", "t", "INFO", "line \"1\"\n", 3, "L"}, "xyz",
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"line \"1\"\n",)"
       R"("extra_len":3,"lease":"L"})"
       "\nxyz"},
      {"task_log without extra", TaskLog{"j", "t", "INFO", "m", std::nullopt, std::nullopt}, "",
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":null})"
       "\n"},
      {"success with result", Success{"j", 2, "t", 123456789012, "L"}, "ok",
       R"({"type":"success","job_id":"j","result_len":2,"task_name":"t","wall_time_ns":123456789012,"lease":"L"})"
       "\nok"},
      {"success without result", Success{"j", std::nullopt, "t", 0, std::nullopt}, "",
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":0})"
       "\n"},
      {"success with empty result", Success{"j", 0, "t", 0, std::nullopt}, "",
       R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":0})"
       "\n"},
      {"failure", Failure{"j", "boom", -1, 3, "t", 7, true, false, std::nullopt}, "",
       R"({"type":"failure","job_id":"j","error":"boom","retry_count":-1,"max_retries":3,"task_name":"t",)"
       R"("wall_time_ns":7,"should_retry":true,"timed_out":false})"
       "\n"},
      {"cancelled", Cancelled{"j", "t", 9, "L"}, "",
       "{\"type\":\"cancelled\",\"job_id\":\"j\",\"task_name\":\"t\",\"wall_time_ns\":9,\"lease\":\"L\"}\n"},
      {"step_commit sleep", StepCommit{"j", 2, "k", StepKind::Sleep, 1700000000000, 1, "L"}, "\x01",
       R"({"type":"step_commit","job_id":"j","seq":2,"step_key":"k","kind":"sleep","wake_at":1700000000000,)"
       R"("payload_len":1,"lease":"L"})"
       "\n\x01"},
      {"step_commit run without wake_at", StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 0, std::nullopt}, "",
       R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":0})"
       "\n"},
      {"slept", Slept{"j", "t", -1, 4, std::nullopt}, "",
       "{\"type\":\"slept\",\"job_id\":\"j\",\"task_name\":\"t\",\"wake_at\":-1,\"wall_time_ns\":4}\n"},
  };
  // The helper gets the writer and the reader, so one table serves both ends of the protocol.
  testing_frames::expect_golden_frames<ExecutorMessage>(cases, write_executor_message, read_executor_frame);
}

// A whole header of 65,535 bytes plus its newline is read; one byte more and
// the reader stops at the limit.
TEST(ExecutorMessageTest, HeaderSizeLimitOnAWholeFrame) {
  // The error text starts out empty and is then used as padding, since each 'e' adds exactly one
  // byte to the header.
  Failure f{"j", "", 0, 0, "t", 0, true, false, std::nullopt};
  // This counts the newline as well. The bare frame is 146 bytes, so 65390 letters bring the total
  // to 65536.
  const size_t bare = frame_bytes(f, "").size();
  f.error = std::string(65536 - bare, 'e');
  std::string at_limit = frame_bytes(f, "");
  ASSERT_EQ(at_limit.size(), 65536u);
  auto got = read_one(at_limit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Comparing the whole message shows that the long text came back uncut.
  EXPECT_EQ(std::get<Failure>(got->message), f);

  // Now the header alone fills 65536 bytes and its newline would be byte 65537, beyond what the
  // reader takes for a line.
  f.error += 'e';
  auto over = read_one(frame_bytes(f, ""));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "frame header exceeds 65536 bytes");
}

TEST(ExecutorMessageTest, WriterRefusesAMismatchedLengthAndWritesNothing) {
  // One row for each way to disagree: a plain length of 10 with 9 bytes, a null length that counts
  // as 0 with 1 byte, and a kind that cannot announce anything with 3 bytes.
  const testing_frames::LengthMismatch<ExecutorMessage> cases[] = {
      {StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 10, std::nullopt}, std::string(9, 'x'),
       "frame declared 10 payload bytes but 9 were supplied"},
      {Success{"j", std::nullopt, "t", 0, std::nullopt}, "r", "frame declared 0 payload bytes but 1 were supplied"},
      {Heartbeat{1}, "abc", "frame declared 0 payload bytes but 3 were supplied"},
  };
  testing_frames::expect_length_mismatches_refused<ExecutorMessage>(cases, write_executor_message);
}

TEST(ExecutorMessageTest, WriterRefusesTextThatIsNotUtf8) {
  std::string out;
  StringSink sink(out);
  BufferedWriter w(sink);
  // The byte 0xff never occurs in valid UTF-8. The header cannot be built, so the write fails
  // before the sink gets anything, and the error names the member at fault.
  auto st = write_executor_message(w, Progress{"j\xff", 1, std::nullopt}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "malformed frame header: member `job_id` is not valid UTF-8");
  EXPECT_EQ(out, "");
}

TEST(ExecutorMessageTest, TaskLogFrameBuilder) {
  // An extra that is given but empty must stay distinct from one that is not given: the first
  // announces 0, the second null.
  auto with_empty = make_task_log_frame("j", "t", "INFO", "m", Bytes());
  EXPECT_EQ(std::get<TaskLog>(with_empty.message).extra_len, 0u);
  auto without = make_task_log_frame("j", "t", "INFO", "m", std::nullopt);
  EXPECT_EQ(std::get<TaskLog>(without.message).extra_len, std::nullopt);
  // The two bytes of "{}" give the length 2, and the same bytes must come back in the frame to be
  // sent.
  auto with_extra = make_task_log_frame("j", "t", "INFO", "m", Bytes("{}"));
  EXPECT_EQ(std::get<TaskLog>(with_extra.message).extra_len, 2u);
  EXPECT_EQ(with_extra.bytes, "{}");
  EXPECT_EQ(std::get<TaskLog>(with_extra.message).lease, std::nullopt);
  // Both empty forms are followed directly by the next frame.
  std::string stream = frame_bytes(with_empty.message, with_empty.bytes) +
                       frame_bytes(without.message, without.bytes) + frame_bytes(Heartbeat{2}, {});
  MemorySource src(stream);
  BufferedReader r(src);
  // The frames are read from one stream, so a reader that took even one byte after either empty
  // form would lose the start of the next header and fail on a later frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_executor_frame(r).has_value()) << i;
  EXPECT_EQ(src.remaining(), 0u);
}

// A complete failure header, its optional lease included. Cases derive from it by replacing or
// removing a member, so the change is the only thing that can cause a refusal.
const std::string kFailure =
    R"({"type":"failure","job_id":"j","error":"e","retry_count":1,"max_retries":3,"task_name":"t",)"
    R"("wall_time_ns":7,"should_retry":true,"timed_out":false,"lease":"L"})";
// The same for hello, with both members that may be absent filled in, so that cases can remove
// them or set them to null.
const std::string kHello =
    R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.1.0","tasks":["a"],"slots":1,)"
    R"("protocol_version":1,"capabilities":["lease"],"token":"x"})";

struct Refusal {
  const char* name;
  // The header line without its newline, which the test adds.
  std::string header;
  std::string error;  // empty: accepted
};

TEST(ExecutorMessageTest, ReaderRefusals) {
  // The integers sit just past their ranges: 2147483648 is one more than an int32 holds and
  // 4294967296 one more than a uint32. With both task_name and retry_count removed, the reader
  // must name retry_count, which comes first in the field order. The duplicate lease is made by
  // cutting off the closing brace and adding a second member. Null is accepted for lease, token
  // and a step commit's wake_at, but not for capabilities, although that member may be left out.
  // Spaces and a CR after the object are fine, other text is not.
  const Refusal cases[] = {
      {"missing type", R"({"job_id":"j"})", "missing field `type`"},
      {"duplicate type", R"({"type":"heartbeat","type":"heartbeat","free_slots":1})", "duplicate field `type`"},
      {"unknown type", R"({"type":"metrics","free_slots":1})",
       "unknown variant `metrics`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, "
       "`failure`, `cancelled`, `step_commit`, `slept`"},
      {"near-miss type", R"({"type":"heartbeats","free_slots":1})", "unknown variant `heartbeats`"},
      {"not an object", R"("heartbeat")",
       R"(invalid type: string "heartbeat", expected internally tagged enum ExecutorMessage)"},
      {"array form", R"(["heartbeat",1])", "invalid type: sequence, expected internally tagged enum ExecutorMessage"},
      {"empty line", "", "EOF while parsing a value"},
      {"missing required", without_member(kFailure, "error"), "missing field `error`"},
      {"first missing named", without_member(without_member(kFailure, "task_name"), "retry_count"),
       "missing field `retry_count`"},
      {"duplicate field", R"({"type":"heartbeat","free_slots":1,"free_slots":2})", "duplicate field `free_slots`"},
      {"duplicate optional", kFailure.substr(0, kFailure.size() - 1) + R"(,"lease":"M"})", "duplicate field `lease`"},
      {"unknown member ignored", R"({"type":"progress","job_id":"j","progress":5,"note":{"a":[1,2]}})", ""},
      {"type last", R"({"free_slots":1,"type":"heartbeat"})", ""},
      {"1.0 for an integer", with_member(kFailure, "retry_count", "1.0"), "invalid type: floating point `1.0`"},
      {"exponent for an integer", with_member(kFailure, "retry_count", "1e0"), "invalid type: floating point"},
      {"2^31 for i32", with_member(kFailure, "retry_count", "2147483648"), "invalid value: integer `2147483648`"},
      {"negative i32 read", with_member(kFailure, "retry_count", "-1"), ""},
      {"negative unsigned", R"({"type":"heartbeat","free_slots":-1})", "invalid value: integer `-1`, expected u32"},
      {"2^32 for u32", R"({"type":"heartbeat","free_slots":4294967296})", "invalid value: integer `4294967296`"},
      {"null for a required text", with_member(kFailure, "error", "null"), "invalid type: null, expected a string"},
      {"null for a bool", with_member(kFailure, "timed_out", "null"), "invalid type: null, expected a boolean"},
      {"string for a bool", with_member(kFailure, "timed_out", "\"false\""), "invalid type: string"},
      {"null lease is none", with_member(kFailure, "lease", "null"), ""},
      {"null capabilities", with_member(kHello, "capabilities", "null"), "invalid type: null, expected a sequence"},
      {"absent capabilities", without_member(kHello, "capabilities"), ""},
      {"null token", with_member(kHello, "token", "null"), ""},
      {"null tasks", with_member(kHello, "tasks", "null"), "invalid type: null"},
      {"number in tasks", with_member(kHello, "tasks", "[1]"), "invalid type: integer `1`, expected a string"},
      {"slept without wake_at", R"({"type":"slept","job_id":"j","task_name":"t","wall_time_ns":1})",
       "missing field `wake_at`"},
      {"step_commit without step_key", R"({"type":"step_commit","job_id":"j","seq":0,"kind":"run","payload_len":0})",
       "missing field `step_key`"},
      {"step_commit bad kind", R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"nap","payload_len":0})",
       "unknown variant `nap`, expected `run` or `sleep`"},
      {"null wake_at of a step_commit", R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","wake_at":null,"payload_len":0})",
       ""},
      {"trailing characters", R"({"type":"heartbeat","free_slots":1} x)", "trailing characters"},
      {"trailing spaces and CR", "{\"type\":\"heartbeat\",\"free_slots\":1}  \r", ""},
  };
  for (const Refusal& c : cases) {
    auto got = read_one(c.header + "\n");
    if (c.error.empty()) {
      // The error is read only when the check fails, because gtest evaluates the streamed text
      // just for a failure; on a success there is no error to ask for.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      continue;
    }
    // An assertion rather than an expectation: asking a successful result for its error is
    // undefined, so the test must stop here.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ProtocolError::Kind::MalformedHeader) << c.name;
    // A search that must match at position 0 is a prefix test. Rows can therefore leave out the
    // position at the end of the text, or stop early as the `heartbeats` row does.
    EXPECT_EQ(got.error().text().rfind("malformed frame header: " + c.error, 0), 0u)
        << c.name << ": " << got.error().text();
  }
}

TEST(ExecutorMessageTest, ReaderDefaults) {
  // Parsed directly, without a stream or a newline. Both members are gone, yet the result differs
  // by type: the list becomes empty, the token stays unset.
  auto hello = parse_executor_message(without_member(without_member(kHello, "capabilities"), "token"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(std::get<Hello>(*hello).capabilities.empty());
  EXPECT_EQ(std::get<Hello>(*hello).token, std::nullopt);
  auto progress = parse_executor_message(R"({"type":"progress","job_id":"j","progress":5,"note":"x"})");
  ASSERT_TRUE(progress.has_value());
  // The unknown member "note" leaves no trace, so the message equals one built by hand.
  EXPECT_EQ(std::get<Progress>(*progress), (Progress{"j", 5, std::nullopt}));
  // Here result_len is missing rather than null; both read as no result, although the writer only
  // ever produces null.
  auto success = parse_executor_message(R"({"type":"success","job_id":"j","task_name":"t","wall_time_ns":1})");
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(std::get<Success>(*success).result_len, std::nullopt);
}

// The refusal table checks only how an error starts, so this test pins one complete text with its
// position.
TEST(ExecutorMessageTest, ErrorTextCarriesThePosition) {
  auto got = read_one(R"({"type":"heartbeat","free_slots":1,"free_slots":2})"
                      "\n");
  ASSERT_FALSE(got.has_value());
  // Column 47 is the closing quote of the second "free_slots": the repeat is refused as soon as
  // the name is read, before its value.
  EXPECT_EQ(got.error().text(), "malformed frame header: duplicate field `free_slots` at line 1 column 47");
}

}  // namespace
}  // namespace tarvon

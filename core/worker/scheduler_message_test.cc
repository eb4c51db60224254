/*
 * Pins down the scheduler protocol at three levels. Exact frame texts fix what the writer emits
 * and the handshake reader accepts; single header lines given to parse_scheduler_message fix its
 * refusals and defaults; and whole in-memory streams show how the two readers differ on unknown
 * kinds. The last tests cover the class of a refused step commit in both directions, from an error
 * to its class and from a class to an error. Most cases sit in tables whose name column labels the
 * failure output.
 */
#include "core/worker/scheduler_message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/message_frames.h"
#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace scheduler_msg;
using JobFrame = scheduler_msg::Job;
using testing_docs::with_member;
using testing_docs::without_member;

TEST(SchedulerMessageTest, GoldenFrames) {
  // The columns are a name, the message, its trailing bytes and the exact text of the whole frame.
  // The lengths have to agree with the bytes: "abc" is 3, and so is "[]\n", where the newline
  // counts. Metadata is a string that happens to hold JSON, so its quotes are escaped on the wire.
  // The two job rows show the absent forms side by side: namespace and metadata become null, while
  // the lease disappears.
  const testing_frames::GoldenFrame<SchedulerMessage> cases[] = {
      {"hello_ack", HelloAck{"prefork", 1, {"lease", "steps"}}, "",
       "{\"type\":\"hello_ack\",\"scheduler_id\":\"prefork\",\"protocol_version\":1,"
       "\"capabilities\":[\"lease\",\"steps\"]}\n"},
      {"job with everything", JobFrame{"id1", "t", 3, -2, 5, "q", 30000, "ns", {"audit"}, R"({"k":1})", "AAAAAAAAAAE"}, "abc",
       R"({"type":"job","id":"id1","task_name":"t","payload_len":3,"retry_count":-2,"max_retries":5,"queue":"q",)"
       R"("timeout_ms":30000,"namespace":"ns","disabled_middleware":["audit"],"metadata":"{\"k\":1}",)"
       R"("lease":"AAAAAAAAAAE"})"
       "\nabc"},
      {"job with nulls, no lease, empty payload",
       JobFrame{"id1", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}, "",
       R"({"type":"job","id":"id1","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q",)"
       R"("timeout_ms":0,"namespace":null,"disabled_middleware":[],"metadata":null})"
       "\n"},
      {"job_steps", JobSteps{"j", 3}, "[]\n", "{\"type\":\"job_steps\",\"job_id\":\"j\",\"payload_len\":3}\n[]\n"},
      {"step_ack ok", StepAck{"j", 4, true, false, std::nullopt, std::nullopt, std::nullopt}, "",
       "{\"type\":\"step_ack\",\"job_id\":\"j\",\"seq\":4,\"ok\":true,\"already\":false}\n"},
      {"step_ack sleep", StepAck{"j", 4, true, true, 1700000000000, std::nullopt, std::nullopt}, "",
       "{\"type\":\"step_ack\",\"job_id\":\"j\",\"seq\":4,\"ok\":true,\"already\":true,\"wake_at\":1700000000000}\n"},
      {"step_ack refusal", StepAck{"j", 4, false, false, std::nullopt, "no", StepFailureKind::Permanent}, "",
       "{\"type\":\"step_ack\",\"job_id\":\"j\",\"seq\":4,\"ok\":false,\"already\":false,\"error\":\"no\","
       "\"failure\":\"permanent\"}\n"},
      {"cancel", Cancel{"j"}, "", "{\"type\":\"cancel\",\"job_id\":\"j\"}\n"},
      {"shutdown", Shutdown{}, "", "{\"type\":\"shutdown\"}\n"},
  };
  // Takes the handshake reader because it returns a SchedulerFrame directly, without the
  // UnknownFrame alternative of the stream reader.
  testing_frames::expect_golden_frames<SchedulerMessage>(cases, write_scheduler_message, read_handshake_frame);
}

TEST(SchedulerMessageTest, CancelFrameHasTwoMembersAndNoBytes) {
  std::string out;
  StringSink sink(out);
  BufferedWriter w(sink);
  ASSERT_TRUE(write_cancel_frame(w, "job-7").has_value());
  // There is no flush in this test: write_scheduler_message flushes the frame itself, so the text
  // is in out as soon as the call returns.
  EXPECT_EQ(out, "{\"type\":\"cancel\",\"job_id\":\"job-7\"}\n");
}

TEST(SchedulerMessageTest, WriterRefusesAMismatchedLengthAndWritesNothing) {
  // Covers both directions of the mismatch: bytes for a message that announces none, and no bytes
  // for one that announces 3. A cancel has no payload_len member, so its declared length is the 0
  // from scheduler_announced_length.
  const testing_frames::LengthMismatch<SchedulerMessage> cases[] = {
      {Cancel{"j"}, "abc", "frame declared 0 payload bytes but 3 were supplied"},
      {JobFrame{"j", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}, "12345",
       "frame declared 0 payload bytes but 5 were supplied"},
      {JobSteps{"j", 3}, "", "frame declared 3 payload bytes but 0 were supplied"},
  };
  testing_frames::expect_length_mismatches_refused<SchedulerMessage>(cases, write_scheduler_message);
}

// A valid job header with every member present, the optional ones included, so that a case can
// remove or replace a single member and any error comes from that one change.
const std::string kJob =
    R"({"type":"job","id":"id1","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q",)"
    R"("timeout_ms":0,"namespace":"n","disabled_middleware":["m"],"metadata":"{}","lease":"L"})";
// Holds the required members only. Cases append optional ones by cutting the closing brace and
// adding a member, which works without a duplicate because none of them is here yet.
const std::string kStepAck = R"({"type":"step_ack","job_id":"j","seq":1,"ok":false})";

TEST(SchedulerMessageTest, ReaderRefusals) {
  // Rows with a changed number probe the edges of the types: 2147483648 is one more than the
  // largest i32, -3 is allowed for retry_count, and -1 is refused for the unsigned payload_len.
  // The null rows show that a default stands in for an absent member, not for a null one, while
  // the optional namespace takes null. Appending metadata to kJob, which already has it, makes the
  // duplicate.
  const struct {
    const char* name;
    std::string header;
    std::string error;  // empty: accepted
  } cases[] = {
      {"missing type", R"({"job_id":"j"})", "missing field `type`"},
      {"duplicate type", R"({"type":"cancel","job_id":"j","type":"cancel"})", "duplicate field `type`"},
      {"unknown type", R"({"type":"metrics"})",
       "unknown variant `metrics`, expected one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, "
       "`shutdown`"},
      {"near-miss type", R"({"type":"cancels","job_id":"j"})", "unknown variant `cancels`"},
      {"number instead of object", "5", "invalid type: integer `5`, expected internally tagged enum SchedulerMessage"},
      {"null instead of object", "null", "invalid type: null, expected internally tagged enum SchedulerMessage"},
      {"type not first", R"({"job_id":"j","type":"cancel"})", ""},
      {"shutdown ignores members", R"({"type":"shutdown","reason":"x","job_id":7})", ""},
      {"step_ack minimal", kStepAck, ""},
      {"step_ack without ok", without_member(kStepAck, "ok"), "missing field `ok`"},
      {"job without task_name and queue", without_member(without_member(kJob, "queue"), "task_name"),
       "missing field `task_name`"},
      {"job without id", without_member(kJob, "id"), "missing field `id`"},
      {"duplicate optional", kJob.substr(0, kJob.size() - 1) + R"(,"metadata":null})", "duplicate field `metadata`"},
      {"1.0 retry_count", with_member(kJob, "retry_count", "1.0"), "invalid type: floating point `1.0`, expected i32"},
      {"2^31 retry_count", with_member(kJob, "retry_count", "2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"negative retry_count", with_member(kJob, "retry_count", "-3"), ""},
      {"negative payload_len", with_member(kJob, "payload_len", "-1"), "invalid value: integer `-1`, expected u64"},
      {"negative protocol_version", R"({"type":"hello_ack","scheduler_id":"s","protocol_version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"hello_ack without capabilities", R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})", ""},
      {"hello_ack null capabilities",
       R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {"null disabled_middleware", with_member(kJob, "disabled_middleware", "null"),
       "invalid type: null, expected a sequence"},
      {"null namespace", with_member(kJob, "namespace", "null"), ""},
      {"null already", kStepAck.substr(0, kStepAck.size() - 1) + R"(,"already":null})",
       "invalid type: null, expected a boolean"},
      {"failure fatal", kStepAck.substr(0, kStepAck.size() - 1) + R"(,"failure":"fatal"})",
       "unknown variant `fatal`, expected one of `retryable`, `permanent`, `superseded`"},
      {"trailing CR and spaces", std::string(R"({"type":"shutdown"})") + "\r  ", ""},
      {"trailing garbage", R"({"type":"shutdown"}})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = parse_scheduler_message(c.header + "\n");
    if (c.error.empty()) {
      // The error is read only when the expectation fails, since the streamed part of the macro
      // runs just then; an accepted message has no error to read.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // Compares the start of the message, so a row may give just the telling part, as the near-miss
    // type does by leaving out the list of expected kinds.
    EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << c.name << ": " << got.error().text();
  }
}

// Complements the refusals by checking the values that absent members receive, not just that the
// header is accepted. The lines have no newline at the end here, which the parser accepts too.
TEST(SchedulerMessageTest, ReaderDefaults) {
  auto ack = parse_scheduler_message(kStepAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(std::get<StepAck>(*ack), (StepAck{"j", 1, false, false, std::nullopt, std::nullopt, std::nullopt}));
  // Strips the members that may be absent from a full job. The three optional strings must read as
  // nullopt and disabled_middleware as an empty list, though kJob has a value for each.
  auto job = parse_scheduler_message(
      without_member(without_member(without_member(without_member(kJob, "namespace"), "metadata"), "lease"),
                     "disabled_middleware"));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(std::get<JobFrame>(*job), (JobFrame{"id1", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}));
}

// The stream reader steps over kinds it does not know, and only those.
TEST(SchedulerFrameTest, StreamReaderSkipsUnknownKinds) {
  // Five frames in a row, three of them of unknown kinds. The metrics frame is followed by 3 bytes
  // to skip, ping announces no length and so has none, and note gives its 2 bytes as extra_len,
  // before the type. A wrong count at any of them would leave the reader inside payload bytes and
  // make the next frame fail.
  std::string stream = std::string(R"({"type":"metrics","payload_len":3})") + "\nxyz" +
                       R"({"type":"cancel","job_id":"j"})" + "\n" + R"({"type":"ping"})" + "\n" +
                       R"({"extra_len":2,"type":"note"})" + "\nab" + R"({"type":"shutdown"})" + "\n";
  MemorySource src(stream, 5);
  BufferedReader r(src);
  // Both lambdas read from the same r, so their calls must follow the order of the frames in the
  // stream. A failed ASSERT leaves only the lambda, and the test goes on with the next call.
  auto unknown = [&](const char* type) {
    auto f = read_scheduler_frame(r);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(std::holds_alternative<UnknownFrame>(*f));
    EXPECT_EQ(std::get<UnknownFrame>(*f).type, type);
  };
  auto known = [&](SchedulerMessage want) {
    auto f = read_scheduler_frame(r);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(std::holds_alternative<SchedulerFrame>(*f));
    EXPECT_EQ(std::get<SchedulerFrame>(*f).message, want);
  };
  unknown("metrics");
  known(Cancel{"j"});
  unknown("ping");
  unknown("note");
  known(Shutdown{});
  auto end = read_scheduler_frame(r);
  ASSERT_FALSE(end.has_value());
  // The stream ends exactly between two frames, which is PeerClosed; an end inside a frame's bytes
  // is an I/O error instead, as the next test shows.
  EXPECT_EQ(end.error().kind(), ProtocolError::Kind::PeerClosed);
}

TEST(SchedulerFrameTest, StreamReaderRefusals) {
  // Here the full text is compared, position included: the header without an id is 30 characters
  // long, and the error is reported at its closing brace, column 30. The frame over the limit has
  // no bytes after its header, so the limit error shows that the length is judged before any byte
  // is read. In the last row 3 bytes are announced and 2 arrive.
  const struct {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"known kind with bad fields", R"({"type":"job","task_name":"t"})"
                                     "\n",
       "malformed frame header: missing field `id` at line 1 column 30"},
      {"no type at all", "{\"payload_len\":3}\nxyz", "malformed frame header: missing field `type` at line 1 column 17"},
      {"not json", "hello\n", "malformed frame header: expected value at line 1 column 1"},
      {"empty line", "\n", "malformed frame header: EOF while parsing a value at line 2 column 0"},
      {"unknown kind over the limit", R"({"type":"metrics","payload_len":67108865})"
                                      "\n",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"unknown kind cut short", "{\"type\":\"metrics\",\"payload_len\":3}\nxy",
       "protocol I/O error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    MemorySource src(c.stream);
    BufferedReader r(src);
    auto f = read_scheduler_frame(r);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().text(), c.error) << c.name;
  }
}

TEST(SchedulerFrameTest, HandshakeReaderNeverSkips) {
  // A frame that read_scheduler_frame would step over. During the handshake it must be refused,
  // with the parser's own error about the type.
  std::string stream = "{\"type\":\"metrics\",\"payload_len\":3}\nxyz";
  MemorySource src(stream);
  BufferedReader r(src);
  auto f = read_handshake_frame(r);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), ProtocolError::Kind::MalformedHeader);
  EXPECT_EQ(f.error().text().rfind("malformed frame header: unknown variant `metrics`", 0), 0u) << f.error().text();
}

TEST(StepCommitRefusalTest, ErrorForARefusal) {
  // The error and failure columns are what a step_ack may carry, and each may be absent. Without a
  // class the outcome equals that of Retryable, and without a text the fixed sentence naming the
  // job takes its place. Superseded gives the claim-lost text even though "x" was supplied.
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::optional<StepFailureKind> failure;
    CoreError::Kind kind;
    std::string text;
  } cases[] = {
      {"permanent", "x", StepFailureKind::Permanent, CoreError::Kind::Refused, "x"},
      {"superseded drops the text", "x", StepFailureKind::Superseded, CoreError::Kind::ClaimLost,
       "execution claim lost for job J"},
      {"retryable", "busy", StepFailureKind::Retryable, CoreError::Kind::Other, "busy"},
      {"no class is retryable", "busy", std::nullopt, CoreError::Kind::Other, "busy"},
      {"neither", std::nullopt, std::nullopt, CoreError::Kind::Other,
       "a step commit for job J was refused without saying why"},
      {"permanent without text", std::nullopt, StepFailureKind::Permanent, CoreError::Kind::Refused,
       "a step commit for job J was refused without saying why"},
  };
  for (const auto& c : cases) {
    CoreError e = make_step_commit_error("J", c.error, c.failure);
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), c.text) << c.name;
  }
}

// Builds a storage error whose store condition marks it as an integrity failure; the other members
// of the condition keep their defaults.
CoreError integrity_error(std::string text) {
  return CoreError::storage(std::move(text)).with_store_condition({.integrity = true});
}

TEST(StepCommitRefusalTest, ClassOfAnError) {
  // Storage errors appear on both sides. The integrity rows and the unique mark alone each satisfy
  // one half of the test in is_constraint_violation, so neither half can be dropped unnoticed. A
  // locked database has the unavailable condition set and not integrity, and a plain storage error
  // has neither, so both stay retryable.
  const struct {
    const char* name;
    CoreError error;
    StepFailureKind want;
  } cases[] = {
      {"claim lost", CoreError::claim_lost("j"), StepFailureKind::Superseded},
      {"json", CoreError::json("x"), StepFailureKind::Permanent},
      {"task not registered", CoreError::task_not_registered("t"), StepFailureKind::Permanent},
      {"serialization", CoreError::serialization("x"), StepFailureKind::Permanent},
      {"config", CoreError::config("x"), StepFailureKind::Permanent},
      {"contract", CoreError::contract_too_old(3, 2), StepFailureKind::Permanent},
      {"divergence", CoreError::step_divergence("j", 1, "a", "b"), StepFailureKind::Permanent},
      {"sequence changed", CoreError::step_sequence_changed({"j", 1, "a", "b", "c", "d"}), StepFailureKind::Permanent},
      {"limit", CoreError::step_limit_exceeded("k", "max", 2, 1), StepFailureKind::Permanent},
      {"refused", CoreError::refused("x"), StepFailureKind::Permanent},
      // The driver judges a store error (StoreCondition): a constraint that
      // refused the write is permanent, whatever else it says.
      {"unique violation", integrity_error("UNIQUE constraint failed"), StepFailureKind::Permanent},
      {"foreign key", integrity_error("FOREIGN KEY constraint failed"), StepFailureKind::Permanent},
      {"not null", integrity_error("NOT NULL constraint failed"), StepFailureKind::Permanent},
      {"check", integrity_error("CHECK constraint failed"), StepFailureKind::Permanent},
      {"unique mark alone", CoreError::storage("id already taken", 0, true), StepFailureKind::Permanent},
      {"busy", CoreError::storage("database is locked").with_store_condition({.unavailable = true}),
       StepFailureKind::Retryable},
      {"plain storage", CoreError::storage("connection reset"), StepFailureKind::Retryable},
      {"pool", CoreError::pool("x"), StepFailureKind::Retryable},
      {"redis", CoreError::redis("x"), StepFailureKind::Retryable},
      {"timeout", CoreError::timeout("x"), StepFailureKind::Retryable},
      {"other", CoreError::other("x"), StepFailureKind::Retryable},
  };
  for (const auto& c : cases) {
    // A new CoreError kind that should be permanent needs a row above: without an entry in the
    // switch it would be classed as retryable, and no existing row would fail.
    EXPECT_EQ(step_failure_kind_for_error(c.error), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvon

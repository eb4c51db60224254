/*
 * Describes each executor message as a table of header fields and joins the tables into one tagged
 * set that both writes and reads header lines. Writing a frame serializes the header from the set
 * and checks the supplied bytes against the length the message announces; reading parses the line
 * and uses the same length to know how many bytes follow. The tables are constexpr and there is no
 * other state, so the stream objects passed in are all that changes.
 */
#include "core/worker/executor_message.h"

#include <array>

#include "core/worker/frame_io.h"
#include "core/worker/tagged_header.h"

namespace tarvon {

namespace {

using namespace executor_msg;

// The wire words of a step's kind: StepKind::Run is "run" and StepKind::Sleep is "sleep". The
// reader refuses other words and lists these in this order.
constexpr std::array<std::string_view, 2> kCommittedStepKindWords = {"run", "sleep"};

// Two ways to write an absent optional: an absent lease gives no member at all, an absent
// extra_len gives "extra_len":null.
constexpr WhenAbsent kLeftOut = WhenAbsent::LeftOut;
constexpr WhenAbsent kNullWhenAbsent = WhenAbsent::Null;

// token, lease and a step commit's wake_at are left out when absent;
// capabilities are always written and default to empty; the announced
// lengths extra_len and result_len are written as null when absent.
constexpr HeaderField<Hello> kHelloFields[] = {
    header_field<&Hello::executor_id>("executor_id"),
    header_field<&Hello::sdk>("sdk"),
    header_field<&Hello::version>("version"),
    header_field<&Hello::tasks>("tasks"),
    header_field<&Hello::slots>("slots"),
    header_field<&Hello::protocol_version>("protocol_version"),
    header_field<&Hello::capabilities>("capabilities", Presence::Default),
    header_field<&Hello::token>("token", kLeftOut),
};
// Table order is the order on the wire, so moving an entry changes the bytes written. It also
// decides which of several missing fields the reader names.
constexpr HeaderField<Heartbeat> kHeartbeatFields[] = {header_field<&Heartbeat::free_slots>("free_slots")};
constexpr HeaderField<Progress> kProgressFields[] = {
    header_field<&Progress::job_id>("job_id"),
    header_field<&Progress::progress>("progress"),
    header_field<&Progress::lease>("lease", kLeftOut),
};
constexpr HeaderField<TaskLog> kTaskLogFields[] = {
    header_field<&TaskLog::job_id>("job_id"),
    header_field<&TaskLog::task_name>("task_name"),
    header_field<&TaskLog::level>("level"),
    header_field<&TaskLog::message>("message"),
    header_field<&TaskLog::extra_len>("extra_len", kNullWhenAbsent),
    header_field<&TaskLog::lease>("lease", kLeftOut),
};
// The length stands second, ahead of task_name, as in the struct. Null and 0 stay distinct in the
// header, although neither is followed by bytes.
constexpr HeaderField<Success> kSuccessFields[] = {
    header_field<&Success::job_id>("job_id"),
    header_field<&Success::result_len>("result_len", kNullWhenAbsent),
    header_field<&Success::task_name>("task_name"),
    header_field<&Success::wall_time_ns>("wall_time_ns"),
    header_field<&Success::lease>("lease", kLeftOut),
};
constexpr HeaderField<Failure> kFailureFields[] = {
    header_field<&Failure::job_id>("job_id"),
    header_field<&Failure::error>("error"),
    header_field<&Failure::retry_count>("retry_count"),
    header_field<&Failure::max_retries>("max_retries"),
    header_field<&Failure::task_name>("task_name"),
    header_field<&Failure::wall_time_ns>("wall_time_ns"),
    header_field<&Failure::should_retry>("should_retry"),
    header_field<&Failure::timed_out>("timed_out"),
    header_field<&Failure::lease>("lease", kLeftOut),
};
constexpr HeaderField<Cancelled> kCancelledFields[] = {
    header_field<&Cancelled::job_id>("job_id"),
    header_field<&Cancelled::task_name>("task_name"),
    header_field<&Cancelled::wall_time_ns>("wall_time_ns"),
    header_field<&Cancelled::lease>("lease", kLeftOut),
};
// Here wake_at is optional and skipped when absent, while in a slept message it is required. The
// payload length is a plain number and is written even when it is 0.
constexpr HeaderField<StepCommit> kStepCommitFields[] = {
    header_field<&StepCommit::job_id>("job_id"),
    header_field<&StepCommit::seq>("seq"),
    header_field<&StepCommit::step_key>("step_key"),
    header_word_field<&StepCommit::kind, kCommittedStepKindWords>("kind"),
    header_field<&StepCommit::wake_at>("wake_at", kLeftOut),
    header_field<&StepCommit::payload_len>("payload_len"),
    header_field<&StepCommit::lease>("lease", kLeftOut),
};
constexpr HeaderField<Slept> kSleptFields[] = {
    header_field<&Slept::job_id>("job_id"),
    header_field<&Slept::task_name>("task_name"),
    header_field<&Slept::wake_at>("wake_at"),
    header_field<&Slept::wall_time_ns>("wall_time_ns"),
    header_field<&Slept::lease>("lease", kLeftOut),
};

// The tags, the tables and the variant's alternatives must keep one order, because a message's
// index picks its tag. A new kind needs an entry at the same place in all three.
constexpr TaggedMessageSet<ExecutorMessage> kExecutorMessages(
    "ExecutorMessage",
    {"hello", "heartbeat", "progress", "task_log", "success", "failure", "cancelled", "step_commit", "slept"},
    kHelloFields, kHeartbeatFields, kProgressFields, kTaskLogFields, kSuccessFields, kFailureFields,
    kCancelledFields, kStepCommitFields, kSleptFields);

}  // namespace

std::string_view executor_message_type(const ExecutorMessage& m) { return kExecutorMessages.tag(m); }

// Both directions rely on this: the writer refuses bytes of another size, and the reader takes
// this many after the header. A kind that gains trailing bytes must be added here, or its bytes
// would be refused on writing and, on reading, taken for the next header.
uint64_t executor_announced_length(const ExecutorMessage& m) {
  if (auto* t = std::get_if<TaskLog>(&m)) return t->extra_len.value_or(0);
  if (auto* s = std::get_if<Success>(&m)) return s->result_len.value_or(0);
  if (auto* c = std::get_if<StepCommit>(&m)) return c->payload_len;
  // The other kinds carry nothing, so any bytes supplied with them are a mismatch.
  return 0;
}

ProtoResult<std::string> serialize_executor_header(const ExecutorMessage& m) {
  return kExecutorMessages.write_header(m);
}

std::expected<ExecutorMessage, DocError> parse_executor_message(std::string_view line) {
  return kExecutorMessages.read_header(line);
}

ProtoResult<void> write_executor_message(BufferedWriter& writer, const ExecutorMessage& m, std::string_view bytes) {
  return write_message_frame(writer, m, bytes, serialize_executor_header, executor_announced_length);
}

ProtoResult<ExecutorFrame> read_executor_frame(BufferedReader& reader) {
  return read_message_frame<ExecutorFrame>(reader, parse_executor_message, executor_announced_length);
}

ExecutorFrame make_task_log_frame(std::string job_id, std::string task_name, std::string level,
                                  std::string message, std::optional<Bytes> extra) {
  // The size is taken here, before the bytes are moved out below. Given but empty bytes announce
  // 0, and a missing extra announces null.
  TaskLog log{std::move(job_id), std::move(task_name), std::move(level), std::move(message),
              extra ? std::optional<uint64_t>(extra->size()) : std::nullopt, std::nullopt};
  // A missing extra becomes empty bytes, which matches a null length counting as 0.
  return ExecutorFrame{std::move(log), extra ? std::move(*extra) : Bytes()};
}

}  // namespace tarvon

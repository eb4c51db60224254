/*
 * Writes and reads the frames a scheduler sends to an executor, driven by one constexpr table of
 * fields per message kind. kSchedulerMessages joins the tables with their type tags, and the
 * header functions, the tag lookup and the readers go through it. On the way out the announced
 * length is checked against the supplied bytes; on the way in it says how many bytes follow the
 * header line. Two more functions classify why a step commit was refused and turn that class back
 * into an error on the committing side.
 */
#include "core/worker/scheduler_message.h"

#include <array>

#include "core/records/frame_preamble.h"
#include "core/worker/frame_io.h"
#include "core/worker/tagged_header.h"

namespace tarvon {

namespace {

using scheduler_msg::Cancel;
using scheduler_msg::HelloAck;
using scheduler_msg::JobSteps;
using scheduler_msg::Shutdown;
using scheduler_msg::StepAck;
using JobFrame = scheduler_msg::Job;

// In the order of StepFailureKind's values, 0 to 2, so that Permanent, which is 1, goes with
// "permanent"; keep the two lists in step.
constexpr std::array<std::string_view, 3> kStepFailureWords = {"retryable", "permanent", "superseded"};

// A job's namespace and metadata are written as null when absent, its lease
// is left out; a step_ack's wake_at, error and failure are left out when
// absent; capabilities, disabled_middleware and already take their defaults
// when missing.
constexpr HeaderField<HelloAck> kHelloAckFields[] = {
    header_field<&HelloAck::scheduler_id>("scheduler_id"),
    header_field<&HelloAck::protocol_version>("protocol_version"),
    header_field<&HelloAck::capabilities>("capabilities", Presence::Default),
};
// Table order is the order on the wire and decides which absent required field is named first:
// without task_name and queue, the error names task_name. The member ns is written as "namespace",
// a C++ keyword that cannot name a member.
constexpr HeaderField<JobFrame> kJobFrameFields[] = {
    header_field<&JobFrame::id>("id"),
    header_field<&JobFrame::task_name>("task_name"),
    header_field<&JobFrame::payload_len>("payload_len"),
    header_field<&JobFrame::retry_count>("retry_count"),
    header_field<&JobFrame::max_retries>("max_retries"),
    header_field<&JobFrame::queue>("queue"),
    header_field<&JobFrame::timeout_ms>("timeout_ms"),
    header_field<&JobFrame::ns>("namespace", WhenAbsent::Null),
    header_field<&JobFrame::disabled_middleware>("disabled_middleware", Presence::Default),
    header_field<&JobFrame::metadata>("metadata", WhenAbsent::Null),
    header_field<&JobFrame::lease>("lease", WhenAbsent::LeftOut),
};
constexpr HeaderField<JobSteps> kJobStepsFields[] = {
    header_field<&JobSteps::job_id>("job_id"),
    header_field<&JobSteps::payload_len>("payload_len"),
};
constexpr HeaderField<StepAck> kStepAckFields[] = {
    header_field<&StepAck::job_id>("job_id"),
    header_field<&StepAck::seq>("seq"),
    header_field<&StepAck::ok>("ok"),
    header_field<&StepAck::already>("already", Presence::Default),
    header_field<&StepAck::wake_at>("wake_at", WhenAbsent::LeftOut),
    header_field<&StepAck::error>("error", WhenAbsent::LeftOut),
    header_word_field<&StepAck::failure, kStepFailureWords>("failure"),
};
constexpr HeaderField<Cancel> kCancelFields[] = {header_field<&Cancel::job_id>("job_id")};

// The tags and the tables follow the order of the alternatives in SchedulerMessage, since the
// variant index is the kind. A new kind needs its entry at the same place in all three. Shutdown
// has no fields and gets an empty span.
constexpr TaggedMessageSet<SchedulerMessage> kSchedulerMessages(
    "SchedulerMessage", {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"}, kHelloAckFields,
    kJobFrameFields, kJobStepsFields, kStepAckFields, kCancelFields, std::span<const HeaderField<Shutdown>>());

// A store refusal that is permanent: a constraint of the data refused the
// write (the driver's judgement, StoreCondition::integrity), or a unique key
// did (marked on the error itself).
bool is_constraint_violation(const CoreError& e) {
  // The kind is tested first, so only a storage error can count as a constraint violation.
  if (e.kind() != CoreError::Kind::Storage) return false;
  return e.is_unique_violation() || e.store_condition().integrity;
}

}  // namespace

StepFailureKind step_failure_kind_for_error(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind()) {
    case K::ClaimLost: return StepFailureKind::Superseded;
    case K::Json:
    case K::TaskNotRegistered:
    case K::Serialization:
    case K::Config:
    case K::ContractTooOld:
    case K::StepDivergence:
    case K::StepSequenceChanged:
    case K::StepLimitExceeded:
    case K::Refused: return StepFailureKind::Permanent;
    // Storage errors are decided here by their details. Any kind not listed above, such as a
    // timeout or a pool error, counts as retryable, so a new kind whose failure is final must be
    // added to the list.
    default: return is_constraint_violation(e) ? StepFailureKind::Permanent : StepFailureKind::Retryable;
  }
}

CoreError make_step_commit_error(std::string_view job_id, const std::optional<std::string>& error,
                                 std::optional<StepFailureKind> failure) {
  // Superseded is handled before the text is built because the claim_lost error carries the job id
  // and drops the scheduler's text. An absent class matches neither comparison and ends as the
  // Other error, just as Retryable does.
  if (failure == StepFailureKind::Superseded) return CoreError::claim_lost(std::string(job_id));
  std::string text =
      error ? *error : "a step commit for job " + std::string(job_id) + " was refused without saying why";
  if (failure == StepFailureKind::Permanent) return CoreError::refused(std::move(text));
  return CoreError::other(std::move(text));
}

std::string_view scheduler_message_type(const SchedulerMessage& m) { return kSchedulerMessages.tag(m); }

// Writing and reading both use this length, so a new kind with trailing bytes must be added here;
// otherwise it would announce 0 and its bytes would be taken for the next header.
uint64_t scheduler_announced_length(const SchedulerMessage& m) {
  if (auto* j = std::get_if<JobFrame>(&m)) return j->payload_len;
  if (auto* s = std::get_if<JobSteps>(&m)) return s->payload_len;
  return 0;
}

ProtoResult<std::string> serialize_scheduler_header(const SchedulerMessage& m) {
  return kSchedulerMessages.write_header(m);
}

std::expected<SchedulerMessage, DocError> parse_scheduler_message(std::string_view line) {
  return kSchedulerMessages.read_header(line);
}

ProtoResult<void> write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& m, std::string_view bytes) {
  return write_message_frame(writer, m, bytes, serialize_scheduler_header, scheduler_announced_length);
}

ProtoResult<void> write_cancel_frame(BufferedWriter& writer, std::string job_id) {
  // Cancel announces 0 bytes, which the empty view matches, so the length check passes.
  return write_scheduler_message(writer, Cancel{std::move(job_id)}, {});
}

ProtoResult<SchedulerFrame> read_handshake_frame(BufferedReader& reader) {
  return read_message_frame<SchedulerFrame>(reader, parse_scheduler_message, scheduler_announced_length);
}

ProtoResult<ReceivedFrame> read_scheduler_frame(BufferedReader& reader) {
  auto line = read_frame_header_line(reader);
  if (!line) return proto_fail(line.error());
  auto msg = parse_scheduler_message(*line);
  if (msg) {
    // The bytes are read even when the caller may not want them, because the next header starts
    // right after them.
    auto bytes = read_trailing_bytes(reader, scheduler_announced_length(*msg));
    if (!bytes) return proto_fail(bytes.error());
    return ReceivedFrame(SchedulerFrame{std::move(*msg), std::move(*bytes)});
  }
  // A kind this executor does not know is stepped over; a known kind with
  // bad fields never is.
  auto preamble = read_record<FramePreamble>(*line);
  // Reports the error of the full parse, not that of the preamble, since the first one says what
  // is wrong with the message.
  if (!preamble) return proto_fail(malformed_header(msg.error()));
  // A job without its id still reads as a preamble, so without this check a broken job would be
  // stepped over as an unknown kind and the executor would not learn of it.
  for (std::string_view known : kSchedulerMessages.tags()) {
    if (preamble->type == known) return proto_fail(malformed_header(msg.error()));
  }
  // A preamble without a length skips nothing. An announced length over the payload limit or a
  // stream that ends too early is an error here as well.
  if (auto st = skip_trailing_bytes(reader, preamble->byte_len.value_or(0)); !st) return proto_fail(st.error());
  return ReceivedFrame(UnknownFrame{std::move(preamble->type)});
}

}  // namespace tarvon

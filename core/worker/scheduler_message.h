// SchedulerMessage: what a scheduler (the prefork parent, a remote
// scheduler) says to an executor, one frame per message; the writer, the
// executor's two readers, and the class of a refused step commit.
//
// Writers put "type" first and the fields in declaration order; a job's
// namespace and metadata are written as null when absent, its lease is left
// out; a step_ack's wake_at, error and failure are left out when absent.
// Two kinds carry trailing bytes, both announced by payload_len: job (the
// payload) and job_steps (the step snapshot body).
//
// Readers take members in any order, skip unknown ones, refuse repeats and
// wrong JSON types, name the first missing required field, default absent
// capabilities and disabled_middleware to empty lists and an absent already
// to false; a null list is refused. "shutdown" ignores every other member.
//
// Plain functions; see frame_io.h for the stream and lock rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/core_error.h"
#include "core/base/doc_reader.h"
#include "core/records/job.h"
#include "core/worker/byte_stream.h"
#include "core/worker/protocol_error.h"

namespace tarvon {

// The class of a refused step commit.
enum class StepFailureKind : uint8_t {
  Retryable = 0,   // not possible now; a later attempt may succeed
  Permanent = 1,   // cannot succeed for this job as it stands
  Superseded = 2,  // the attempt no longer holds the job's execution claim
};

// The class a scheduler gives a commit refused because of `e`.
StepFailureKind step_failure_kind_for_error(const CoreError& e);

// The error the committing side raises for a step_ack with ok false.
CoreError make_step_commit_error(std::string_view job_id, const std::optional<std::string>& error,
                                 std::optional<StepFailureKind> failure);

namespace scheduler_msg {

struct HelloAck {
  std::string scheduler_id;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  bool operator==(const HelloAck&) const = default;
};

struct Job {
  std::string id;
  std::string task_name;
  uint64_t payload_len = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string queue;
  int64_t timeout_ms = 0;
  std::optional<std::string> ns;  // "namespace"
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> metadata;
  std::optional<std::string> lease;
  bool operator==(const Job&) const = default;
};

struct JobSteps {
  std::string job_id;
  uint64_t payload_len = 0;
  bool operator==(const JobSteps&) const = default;
};

struct StepAck {
  std::string job_id;
  int32_t seq = 0;
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailureKind> failure;
  bool operator==(const StepAck&) const = default;
};

struct Cancel {
  std::string job_id;
  bool operator==(const Cancel&) const = default;
};

struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

}  // namespace scheduler_msg

// In declaration order; the index is the kind.
using SchedulerMessage = std::variant<scheduler_msg::HelloAck, scheduler_msg::Job, scheduler_msg::JobSteps,
                                      scheduler_msg::StepAck, scheduler_msg::Cancel, scheduler_msg::Shutdown>;

// "hello_ack", "job", ... by kind.
std::string_view scheduler_message_type(const SchedulerMessage& m);

// payload_len of job and job_steps, 0 for the others.
uint64_t scheduler_announced_length(const SchedulerMessage& m);

ProtoResult<std::string> serialize_scheduler_header(const SchedulerMessage& m);

// Reads one header line as a message; the error is the JSON reader's.
std::expected<SchedulerMessage, DocError> parse_scheduler_message(std::string_view line);

struct SchedulerFrame {
  SchedulerMessage message;
  Bytes bytes;  // empty for kinds that carry none
};

// A frame of a kind this executor does not know, stepped over whole.
struct UnknownFrame {
  std::string type;
};

using ReceivedFrame = std::variant<SchedulerFrame, UnknownFrame>;

// Writes one frame and flushes: PayloadLengthMismatch (nothing written),
// MalformedHeader, Io.
ProtoResult<void> write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& m, std::string_view bytes);

// A cancel {job_id} without trailing bytes.
ProtoResult<void> write_cancel_frame(BufferedWriter& writer, std::string job_id);

// The executor's stream reader: a header that is not a SchedulerMessage but
// still reads as a FramePreamble of a type none of the six is stepped over
// with its payload_len bytes and returned as UnknownFrame; a known type with
// bad fields is MalformedHeader.
ProtoResult<ReceivedFrame> read_scheduler_frame(BufferedReader& reader);

// The executor's handshake reader: every header that does not parse, an
// unknown type included, is MalformedHeader.
ProtoResult<SchedulerFrame> read_handshake_frame(BufferedReader& reader);

}  // namespace tarvon

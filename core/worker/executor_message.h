// ExecutorMessage: what an executor (a prefork child, an attached Executor)
// says to its scheduler, one frame per message; and the two ends that write
// and read those frames.
//
// Writers put "type" first and the fields in declaration order; token,
// lease and a step commit's wake_at are left out when absent;
// capabilities, extra_len and result_len are always written (the lengths as
// null when there is nothing). Three kinds announce trailing bytes:
// task_log (extra_len), success (result_len) and step_commit (payload_len).
//
// Readers (the prefork parent's) take members in any order, ignore unknown
// members, refuse a member given twice (optional ones too), name the first
// missing required field, read null as absent only for token, lease,
// extra_len, result_len and wake_at, and refuse any other null, a number
// with fraction or exponent, and integers outside their field's range.
// An unknown "type" is malformed: this reader never skips a frame.
//
// Plain functions; see frame_io.h for the stream and lock rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/doc_reader.h"
#include "core/records/job.h"
#include "core/records/step_doc.h"
#include "core/worker/byte_stream.h"
#include "core/worker/protocol_error.h"

namespace tarvon {

namespace executor_msg {

struct Hello {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;
  bool operator==(const Hello&) const = default;
};

struct Heartbeat {
  uint32_t free_slots = 0;
  bool operator==(const Heartbeat&) const = default;
};

struct Progress {
  std::string job_id;
  int32_t progress = 0;
  std::optional<std::string> lease;
  bool operator==(const Progress&) const = default;
};

struct TaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<uint64_t> extra_len;  // absent: the record has no extra data
  std::optional<std::string> lease;
  bool operator==(const TaskLog&) const = default;
};

struct Success {
  std::string job_id;
  std::optional<uint64_t> result_len;  // absent: no result; 0: an empty one
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Success&) const = default;
};

struct Failure {
  std::string job_id;
  std::string error;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string task_name;
  int64_t wall_time_ns = 0;
  bool should_retry = false;
  bool timed_out = false;
  std::optional<std::string> lease;
  bool operator==(const Failure&) const = default;
};

struct Cancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Cancelled&) const = default;
};

struct StepCommit {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;
  uint64_t payload_len = 0;
  std::optional<std::string> lease;
  bool operator==(const StepCommit&) const = default;
};

struct Slept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Slept&) const = default;
};

}  // namespace executor_msg

// In declaration order; the index is the kind.
using ExecutorMessage =
    std::variant<executor_msg::Hello, executor_msg::Heartbeat, executor_msg::Progress, executor_msg::TaskLog,
                 executor_msg::Success, executor_msg::Failure, executor_msg::Cancelled, executor_msg::StepCommit,
                 executor_msg::Slept>;

// "hello", "heartbeat", ... by kind.
std::string_view executor_message_type(const ExecutorMessage& m);

// The trailing length the message announces (a null length counts as 0).
uint64_t executor_announced_length(const ExecutorMessage& m);

// The header line with its newline (MalformedHeader only for a text that is
// not valid UTF-8).
ProtoResult<std::string> serialize_executor_header(const ExecutorMessage& m);

// Reads one header line (newline and a CR before it allowed) as a message.
// The error is the JSON reader's, with its position.
std::expected<ExecutorMessage, DocError> parse_executor_message(std::string_view line);

struct ExecutorFrame {
  ExecutorMessage message;
  Bytes bytes;  // empty for kinds that carry none
};

// Writes one frame and flushes: PayloadLengthMismatch (nothing written),
// MalformedHeader, Io.
ProtoResult<void> write_executor_message(BufferedWriter& writer, const ExecutorMessage& m, std::string_view bytes);

// The prefork parent's reader: Io, PeerClosed, HeaderTooLong,
// MalformedHeader (an unknown type included), PayloadTooLarge.
ProtoResult<ExecutorFrame> read_executor_frame(BufferedReader& reader);

// A task_log without a lease: extra_len is the size of `extra` when given
// (0 for given but empty bytes), null when not. Returns the bytes to send.
ExecutorFrame make_task_log_frame(std::string job_id, std::string task_name, std::string level,
                                  std::string message, std::optional<Bytes> extra);

}  // namespace tarvon

#include "core/worker/scheduler_message.h"

#include <array>

#include "core/base/doc_reader_ext.h"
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

constexpr std::array<std::string_view, 6> kTags = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};
constexpr std::array<std::string_view, 3> kFailureWords = {"retryable", "permanent", "superseded"};

constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence D = Presence::Default;

constexpr FieldDef kHelloAck[] = {{"scheduler_id", R}, {"protocol_version", R}, {"capabilities", D}};
constexpr FieldDef kJob[] = {{"id", R},          {"task_name", R},  {"payload_len", R},
                             {"retry_count", R}, {"max_retries", R}, {"queue", R},
                             {"timeout_ms", R},  {"namespace", O},   {"disabled_middleware", D},
                             {"metadata", O},    {"lease", O}};
constexpr FieldDef kJobSteps[] = {{"job_id", R}, {"payload_len", R}};
constexpr FieldDef kStepAck[] = {{"job_id", R},  {"seq", R},   {"ok", R},     {"already", D},
                                 {"wake_at", O}, {"error", O}, {"failure", O}};
constexpr FieldDef kCancel[] = {{"job_id", R}};

DocStatus read_field(DocReader& r, HelloAck& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.scheduler_id);
    case 1: return r.read_u32(m.protocol_version);
    default: return r.read_string_list(m.capabilities);
  }
}

DocStatus read_field(DocReader& r, JobFrame& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.id);
    case 1: return r.read_string(m.task_name);
    case 2: return r.read_u64(m.payload_len);
    case 3: return r.read_i32(m.retry_count);
    case 4: return r.read_i32(m.max_retries);
    case 5: return r.read_string(m.queue);
    case 6: return r.read_i64(m.timeout_ms);
    case 7: return read_opt(r, m.ns, &DocReader::read_string);
    case 8: return r.read_string_list(m.disabled_middleware);
    case 9: return read_opt(r, m.metadata, &DocReader::read_string);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, JobSteps& m, size_t i) {
  return i == 0 ? r.read_string(m.job_id) : r.read_u64(m.payload_len);
}

DocStatus read_field(DocReader& r, StepAck& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_i32(m.seq);
    case 2: return r.read_bool(m.ok);
    case 3: return r.read_bool(m.already);
    case 4: return read_opt(r, m.wake_at, &DocReader::read_i64);
    case 5: return read_opt(r, m.error, &DocReader::read_string);
    default: {
      StepFailureKind k{};
      TARVON_DOC_TRY(read_word(r, kFailureWords, k));
      m.failure = k;
      return {};
    }
  }
}

DocStatus read_field(DocReader& r, Cancel& m, size_t) { return r.read_string(m.job_id); }

DocStatus read_field(DocReader&, Shutdown&, size_t) { return {}; }

template <typename M>
std::expected<SchedulerMessage, DocError> read_kind(std::string_view line, std::span<const FieldDef> fields) {
  M m{};
  DocStatus st = read_header_fields(line, fields, [&](DocReader& r, size_t i) { return read_field(r, m, i); });
  if (!st) return std::unexpected(st.error());
  return SchedulerMessage(std::move(m));
}

void write_fields(HeaderWriter& w, const HelloAck& m) {
  w.str("scheduler_id", m.scheduler_id)
      .u64("protocol_version", m.protocol_version)
      .str_list("capabilities", m.capabilities);
}

void write_fields(HeaderWriter& w, const JobFrame& m) {
  w.str("id", m.id)
      .str("task_name", m.task_name)
      .u64("payload_len", m.payload_len)
      .i64("retry_count", m.retry_count)
      .i64("max_retries", m.max_retries)
      .str("queue", m.queue)
      .i64("timeout_ms", m.timeout_ms)
      .str_or_null("namespace", m.ns)
      .str_list("disabled_middleware", m.disabled_middleware)
      .str_or_null("metadata", m.metadata)
      .str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const JobSteps& m) { w.str("job_id", m.job_id).u64("payload_len", m.payload_len); }

void write_fields(HeaderWriter& w, const StepAck& m) {
  w.str("job_id", m.job_id)
      .i64("seq", m.seq)
      .boolean("ok", m.ok)
      .boolean("already", m.already)
      .i64_if("wake_at", m.wake_at)
      .str_if("error", m.error);
  if (m.failure) w.str("failure", step_failure_kind_word(*m.failure));
}

void write_fields(HeaderWriter& w, const Cancel& m) { w.str("job_id", m.job_id); }

void write_fields(HeaderWriter&, const Shutdown&) {}

// SQLite's extended result codes of the constraint kinds that make a
// refusal permanent: check, foreign key, not null (unique and primary key
// are marked on the error itself).
constexpr int kSqliteConstraintCheck = 275;
constexpr int kSqliteConstraintForeignKey = 787;
constexpr int kSqliteConstraintNotNull = 1299;

bool is_constraint_violation(const CoreError& e) {
  if (e.kind() != CoreError::Kind::Storage) return false;
  if (e.is_unique_violation()) return true;
  int code = e.driver_code();
  return code == kSqliteConstraintCheck || code == kSqliteConstraintForeignKey || code == kSqliteConstraintNotNull;
}

}  // namespace

std::string_view step_failure_kind_word(StepFailureKind k) { return kFailureWords[static_cast<size_t>(k)]; }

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
    default: return is_constraint_violation(e) ? StepFailureKind::Permanent : StepFailureKind::Retryable;
  }
}

CoreError make_step_commit_error(std::string_view job_id, const std::optional<std::string>& error,
                                 std::optional<StepFailureKind> failure) {
  if (failure == StepFailureKind::Superseded) return CoreError::claim_lost(std::string(job_id));
  std::string text =
      error ? *error : "a step commit for job " + std::string(job_id) + " was refused without saying why";
  if (failure == StepFailureKind::Permanent) return CoreError::refused(std::move(text));
  return CoreError::other(std::move(text));
}

std::string_view scheduler_message_type(const SchedulerMessage& m) { return kTags[m.index()]; }

uint64_t scheduler_announced_length(const SchedulerMessage& m) {
  if (auto* j = std::get_if<JobFrame>(&m)) return j->payload_len;
  if (auto* s = std::get_if<JobSteps>(&m)) return s->payload_len;
  return 0;
}

ProtoResult<std::string> serialize_scheduler_header(const SchedulerMessage& m) {
  HeaderWriter w(scheduler_message_type(m));
  std::visit([&](const auto& v) { write_fields(w, v); }, m);
  return std::move(w).finish();
}

std::expected<SchedulerMessage, DocError> parse_scheduler_message(std::string_view line) {
  auto tag = read_header_tag(line, "SchedulerMessage", kTags);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return read_kind<HelloAck>(line, kHelloAck);
    case 1: return read_kind<JobFrame>(line, kJob);
    case 2: return read_kind<JobSteps>(line, kJobSteps);
    case 3: return read_kind<StepAck>(line, kStepAck);
    case 4: return read_kind<Cancel>(line, kCancel);
    default: return read_kind<Shutdown>(line, {});
  }
}

ProtoResult<void> write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& m, std::string_view bytes) {
  return write_message_frame(writer, m, bytes, serialize_scheduler_header, scheduler_announced_length);
}

ProtoResult<void> write_cancel_frame(BufferedWriter& writer, std::string job_id) {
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
    auto bytes = read_trailing_bytes(reader, scheduler_announced_length(*msg));
    if (!bytes) return proto_fail(bytes.error());
    return ReceivedFrame(SchedulerFrame{std::move(*msg), std::move(*bytes)});
  }
  // A kind this executor does not know is stepped over; a known kind with
  // bad fields never is.
  auto preamble = FramePreamble::deserialize(*line);
  if (!preamble) return proto_fail(malformed_header(msg.error()));
  for (std::string_view known : kTags) {
    if (preamble->type == known) return proto_fail(malformed_header(msg.error()));
  }
  if (auto st = skip_trailing_bytes(reader, preamble->byte_len.value_or(0)); !st) return proto_fail(st.error());
  return ReceivedFrame(UnknownFrame{std::move(preamble->type)});
}

}  // namespace tarvon

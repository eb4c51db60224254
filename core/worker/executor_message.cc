#include "core/worker/executor_message.h"

#include <array>

#include "core/base/doc_reader_ext.h"
#include "core/worker/frame_io.h"
#include "core/worker/tagged_header.h"

namespace tarvon {

namespace {

using namespace executor_msg;

constexpr std::array<std::string_view, 9> kTags = {"hello",   "heartbeat", "progress",    "task_log", "success",
                                                   "failure", "cancelled", "step_commit", "slept"};

constexpr std::array<std::string_view, 2> kStepKindWords = {"run", "sleep"};

constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence D = Presence::Default;

constexpr FieldDef kHello[] = {{"executor_id", R}, {"sdk", R},
                               {"version", R},     {"tasks", R},
                               {"slots", R},       {"protocol_version", R},
                               {"capabilities", D}, {"token", O}};
constexpr FieldDef kHeartbeat[] = {{"free_slots", R}};
constexpr FieldDef kProgress[] = {{"job_id", R}, {"progress", R}, {"lease", O}};
constexpr FieldDef kTaskLog[] = {{"job_id", R},  {"task_name", R}, {"level", R},
                                 {"message", R}, {"extra_len", O}, {"lease", O}};
constexpr FieldDef kSuccess[] = {
    {"job_id", R}, {"result_len", O}, {"task_name", R}, {"wall_time_ns", R}, {"lease", O}};
constexpr FieldDef kFailure[] = {{"job_id", R},    {"error", R},        {"retry_count", R},
                                 {"max_retries", R}, {"task_name", R},  {"wall_time_ns", R},
                                 {"should_retry", R}, {"timed_out", R}, {"lease", O}};
constexpr FieldDef kCancelled[] = {{"job_id", R}, {"task_name", R}, {"wall_time_ns", R}, {"lease", O}};
constexpr FieldDef kStepCommit[] = {{"job_id", R},  {"seq", R},         {"step_key", R}, {"kind", R},
                                    {"wake_at", O}, {"payload_len", R}, {"lease", O}};
constexpr FieldDef kSlept[] = {{"job_id", R}, {"task_name", R}, {"wake_at", R}, {"wall_time_ns", R}, {"lease", O}};

DocStatus read_field(DocReader& r, Hello& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.executor_id);
    case 1: return r.read_string(m.sdk);
    case 2: return r.read_string(m.version);
    case 3: return r.read_string_list(m.tasks);
    case 4: return r.read_u32(m.slots);
    case 5: return r.read_u32(m.protocol_version);
    case 6: return r.read_string_list(m.capabilities);
    default: return read_opt(r, m.token, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, Heartbeat& m, size_t) { return r.read_u32(m.free_slots); }

DocStatus read_field(DocReader& r, Progress& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_i32(m.progress);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, TaskLog& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_string(m.task_name);
    case 2: return r.read_string(m.level);
    case 3: return r.read_string(m.message);
    case 4: return read_opt(r, m.extra_len, &DocReader::read_u64);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, Success& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return read_opt(r, m.result_len, &DocReader::read_u64);
    case 2: return r.read_string(m.task_name);
    case 3: return r.read_i64(m.wall_time_ns);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, Failure& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_string(m.error);
    case 2: return r.read_i32(m.retry_count);
    case 3: return r.read_i32(m.max_retries);
    case 4: return r.read_string(m.task_name);
    case 5: return r.read_i64(m.wall_time_ns);
    case 6: return r.read_bool(m.should_retry);
    case 7: return r.read_bool(m.timed_out);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, Cancelled& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_string(m.task_name);
    case 2: return r.read_i64(m.wall_time_ns);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, StepCommit& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_i32(m.seq);
    case 2: return r.read_string(m.step_key);
    case 3: return read_word(r, kStepKindWords, m.kind);
    case 4: return read_opt(r, m.wake_at, &DocReader::read_i64);
    case 5: return r.read_u64(m.payload_len);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

DocStatus read_field(DocReader& r, Slept& m, size_t i) {
  switch (i) {
    case 0: return r.read_string(m.job_id);
    case 1: return r.read_string(m.task_name);
    case 2: return r.read_i64(m.wake_at);
    case 3: return r.read_i64(m.wall_time_ns);
    default: return read_opt(r, m.lease, &DocReader::read_string);
  }
}

template <typename M>
std::expected<ExecutorMessage, DocError> read_kind(std::string_view line, std::span<const FieldDef> fields) {
  M m{};
  DocStatus st = read_header_fields(line, fields, [&](DocReader& r, size_t i) { return read_field(r, m, i); });
  if (!st) return std::unexpected(st.error());
  return ExecutorMessage(std::move(m));
}

void write_fields(HeaderWriter& w, const Hello& m) {
  w.str("executor_id", m.executor_id)
      .str("sdk", m.sdk)
      .str("version", m.version)
      .str_list("tasks", m.tasks)
      .u64("slots", m.slots)
      .u64("protocol_version", m.protocol_version)
      .str_list("capabilities", m.capabilities)
      .str_if("token", m.token);
}

void write_fields(HeaderWriter& w, const Heartbeat& m) { w.u64("free_slots", m.free_slots); }

void write_fields(HeaderWriter& w, const Progress& m) {
  w.str("job_id", m.job_id).i64("progress", m.progress).str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const TaskLog& m) {
  w.str("job_id", m.job_id)
      .str("task_name", m.task_name)
      .str("level", m.level)
      .str("message", m.message)
      .u64_or_null("extra_len", m.extra_len)
      .str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const Success& m) {
  w.str("job_id", m.job_id)
      .u64_or_null("result_len", m.result_len)
      .str("task_name", m.task_name)
      .i64("wall_time_ns", m.wall_time_ns)
      .str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const Failure& m) {
  w.str("job_id", m.job_id)
      .str("error", m.error)
      .i64("retry_count", m.retry_count)
      .i64("max_retries", m.max_retries)
      .str("task_name", m.task_name)
      .i64("wall_time_ns", m.wall_time_ns)
      .boolean("should_retry", m.should_retry)
      .boolean("timed_out", m.timed_out)
      .str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const Cancelled& m) {
  w.str("job_id", m.job_id).str("task_name", m.task_name).i64("wall_time_ns", m.wall_time_ns).str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const StepCommit& m) {
  w.str("job_id", m.job_id)
      .i64("seq", m.seq)
      .str("step_key", m.step_key)
      .str("kind", step_kind_word(m.kind))
      .i64_if("wake_at", m.wake_at)
      .u64("payload_len", m.payload_len)
      .str_if("lease", m.lease);
}

void write_fields(HeaderWriter& w, const Slept& m) {
  w.str("job_id", m.job_id)
      .str("task_name", m.task_name)
      .i64("wake_at", m.wake_at)
      .i64("wall_time_ns", m.wall_time_ns)
      .str_if("lease", m.lease);
}

}  // namespace

std::string_view executor_message_type(const ExecutorMessage& m) { return kTags[m.index()]; }

uint64_t executor_announced_length(const ExecutorMessage& m) {
  if (auto* t = std::get_if<TaskLog>(&m)) return t->extra_len.value_or(0);
  if (auto* s = std::get_if<Success>(&m)) return s->result_len.value_or(0);
  if (auto* c = std::get_if<StepCommit>(&m)) return c->payload_len;
  return 0;
}

ProtoResult<std::string> serialize_executor_header(const ExecutorMessage& m) {
  HeaderWriter w(executor_message_type(m));
  std::visit([&](const auto& v) { write_fields(w, v); }, m);
  return std::move(w).finish();
}

std::expected<ExecutorMessage, DocError> parse_executor_message(std::string_view line) {
  auto tag = read_header_tag(line, "ExecutorMessage", kTags);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return read_kind<Hello>(line, kHello);
    case 1: return read_kind<Heartbeat>(line, kHeartbeat);
    case 2: return read_kind<Progress>(line, kProgress);
    case 3: return read_kind<TaskLog>(line, kTaskLog);
    case 4: return read_kind<Success>(line, kSuccess);
    case 5: return read_kind<Failure>(line, kFailure);
    case 6: return read_kind<Cancelled>(line, kCancelled);
    case 7: return read_kind<StepCommit>(line, kStepCommit);
    default: return read_kind<Slept>(line, kSlept);
  }
}

ProtoResult<void> write_executor_message(BufferedWriter& writer, const ExecutorMessage& m, std::string_view bytes) {
  return write_message_frame(writer, m, bytes, serialize_executor_header, executor_announced_length);
}

ProtoResult<ExecutorFrame> read_executor_frame(BufferedReader& reader) {
  return read_message_frame<ExecutorFrame>(reader, parse_executor_message, executor_announced_length);
}

ExecutorFrame make_task_log_frame(std::string job_id, std::string task_name, std::string level,
                                  std::string message, std::optional<Bytes> extra) {
  TaskLog log{std::move(job_id), std::move(task_name), std::move(level), std::move(message),
              extra ? std::optional<uint64_t>(extra->size()) : std::nullopt, std::nullopt};
  return ExecutorFrame{std::move(log), extra ? std::move(*extra) : Bytes()};
}

}  // namespace tarvon

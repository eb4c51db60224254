// The durable-step journal on Redis: its rows, and loading a job's recorded
// steps. The commits are in redis_step_commits.cc.
#include "core/storage/redis/steps/redis_step_journal.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

// A field naming a position: a decimal signed 32-bit integer, an optional
// sign and digits only.
std::optional<int32_t> step_position(std::string_view field) {
  auto n = redis_ops::parse_i64(field);
  // The range is tested before the cast, so 2147483648 gives no position instead of wrapping to a
  // negative one.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*n);
}

}  // namespace

// Reverses step_row_value: the creation time in decimal, a newline, then the step document. The
// split is at the first newline, so any later one belongs to the document. The row holds neither
// the job id nor the position, so both come from the caller, and the errors name them.
Result<RecordedStep> read_step_row(std::string_view job_id, int32_t seq, std::string_view value) {
  const size_t newline = value.find('\n');
  if (newline == std::string_view::npos) {
    return fail(CoreError::serialization("malformed step row for job " + std::string(job_id) + " at " +
                                         std::to_string(seq)));
  }
  auto created_at = redis_ops::parse_i64(value.substr(0, newline));
  if (!created_at) {
    return fail(CoreError::serialization("malformed step timestamp for job " + std::string(job_id) + " at " +
                                         std::to_string(seq)));
  }
  auto doc = read_record<StepDoc>(value.substr(newline + 1));
  if (!doc) return fail(std::move(doc.error()));
  RecordedStep step;
  step.job_id = std::string(job_id);
  step.seq = seq;
  step.step_key = std::move(doc->step_key);
  // Any kind other than the sleep word is read as a run step, without an error.
  step.kind = doc->kind == step_kind_word(StepKind::Sleep) ? StepKind::Sleep : StepKind::Run;
  if (doc->result) {
    auto bytes = base64_decode(*doc->result);
    if (!bytes) {
      return fail(CoreError::json("step " + std::to_string(seq) + " of job " + std::string(job_id) +
                                  ": the result is not base64"));
    }
    step.result = std::move(*bytes);
  }
  step.wake_at = doc->wake_at;
  step.created_at = *created_at;
  return step;
}

// The result is stored as base64, which read_step_row decodes, so its bytes need not be valid
// text. No result is written as null, while a present but empty one would become an empty string;
// commit_run_step passes none for both, so they give the same document.
std::string write_step_doc(std::string_view step_key, std::string_view kind,
                           const std::optional<std::string_view>& result, std::optional<int64_t> wake_at) {
  DocWriter w;
  w.str("step_key", step_key).str("kind", kind);
  if (result) {
    w.str("result", base64_encode(*result));
  } else {
    w.null("result");
  }
  w.opt_i64("wake_at", wake_at);
  return std::move(w).finish();
}

std::string step_row_value(int64_t created_at, std::string_view step_doc) {
  std::string out = format_i64_decimal(created_at);
  out += '\n';
  out += step_doc;
  return out;
}

// A job with no stored steps and a namespace that does not match both give an empty list, not an
// error. One malformed row at a valid position fails the whole load, so a caller never gets a
// partial journal.
Result<std::vector<RecordedStep>> RedisStorage::load_job_steps(const std::string& job_id,
                                                               const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto fields = read_hash_pairs(*conn, keys_.job_steps(job_id));
  if (!fields) return fail(std::move(fields.error()));
  std::vector<RecordedStep> steps;
  if (fields->empty()) return steps;
  if (ns) {
    // Starting from false makes a hash without the namespace field count as a mismatch. When the
    // caller passes no namespace, this check is skipped.
    bool same = false;
    for (const auto& [field, value] : *fields) {
      if (field == kStepNamespaceField) same = value == *ns;
    }
    if (!same) return steps;
    // "__ns" is empty for a job without a namespace as for one in the
    // namespace "": only the job itself tells them apart.
    if (ns->empty()) {
      auto job = load_job(*conn, keys_, job_id);
      if (!job) return fail(std::move(job.error()));
      if (!*job || (*job)->ns != *ns) return steps;
    }
  }
  for (const auto& [field, value] : *fields) {
    const auto seq = step_position(field);
    // The hash also holds fields that are not positions, such as the namespace field, and these
    // are passed over.
    if (!seq) continue;
    auto step = read_step_row(job_id, *seq, value);
    if (!step) return fail(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  // Redis returns hash fields in no promised order. Comparing the parsed numbers puts position 10
  // after 9, which comparing the field text would not.
  std::sort(steps.begin(), steps.end(), [](const RecordedStep& a, const RecordedStep& b) { return a.seq < b.seq; });
  return steps;
}

}  // namespace tarvon

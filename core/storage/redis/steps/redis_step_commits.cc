// The durable-step commits on Redis: a run step and a sleep step, each one
// script over the claim guard (redis_claim_guard.h), so that the claim
// check, the step checks, the write and, for a sleep, the job's return to
// its pending queue happen at once on the server. Every test of a commit
// body precedes its first write.
//
// The sleep's script changes the stored job document itself (status,
// scheduled_at, started_at, completed_at, error) instead of writing a copy
// read before the script, so a cancel request or progress written in
// between is kept. The client still reads the job once, for the keys the
// script touches (queue, debounce group, subscription backlog) and the
// queue score; those never change while the job lives.
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/steps/redis_step_journal.h"
#include "core/storage/redis/steps/redis_step_scripts.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {
namespace {

// A re-applied sleep whose stored deadline keeps changing under it.
constexpr int kSleepSettleRuns = 3;

std::string reply_word(const ReplyView& reply, size_t i) {
  if (!reply.is_array() || reply.size() <= i) return "";
  return std::string(reply.at(i).text());
}

uint64_t reply_count(const std::string& text) {
  auto n = redis_ops::parse_i64(text);
  return n && *n >= 0 ? static_cast<uint64_t>(*n) : 0;
}

std::string step_phrase(std::string_view kind, std::string_view key) {
  return "a " + std::string(kind) + " step '" + std::string(key) + "'";
}

// The errors of the replies both commits share.
CoreError refusal(const ReplyView& reply, const StepWrite& step, const StepLimits& caps) {
  const std::string job(step.job_id);
  const std::string key(step.step_key);
  const std::string word = reply_word(reply, 0);
  const std::string second = reply_word(reply, 1);
  const std::string third = reply_word(reply, 2);
  if (word == "claim_lost") return CoreError::claim_lost(job);
  if (word == "diverged") {
    return CoreError::step_divergence(job, step.seq, step_phrase(second, third),
                                      step_phrase(step_kind_word(step.kind), key));
  }
  if (word == "diverged_result") {
    return CoreError::step_divergence(job, step.seq, "the stored result of '" + third + "'",
                                      "a different result for the same step");
  }
  if (word == "key_taken") {
    return CoreError::step_divergence(job, step.seq, "an unused step key",
                                      "'" + key + "', already committed at position " + second);
  }
  if (word == "gap") {
    return CoreError::step_divergence(job, step.seq, "the next unused position",
                                      "position " + std::to_string(step.seq));
  }
  if (word == "too_many") return CoreError::step_limit_exceeded(key, "step count", reply_count(second), caps.max_steps);
  if (word == "too_big") {
    return CoreError::step_limit_exceeded(key, "total bytes", reply_count(second), caps.max_total_bytes);
  }
  return CoreError::other("unexpected step reply for job " + job + ": " + (word.empty() ? "<empty>" : word));
}

// The guard both commits start with.
StepCommitHead step_head(const RedisKeys& k, const StepWrite& step, const StepFence& fence, int64_t now) {
  const std::string id(step.job_id);
  return {.job = k.job(id),
          .exec_claim = k.exec_claim(id),
          .claims_by_time = k.exec_claims_by_time(),
          .steps = k.job_steps(id),
          .id = id,
          .owner = fence.owner,
          .attempt = fence.attempt,
          .now = now,
          .ns = fence.ns,
          .seq = static_cast<int64_t>(step.seq),
          .step_key = std::string(step.step_key),
          .epoch = fence.epoch};
}

}  // namespace

Result<bool> RedisStorage::commit_run_step(const StepWrite& step, const StepFence& fence,
                                           const StepLimits& limits) const {
  const StepLimits caps = limits.effective();
  const uint64_t size = step.result ? step.result->size() : 0;
  if (size > caps.max_step_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step.step_key), "step bytes", size, caps.max_step_bytes));
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const int64_t now = now_unix_ms();
  const std::string id(step.job_id);
  // An empty result and no result are one step.
  std::optional<std::string_view> result;
  if (size > 0) result = step.result;
  const RunStepCall call{.head = step_head(keys_, step, fence, now),
                         .step_doc = write_step_doc(step.step_key, step_kind_word(StepKind::Run), result, std::nullopt),
                         .result_bytes = static_cast<int64_t>(size),
                         .count_cap = static_cast<int64_t>(caps.max_steps),
                         .byte_cap = static_cast<int64_t>(caps.max_total_bytes),
                         .created_at = now};
  auto reply = eval_write(*this, *conn, call);
  if (!reply) return fail(std::move(reply.error()));
  const std::string word = reply_word(*reply, 0);
  if (word == "ok") return false;
  if (word == "already") return true;
  return fail(refusal(*reply, step, caps));
}

Result<SleepCommitResult> RedisStorage::commit_sleep_step(const StepWrite& step, const StepFence& fence,
                                                          int64_t wake_at, const StepLimits& limits) const {
  const StepLimits caps = limits.effective();
  const std::string id(step.job_id);
  const std::string key(step.step_key);
  for (int run = 0; run < kSleepSettleRuns; ++run) {
    auto conn = acquire_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto row = conn->command({"HGET", keys_.job_steps(id), std::to_string(step.seq)});
    if (!row) return fail(redis_core_error(row.error()));
    bool replay = false;
    int64_t deadline = wake_at;
    if (!row->is_nil()) {
      auto stored = read_step_row(id, step.seq, row->text());
      if (!stored) return fail(std::move(stored.error()));
      if (stored->kind != StepKind::Sleep || stored->step_key != key) {
        return fail(CoreError::step_divergence(id, step.seq, step_phrase(step_kind_word(stored->kind), stored->step_key),
                                               step_phrase(step_kind_word(StepKind::Sleep), key)));
      }
      if (!stored->wake_at) {
        return fail(CoreError::step_divergence(id, step.seq, "a sleep step with a deadline",
                                               "'" + stored->step_key + "' with none"));
      }
      replay = true;
      deadline = *stored->wake_at;
    }
    // The keys the script touches come from the job as stored; a job that
    // is gone, or outside the fence's namespace, lost its claim.
    auto job = load_job(*conn, keys_, id);
    if (!job) return fail(std::move(job.error()));
    if (!*job || (fence.ns && (*job)->ns != fence.ns)) return fail(CoreError::claim_lost(id));
    const Job& j = **job;
    const int64_t now = now_unix_ms();
    auto backlog = backlog_keys(keys_, j);
    // The sleeping job goes to its scope's schedule at its deadline, even
    // when that has passed: the next claim of the scope moves it to its
    // task's ready index by the one placement rule (place_pending).
    const SleepStepCall call{.head = step_head(keys_, step, fence, now),
                             .running = keys_.status_set(JobStatus::Running),
                             .pending = keys_.status_set(JobStatus::Pending),
                             .schedule = keys_.claim_scheduled(j.ns, j.queue),
                             .due_index = keys_.claim_scheduled(j.ns, j.queue),
                             .debounce = keys_.job_debounce_key(j),
                             .pending_backlog = backlog ? std::optional(backlog->first) : std::nullopt,
                             .running_backlog = backlog ? std::optional(backlog->second) : std::nullopt,
                             .step_doc = write_step_doc(key, step_kind_word(StepKind::Sleep), std::nullopt, deadline),
                             .count_cap = static_cast<int64_t>(caps.max_steps),
                             .created_at = now,
                             .reapply = replay,
                             .due_score = deadline,
                             .deadline = deadline,
                             .job_created_at = j.created_at};
    auto reply = eval_write(*this, *conn, call);
    if (!reply) return fail(std::move(reply.error()));
    const std::string word = reply_word(*reply, 0);
    if (word == "ok") return SleepCommitResult{replay, deadline};
    if (word != "retry") return fail(refusal(*reply, step, caps));
  }
  return fail(CoreError::other("sleep for job " + id + " could not settle on a deadline"));
}

}  // namespace tarvon

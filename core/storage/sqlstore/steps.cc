/*
 * Records a job's steps as numbered rows, so that a job run again can find what it already did. A
 * commit passes from SqlStore to a function that caps the limits, reads the clock once and opens
 * an immediate transaction, and then to a _tx function that works on the session. There the
 * execution fence is checked first and the position looked up next: a matching row is answered as
 * a replay, while a free position must pass the key, position and count checks before the insert.
 * A sleep step also gives up the job's claims and parks the job until its deadline.
 */
#include "core/storage/sqlstore/steps.h"

#include <utility>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/sql/catalog_steps.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

// What a position holds: its key, kind, and the result (run) or deadline
// (sleep) the lookup asked for.
struct StoredStep {
  std::string step_key;
  std::string kind;
  // At most one of result and wake_at is set, chosen by the kind asked for; both stay empty when
  // the column is NULL.
  std::optional<std::string> result;
  std::optional<int64_t> wake_at;
};

// The kind picks the select and with it the meaning of the third column: a deadline for a sleep,
// result bytes otherwise. The kind asked for need not be the stored one, so the caller must
// compare the returned kind before it uses the value.
Result<std::optional<StoredStep>> read_stored_step(SqlSession& c, const std::string& job_id, int32_t seq,
                                                   StepKind kind) {
  std::optional<StoredStep> out;
  const bool sleep = kind == StepKind::Sleep;
  auto select = sleep ? sql::job_steps_sleep_step_select(job_id, seq) : sql::job_steps_run_step_select(job_id, seq);
  auto r = road::query(c, select, [&](const sql::RowView& row) -> Result<void> {
    StoredStep s;
    auto key = row.text_at(0);
    if (!key) return fail(std::move(key.error()));
    auto kind_text = row.text_at(1);
    if (!kind_text) return fail(std::move(kind_text.error()));
    s.step_key = std::move(*key);
    s.kind = std::move(*kind_text);
    if (!row.is_null(2)) {
      if (sleep) {
        auto wake = row.int64_at(2);
        if (!wake) return fail(std::move(wake.error()));
        s.wake_at = *wake;
      } else {
        auto bytes = row.bytes_at(2);
        if (!bytes) return fail(std::move(bytes.error()));
        s.result = std::move(*bytes);
      }
    }
    // Set only after the whole row has been read, so an empty `out` on success means that the
    // position is free.
    out = std::move(s);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// What the job has recorded so far: the number of its steps and the sum of their result lengths,
// both 0 before the first step.
struct StepBudget {
  int64_t count = 0;
  int64_t total = 0;
};

Result<StepBudget> read_step_budget(SqlSession& c, const std::string& job_id) {
  StepBudget b;
  auto count = road::query_count(c, sql::job_steps_count_select(job_id));
  if (!count) return fail(std::move(count.error()));
  b.count = *count;
  auto r = road::query(c, sql::job_steps_result_len_sum_select(job_id), [&b](const sql::RowView& row) -> Result<void> {
    // SUM over no rows is NULL in SQL, so a job without steps keeps a total of 0.
    if (row.is_null(0)) return {};
    auto total = row.int64_at(0);
    if (!total) return fail(std::move(total.error()));
    b.total = *total;
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return b;
}

// Words both sides of a divergence error alike: the kind "sleep" and the key "wait" give "a sleep
// step 'wait'".
std::string kind_step(std::string_view kind, std::string_view key) {
  return "a " + std::string(kind) + " step '" + std::string(key) + "'";
}

// A new step must carry a key the job has not recorded, at the next free
// position.
Result<void> check_step_key_position(SqlSession& c, const StepWrite& step, int64_t count) {
  const std::string job_id(step.job_id);
  std::optional<int64_t> recorded_at;
  auto r = road::query(c, sql::job_steps_seq_by_key_select(job_id, std::string(step.step_key)),
                       [&recorded_at](const sql::RowView& row) -> Result<void> {
                         auto seq = row.int64_at(0);
                         if (!seq) return fail(std::move(seq.error()));
                         recorded_at = *seq;
                         return {};
                       });
  if (!r) return fail(std::move(r.error()));
  // The key is judged before the position, so a step that reuses a key and also skips ahead is
  // reported with the position where the key was committed.
  if (recorded_at) {
    return fail(CoreError::step_divergence(job_id, step.seq, "an unused step key",
                                           "'" + std::string(step.step_key) + "', already committed at position " +
                                               std::to_string(*recorded_at)));
  }
  // Positions count from 0, so the number of recorded steps is also the next free position. With
  // steps at 0, 1 and 2 the count is 3: seq 3 passes, and seq 4 is refused because it would leave
  // a gap.
  if (step.seq != count) {
    return fail(CoreError::step_divergence(job_id, step.seq, "position " + std::to_string(count),
                                           "position " + std::to_string(step.seq)));
  }
  return {};
}

Result<void> check_step_count_limit(int64_t count, std::string_view step_key, const StepLimits& limits) {
  // Counts the step about to be written. With max_steps at 100, a count of 99 gives 100 and
  // passes, while a count of 100 gives 101 and fails.
  const uint64_t next = static_cast<uint64_t>(count) + 1;
  if (next > limits.max_steps) {
    return fail(CoreError::step_limit_exceeded(std::string(step_key), "step count", next, limits.max_steps));
  }
  return {};
}

// Writes the row without checking keys, positions or limits, so both commit functions call it only
// after check_new_step has passed.
Result<void> insert_step_row(SqlSession& c, const StepWrite& step, const std::optional<std::string>& ns,
                             std::optional<int64_t> wake_at, int64_t now) {
  sql::JobStepsInsertRow row;
  // The id and created_at are made from the same `now`, so the time inside the UUIDv7 agrees with
  // the column.
  row.id = new_uuid7_at(now);
  row.job_id = std::string(step.job_id);
  row.ns = ns;
  row.step_key = std::string(step.step_key);
  row.seq = step.seq;
  row.kind = std::string(step_kind_word(step.kind));
  // Without a result the field stays unset and the length is 0. An empty result has length 0 as
  // well, so the length alone does not tell the two apart.
  if (step.result) row.result = std::string(*step.result);
  row.result_len = step.result ? static_cast<int32_t>(step.result->size()) : 0;
  row.wake_at = wake_at;
  row.created_at = now;
  auto r = road::exec(c, sql::job_steps_insert(row));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The checks of a step at a free position: an unused key at the next
// position, within the step count. The job's recorded total comes back.
Result<int64_t> check_new_step(SqlSession& c, const StepWrite& step, const StepLimits& limits) {
  auto budget = read_step_budget(c, std::string(step.job_id));
  if (!budget) return fail(std::move(budget.error()));
  if (auto r = check_step_key_position(c, step, budget->count); !r) return fail(std::move(r.error()));
  if (auto r = check_step_count_limit(budget->count, step.step_key, limits); !r) return fail(std::move(r.error()));
  // Handed back so that a run step can check its byte limit without a second query; a sleep step
  // uses only the success.
  return budget->total;
}

// The fenced step's namespace and the step the job recorded at its position
// (read as `kind`), if any: one with another key, or not a `word` step,
// diverges.
struct FencedStep {
  std::optional<std::string> ns;
  std::optional<StoredStep> stored;
};

Result<FencedStep> read_fenced_step(SqlSession& c, const StepWrite& step, const StepFence& fence, StepKind kind,
                                    std::string_view word, int64_t now) {
  const std::string job_id(step.job_id);
  // The fence comes before the lookup, so an execution that fails it gets that error and not a
  // divergence. The namespace returned here is the one a new row is stored with.
  auto ns = check_execution_fence(c, job_id, fence.owner, fence.attempt, fence.epoch, fence.ns, true, now);
  if (!ns) return fail(std::move(ns.error()));
  auto stored = read_stored_step(c, job_id, step.seq, kind);
  if (!stored) return fail(std::move(stored.error()));
  // A replay must repeat the same key and kind at the same position. If position 2 holds the run
  // step 'charge', then a run step 'refund' or a sleep step 'charge' sent for position 2 is
  // refused.
  if (*stored && ((*stored)->step_key != step.step_key || (*stored)->kind != word)) {
    return fail(CoreError::step_divergence(job_id, step.seq, kind_step((*stored)->kind, (*stored)->step_key),
                                           kind_step(word, step.step_key)));
  }
  return FencedStep{std::move(*ns), std::move(*stored)};
}

}  // namespace

// Answers true when the step was already recorded with the same result and false when this call
// wrote it. The limits are used as given, and the size of the single result is not checked here:
// sql_commit_run_step does both beforehand, and any other caller has to do the same.
Result<bool> commit_run_step_tx(SqlSession& c, const StepWrite& step, const StepFence& fence,
                                const StepLimits& limits, int64_t now) {
  // The lookup, the counts and the insert belong together. Without a transaction another writer
  // could take the position or use up the budget between them.
  if (auto open = c.require_transaction("commit_run_step_tx"); !open) return fail(std::move(open.error()));
  auto fenced = read_fenced_step(c, step, fence, StepKind::Run, step_kind_word(step.kind), now);
  if (!fenced) return fail(std::move(fenced.error()));
  const std::string job_id(step.job_id);
  const std::string_view result = step.result.value_or(std::string_view());
  if (fenced->stored) {
    const StoredStep& s = *fenced->stored;
    // A missing result and an empty one compare as equal. value_or makes a temporary string that
    // lives until the end of this condition, so the view on it must not be kept in a variable.
    if (std::string_view(s.result.value_or(std::string())) != result) {
      return fail(CoreError::step_divergence(job_id, step.seq, "the stored result of '" + s.step_key + "'",
                                             "a different result for the same step"));
    }
    // A replay writes nothing and skips the limits, so a job that has reached its maximum can
    // still repeat its recorded steps.
    return true;
  }
  auto total = check_new_step(c, step, limits);
  if (!total) return fail(std::move(total.error()));
  // The new result is added before comparing. With 900 bytes recorded and a limit of 1000, a
  // result of 100 bytes reaches 1000 and passes, while 101 bytes give 1001 and fail.
  const uint64_t attempted = static_cast<uint64_t>(*total) + result.size();
  if (attempted > limits.max_total_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step.step_key), "total bytes", attempted,
                                               limits.max_total_bytes));
  }
  if (auto r = insert_step_row(c, step, fenced->ns, std::nullopt, now); !r) return fail(std::move(r.error()));
  return false;
}

// New and replayed sleeps end the same way: the claims are deleted and the job goes back to
// pending with the deadline held in `out`. The flag in `out` is true for a replay.
Result<SleepCommitResult> commit_sleep_step_tx(SqlSession& c, const StepWrite& step, const StepFence& fence,
                                               int64_t wake_at, const StepLimits& limits, int64_t now) {
  if (auto open = c.require_transaction("commit_sleep_step_tx"); !open) return fail(std::move(open.error()));
  auto fenced = read_fenced_step(c, step, fence, StepKind::Sleep, "sleep", now);
  if (!fenced) return fail(std::move(fenced.error()));
  const std::string job_id(step.job_id);
  SleepCommitResult out{false, wake_at};
  if (fenced->stored) {
    const StoredStep& s = *fenced->stored;
    // A recorded sleep without a deadline gives no time to park the job until. It is refused
    // rather than filled in from the caller's wake_at.
    if (!s.wake_at) {
      return fail(CoreError::step_divergence(job_id, step.seq, "a sleep step with a deadline",
                                             "'" + s.step_key + "' with none"));
    }
    // The recorded deadline wins over the caller's. If the first commit stored 5000 and the replay
    // asks for 9000, the job is parked until 5000, so running again does not lengthen the sleep.
    out = SleepCommitResult{true, *s.wake_at};
  } else {
    auto total = check_new_step(c, step, limits);
    if (!total) return fail(std::move(total.error()));
    if (auto r = insert_step_row(c, step, fenced->ns, wake_at, now); !r) return fail(std::move(r.error()));
  }
  // Done on a replay too, so that a parked job is not left with an execution claim.
  if (auto r = road::exec(c, sql::execution_claims_by_job_delete(job_id)); !r) return fail(std::move(r.error()));
  auto parked = road::exec(c, sql::jobs_back_to_pending_update(job_id, out.wake_at));
  if (!parked) return fail(std::move(parked.error()));
  // With no row changed the job was not parked, yet the insert and the delete above have already
  // run. The caller's transaction must be rolled back on this error, or the step would stay
  // recorded for a job that was never put back.
  if (*parked == 0) return fail(CoreError::claim_lost(job_id));
  return out;
}

Result<std::vector<RecordedStep>> sql_load_job_steps(const SqlStore& store, const std::string& job_id,
                                                        const std::optional<std::string>& ns) {
  return store.with_connection([&](SqlSession& c) -> Result<std::vector<RecordedStep>> {
    std::vector<RecordedStep> out;
    auto r = road::query(c, sql::job_steps_load_select(job_id, ns), [&out](const sql::RowView& row) -> Result<void> {
      auto stored = sql::job_step_row_from_row(row);
      // One row that cannot be decoded fails the whole load, so the caller does not get a history
      // with a step left out.
      if (!stored) return fail(std::move(stored.error()));
      sql::JobStepRow& s = *stored;
      const StepKind kind = step_kind_from_stored(s.kind);
      // `s` refers to the local `stored`, which is dropped after this row, so its strings can be
      // moved out instead of copied.
      out.push_back(RecordedStep{std::move(s.job_id), s.seq, std::move(s.step_key), kind, std::move(s.result),
                                 s.wake_at, s.created_at});
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return out;
  });
}

Result<bool> sql_commit_run_step(const SqlStore& store, const StepWrite& step, const StepFence& fence,
                                    const StepLimits& limits) {
  const StepLimits capped = limits.effective();
  // Checked before the transaction opens, so a result that is too large costs no database work. A
  // size equal to the limit passes, and a missing result counts as 0 bytes.
  const uint64_t size = step.result ? step.result->size() : 0;
  if (size > capped.max_step_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step.step_key), "step bytes", size, capped.max_step_bytes));
  }
  // One reading serves the fence check, the row's id and created_at, so they agree within a
  // commit.
  const int64_t now = now_unix_ms();
  return store.with_immediate_transaction(
      [&](SqlSession& c) { return commit_run_step_tx(c, step, fence, capped, now); });
}

Result<SleepCommitResult> sql_commit_sleep_step(const SqlStore& store, const StepWrite& step,
                                                   const StepFence& fence, int64_t wake_at, const StepLimits& limits) {
  // A sleep is held to the step count only; no byte size is compared on this path.
  const StepLimits capped = limits.effective();
  const int64_t now = now_unix_ms();
  return store.with_immediate_transaction(
      [&](SqlSession& c) { return commit_sleep_step_tx(c, step, fence, wake_at, capped, now); });
}

// The members from here on only forward to the free functions above, which take the store as an
// argument and hold the logic.
Result<std::vector<RecordedStep>> SqlStore::load_job_steps(const std::string& job_id,
                                                                const std::optional<std::string>& ns) const {
  return sql_load_job_steps(*this, job_id, ns);
}

Result<bool> SqlStore::commit_run_step(const StepWrite& step, const StepFence& fence,
                                            const StepLimits& limits) const {
  return sql_commit_run_step(*this, step, fence, limits);
}

Result<SleepCommitResult> SqlStore::commit_sleep_step(const StepWrite& step, const StepFence& fence,
                                                           int64_t wake_at, const StepLimits& limits) const {
  return sql_commit_sleep_step(*this, step, fence, wake_at, limits);
}

}  // namespace tarvon

/*
 * Carries out one attempt's durable steps by joining the StepSequence, which decides, with the
 * StepStore, which persists. open loads and checks the journal; begin_run and sleep_step ask the
 * sequence first and touch the store only when the decision needs it. A commit goes in a fixed
 * order: limits, store write, check_commit_in_turn, then the counters in sequence_. Those counters
 * feed the next limit check and the next position, so they must rise only after a commit has
 * succeeded.
 */
#include "core/step/session.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/base/log.h"
#include "core/step/step_key.h"

namespace tarvon {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Every unusable case falls back to the job's own id: no metadata, text that is not JSON, a
// document that is not an object, and a member that is absent, not a string or empty.
std::string step_run_key(const Job& job) {
  if (!job.metadata) return job.id;
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object and so takes the fallback below.
  nlohmann::json doc = nlohmann::json::parse(*job.metadata, nullptr, false);
  if (!doc.is_object()) return job.id;
  auto it = doc.find("__origin_job_id");
  if (it == doc.end() || !it->is_string()) return job.id;
  std::string origin = it->get<std::string>();
  return origin.empty() ? job.id : origin;
}

StepSession::StepSession(std::unique_ptr<StepStore> store, std::string job_id, std::string run_key,
                         std::optional<std::string> ns, StepLimits limits, StepSequence sequence)
    : store_(std::move(store)),
      job_id_(std::move(job_id)),
      run_key_(std::move(run_key)),
      ns_(std::move(ns)),
      limits_(limits),
      sequence_(std::move(sequence)) {}

// Support is asked for before anything is loaded. The sequence uses a record's index as its
// position, so the rows must be contiguous before it is built.
Result<StepSession> StepSession::open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits) {
  if (!store->supports_steps()) {
    return fail(CoreError::config("job " + job.id +
                                  " uses durable steps, which this storage backend does not implement"));
  }
  auto loaded = store->load_job_steps(job.id, job.ns);
  if (!loaded) return fail(std::move(loaded.error()));
  for (size_t i = 0; i < loaded->size(); ++i) {
    const int32_t seq = (*loaded)[i].seq;
    // Row i must carry seq i. Rows with seq 0 and 2 fail as "position 1 holds seq 2"; a repeated
    // or unsorted seq fails in the same way.
    if (seq < 0 || static_cast<size_t>(seq) != i) {
      return fail(CoreError::config("job " + job.id + " has a hole in its step sequence: position " +
                                    std::to_string(i) + " holds seq " + std::to_string(seq)));
    }
  }
  StepSequence sequence(job.id, std::move(*loaded));
  return StepSession(std::move(store), job.id, step_run_key(job), job.ns, limits, std::move(sequence));
}

// A replay is answered from memory with no call to the store. For a new step the sequence has
// already made it pending when the claim is checked, so a lost claim or a store error leaves it
// pending in this session.
Result<StepDecision> StepSession::begin_run(const std::string& name, const std::optional<std::string>& key) {
  auto decided = sequence_.begin_run_step(name, key);
  if (!decided) return fail(std::move(decided.error()));
  StepDecision out;
  if (auto* replay = std::get_if<StepSequence::Memoized>(&*decided)) {
    out.memoized = std::move(replay->result);
    out.step_key = std::move(replay->step_key);
  } else {
    // The body runs next: only while this attempt still holds the job.
    auto holds = store_->claim_holds(job_id_, ns_);
    if (!holds) return fail(std::move(holds.error()));
    if (!*holds) return fail(CoreError::claim_lost(job_id_));
    auto& run = std::get<StepSequence::Run>(*decided);
    // Copies the key, since the next line moves it away.
    out.pending = PendingStep{run.step_key, run.position, StepKind::Run};
    out.step_key = std::move(run.step_key);
  }
  // Built from the run key and the step key alone, so a step has the same idempotency key whether
  // it is replayed or run, and in each job that shares the run key.
  out.idempotency_key = idempotency_key(out.step_key);
  return out;
}

// Tests the count as it would be after one more step: with a maximum of 3, a count of 2 passes and
// a count of 3 fails, reported as 4.
Result<void> StepSession::check_count_limit(const std::string& step_key) const {
  const uint64_t max_steps = limits_.effective().max_steps;
  if (sequence_.step_count + 1 > max_steps) {
    return fail(CoreError::step_limit_exceeded(step_key, "step count", sequence_.step_count + 1, max_steps));
  }
  return {};
}

// The three limits are tested in order, step size, step count, total bytes, and the first one
// exceeded names the error. Reaching a limit exactly is allowed: with 90 bytes held and a total
// limit of 100, a result of 10 passes and one of 11 fails, reported as 101.
Result<bool> StepSession::commit_pending_run_step(const PendingStep& pending, const std::string& encoded) {
  const StepLimits limits = limits_.effective();
  const uint64_t size = encoded.size();
  if (size > limits.max_step_bytes) {
    return fail(CoreError::step_limit_exceeded(pending.step_key, "step bytes", size, limits.max_step_bytes));
  }
  if (auto counted = check_count_limit(pending.step_key); !counted) return fail(std::move(counted.error()));
  if (sequence_.total_bytes + size > limits.max_total_bytes) {
    return fail(CoreError::step_limit_exceeded(pending.step_key, "total bytes", sequence_.total_bytes + size,
                                               limits.max_total_bytes));
  }
  // The write only views encoded, so that string must stay alive and unchanged until the store
  // call returns.
  StepWrite write{job_id_, pending.step_key, std::string_view(encoded), static_cast<int32_t>(pending.position),
                  pending.kind};
  auto already = store_->commit_run_step(write, limits_, ns_);
  if (!already) return fail(std::move(already.error()));
  // Comes after the store call because it clears the pending step; clearing it earlier would leave
  // nothing to commit again if the store failed.
  if (auto in_turn = sequence_.check_commit_in_turn(pending.step_key, pending.position, pending.kind); !in_turn) {
    return fail(std::move(in_turn.error()));
  }
  // Both counters rise whatever *already says, since a new step was not part of the loaded record.
  sequence_.step_count += 1;
  sequence_.total_bytes += size;
  return *already;
}

// A sleep stores no result, so total_bytes is left as it is.
Result<SleepCommitResult> StepSession::commit_sleep(const std::string& step_key, uint32_t position, int64_t wake_at) {
  StepWrite write{job_id_, step_key, std::nullopt, static_cast<int32_t>(position), StepKind::Sleep};
  auto committed = store_->commit_sleep_step(write, wake_at, limits_, ns_);
  if (!committed) return fail(std::move(committed.error()));
  if (auto in_turn = sequence_.check_commit_in_turn(step_key, position, StepKind::Sleep); !in_turn) {
    return fail(std::move(in_turn.error()));
  }
  // A replayed sleep was counted when the journal was loaded.
  if (!committed->replayed) sequence_.step_count += 1;
  return *committed;
}

// There are three paths. An elapsed sleep returns its recorded deadline and writes nothing. A
// recorded sleep still running is committed again under its old key and position. A new sleep must
// pass the limits first.
Result<StepSleepOutcome> StepSession::sleep_step(const std::optional<std::string>& name,
                                                 const std::optional<std::string>& key, int64_t wake_at,
                                                 int64_t now_ms) {
  auto decided = sequence_.begin_sleep_step(name, key, now_ms);
  if (!decided) return fail(std::move(decided.error()));
  if (auto* elapsed = std::get_if<StepSequence::Elapsed>(&*decided)) {
    return StepSleepOutcome{true, std::move(elapsed->step_key), elapsed->wake_at};
  }
  std::string step_key;
  uint32_t position = 0;
  if (auto* again = std::get_if<StepSequence::StillSleeping>(&*decided)) {
    step_key = std::move(again->step_key);
    position = again->position;
  } else {
    auto& fresh = std::get<StepSequence::NewSleep>(*decided);
    step_key = std::move(fresh.step_key);
    position = fresh.position;
    // Only a new sleep is checked, because a recorded one is already in step_count. It adds no
    // bytes, so the total is compared as it stands and may equal the maximum.
    if (auto counted = check_count_limit(step_key); !counted) return fail(std::move(counted.error()));
    const uint64_t max_total = limits_.effective().max_total_bytes;
    if (sequence_.total_bytes > max_total) {
      return fail(CoreError::step_limit_exceeded(step_key, "total bytes", sequence_.total_bytes, max_total));
    }
  }
  auto committed = commit_sleep(step_key, position, wake_at);
  if (!committed) return fail(std::move(committed.error()));
  // Reports the wake time the store returned, not the requested one.
  return StepSleepOutcome{false, std::move(step_key), committed->wake_at};
}

// Meant for the end of an attempt: called earlier, it would also list steps the code has yet to
// ask for. The level is tested before the lists are joined, so a disabled warning costs little.
void StepSession::warn_unreached_steps() const {
  const std::vector<std::string> unreached = sequence_.unreached_keys();
  if (unreached.empty() || !log_enabled(LogLevel::Warn)) return;
  std::vector<std::string> recorded;
  for (const RecordedStep& s : sequence_.recorded()) recorded.push_back(s.step_key);
  log_warn(kStepSessionLogTarget, "job " + job_id_ + " has " + std::to_string(unreached.size()) +
                                      " recorded step(s) its code no longer runs: [" + join(unreached) +
                                      "]. Recorded: [" + join(recorded) + "]; this attempt ran: [" +
                                      join(sequence_.running()) + "].");
}

}  // namespace tarvon

/*
 * Decides, for one attempt of a job, whether a requested step is replayed from the record or is
 * new. match_recorded_step derives the step key, refuses a begin while another step is pending and
 * a key already used, then looks the key up: keyed steps anywhere in the record, numbered ones
 * only at the first record not yet consumed. The two begin methods turn the answer into a decision
 * and mark replayed records in consumed_. A new step, or a recorded sleep still running, stays in
 * pending_ until check_commit_in_turn clears it; the caller raises step_count for a new one.
 */
#include "core/step/sequence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/step/step_key.h"

namespace tarvon {
namespace {

// Positions are stored as int32_t in the records, so the largest one a new step may take is
// 2147483647.
constexpr uint64_t kMaxPosition = std::numeric_limits<int32_t>::max();
constexpr size_t kWindowSide = 5;

std::string quoted_short(std::string_view key) { return "'" + display_step_name(key) + "'"; }

std::vector<std::string> short_forms(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(display_step_name(k));
  return out;
}

}  // namespace

// consumed_ takes its size from the member recorded_, which is declared before it and so already
// holds the moved vector; reordering the two members would break this.
StepSequence::StepSequence(std::string job_id, std::vector<RecordedStep> recorded)
    : job_id_(std::move(job_id)), recorded_(std::move(recorded)), consumed_(recorded_.size(), false) {
  for (size_t i = 0; i < recorded_.size(); ++i) by_key_[recorded_[i].step_key] = i;  // a repeat keeps the later
  // Counting starts after the record: with two recorded steps the first new one gets position 2.
  step_count = recorded_.size();
  for (const RecordedStep& s : recorded_) total_bytes += s.result ? s.result->size() : 0;
}

Result<std::variant<StepSequence::New, StepSequence::Recorded>> StepSequence::match_recorded_step(
    const std::string& name, const std::optional<std::string>& key, StepKind kind) {
  std::string step_key;
  if (key) {
    auto keyed = derive_keyed_step_key(name, *key);
    if (!keyed) return fail(std::move(keyed.error()));
    step_key = std::move(*keyed);
  } else {
    // The number is how often this name has begun without a key so far, so a third plain "fetch"
    // becomes "fetch#2".
    auto it = occurrences_.find(name);
    auto numbered = derive_numbered_step_key(name, it == occurrences_.end() ? 0 : it->second);
    if (!numbered) return fail(std::move(numbered.error()));
    step_key = std::move(*numbered);
  }
  // This test comes before any state is changed, so a refused begin leaves no trace in used_keys_,
  // running_ or occurrences_ and the same step can begin again after the commit.
  if (pending_) {
    return fail(CoreError::config("step '" + display_step_name(step_key) + "' of job " + job_id_ +
                                  " started while step '" + display_step_name(pending_->step_key) +
                                  "' is still uncommitted"));
  }
  // Without this a repeated keyed step would find its record again through by_key_ and be given
  // the same result twice.
  if (!used_keys_.insert(step_key).second) {
    return fail(CoreError::config("step key '" + display_step_name(step_key) + "' was used twice in one attempt of job " +
                                  job_id_ + "; give each keyed step a key of its own"));
  }
  // Added before the lookup so that the "running" window of a sequence-change error ends with the
  // step that failed.
  running_.push_back(step_key);

  std::optional<size_t> found;
  // A keyed step may be replayed out of order, and one missing from the record is new even while
  // recorded steps wait. A numbered step must equal the record at cursor_ in key and kind; it is
  // new only once every record is consumed. With fetch#0, charge:a, save#0 recorded, beginning
  // fetch and then the keyed charge consumes 0 and 1, so a plain save skips to 2.
  if (key) {
    auto it = by_key_.find(step_key);
    if (it != by_key_.end()) {
      if (recorded_[it->second].kind != kind) return fail(make_sequence_change(it->second, step_key, kind));
      found = it->second;
    }
  } else {
    while (cursor_ < recorded_.size() && consumed_[cursor_]) ++cursor_;
    if (cursor_ < recorded_.size()) {
      const RecordedStep& r = recorded_[cursor_];
      if (r.step_key != step_key || r.kind != kind) return fail(make_sequence_change(cursor_, step_key, kind));
      found = cursor_;
    }
  }

  std::variant<New, Recorded> out;
  if (found) {
    out = Recorded{*found};
  } else {
    if (step_count > kMaxPosition) {
      return fail(CoreError::config("job " + job_id_ + " asked for more steps than a sequence can hold"));
    }
    const auto position = static_cast<uint32_t>(step_count);
    // pending_ copies the key before the next line moves it out.
    pending_ = PendingStep{step_key, position, kind};
    out = New{std::move(step_key), position};
  }
  // Counted only on success and only for steps without a key, so keyed steps never shift the
  // numbers of plain ones with the same name.
  if (!key) ++occurrences_[name];
  return out;
}

Result<StepSequence::RunDecision> StepSequence::begin_run_step(const std::string& name,
                                                               const std::optional<std::string>& key) {
  auto matched = match_recorded_step(name, key, StepKind::Run);
  if (!matched) return fail(std::move(matched.error()));
  if (auto* fresh = std::get_if<New>(&*matched)) return Run{std::move(fresh->step_key), fresh->position};
  const size_t i = std::get<Recorded>(*matched).index;
  consumed_[i] = true;
  return Memoized{recorded_[i].step_key, recorded_[i].result.value_or(std::string())};
}

// A recorded sleep is judged by its own deadline, not by a newly requested one. It has elapsed
// once now_ms reaches wake_at: with a deadline of 1000, 999 still sleeps and 1000 goes on.
Result<StepSequence::SleepDecision> StepSequence::begin_sleep_step(const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& key,
                                                                   int64_t now_ms) {
  auto matched = match_recorded_step(name.value_or("sleep"), key, StepKind::Sleep);
  if (!matched) return fail(std::move(matched.error()));
  if (auto* fresh = std::get_if<New>(&*matched)) return NewSleep{std::move(fresh->step_key), fresh->position};
  const size_t i = std::get<Recorded>(*matched).index;
  const RecordedStep& e = recorded_[i];
  // Checked before the record is marked, so a sleep without a deadline stays among the unreached
  // keys.
  if (!e.wake_at) return fail(make_sleep_divergence(job_id_, e.seq, display_step_name(e.step_key)));
  consumed_[i] = true;
  if (now_ms < *e.wake_at) {
    // match_recorded_step leaves pending_ empty for a recorded step, yet this one is committed
    // again, so it is made pending here under its recorded position.
    pending_ = PendingStep{e.step_key, static_cast<uint32_t>(e.seq), StepKind::Sleep};
    return StillSleeping{e.step_key, static_cast<uint32_t>(e.seq)};
  }
  return Elapsed{e.step_key, *e.wake_at};
}

Result<void> StepSequence::check_commit_in_turn(const std::string& step_key, uint32_t position, StepKind kind) {
  if (pending_ && pending_->step_key == step_key && pending_->position == position && pending_->kind == kind) {
    pending_.reset();
    return {};
  }
  return fail(CoreError::config("step '" + display_step_name(step_key) + "' of job " + job_id_ +
                                " was committed out of turn"));
}

CoreError StepSequence::make_sequence_change(size_t index, const std::string& running_key,
                                             StepKind running_kind) const {
  const RecordedStep& r = recorded_[index];
  StepSequenceChanged change;
  change.job_id = job_id_;
  change.position = index;
  // Different keys are told apart by their short names. With equal keys the kind is what changed,
  // so the full key is shown with each kind.
  if (r.step_key != running_key) {
    change.was = quoted_short(r.step_key);
    change.now = quoted_short(running_key);
  } else {
    change.was = "'" + r.step_key + "' as a " + std::string(step_kind_word(r.kind)) + " step";
    change.now = "'" + running_key + "' as a " + std::string(step_kind_word(running_kind)) + " step";
  }
  std::vector<std::string> recorded_keys;
  recorded_keys.reserve(recorded_.size());
  for (const RecordedStep& s : recorded_) recorded_keys.push_back(display_step_name(s.step_key));
  change.recorded = format_step_window(recorded_keys, index);
  change.running = format_step_window(short_forms(running_), running_.empty() ? 0 : running_.size() - 1);
  return CoreError::step_sequence_changed(std::move(change));
}

std::vector<std::string> StepSequence::unreached_keys() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < recorded_.size(); ++i) {
    if (!consumed_[i]) out.push_back(recorded_[i].step_key);
  }
  return out;
}

std::string format_step_window(const std::vector<std::string>& items, size_t focus) {
  const size_t n = items.size();
  if (n == 0) return "(none)";
  // The window is [start, end). For 40 items and focus 20, end is 26 and start is 15, which gives
  // "15 earlier" and "14 more". The test on focus avoids unsigned wraparound near the front, and
  // the outer min keeps start from passing end.
  const size_t end = std::min(n, focus + kWindowSide + 1);
  const size_t start = std::min(focus > kWindowSide ? focus - kWindowSide : 0, end);
  std::string out;
  if (start > 0) out += "\xE2\x80\xA6(" + std::to_string(start) + " earlier), ";
  for (size_t i = start; i < end; ++i) {
    if (i > start) out += ", ";
    out += items[i];
  }
  if (focus + kWindowSide + 1 < n) out += ", \xE2\x80\xA6(" + std::to_string(n - end) + " more)";
  return out;
}

CoreError make_sleep_divergence(std::string_view job_id, int32_t position, std::string_view stored_key) {
  return CoreError::step_divergence(std::string(job_id), position, "a sleep step with a deadline",
                                    "'" + std::string(stored_key) + "' with none");
}

}  // namespace tarvon

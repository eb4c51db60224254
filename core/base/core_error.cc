/*
 * Builds the errors that need more than one text and renders every kind for display. Each factory
 * starts from text_kind and then fills general-purpose slots such as n1_, n2_ and text2_, whose
 * meaning depends on the kind. message() reads the same slots back, so a factory and its case in
 * the switch must change together. The with_lost_answer overloads extend text_ itself, so their
 * words appear wherever a kind's template prints that text.
 */
#include "core/base/core_error.h"

#include "core/base/text_forms.h"

namespace tarvon {

std::string StepSequenceChanged::text() const {
  std::string out = "step sequence changed for job " + job_id + " at position " + std::to_string(position);
  out += "\n  recorded: " + recorded;
  out += "\n  running:  " + running;
  out += "\n  step " + std::to_string(position) + " was " + was + ", now " + now;
  out +=
      "\nA memoized result would answer a different question than the step asking for it. Drain or dead-letter "
      "this task's in-flight jobs before deploying a change to its step sequence.";
  return out;
}

CoreError CoreError::queue_full(std::string name, int64_t pending, int64_t max_pending) {
  CoreError e = text_kind(Kind::QueueFull, std::move(name));
  e.n1_ = pending;
  e.n2_ = max_pending;
  return e;
}

CoreError CoreError::contract_too_old(uint32_t required, uint32_t build) {
  // The main text stays empty because message() builds this kind from the two numbers alone.
  CoreError e = text_kind(Kind::ContractTooOld, "");
  e.n1_ = required;
  e.n2_ = build;
  return e;
}

CoreError CoreError::step_divergence(std::string job_id, int32_t position, std::string expected,
                                     std::string found) {
  CoreError e = text_kind(Kind::StepDivergence, std::move(job_id));
  e.n1_ = position;
  e.text2_ = std::move(expected);
  e.text3_ = std::move(found);
  return e;
}

CoreError CoreError::step_sequence_changed(StepSequenceChanged record) {
  // The job id is copied before the next line moves the record away, so text() still returns it.
  CoreError e = text_kind(Kind::StepSequenceChanged, record.job_id);
  // Copies of the error share this one record, which is const and so cannot change under any of
  // them.
  e.seq_ = std::make_shared<const StepSequenceChanged>(std::move(record));
  return e;
}

CoreError CoreError::step_limit_exceeded(std::string step_key, std::string limit_name, uint64_t actual,
                                         uint64_t limit) {
  CoreError e = text_kind(Kind::StepLimitExceeded, std::move(step_key));
  e.text2_ = std::move(limit_name);
  // Values above INT64_MAX turn negative in the slot: 18446744073709551615 is held as -1, which is
  // also what first() returns. message() casts back to uint64_t to print the original number.
  e.n1_ = static_cast<int64_t>(actual);
  e.n2_ = static_cast<int64_t>(limit);
  return e;
}

CoreError CoreError::with_lost_answer(std::string_view sent, std::string_view noun,
                                     std::optional<std::string_view> job_id) && {
  // The noun is used only when no job id is given; in that case the unsettled fields are left as
  // they were.
  const std::string stored = job_id ? "the job " + named_text(*job_id) : std::string(noun);
  text_ += "; " + std::string(sent) + ", so " + stored + " may have been stored: look for it before sending it again";
  if (job_id) {
    unsettled_job_ = std::string(*job_id);
    // One job is recorded in both fields, so a caller that reads only the list finds it too.
    unsettled_jobs_ = {unsettled_job_};
  }
  // Inside the method *this is an lvalue, so without the move the returned error would be a copy.
  return std::move(*this);
}

CoreError CoreError::with_lost_answer(std::string_view sent, std::string_view noun,
                                     std::vector<std::string> job_ids) && {
  // The view into job_ids[0] stays valid because the vector outlives the call, and the callee
  // copies the id.
  if (job_ids.size() == 1) return std::move(*this).with_lost_answer(sent, noun, std::string_view(job_ids[0]));
  // A few ids name the batch in the text; all of them are on the error.
  constexpr size_t kNamed = 3;
  std::string ids;
  // Five ids give the first three joined by commas, then " and 2 more"; exactly three give no
  // suffix.
  for (size_t i = 0; i < job_ids.size() && i < kNamed; ++i) ids += (i > 0 ? ", " : "") + named_text(job_ids[i]);
  if (job_ids.size() > kNamed) ids += " and " + std::to_string(job_ids.size() - kNamed) + " more";
  text_ += "; " + std::string(sent) + ", so " + std::string(noun) + " may have been stored: look for its " +
           std::to_string(job_ids.size()) + " jobs (" + ids + ") before sending it again";
  // Moved last, since the text above still needs the ids and their count. unsettled_job_ is not
  // set for several jobs, so callers must read the list.
  unsettled_jobs_ = std::move(job_ids);
  return std::move(*this);
}

std::string CoreError::message() const {
  // There is no default label, so a compiler with switch warnings enabled can point out a new kind
  // that lacks a case.
  switch (kind_) {
    case Kind::Storage: return "storage error: " + text_;
    case Kind::Pool: return "connection pool error: " + text_;
    case Kind::Redis: return "redis error: " + text_;
    case Kind::Json: return "json error: " + text_;
    case Kind::JobNotFound: return "job not found: " + named_text(text_);
    case Kind::TaskNotRegistered: return "task not registered: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Worker: return "worker error: " + text_;
    case Kind::Scheduler: return "scheduler error: " + text_;
    case Kind::RateLimited: return "rate limit exceeded for: " + text_;
    case Kind::QueueFull:
      return "queue " + shown_text(text_) + " is full: " + std::to_string(n1_) + " pending >= max_pending " +
             std::to_string(n2_);
    case Kind::Timeout: return "job timed out: " + text_;
    case Kind::Config: return "config error: " + text_;
    case Kind::DependencyNotFound: return "dependency not found: " + text_;
    case Kind::LockNotAcquired: return "lock not acquired: " + text_;
    case Kind::SettingContended: return "setting " + shown_text(text_) + " was changed by another writer on every attempt";
    case Kind::ContractTooOld:
      return "storage requires contract " + std::to_string(static_cast<uint32_t>(n1_)) +
             ", but this build speaks contract " + std::to_string(static_cast<uint32_t>(n2_)) +
             ":          upgrade this process, or lower the floor from one that is already current";
    case Kind::ClaimLost: return "execution claim lost for job " + text_;
    case Kind::StepDivergence:
      return "step divergence on job " + text_ + " at position " + std::to_string(n1_) + ": expected " + text2_ +
             ", found " + text3_;
    // Without a record the display text is empty rather than a null dereference.
    case Kind::StepSequenceChanged: return seq_ ? seq_->text() : std::string();
    case Kind::StepLimitExceeded:
      return "step " + shown_text(text_) + " exceeds the " + text2_ + " limit: " + std::to_string(static_cast<uint64_t>(n1_)) +
             " > " + std::to_string(static_cast<uint64_t>(n2_));
    case Kind::Refused:
    case Kind::Other: return text_;
  }
  // Reached only if kind_ holds a number outside the enumeration.
  return text_;
}

}  // namespace tarvon

// The slices of a Redis batch enqueue's write step, made one at a time.
//
// A batch's transaction holds its jobs cut into slices of a bounded number
// of jobs, command arguments and bytes (store_batch.lua): each slice is one
// script call for its checks and one for its writes. BatchSlices makes
// those slices from the jobs and one attempt's judgement of them, in job
// order, each job passing through the same phases:
//
//   HolderEnds  the archive of the expired holder whose key the job takes
//               (ended by this step, before the job that takes its key);
//   Check       the job counted in its slice, and the test of its unique
//               entry ("free", "held" or "ends");
//   Entries     its document, indexes, links and unique entry (a job
//               answered by a live holder has none: it is only its check),
//               then its place, in the slice that holds its last entry.
//
// Every job starts at HolderEnds: what the job before it was (stored,
// answered by a holder, cut over several slices) never decides which
// phases a job passes. A job's commands may run over several slices, the
// rename of a staged document going with its first and its place with its
// last; a slice is closed as soon as one of its bounds is met.
//
// A short document is written into a slice's call only when its writes are
// asked for: a check call reads only each command's name and key.
//
// Not thread-safe: one attempt's caller makes and sends the slices in turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/records/job.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon::redis_batch {

// A slice holds at most this many jobs, command arguments and bytes of
// arguments: a slice's script ends in tens of milliseconds, far below a
// server's busy threshold (5 s by default), even on a loaded host.
struct SliceLimits {
  size_t jobs = 1000;
  size_t words = 20000;
  size_t bytes = 1024 * 1024;
};

// One job of a batch beside its Job (the jobs are kept apart: they are what
// the call returns): the dependencies its request named.
struct Planned {
  const std::vector<std::string>* depends_on = nullptr;
  // The caller chose the id: it must not name a stored job.
  bool preset_id = false;
  // The length of the job's document, measured once when the batch is
  // staged: a slice counts it whether its call carries the document (the
  // writes) or not (the checks).
  uint32_t document_bytes = 0;
  // The staged key of a long document; empty for a short one, which goes
  // with the step.
  std::string staged;
  // A short document made once, kept for a batch of at most one slice's
  // jobs (a single enqueue among them); a longer batch makes each again
  // as its slice's writes are sent, so that it never holds them all.
  std::string document;
};

// The jobs of a batch with the dependencies their requests named, built
// once: a job's id and document are made here.
struct Batch {
  std::vector<Job> jobs;
  std::vector<Planned> planned;
  // Whether a job names a dependency or a unique key: a batch of neither
  // (the usual one) reads nothing ahead of its write step.
  bool any_dependency = false;
  bool any_unique = false;
};

// One attempt's verdict on each job of the batch, in order: none when
// this call stores it, else the holder of its unique key it answers (held
// apart: a batch of thousands stores most of its jobs, and an empty
// verdict costs a pointer, not a job).
using Answers = std::vector<std::unique_ptr<Job>>;

// What a job's dependencies are at the read: the links this step writes,
// those waited for, and those made ahead of it (a sliced batch).
struct JudgedDependencies {
  std::vector<std::string> edges, waits_for, ahead;
};

// How a check slice tests a unique-key entry (store_batch.lua's uniques):
// the entry, its kind ("free", "held" or "ends") and its value.
using UniqueCheck = std::array<std::string, 3>;

// One attempt's judgement of the batch, made before its write step is
// sent: the answers, what each job with dependencies links and waits for,
// the archive of each expired holder this step ends (by the job that
// takes its key), and the test of each job's unique entry.
struct Judged {
  Answers answers;
  std::map<size_t, JudgedDependencies> deps;
  std::map<size_t, std::vector<RedisCommand>> holder_ends;
  std::vector<Job> ended_holders;
  std::map<size_t, UniqueCheck> unique_checks;
  size_t written = 0;
};

class BatchSlices final : public TransactionSlices {
 public:
  // What every slice's call carries before its jobs.
  struct Head {
    std::string verdict, prefix, job_prefix, archived_prefix;
    int64_t now = 0;
  };
  enum class Phase { HolderEnds, Check, Entries };

  BatchSlices(const RedisKeys& k, const Batch& batch, const Judged& j, Head head, SliceLimits limits = {})
      : k_(k), batch_(batch), j_(j), head_(std::move(head)), limits_(limits) {}

  void restart() override;
  bool next() override;
  bool more() const override { return at_ < batch_.jobs.size(); }
  RedisCommand call(Mode mode) override;
  size_t units() const override { return slice_.jobs; }

  // The slice made, as its call would send it in `mode` (its entries merged
  // into its commands, the documents written unless it only checks);
  // asked at most once per slice made, in place of call().
  StoreBatchCall take(Mode mode);
  // Where the slicing stands: the job next sliced and its phase.
  size_t at() const { return at_; }
  Phase phase() const { return phase_; }

 private:
  // One slice of the writes: its call, and its jobs' entries, merged into
  // the call's commands when the call is made (after an expired holder's
  // archive), with the entries whose document is still to be written.
  struct Slice {
    StoreBatchCall call;
    std::vector<RedisCommand> entries;
    std::vector<std::pair<size_t, size_t>> documents;  // (entry, job)
    size_t jobs = 0, words = 0, bytes = 0;
    void add(RedisCommand c, bool entry, size_t unwritten_bytes);
  };

  bool full() const { return slice_.words >= limits_.words || slice_.bytes >= limits_.bytes; }
  // One step of the job at at_ in its phase; false when the slice is full
  // before it (the step is taken by the next slice).
  bool step();
  bool holder_ends();
  bool check();
  bool entries();
  // The job at at_ is sliced: the next one starts at HolderEnds.
  void finish_job();
  const JudgedDependencies* judged_deps() const;

  inline static const std::vector<std::string> kNone;

  const RedisKeys& k_;
  const Batch& batch_;
  const Judged& j_;
  const Head head_;
  const SliceLimits limits_;
  Slice slice_;
  size_t at_ = 0;  // the job being sliced
  Phase phase_ = Phase::HolderEnds;
  size_t held_ = 0;                 // its expired holder's commands taken
  std::vector<RedisCommand> mine_;  // its entries
  size_t taken_ = 0;                // of which taken
};

}  // namespace tarvon::redis_batch

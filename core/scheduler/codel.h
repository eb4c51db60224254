// CoDel load shedding: per queue, watch how long claimed jobs waited past
// their due time (their sojourn); when the wait stays at or above a target
// for longer than an interval, dead-letter jobs at a rate that rises with the
// square root of the number shed, until a job waits less than the target.
//
// Per queue the state moves between three situations:
//   below target      first_above_ms = 0, not dropping
//   watching          first_above_ms = the instant the wait will have lasted
//                     one interval, not dropping
//   dropping          a job at or above target is shed whenever
//                     now >= drop_next_ms; each shed raises count and sets
//                     drop_next_ms = now + interval / sqrt(count)
// count and drop_next_ms outlive the dropping state: re-entering it within
// 8 intervals of the last drop_next_ms resumes at count - 2 (when count was
// at least 3), so a recurring overload sheds faster at once.
//
// A queue sheds only when it has CodelSettings; with no settings at all the
// claimed list passes through untouched. Instants are wall-clock ms.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/job.h"

namespace tarvon {

struct CodelSettings {
  int64_t target_ms = 0;
  int64_t interval_ms = 0;
};

struct CodelState {
  int64_t first_above_ms = 0;
  int64_t drop_next_ms = 0;
  uint32_t count = 0;
  bool dropping = false;

  bool operator==(const CodelState&) const = default;
};

// The dead-letter note of a CoDel shed.
inline constexpr const char* kCodelNote = R"({"codel":true})";

// now_ms - scheduled_at, 0 when negative, saturating.
int64_t codel_sojourn(int64_t now_ms, int64_t scheduled_at);

// interval / sqrt(count) in double precision, truncated (NaN gives 0, beyond
// int64 gives INT64_MAX), raised to at least 1.
int64_t codel_gap_ms(int64_t interval_ms, uint32_t count);

// One job of the queue with `settings` seen at `now_ms` after waiting
// `sojourn_ms`: updates `st` and answers whether the job is shed.
bool codel_should_shed(CodelState& st, const CodelSettings& settings, int64_t sojourn_ms, int64_t now_ms);

// "codel: sojourn {s}ms exceeded target {t}ms under sustained overload".
std::string codel_reason(int64_t sojourn_ms, int64_t target_ms);

// Where shed jobs go: the store's dead-letter move (with kCodelNote and the
// shed flag) and the job's events. A failure ends the shedding call.
class CodelShedSink {
 public:
  virtual ~CodelShedSink() = default;
  virtual Result<void> shed(const Job& job, const std::string& reason) = 0;
};

// The per-queue settings and states of one worker. Settings are set before
// the run loop starts; filter() may run on any thread and holds the states'
// lock for the whole list, store calls included, so each queue's state
// changes in job order.
class CodelShedder {
 public:
  // A queue gets settings only when both values are positive; otherwise
  // any earlier settings of the queue are removed.
  void configure(const std::string& queue, int64_t target_ms, int64_t interval_ms);
  bool empty() const { return settings_.empty(); }

  // The jobs not shed, in their order. A failed shed ends the call with its
  // error; state changes made before it remain.
  Result<std::vector<Job>> filter(std::vector<Job> jobs, int64_t now_ms, CodelShedSink& sink);

  // A copy of the queue's state (zeroed when never used); for tests and
  // diagnostics.
  CodelState state(const std::string& queue) const;

 private:
  std::unordered_map<std::string, CodelSettings> settings_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, CodelState> states_;
};

}  // namespace tarvon

/*
 * Decides, job by job, which claimed jobs to shed once a queue's waits have stayed long.
 * CodelShedder::filter finds the settings of the job's queue, measures the wait and lets
 * codel_should_shed advance that queue's state; a shed job goes to the sink with its reason, and
 * the others are returned in order. Each verdict depends on the state earlier jobs left behind, so
 * the order of the list matters.
 */
#include "core/scheduler/codel.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kCodelLogTarget = "tarvon_core::scheduler::poller";

// The control law's next drop instant and the count it was computed for.
void schedule_next_drop(CodelState& st, const CodelSettings& s, int64_t now_ms) {
  st.drop_next_ms = sat_add(now_ms, codel_gap_ms(s.interval_ms, st.count));
}

}  // namespace

int64_t codel_sojourn(int64_t now_ms, int64_t scheduled_at) {
  const int64_t s = sat_sub(now_ms, scheduled_at);
  return s < 0 ? 0 : s;
}

int64_t codel_gap_ms(int64_t interval_ms, uint32_t count) {
  // A count of 0 divides to infinity, and an interval near the int64 maximum rounds up to 2^63 as
  // a double. The bounds below catch both, since casting an out-of-range double to int64_t is
  // undefined.
  const double g = static_cast<double>(interval_ms) / std::sqrt(static_cast<double>(count));
  int64_t out = 0;
  if (std::isnan(g)) {
    out = 0;
  } else if (g >= 9223372036854775807.0) {
    out = std::numeric_limits<int64_t>::max();
  } else if (g <= -9223372036854775808.0) {
    out = std::numeric_limits<int64_t>::min();
  } else {
    out = static_cast<int64_t>(g);
  }
  return out < 1 ? 1 : out;
}

bool codel_should_shed(CodelState& st, const CodelSettings& s, int64_t sojourn_ms, int64_t now_ms) {
  if (sojourn_ms < s.target_ms) {
    st.first_above_ms = 0;
    st.dropping = false;
    return false;
  }
  if (st.first_above_ms == 0) {
    st.first_above_ms = sat_add(now_ms, s.interval_ms);
    return false;
  }
  if (now_ms < st.first_above_ms) return false;
  if (st.dropping) {
    if (now_ms < st.drop_next_ms) return false;
    if (st.count < std::numeric_limits<uint32_t>::max()) ++st.count;
    // The gap runs from now, not from the old drop_next_ms, so a late poll sheds one job and does
    // not catch up on missed drops.
    schedule_next_drop(st, s, now_ms);
    return true;
  }
  st.dropping = true;
  const bool recent = sat_sub(now_ms, st.drop_next_ms) < sat_mul(8, s.interval_ms);
  // With interval 1000, coming back 616 ms after drop_next_ms at count 4 gives count 2, so the
  // next gap is 707 ms, not 1000.
  st.count = (st.count >= 3 && recent) ? st.count - 2 : 1;
  schedule_next_drop(st, s, now_ms);
  return true;
}

std::string codel_reason(int64_t sojourn_ms, int64_t target_ms) {
  return "codel: sojourn " + std::to_string(sojourn_ms) + "ms exceeded target " + std::to_string(target_ms) +
         "ms under sustained overload";
}

void CodelShedder::configure(const std::string& queue, int64_t target_ms, int64_t interval_ms) {
  if (target_ms > 0 && interval_ms > 0) {
    settings_[queue] = CodelSettings{target_ms, interval_ms};
  } else {
    settings_.erase(queue);
  }
}

Result<std::vector<Job>> CodelShedder::filter(std::vector<Job> jobs, int64_t now_ms, CodelShedSink& sink) {
  if (settings_.empty()) return jobs;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Job> passed;
  passed.reserve(jobs.size());
  for (auto& job : jobs) {
    auto found = settings_.find(job.queue);
    if (found == settings_.end()) {
      passed.push_back(std::move(job));
      continue;
    }
    const CodelSettings& s = found->second;
    const int64_t sojourn = codel_sojourn(now_ms, job.scheduled_at);
    if (!codel_should_shed(states_[job.queue], s, sojourn, now_ms)) {
      passed.push_back(std::move(job));
      continue;
    }
    // The state has already advanced here, so a shed the sink refuses still counts as one.
    if (auto shed = sink.shed(job, codel_reason(sojourn, s.target_ms)); !shed) return fail(shed.error());
    log_warn(kCodelLogTarget, "codel shed " + job.id + " on queue '" + job.queue + "' (sojourn " + std::to_string(sojourn) + "ms)");
  }
  return passed;
}

CodelState CodelShedder::state(const std::string& queue) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(queue);
  return it == states_.end() ? CodelState{} : it->second;
}

}  // namespace tarvon

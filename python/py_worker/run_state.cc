/*
 * Tracks, under one mutex, what the live runs of a queue object share: stop requests, deadlines,
 * runners, registry entries and heartbeats. A run is counted by begin_run, announced by
 * begin_start and given its deadlines by add_run; only after that can stops set its deadlines and
 * set_beats attach its heartbeat thread. Stops go through stop_locked, which also tightens the one
 * call deadline that the runs share. A second, process-wide table counts starts per worker id
 * across queue objects, and a thread-local list records which threads belong to a run.
 */
#include "python/py_worker/run_state.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "core/base/fork_guard.h"
#include "python/executor/task_runner.h"

namespace tarvon::py {
namespace {

// The run_worker calls under way in this process, per worker id, whatever
// queue object made them.
struct ProcessStarts {
  std::mutex mu;
  // Taken around a fork (fork_guard.h), so that a child finds it free.
  fork_guard::Enrolled fork_enrolled{mu};
  std::unordered_map<std::string, uint32_t> starts;
};

ProcessStarts& process_starts() {
  // Allocated once and never destroyed, so the mutex stays valid for threads still running while
  // the process exits.
  static ProcessStarts* starts = new ProcessStarts();
  return *starts;
}

// Atomic because RunDeadlines::stop_at reads it without a common lock. A new value affects only
// stops made afterwards; instants already computed stay.
std::atomic<int64_t> stop_writes_window_ms{500};

}  // namespace

std::chrono::milliseconds stop_writes_window() { return std::chrono::milliseconds(stop_writes_window_ms.load()); }

void set_stop_writes_window(std::chrono::milliseconds window) { stop_writes_window_ms.store(window.count()); }

void WorkerRunState::begin_run() {
  std::lock_guard<std::mutex> lock(mu_);
  ++live_runs_;
}

void WorkerRunState::end_run() {
  std::lock_guard<std::mutex> lock(mu_);
  // The count before the decrement decides. With two live runs, the first end sees 2 and leaves
  // the requests standing for the other; the second sees 1 and clears them. A call with none live
  // sees 0: the guard keeps the unsigned count from wrapping, and the requests are still cleared.
  const uint64_t before = live_runs_;
  if (live_runs_ > 0) --live_runs_;
  if (before <= 1) {
    shutdown_requested_ = false;
    drain_requests_.clear();
    if (runs_.empty()) reset_calls_locked();
  }
}

void WorkerRunState::request_shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_requested_ = true;
  const auto now = std::chrono::steady_clock::now();
  // Only runs already added have deadlines to set. A run still starting learns of the request from
  // the flag, through should_stop.
  for (const auto& [id, run] : runs_) stop_locked(*run.deadlines, now);
}

bool WorkerRunState::add_drain_request(const std::string& worker_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The request is recorded even when no run is registered under the id, so a run that is still
  // starting finds it.
  if (auto run = runs_.find(worker_id); run != runs_.end()) {
    stop_locked(*run->second.deadlines, std::chrono::steady_clock::now());
  }
  return drain_requests_.insert(worker_id).second;
}

void WorkerRunState::add_run(const std::string& worker_id, std::shared_ptr<const RunDeadlines> deadlines,
                             std::shared_ptr<ReapGate> reap_gate, std::shared_ptr<StoreHealth> store_health) {
  // The new entry starts without beats, so set_beats must come after add_run, also when an earlier
  // run under the id is replaced.
  LiveRun run{std::move(deadlines), std::move(reap_gate), nullptr, std::move(store_health)};
  std::lock_guard<std::mutex> lock(mu_);
  // An earlier run under the id is let go of after the lock, `run` holding it.
  if (auto [at, added] = runs_.try_emplace(worker_id, run); !added) std::swap(at->second, run);
}

void WorkerRunState::remove_run(const std::string& worker_id) {
  // Let go of after the lock (the last hold of a run's beats joins their thread).
  decltype(runs_)::node_type removed;
  std::lock_guard<std::mutex> lock(mu_);
  removed = runs_.extract(worker_id);
  health_.erase(worker_id);
  // Both this and end_run test for the other's condition, so the shared deadline is renewed by
  // whichever of them comes last.
  if (runs_.empty() && live_runs_ == 0) reset_calls_locked();
}

void WorkerRunState::stop_run(const std::string& worker_id, std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto run = runs_.find(worker_id); run != runs_.end()) stop_locked(*run->second.deadlines, at);
}

std::shared_ptr<ReapGate> WorkerRunState::reap_gate(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto run = runs_.find(worker_id);
  return run == runs_.end() ? nullptr : run->second.reap_gate;
}

std::shared_ptr<StoreHealth> WorkerRunState::store_health(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto run = runs_.find(worker_id);
  return run == runs_.end() ? nullptr : run->second.store_health;
}

void WorkerRunState::begin_start(const std::string& worker_id) {
  {
    // The two mutexes are taken one after the other, never nested, so no lock order between them
    // has to be kept.
    std::lock_guard<std::mutex> lock(mu_);
    ++starts_[worker_id];
  }
  ProcessStarts& all = process_starts();
  std::lock_guard<std::mutex> lock(all.mu);
  ++all.starts[worker_id];
}

void WorkerRunState::end_start(const std::string& worker_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = starts_.find(worker_id);
    // An entry is erased when its count reaches zero, since runs_here tests only for the key's
    // presence. An end without a matching start changes nothing.
    if (found != starts_.end() && --found->second == 0) starts_.erase(found);
  }
  ProcessStarts& all = process_starts();
  std::lock_guard<std::mutex> lock(all.mu);
  auto found = all.starts.find(worker_id);
  if (found != all.starts.end() && --found->second == 0) all.starts.erase(found);
}

// The caller's own start is included: run_worker, which calls begin_start first, takes only a
// count above 1 as another run under the id.
uint32_t WorkerRunState::starts_in_process(const std::string& worker_id) {
  ProcessStarts& all = process_starts();
  std::lock_guard<std::mutex> lock(all.mu);
  auto found = all.starts.find(worker_id);
  return found == all.starts.end() ? 0 : found->second;
}

void WorkerRunState::report_health(const std::string& worker_id, std::optional<std::string> health) {
  std::lock_guard<std::mutex> lock(mu_);
  health_.insert_or_assign(worker_id, std::move(health));
}

std::optional<std::string> WorkerRunState::health(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = health_.find(worker_id);
  // No report yet and a report of none both read as nullopt here.
  return found == health_.end() ? std::nullopt : found->second;
}

void WorkerRunState::set_beats(const std::string& worker_id, std::shared_ptr<HeartbeatThread> beats) {
  std::lock_guard<std::mutex> lock(mu_);
  // The beats replaced are let go of after the lock, `beats` holding them.
  if (auto run = runs_.find(worker_id); run != runs_.end()) std::swap(run->second.beats, beats);
}

std::shared_ptr<HeartbeatThread> WorkerRunState::beats(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto run = runs_.find(worker_id);
  return run == runs_.end() ? nullptr : run->second.beats;
}

bool WorkerRunState::runs_here(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return starts_.contains(worker_id) || runs_.contains(worker_id);
}

std::shared_ptr<const CallDeadline> WorkerRunState::call_deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Either condition alone keeps the deadline in force: a run counted but not yet added, or one
  // added and not yet removed.
  if (live_runs_ == 0 && runs_.empty()) return nullptr;
  return calls_;
}

namespace {

// The run states whose runs the calling thread serves, innermost last.
thread_local std::vector<const WorkerRunState*> own_marks;

}  // namespace

bool WorkerRunState::on_own_thread() const {
  // Compares addresses only, in the calling thread's own list, so no lock is needed.
  return std::find(own_marks.begin(), own_marks.end(), this) != own_marks.end();
}

// Keeps a reference, so the state must outlive this object, which must also be destroyed on the
// thread that created it for the mark to be found.
OwnRunThread::OwnRunThread(const WorkerRunState& state) : state_(state) { mark(state); }
OwnRunThread::~OwnRunThread() { (void)unmark(state_); }

void OwnRunThread::mark(const WorkerRunState& state) { own_marks.push_back(&state); }

bool OwnRunThread::unmark(const WorkerRunState& state) {
  auto at = std::find(own_marks.rbegin(), own_marks.rend(), &state);
  if (at == own_marks.rend()) return false;
  // A reverse iterator's base() points one past its element, hence the step first. With marks A,
  // B, A, removing A finds the last one: base() is the end, and after std::next it is index 2, the
  // element to erase.
  own_marks.erase(std::next(at).base());
  return true;
}

// The caller holds mu_. The earliest instant wins for the shared deadline: a stop at 0 s with a 30
// s bound sets 30 s, and another run's stop at 5 s with a 10 s bound brings it down to 15 s for
// both.
void WorkerRunState::stop_locked(const RunDeadlines& run, std::chrono::steady_clock::time_point at) {
  run.stop_at(at);
  calls_->set_at_most(at + run.bound);
}

// Calls made from now on wait as they would without a run; a call still
// holding the old deadline keeps it.
void WorkerRunState::reset_calls_locked() { calls_ = std::make_shared<CallDeadline>(); }

void WorkerRunState::remove_drain_request(const std::string& worker_id) {
  std::lock_guard<std::mutex> lock(mu_);
  drain_requests_.erase(worker_id);
}

bool WorkerRunState::should_stop(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A shutdown request stops every run, a drain request only the run with this id.
  return shutdown_requested_ || drain_requests_.contains(worker_id);
}

void WorkerRunState::add_runner(const std::shared_ptr<TaskRunner>& runner) {
  std::lock_guard<std::mutex> lock(mu_);
  runners_.push_back(runner);
}

void WorkerRunState::remove_runner(const TaskRunner* runner) {
  // Let go of after the lock (a runner's last hold may need the interpreter lock).
  std::vector<std::shared_ptr<TaskRunner>> removed;
  std::lock_guard<std::mutex> lock(mu_);
  // The runners that stay keep their order at the front; the matching ones gather at the back and
  // are moved out, so the erase below drops only empty pointers.
  auto gone = std::stable_partition(runners_.begin(), runners_.end(),
                                    [runner](const auto& r) { return r.get() != runner; });
  removed.assign(std::make_move_iterator(gone), std::make_move_iterator(runners_.end()));
  runners_.erase(gone, runners_.end());
}

void WorkerRunState::forward_cancel(const std::string& job_id) const {
  std::vector<std::shared_ptr<TaskRunner>> runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copies keep each runner alive through the calls below, even if remove_runner takes it
    // out meanwhile. Every runner is asked, as nothing here records which one has the job.
    runners = runners_;
  }
  // Called out without the lock: a runner's cancel never blocks, but it takes locks of its own.
  for (const auto& r : runners) r->request_cancel(job_id);
}

void WorkerRunState::set_registration(const WorkerRegistration& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.insert_or_assign(entry.worker_id, entry);
}

void WorkerRunState::remove_registration(const std::string& worker_id) {
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.erase(worker_id);
}

std::optional<WorkerRegistration> WorkerRunState::registration(const std::string& worker_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = registrations_.find(worker_id);
  if (found == registrations_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the entry after the lock is released and while another
  // thread replaces it.
  return found->second;
}

}  // namespace tarvon::py

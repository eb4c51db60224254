#include "python/prefork/pool.h"

#include <cstdlib>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/attach/utf8_lossy.h"
#include "core/base/text_forms.h"
#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/scheduler/lease.h"
#include "core/worker/executor_message.h"
#include "core/worker/job_frame.h"
#include "core/worker/scheduler_message.h"
#include "core/worker/step_snapshot.h"
#include "python/executor/classify.h"
#include "python/executor/task_call.h"
#include "python/prefork/child.h"

namespace tarvon::py {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kJobWait{1000};
constexpr std::chrono::milliseconds kWatchdogPeriod{250};
constexpr std::chrono::milliseconds kFreeChildPoll{5};
constexpr size_t kCancelCapacity = 1024;
constexpr const char* kChildExitedText = "prefork child exited while running job";
// How often a stopping pool looks whether its children have exited.
constexpr std::chrono::milliseconds kExitPoll{50};

}  // namespace

// The job a child runs. `generation` names the child process it was written
// to, so that the reader of a child that died never settles a job written
// to its replacement; `attempt` the dispatch every outcome of it names,
// `lease` the lease its frame carried (none for a child without leases).
// `dispatched` is the job itself, placed again when the child never read
// it; `frame_end` the count of bytes written to the child once its frame
// was (0 before).
// Outside the anonymous namespace: ChildSlot, which the pool's header
// declares, holds one.
struct SlotJob {
  std::string job_id;
  std::string task_name;
  SteadyClock::time_point started;
  std::optional<SteadyClock::time_point> deadline;
  int64_t timeout_ms = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  uint64_t generation = 0;
  AttemptIdentity attempt;
  std::optional<std::string> lease;
  std::shared_ptr<DispatchedJob> dispatched;
  uint64_t frame_end = 0;
};

// Jobs no child read, to be placed again before the next one is taken.
class PlaceAgain {
 public:
  void push(DispatchedJob job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  std::optional<DispatchedJob> pop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) return std::nullopt;
    DispatchedJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mu_;
  std::deque<DispatchedJob> jobs_;
};

namespace {

std::optional<SteadyClock::time_point> deadline_after(SteadyClock::time_point now, int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  const int64_t room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now).count();
  if (timeout_ms >= room) return std::nullopt;
  return now + std::chrono::milliseconds(timeout_ms);
}

TaskFailure retryable_failure(const SlotJob& job, std::string error, bool timed_out) {
  TaskFailure f;
  f.job_id = job.job_id;
  f.error = std::move(error);
  f.task_name = job.task_name;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - job.started).count();
  f.wall_time_ns = elapsed > 0 ? elapsed : 0;
  f.retry_count = job.retry_count;
  f.max_retries = job.max_retries;
  f.should_retry = true;
  f.timed_out = timed_out;
  f.attempt = job.attempt;
  return f;
}

const std::optional<std::string>& message_lease(const ExecutorMessage& m) {
  static const std::optional<std::string> kNone;
  return std::visit(
      [](const auto& v) -> const std::optional<std::string>& {
        if constexpr (requires { v.lease; }) {
          return v.lease;
        } else {
          return kNone;
        }
      },
      m);
}

}  // namespace

// One child's place in the pool.
struct ChildSlot {
  std::mutex slot_mu;
  std::optional<SlotJob> job;
  std::mutex writer_mu;
  std::unique_ptr<ChildWriter> writer;
  std::mutex process_mu;
  std::unique_ptr<ChildProcess> process;
  std::atomic<uint32_t> in_flight{0};
  std::atomic<uint64_t> generation{0};
  bool lease_capable = false;  // the dispatch loop's own
  std::atomic<bool> steps_capable{false};  // the child's hello listed "steps"
  // Set before the pool writes the child its shutdown frame: the end of its
  // stream from then on is the stop the pool asked for, not a fault.
  std::atomic<bool> shutdown_sent{false};
  // Set before the pool kills a child still running at the end of the
  // grace: its job gets no outcome here.
  std::atomic<bool> ended_by_pool{false};
  // The generation whose stream ended: that child is dead for dispatch even
  // before its exit can be reaped.
  std::atomic<uint64_t> ended_generation{0};

  std::optional<SlotJob> take_if(const std::function<bool(const SlotJob&)>& pred) {
    std::lock_guard<std::mutex> lock(slot_mu);
    if (!job || !pred(*job)) return std::nullopt;
    return std::exchange(job, std::nullopt);
  }
  std::optional<SlotJob> take() {
    return take_if([](const SlotJob&) { return true; });
  }
  bool holds_any() {
    std::lock_guard<std::mutex> lock(slot_mu);
    return job.has_value();
  }
  bool holds(const std::string& job_id) {
    std::lock_guard<std::mutex> lock(slot_mu);
    return job && job->job_id == job_id;
  }
  // Writes one frame under the writer lock; "no writer" when the child has none.
  ProtoResult<void> write(const SchedulerMessage& m, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(writer_mu);
    if (!writer) return proto_fail(ProtocolError::io(IoError::os(EPIPE)));
    return write_scheduler_message(writer->writer(), m, bytes);
  }
};

struct PreforkPool::Run {
  std::vector<std::unique_ptr<ChildSlot>> children;
  std::vector<std::thread> readers;
  std::thread router;
  std::thread watchdog;
  std::atomic<bool> watchdog_stop{false};
  uint64_t total_restarts = 0;
  PlaceAgain again;
};

namespace {

// Settles a job taken from a slot: the count goes down, the outcome goes out.
bool settle_taken(ChildSlot& child, TaskOutcome outcome, const ResultSender& results) {
  child.in_flight.fetch_sub(1);
  return results.send(std::move(outcome));
}

// The lease of the dispatch the child runs for `job_id`; none when it runs
// another job (or none).
std::optional<std::string> running_lease(ChildSlot& child, const std::string& job_id) {
  std::lock_guard<std::mutex> lock(child.slot_mu);
  if (child.job && child.job->job_id == job_id) return child.job->attempt.lease;
  return std::nullopt;
}

// Whether a child that is gone never read `job`: its frame was never
// written, or the pipe still holds some of it. Under the writer's lock.
bool never_read(const ChildSlot& child, const SlotJob& job) {
  if (job.frame_end == 0) return true;
  if (!child.writer) return false;  // cannot tell: taken as started
  const std::optional<uint64_t> taken = child.writer->taken();
  return taken && *taken < job.frame_end;
}

// Settles the job a child that is gone still holds (`pred` picks it): a
// job it never read is placed again with no outcome; one it read failed
// with the child, retryably.
void settle_lost(ChildSlot& child, const std::string& name, const std::function<bool(const SlotJob&)>& pred,
                 const ResultSender& results, PlaceAgain& again) {
  std::optional<SlotJob> job;
  bool unread = false;
  {
    std::lock_guard<std::mutex> lock(child.writer_mu);
    job = child.take_if(pred);
    if (!job) return;
    unread = never_read(child, *job);
  }
  if (unread) {
    child.in_flight.fetch_sub(1);
    log_info(kPreforkLogTarget, "[tarvon] prefork child " + name + " ended before it read job " + job->job_id +
                                    "; placing it again");
    again.push(std::move(*job->dispatched));
    return;
  }
  log_warn(kPreforkLogTarget, "[tarvon] prefork child " + name + " exited while running job " + job->job_id);
  settle_taken(child, retryable_failure(*job, kChildExitedText, false), results);
}

// An attached executor's share of a child's frames: progress and task logs
// go to the scheduler, a step commit is relayed and its answer written back.
// True when the frame was one of those. Each goes out under the lease of the
// dispatch the child runs: the job may have been dispatched to another child
// since, and that newer lease is not this call's.
bool relay_to_attachment(ExecutorLink& link, bool relays_steps, ChildSlot& child, const std::string& name,
                         ExecutorFrame& frame) {
  ExecutorMessage& m = frame.message;
  if (auto* p = std::get_if<executor_msg::Progress>(&m)) {
    link.forward_progress(p->job_id, p->progress, running_lease(child, p->job_id));
    return true;
  }
  if (auto* t = std::get_if<executor_msg::TaskLog>(&m)) {
    std::optional<Bytes> extra;
    if (t->extra_len) extra = utf8_lossy(frame.bytes);  // passed on as text
    link.forward_task_log(TaskLogRecord{t->job_id, t->task_name, t->level, t->message, std::move(extra),
                                        running_lease(child, t->job_id)});
    return true;
  }
  auto* commit = std::get_if<executor_msg::StepCommit>(&m);
  if (commit == nullptr) return false;
  std::optional<int64_t> timeout_ms;
  std::optional<std::string> lease;
  {
    std::lock_guard<std::mutex> lock(child.slot_mu);
    if (child.job && child.job->job_id == commit->job_id) {
      timeout_ms = child.job->timeout_ms;
      lease = child.job->attempt.lease;
    }
  }
  scheduler_msg::StepAck ack;
  if (!timeout_ms) {
    log_warn(kPreforkLogTarget, "[tarvon] prefork child " + name + " committed step '" + commit->step_key +
                                    "' of job " + commit->job_id + ", which it is not running; refusing it");
    ack = scheduler_msg::StepAck{commit->job_id, commit->seq, false, false, std::nullopt,
                                 CoreError::claim_lost(commit->job_id).message(), StepFailureKind::Superseded};
  } else if (!relays_steps || !child.steps_capable) {
    log_warn(kPreforkLogTarget, "[tarvon] prefork child " + name + " committed step '" + commit->step_key +
                                    "' of job " + commit->job_id + ", but this pool relays no steps; refusing it");
    ack = scheduler_msg::StepAck{commit->job_id, commit->seq, false, false, std::nullopt,
                                 "step '" + commit->step_key + "' of job " + commit->job_id +
                                     " cannot be committed: this worker relays no durable steps",
                                 StepFailureKind::Retryable};
  } else {
    ack = link.commit_step(StepCommitRequest{commit->job_id, commit->step_key, commit->kind, commit->seq,
                                             commit->wake_at, std::move(frame.bytes), *timeout_ms,
                                             std::move(lease)});
  }
  if (auto w = child.write(SchedulerMessage{std::move(ack)}, {}); !w) {
    log_warn(kPreforkLogTarget,
             "[tarvon] could not answer a step commit from prefork child " + name + ": " + w.error().text());
  }
  return true;
}

void read_child_frames(size_t index, uint64_t generation, std::unique_ptr<ChildReader> reader, ChildSlot& child,
                       ResultSender results, LeaseMap* leases, std::shared_ptr<ExecutorLink> link, bool relays_steps,
                       PlaceAgain& again) {
  const std::string name = std::to_string(index);
  for (;;) {
    auto frame = read_executor_frame(reader->reader());
    if (!frame) {
      const bool asked = frame.error().kind() == ProtocolError::Kind::PeerClosed && child.shutdown_sent.load();
      if (!asked) {
        log_warn(kPreforkLogTarget, "[tarvon] prefork child " + name + " reader error: " + frame.error().text());
      }
      break;
    }
    ExecutorMessage& m = frame->message;
    if (link && relay_to_attachment(*link, relays_steps, child, name, *frame)) continue;
    if (auto* commit = std::get_if<executor_msg::StepCommit>(&m)) {
      // Only the job's current dispatch may commit. An outcome under an older
      // lease goes on with its dispatch named, for the result fence to drop.
      const std::optional<std::string> current = leases != nullptr ? leases->lookup(commit->job_id) : std::nullopt;
      if (current && message_lease(m) != current) {
        log_error(kPreforkLogTarget, "[tarvon] prefork child " + name + " committed a step of job " + commit->job_id +
                                         " under a lease that is no longer current; refusing it — the job was "
                                         "re-dispatched while that attempt was still running");
        scheduler_msg::StepAck ack{commit->job_id, commit->seq, false, false, std::nullopt,
                                   "execution claim lost for job " + commit->job_id, StepFailureKind::Superseded};
        (void)child.write(SchedulerMessage{std::move(ack)}, {});
        continue;
      }
      // Children commit their steps to the store themselves; none are relayed.
      const std::string text = "step '" + commit->step_key + "' of job " + commit->job_id +
                               " cannot be committed: this worker relays no durable steps";
      scheduler_msg::StepAck ack{commit->job_id, commit->seq, false, false, std::nullopt, text,
                                 StepFailureKind::Retryable};
      if (auto w = child.write(SchedulerMessage{std::move(ack)}, {}); !w) {
        log_warn(kPreforkLogTarget,
                 "[tarvon] could not answer a step commit from prefork child " + name + ": " + w.error().text());
      }
      continue;
    }
    const std::optional<std::string> answered_lease = message_lease(m);
    std::optional<TaskOutcome> outcome = executor_message_to_outcome(std::move(m), std::move(frame->bytes));
    if (!outcome) continue;  // hello, heartbeat, progress, task_log
    const std::string& id = outcome_job_id(*outcome);
    std::optional<SlotJob> taken = child.take_if([&](const SlotJob& j) { return j.job_id == id; });
    if (!taken) continue;  // settled already
    if (taken->lease && answered_lease != taken->lease) {
      log_error(kPreforkLogTarget, "[tarvon] prefork child " + name + " answered for job " + id +
                                       " under a lease it was not given; refusing it");
      child.in_flight.fetch_sub(1);
      continue;
    }
    if (const auto* failed = std::get_if<TaskFailure>(&*outcome)) log_failed_attempt(*failed);
    set_outcome_attempt(*outcome, std::move(taken->attempt));
    if (!settle_taken(child, std::move(*outcome), results)) return;
  }
  // The child's stream ended. A child the pool ended at the end of the
  // grace leaves its job to the worker, which hands it back; any other
  // settles the job it still held.
  child.ended_generation.store(generation);
  if (child.ended_by_pool.load()) return;
  settle_lost(child, name, [&](const SlotJob& j) { return j.generation == generation; }, results, again);
}

void route_cancels(std::shared_ptr<BoundedChannel<std::string>> cancels, std::shared_ptr<PreforkPool::Run> run) {
  name_this_thread("tarvon-prefork-cancel-router");
  for (;;) {
    std::optional<std::string> job_id = cancels->recv_for(kJobWait);
    if (!job_id) {
      if (cancels->closed_and_empty()) return;
      continue;
    }
    for (size_t i = 0; i < run->children.size(); ++i) {
      ChildSlot& child = *run->children[i];
      if (!child.holds(*job_id)) continue;
      if (auto w = child.write(SchedulerMessage{scheduler_msg::Cancel{*job_id}}, {}); !w) {
        log_warn(kPreforkLogTarget, "[tarvon] failed to forward cancel for " + *job_id + " to child " +
                                        std::to_string(i) + ": " + w.error().text());
      }
      break;
    }
  }
}

void watch_deadlines(std::shared_ptr<PreforkPool::Run> run, ResultSender results) {
  name_this_thread("tarvon-prefork-watchdog");
  while (!run->watchdog_stop.load()) {
    std::this_thread::sleep_for(kWatchdogPeriod);
    if (run->watchdog_stop.load()) return;
    const auto now = SteadyClock::now();
    for (size_t i = 0; i < run->children.size(); ++i) {
      ChildSlot& child = *run->children[i];
      auto job = child.take_if([&](const SlotJob& j) { return j.deadline && *j.deadline <= now; });
      if (!job) continue;
      log_warn(kWatchdogLogTarget, "[tarvon] prefork child " + std::to_string(i) + " exceeded " +
                                       std::to_string(job->timeout_ms) + "ms timeout on job " + job->job_id +
                                       ", killing");
      {
        std::lock_guard<std::mutex> lock(child.process_mu);
        if (child.process) child.process->kill_and_reap();
      }
      const std::string text = "job timed out after " + std::to_string(job->timeout_ms) + "ms";
      if (!settle_taken(child, retryable_failure(*job, text, true), results)) return;
    }
  }
}

template <typename F>
std::thread named_thread(const char* what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    log_error(kPreforkLogTarget, std::string("[tarvon] failed to spawn prefork ") + what + " thread");
    return std::thread();
  }
}

}  // namespace

std::string prefork_python_executable(const std::string& running) {
  const char* v = std::getenv("TARVON_PYTHON");
  if (v == nullptr) return running;
  const std::string text(v);
  // Only valid UTF-8 is taken; anything else falls back to the running interpreter.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return running;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return running;
    }
    i += n;
  }
  return text;
}

std::shared_ptr<PreforkPool> PreforkPool::create(PreforkSettings settings) {
  if (settings.children < 1) settings.children = 1;
  return std::shared_ptr<PreforkPool>(new PreforkPool(std::move(settings)));
}

PreforkPool::~PreforkPool() = default;

std::function<void()> PreforkPool::start(std::shared_ptr<DispatchChannel> jobs, ResultSender results,
                                         const StartCheck* check) {
  auto self = shared_from_this();
  return [self, jobs = std::move(jobs), results = std::move(results), check] { self->run(*jobs, results, check); };
}

bool PreforkPool::begin_stop() { return stop_.exchange(true); }

std::vector<DispatchedJob> PreforkPool::take_unstarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(unstarted_, {});
}

void PreforkPool::request_cancel(const std::string& job_id) {
  std::shared_ptr<BoundedChannel<std::string>> cancels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancels = cancels_;
  }
  if (!cancels) return;
  std::string copy = job_id;
  if (cancels->try_send(std::move(copy)) == TrySend::Full) {
    log_warn(kPreforkLogTarget, "[tarvon] prefork cancel channel full, dropping cancel for " + job_id);
  }
}

void PreforkPool::set_lease_map(LeaseMap* leases) { leases_.store(leases); }

void PreforkPool::set_attachment(std::shared_ptr<ExecutorLink> link) {
  std::lock_guard<std::mutex> lock(mu_);
  attachment_ = std::move(link);
}

namespace {

struct SpawnContext {
  const PreforkSettings& settings;
  PreforkPool::Run& run;
  const ResultSender& results;
  LeaseMap* leases;
  std::shared_ptr<ExecutorLink> link;
};

// Starts child i (first start or restart) with its reader; false when it
// could not be started (its slot keeps what it had).
// `error`, when given, receives the failure's text.
bool spawn_slot(const SpawnContext& ctx, size_t i, std::string* error = nullptr) {
  ChildSpec spec{.python = ctx.settings.python,
                 .app_path = ctx.settings.app_path,
                 .package_root = ctx.settings.package_root,
                 .import_path = ctx.settings.import_path,
                 .claim_owner = ctx.settings.claim_owner,
                 .relays_steps = ctx.settings.relays_steps,
                 .handshake_limit = ctx.settings.handshake_limit,
                 .result_bound = ctx.settings.result_bound};
  auto started = spawn_prefork_child(spec);
  if (!started) {
    log_error(kPreforkLogTarget,
              "[tarvon] failed to spawn prefork child " + std::to_string(i) + ": " + started.error());
    if (error != nullptr) *error = started.error();
    return false;
  }
  log_info(kPreforkLogTarget, "[tarvon] prefork child " + std::to_string(i) + " ready");
  ChildSlot& child = *ctx.run.children[i];
  // A job the dead child still held (its reader has not yet seen the end),
  // judged by what the dead child's pipe still holds.
  settle_lost(child, std::to_string(i), [](const SlotJob&) { return true; }, ctx.results, ctx.run.again);
  child.lease_capable = started->has_lease;
  child.steps_capable.store(started->has_steps);
  {
    std::lock_guard<std::mutex> lock(child.writer_mu);
    child.writer = std::move(started->writer);
  }
  {
    std::lock_guard<std::mutex> lock(child.process_mu);
    child.process = std::move(started->process);
  }
  const uint64_t generation = child.generation.fetch_add(1) + 1;
  child.in_flight.store(0);
  LeaseMap* leases = started->has_lease ? ctx.leases : nullptr;
  std::thread reader = named_thread("reader", [i, generation, r = std::move(started->reader), &child,
                                               results = ctx.results, leases, link = ctx.link,
                                               relays_steps = ctx.settings.relays_steps, &again = ctx.run.again]() mutable {
    const std::string name = "tarvon-prefork-reader-" + std::to_string(i);
    name_this_thread(name);
    read_child_frames(i, generation, std::move(r), child, std::move(results), leases, std::move(link), relays_steps,
                      again);
  });
  if (reader.joinable()) ctx.run.readers.push_back(std::move(reader));
  return true;
}

bool child_dead(ChildSlot& child) {
  if (child.ended_generation.load() == child.generation.load()) return true;
  std::lock_guard<std::mutex> lock(child.process_mu);
  return !child.process || child.process->exited();
}

size_t least_busy(const PreforkPool::Run& run) {
  size_t best = 0;
  uint32_t best_count = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < run.children.size(); ++i) {
    const uint32_t n = run.children[i]->in_flight.load();
    if (n < best_count) {
      best = i;
      best_count = n;
    }
  }
  return best;
}

// Writes the job's frames (its recorded steps first, when it has any) to
// the child, as long as its slot still holds the job: a reader that saw
// the child end may have taken it to place it again. Marks in the slot
// where the frame ends.
ProtoResult<void> write_job(ChildSlot& child, const DispatchedJob& job, const std::optional<Bytes>& snapshot,
                            scheduler_msg::Job frame) {
  std::lock_guard<std::mutex> lock(child.writer_mu);
  const auto still_held = [&] {
    std::lock_guard<std::mutex> slot_lock(child.slot_mu);
    return child.job && child.job->dispatched.get() == &job;
  };
  if (!child.writer || !still_held()) return proto_fail(ProtocolError::io(IoError::os(EPIPE)));
  ProtoResult<void> written;
  if (snapshot) {
    written = write_scheduler_message(child.writer->writer(),
                                      SchedulerMessage{scheduler_msg::JobSteps{job.job.id, snapshot->size()}}, *snapshot);
  }
  if (written) written = write_scheduler_message(child.writer->writer(), SchedulerMessage{std::move(frame)}, job.job.payload);
  if (!written) return written;
  const uint64_t end = child.writer->written();
  std::lock_guard<std::mutex> slot_lock(child.slot_mu);
  if (child.job && child.job->dispatched.get() == &job) child.job->frame_end = end;
  return written;
}

// Writes `job` to child i with its dispatch's lease; the outcome arrives
// through the child's reader. A job whose frame could not be written is
// placed again.
void dispatch_to(const SpawnContext& ctx, size_t i, DispatchedJob dispatched) {
  ChildSlot& child = *ctx.run.children[i];
  const auto kept = std::make_shared<DispatchedJob>(std::move(dispatched));
  const Job& job = kept->job;
  std::optional<std::string> lease;
  if (child.lease_capable) lease = kept->attempt.lease;
  std::vector<std::string> disabled;
  std::optional<Bytes> snapshot;
  const auto now = SteadyClock::now();
  SlotJob slot{job.id,          job.task_name,   now, deadline_after(now, job.timeout_ms), job.timeout_ms,
               job.retry_count, job.max_retries, child.generation.load(),          kept->attempt, lease,
               kept};
  if (ctx.link) disabled = ctx.link->disabled_middleware(job.id);
  if (ctx.link && ctx.settings.relays_steps) {
    std::optional<std::string> unreadable;
    auto steps = ctx.link->recorded_steps(job.id);
    if (!steps) {
      unreadable = steps.error().text();
    } else if (!steps->empty() && !child.steps_capable.load()) {
      unreadable = "the task runner for this job did not claim the step capability, so it cannot replay the " +
                   std::to_string(steps->size()) + " step(s) already committed";
    } else if (!steps->empty()) {
      snapshot = encode_step_snapshot(*steps);
    }
    if (unreadable) {
      // Run without its recorded steps the job would repeat them: it is not dispatched.
      log_error(kPreforkLogTarget,
                "[tarvon] not dispatching job " + job.id + ": its committed steps could not be read (" + *unreadable + ")");
      TaskFailure f = retryable_failure(slot, "the steps job " + job.id +
                                                  " already committed could not be read, so it was not dispatched: " +
                                                  *unreadable,
                                        false);
      f.wall_time_ns = 0;
      ctx.results.send(std::move(f));
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(child.slot_mu);
    child.job = std::move(slot);
  }
  child.in_flight.fetch_add(1);
  scheduler_msg::Job frame = make_job_frame(job, std::move(disabled), std::move(lease));
  const ProtoResult<void> written = write_job(child, *kept, snapshot, std::move(frame));
  if (written) return;
  // The child did not get the whole frame, so it never started the job: it
  // goes to the next free child (a dead one is restarted first).
  log_warn(kPreforkLogTarget, "[tarvon] could not send job " + job.id + " to prefork child " +
                                  std::to_string(i) + " (" + written.error().text() + "); placing it again");
  if (child.take_if([&](const SlotJob& j) { return j.dispatched == kept; })) {
    child.in_flight.fetch_sub(1);
    ctx.run.again.push(std::move(*kept));
  }
}

// `holding_only`: restart only a dead child that still holds a job (the
// idle sweep), leaving the others for the next dispatch.
void restart_dead_children(const SpawnContext& ctx, bool holding_only = false) {
  PreforkPool::Run& run = ctx.run;
  for (size_t i = 0; i < run.children.size(); ++i) {
    ChildSlot& child = *run.children[i];
    if (holding_only && !child.holds_any()) continue;
    if (!child_dead(child)) continue;
    log_warn(kPreforkLogTarget, "[tarvon] prefork child " + std::to_string(i) + " died, restarting");
    ++run.total_restarts;
    if (spawn_slot(ctx, i)) {
      log_info(kPreforkLogTarget, "[tarvon] prefork child " + std::to_string(i) + " restarted (total restarts: " +
                                      std::to_string(run.total_restarts) + ")");
    }
  }
}

// The next dispatched job; none once the channel is closed and empty.
//
// While it waits, a dead child that still holds a job is restarted, which
// settles that job. A child's stream can end before the job written to it was
// recorded in its slot (an exiting process closes its descriptors one by one,
// so the write may still land), and then its reader has already gone without
// answering for it; with every worker slot taken by that job no next dispatch
// would come to find the child dead.
//
// A job no child read comes first: it was taken before the others.
std::optional<DispatchedJob> next_job(const SpawnContext& ctx, DispatchChannel& jobs) {
  for (;;) {
    if (std::optional<DispatchedJob> again = ctx.run.again.pop()) return again;
    if (std::optional<DispatchedJob> job = jobs.recv_for(kJobWait)) return job;
    if (jobs.closed_and_empty()) return std::nullopt;
    restart_dead_children(ctx, true);
  }
}

// The instant children still running are ended: the run's stop (or now,
// when the pool stops on its own) plus the drain bound plus the grace.
SteadyClock::time_point children_end(const PreforkSettings& settings) {
  const auto stopped = settings.stopped ? settings.stopped->at() : std::nullopt;
  return stopped.value_or(SteadyClock::now()) + settings.drain + settings.stop_limit;
}

// Whether every child has exited, reaping those that have.
bool all_exited(PreforkPool::Run& run) {
  bool all = true;
  for (auto& child : run.children) {
    std::lock_guard<std::mutex> lock(child->process_mu);
    if (child->process && !child->process->exited()) all = false;
  }
  return all;
}

// Waits, all at once, for the children to end after their jobs; kills those
// still running at children_end() or once `end_now` is set.
void stop_children(const PreforkSettings& settings, PreforkPool::Run& run, const std::atomic<bool>& end_now) {
  for (size_t i = 0; i < run.children.size(); ++i) {
    ChildSlot& child = *run.children[i];
    std::lock_guard<std::mutex> lock(child.writer_mu);
    if (!child.writer) continue;
    child.shutdown_sent.store(true);
    (void)write_scheduler_message(child.writer->writer(), SchedulerMessage{scheduler_msg::Shutdown{}}, {});
    log_info(kPreforkLogTarget, "[tarvon] sent shutdown to prefork child " + std::to_string(i));
  }
  const auto end = children_end(settings);
  while (!all_exited(run) && !end_now.load() && SteadyClock::now() < end) std::this_thread::sleep_for(kExitPoll);
  for (size_t i = 0; i < run.children.size(); ++i) {
    ChildSlot& child = *run.children[i];
    std::lock_guard<std::mutex> lock(child.process_mu);
    if (!child.process) continue;
    if (!child.process->exited()) {
      log_warn(kPreforkLogTarget, "[tarvon] prefork child " + std::to_string(i) +
                                      " was still running its job at the end of the drain and its grace; killing it");
      child.ended_by_pool.store(true);
      child.process->kill_and_reap();
    }
    log_info(kPreforkLogTarget, "[tarvon] prefork child " + std::to_string(i) + " exited");
  }
  for (auto& child : run.children) {
    std::lock_guard<std::mutex> lock(child->writer_mu);
    child->writer.reset();
  }
}

}  // namespace

std::optional<std::string> PreforkPool::start_failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_failure_;
}

void PreforkPool::run(DispatchChannel& jobs, const ResultSender& results, const StartCheck* check) {
  auto run = std::make_shared<Run>();
  for (size_t i = 0; i < settings_.children; ++i) run->children.push_back(std::make_unique<ChildSlot>());
  LeaseMap* leases = leases_.load();
  std::shared_ptr<ExecutorLink> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    link = attachment_;
  }
  const SpawnContext ctx{settings_, *run, results, leases, link};
  size_t live = 0;
  std::string error;
  for (size_t i = 0; i < settings_.children; ++i) {
    if (spawn_slot(ctx, i, &error)) {
      ++live;
    } else if (live == 0) {
      // The first child could not start (its application fails to import,
      // say): every other would fail the same way, each printing the same
      // traceback, so the run ends on this one's error.
      break;
    }
  }
  if (live == 0) {
    log_error(kPreforkLogTarget, "[tarvon] no prefork children started, aborting");
    {
      std::lock_guard<std::mutex> lock(mu_);
      start_failure_ = "no prefork child started for app_path " + shown_text(settings_.app_path) + ": " + error;
    }
    jobs.close();
    return;
  }
  log_info(kPreforkLogTarget, "[tarvon] prefork pool running with " + std::to_string(live) + " children");
  auto cancels = std::make_shared<BoundedChannel<std::string>>(kCancelCapacity);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancels_ = cancels;
    run_ = run;
  }
  run->router = named_thread("cancel-router", [cancels, run] { route_cancels(cancels, run); });
  run->watchdog = named_thread("watchdog", [run, results] { watch_deadlines(run, results); });

  while (std::optional<DispatchedJob> job = next_job(ctx, jobs)) {
    if (stop_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      unstarted_.push_back(std::move(*job));
      continue;
    }
    // Only a free child takes a job: a second one would replace the first in
    // its slot. While every child is busy, wait (restarting any that died).
    std::optional<size_t> target;
    while (!stop_.load()) {
      restart_dead_children(ctx);
      const size_t i = least_busy(*run);
      if (run->children[i]->in_flight.load() == 0) {
        target = i;
        break;
      }
      std::this_thread::sleep_for(kFreeChildPoll);
    }
    if (!target) {
      std::lock_guard<std::mutex> lock(mu_);
      unstarted_.push_back(std::move(*job));
      continue;
    }
    // Checked once a child is free: the wait for one counts too. The check
    // may have waited on the store while the stop came.
    const StartVerdict verdict = check != nullptr ? check->may_start(*job) : StartVerdict::Start;
    if (verdict == StartVerdict::Drop) continue;
    if (verdict == StartVerdict::Cancel) {
      results.send(cancelled_unstarted(*job));
      continue;
    }
    if (verdict == StartVerdict::Keep || stop_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      unstarted_.push_back(std::move(*job));
      continue;
    }
    dispatch_to(ctx, *target, std::move(*job));
  }
  jobs.close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancels_.reset();
  }
  cancels->close();
  run->watchdog_stop.store(true);
  stop_children(settings_, *run, end_children_now_);
  for (std::thread& t : run->readers) t.join();
  if (run->watchdog.joinable()) run->watchdog.join();
  if (run->router.joinable()) run->router.join();
  // Jobs no child read before the end go back with the unstarted ones.
  std::lock_guard<std::mutex> lock(mu_);
  while (std::optional<DispatchedJob> again = run->again.pop()) unstarted_.push_back(std::move(*again));
}

void PreforkPool::shutdown() { end_children_now_.store(true); }

}  // namespace tarvon::py

// The executor end of an attachment: a process that runs task jobs for a
// scheduler it dialed (dial.h), over one connection.
//
// attach_executor() performs the handshake on the caller's thread (hello,
// then hello_ack within the handshake timeout). start_executor() then runs
// the attachment in four named threads sharing one ExecutorLink:
//   "tarvon-executor-reader"    routes the scheduler's frames: jobs are
//                               admitted to the job queue (declined at once
//                               with a retryable failure when draining or
//                               saturated), job_steps kept for the dispatch,
//                               step_acks handed to the waiting commit,
//                               cancels passed to the runner;
//   "tarvon-executor-runtime"   runs the AttachedRunner over the job queue;
//   "tarvon-executor-heartbeat" reports free slots every interval;
//   "tarvon-executor-results"   writes outcomes, coalesced progress and task
//                               logs (oldest dropped when they come faster
//                               than they can be sent), in the order reported.
// Every outbound frame is written whole under the writer lock with the lease
// of the job it concerns; no other lock of the link is held while it is
// taken. Log records go to the target "tarvon_core::worker::executor" and
// name the executor. The attach token is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/attach/stream.h"
#include "core/base/channel.h"
#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/step_record.h"
#include "core/records/task_outcome.h"
#include "core/worker/executor_message.h"
#include "core/worker/protocol_error.h"
#include "core/worker/scheduler_message.h"

namespace tarvon {

inline constexpr const char* kExecutorLogTarget = "tarvon_core::worker::executor";

struct ExecutorOptions {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::milliseconds shutdown_budget{30000};
  std::chrono::milliseconds step_ack_timeout{30000};
  uint64_t side_channel_capacity = 4096;
  uint32_t slots = 1;

  // executor_id "{sdk}-executor-{uuid7}", everything else at its default.
  static ExecutorOptions make(std::string sdk, std::string version);
};

// The failure of the handshake.
struct AttachError {
  enum class Kind : uint8_t { Protocol, Transport, Refused };
  Kind kind = Kind::Protocol;
  std::optional<ProtocolError> protocol;
  std::string transport;  // the I/O error's text

  std::string text() const;
};

class ExecutorLink;

// What the job queue's runner must do. run() takes jobs from `jobs` until it
// is closed and empty (or a stop), and sends one outcome for every job it
// ran, naming the dispatch it came with (its lease); it returns when its
// work is done.
class AttachedRunner {
 public:
  virtual ~AttachedRunner() = default;
  virtual void run(std::shared_ptr<BoundedChannel<DispatchedJob>> jobs,
                   std::shared_ptr<BoundedChannel<TaskOutcome>> outcomes) = 0;
  virtual void request_stop() = 0;
  virtual void cancel(const std::string& job_id) = 0;
  // Called once by start_executor before any thread starts, so the runner
  // can reach the link for leases, recorded steps and step commits.
  virtual void bind_link(const std::shared_ptr<ExecutorLink>& link) {}
};

struct ExecutorAttachment {
  ExecutorOptions options;
  std::string scheduler_id;
  std::string peer;
  std::vector<std::string> capabilities;  // granted by the scheduler
  StreamParts stream;
  std::unique_ptr<BufferedWriter> writer;
};

// Handshake on the calling thread; the stream is consumed.
std::expected<ExecutorAttachment, AttachError> attach_executor(AttachStream stream, ExecutorOptions options);

// A step commit of a running job, as a child asks for it.
struct StepCommitRequest {
  std::string job_id;
  std::string step_key;
  StepKind kind = StepKind::Run;
  int32_t seq = 0;
  std::optional<int64_t> wake_at;
  Bytes result;
  int64_t timeout_ms = 0;  // below 1: no bound of the caller's own
  // The lease of the dispatch that commits. The scheduler fences the commit
  // on it, so a call still running after the job was dispatched here again
  // must not borrow the newer dispatch's lease. None: the job's latest.
  std::optional<std::string> lease;
};

// A task-log record on its way to the scheduler.
struct TaskLogRecord {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<Bytes> extra;
  // The lease of the dispatch whose call wrote it (none: the job's latest),
  // as for a step commit.
  std::optional<std::string> lease;
};

// The state shared by the handle, the four threads and the runner.
class ExecutorLink {
 public:
  ExecutorLink(ExecutorAttachment& attachment, std::shared_ptr<BoundedChannel<DispatchedJob>> jobs);
  ~ExecutorLink();

  const std::string& executor_id() const { return executor_id_; }
  uint32_t slots() const { return slots_; }
  uint32_t free_slots() const { return free_slots_.load(); }
  uint32_t jobs_in_flight() const { return jobs_in_flight_.load(); }
  uint64_t dropped_task_logs() const { return dropped_task_logs_.load(); }
  bool side_channel() const { return side_channel_; }
  bool steps() const { return steps_; }
  bool session_ended() const { return session_ended_.load(); }
  bool results_finished() const { return results_finished_.load(); }
  bool drain_started() const { return drain_started_.load(); }
  // True when the session has ended or ends within `timeout`.
  bool wait_session_ended(std::chrono::milliseconds timeout) const;

  // Frames out; false when the write failed (logged).
  bool send_executor_frame(const ExecutorMessage& m, std::string_view bytes);
  bool send_job_frame(const std::string& job_id, ExecutorMessage m, std::string_view bytes);
  // Under `own`, the lease of the dispatch the frame is about; none: as
  // send_job_frame, under the job's latest.
  bool send_own_job_frame(const std::string& job_id, ExecutorMessage m, std::string_view bytes,
                          std::optional<std::string> own);

  // Side channel, called by the runner for its children's reports.
  void forward_task_log(TaskLogRecord record);
  // `lease`: that of the dispatch whose call reported it (none: the job's
  // latest), so a call still running beside a newer dispatch of its job
  // does not report under the newer lease.
  void forward_progress(const std::string& job_id, int32_t progress,
                        std::optional<std::string> lease = std::nullopt);
  bool flush_progress();
  bool flush_side_channel();

  // Per-job state the runner reads at dispatch.
  void store_job_steps(const std::string& job_id, std::string_view snapshot);
  std::vector<std::string> disabled_middleware(const std::string& job_id) const;
  Result<std::vector<RecordedStep>> recorded_steps(const std::string& job_id) const;
  std::optional<std::string> lease(const std::string& job_id) const;
  void forget_job(const std::string& job_id);

  // Admission and outcomes. A job may be dispatched here again while an
  // earlier dispatch of it still runs: an outcome carries the lease of the
  // dispatch that produced it (the job's latest when it names none), and
  // the per-job state (lease, disabled middleware, recorded steps) goes
  // with it only while no later dispatch has replaced it.
  void admit_job(SchedulerMessage message, Bytes payload);
  void decline_job(const DispatchedJob& job, const std::string& reason);
  bool send_outcome(const TaskOutcome& outcome);

  // A step commit through the scheduler; always answered, never an error.
  scheduler_msg::StepAck commit_step(const StepCommitRequest& request);
  void deliver_step_ack(scheduler_msg::StepAck ack);
  void drop_pending_step_acks();

  // Stops taking jobs: free slots 0, the job queue closed, one last heartbeat.
  void begin_drain();
  void end_session() { session_ended_.store(true); }
  // Shuts the connection down in both directions.
  void shutdown_connection() { control_->shutdown(); }

  // The thread bodies.
  void run_reader(std::unique_ptr<ByteSource> source, std::shared_ptr<AttachedRunner> runner);
  void run_heartbeat(std::chrono::milliseconds interval);
  void run_results(std::shared_ptr<BoundedChannel<TaskOutcome>> outcomes);

  size_t task_log_capacity() const { return task_logs_->capacity(); }

 private:
  using StepWaiter = std::shared_ptr<BoundedChannel<scheduler_msg::StepAck>>;
  struct PairHash {
    size_t operator()(const std::pair<std::string, int32_t>& k) const {
      return std::hash<std::string>()(k.first) ^ (std::hash<int32_t>()(k.second) * 0x9e3779b97f4a7c15ULL);
    }
  };

  void recompute_free_slots();
  void release_slot();
  // The outcome's frame with its own dispatch's lease; the job's state goes
  // when no later dispatch replaced it.
  bool send_outcome_frame(const TaskOutcome& outcome);
  bool send_task_log(TaskLogRecord record);
  scheduler_msg::StepAck refusal(const StepCommitRequest& r, std::string text) const;

  const std::string executor_id_;
  const std::chrono::milliseconds step_ack_timeout_;
  const uint32_t slots_;
  const bool side_channel_;
  const bool steps_;
  std::atomic<uint32_t> free_slots_;
  std::atomic<uint32_t> jobs_in_flight_{0};
  std::atomic<bool> drain_started_{false};
  std::atomic<bool> session_ended_{false};
  std::atomic<bool> results_finished_{false};
  std::atomic<uint64_t> dropped_task_logs_{0};

  std::mutex writer_mu_;
  std::unique_ptr<ByteSink> sink_;
  std::unique_ptr<BufferedWriter> writer_;
  std::shared_ptr<StreamControl> control_;

  std::mutex sender_mu_;
  std::shared_ptr<BoundedChannel<DispatchedJob>> job_sender_;  // counted as one sending end while held

  mutable std::mutex progress_mu_;
  struct PendingProgress {
    int32_t progress = 0;
    std::optional<std::string> lease;
  };
  std::unordered_map<std::string, PendingProgress> progress_pending_;
  std::shared_ptr<BoundedChannel<TaskLogRecord>> task_logs_;
  std::shared_ptr<BoundedChannel<char>> doorbell_;

  mutable std::mutex middleware_mu_;
  std::unordered_map<std::string, std::vector<std::string>> middleware_by_job_;
  mutable std::mutex steps_mu_;
  std::unordered_map<std::string, std::variant<std::vector<RecordedStep>, std::string>> steps_by_job_;
  mutable std::mutex leases_mu_;
  std::unordered_map<std::string, std::string> leases_;
  std::mutex waiters_mu_;
  std::unordered_map<std::pair<std::string, int32_t>, StepWaiter, PairHash> step_waiters_;
};

// The running attachment.
class ExecutorHandle {
 public:
  ~ExecutorHandle();
  const std::shared_ptr<ExecutorLink>& link() const { return link_; }
  const std::shared_ptr<AttachedRunner>& runner() const { return runner_; }

  // Drains, then asks the runner to stop.
  void begin_drain();
  // True when the session has ended or ends within `timeout`.
  bool wait_until_stopped(std::chrono::milliseconds timeout) const;
  // Drains, waits up to the shutdown budget for the results to finish,
  // disconnects, joins the threads when they finished (else lets them go).
  void shutdown();

 private:
  friend std::unique_ptr<ExecutorHandle> start_executor(ExecutorAttachment attachment,
                                                        std::shared_ptr<AttachedRunner> runner);
  ExecutorHandle() = default;

  std::vector<std::thread> threads_;  // runtime, results, heartbeat, reader
  std::chrono::milliseconds shutdown_budget_{30000};
  std::shared_ptr<ExecutorLink> link_;
  std::shared_ptr<AttachedRunner> runner_;
  bool shut_down_ = false;
};

std::unique_ptr<ExecutorHandle> start_executor(ExecutorAttachment attachment, std::shared_ptr<AttachedRunner> runner);

// "30s", "250ms", "1.5s": a duration with its unit.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace tarvon

/*
 * Runs the executor's side of a session with a scheduler. attach_executor exchanges hello and
 * hello_ack on a connected stream, and start_executor then splits the session over four threads
 * that share one ExecutorLink. The reader turns frames into queued jobs, step acks and cancels;
 * the runner works the job queue and fills an outcome queue; the results thread writes outcomes,
 * progress and logs; the heartbeat thread reports free slots. Frames leave under one writer lock.
 * Draining closes the job queue, so the runner ends, then the outcome queue, then the results
 * thread, after which the connection is shut down.
 */
#include "core/attach/executor.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/base/uuid7.h"
#include "core/worker/job_frame.h"
#include "core/worker/step_snapshot.h"

namespace tarvon {

namespace {

using SteadyClock = std::chrono::steady_clock;
// The longest single sleep or wait in the polling loops below, and so roughly how late they notice
// a flag that another thread set.
constexpr std::chrono::milliseconds kSlice{20};
// Sent in the hello; the scheduler's ack must carry the same number or the attach fails.
constexpr uint32_t kProtocolVersion = 1;

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A sending end of the job queue, counted on the channel while it lives.
std::shared_ptr<BoundedChannel<DispatchedJob>> counted_sender(std::shared_ptr<BoundedChannel<DispatchedJob>> jobs) {
  // The count goes up here and down in the deleter, when the last copy of the returned pointer
  // goes away. The deleter also holds the real owner, so the channel is still alive when
  // drop_sender runs on it.
  jobs->add_sender();
  return std::shared_ptr<BoundedChannel<DispatchedJob>>(
      jobs.get(), [keep = jobs](BoundedChannel<DispatchedJob>* c) { c->drop_sender(); });
}

// The connection's reader after the handshake: first the bytes the
// handshake read past the hello_ack (a scheduler may send work in the same
// write), then the connection itself.
class ResumedSource final : public ByteSource {
 public:
  ResumedSource(std::string read_ahead, std::unique_ptr<ByteSource> rest)
      : read_ahead_(std::move(read_ahead)), rest_(std::move(rest)) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override {
    // While read-ahead bytes remain, a read returns just those and does not touch the connection,
    // which could block. With 10 bytes held and a cap of 4, reads give 4, 4 and 2 bytes, and the
    // next one goes to rest_.
    if (taken_ == read_ahead_.size()) return rest_->read_some(buf, cap);
    const size_t n = std::min(cap, read_ahead_.size() - taken_);
    std::memcpy(buf, read_ahead_.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  std::string read_ahead_;
  size_t taken_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

// Message types without a lease field pass through unchanged. For the others the given value
// replaces what was there, so an absent lease clears the field.
void set_lease(ExecutorMessage& m, std::optional<std::string> lease) {
  std::visit(
      [&](auto& v) {
        if constexpr (requires { v.lease; }) v.lease = std::move(lease);
      },
      m);
}

}  // namespace

ExecutorOptions ExecutorOptions::make(std::string sdk, std::string version) {
  ExecutorOptions o;
  // Built before sdk is moved from on the next line; swapping the two would leave the id without
  // its prefix.
  o.executor_id = sdk + "-executor-" + new_uuid7();
  o.sdk = std::move(sdk);
  o.version = std::move(version);
  return o;
}

std::string AttachError::text() const {
  switch (kind) {
    case Kind::Protocol:
      return protocol ? protocol->text() : "protocol error";
    case Kind::Transport:
      return "attach transport failed: " + transport;
    case Kind::Refused:
      return "the scheduler refused the attach (check the attach token)";
  }
  return {};
}

// Whole seconds print as such, so 30000 gives "30s" and 0 gives "0s"; below one second it is
// milliseconds, as in "250ms"; anything else becomes a decimal fraction.
std::string duration_text(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  // Padding to three digits keeps the place value: for 1050 the remainder "50" becomes "050",
  // loses its trailing zero and gives "1.05s". The stripping loop must end, since a zero remainder
  // returned earlier.
  frac = std::string(3 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// Does the handshake on the caller's thread and starts no threads. Each step that fails returns at
// once with the kind that fits: Transport for socket settings, Protocol for bad frames, Refused
// for a closed connection.
std::expected<ExecutorAttachment, AttachError> attach_executor(AttachStream stream, ExecutorOptions options) {
  const auto transport = [](const NetError& e) {
    return std::unexpected(AttachError{AttachError::Kind::Transport, std::nullopt, e.text});
  };
  const auto protocol = [](ProtocolError e) {
    return std::unexpected(AttachError{AttachError::Kind::Protocol, std::move(e), {}});
  };
  // Taken now because the split below consumes the stream, and the label is still needed for the
  // log and the result.
  const std::string peer = stream.peer_label();
  // A warning and nothing more: the attach goes on and the token is still sent.
  if (options.token && stream.kind() == AttachStream::Kind::Tcp && !stream.peer_is_local()) {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + options.executor_id + " sends its attach token to " + peer +
                                     " over plain TCP; the token travels unencrypted (attach over tls:// to "
                                     "protect it)");
  }
  auto parts = std::move(stream).split();
  if (!parts) return transport(parts.error());
  // The write timeout stays set for the whole session, while the read timeout covers the handshake
  // and is cleared once the ack is in.
  if (auto st = parts->control->set_write_timeout(options.write_timeout); !st) return transport(st.error());
  if (auto st = parts->control->set_read_timeout(options.handshake_timeout); !st) return transport(st.error());
  // The writer keeps a reference to the object behind parts->writer. Moving parts into the result
  // later moves the owning pointer, not the object, so the reference stays good.
  auto writer = std::make_unique<BufferedWriter>(*parts->writer, 8192);

  executor_msg::Hello hello;
  hello.executor_id = options.executor_id;
  hello.sdk = options.sdk;
  hello.version = options.version;
  hello.tasks = options.tasks;
  hello.slots = options.slots;
  hello.protocol_version = kProtocolVersion;
  hello.capabilities = options.capabilities;
  // The link puts leases on its frames, so the capability is announced even if the options leave
  // it out, and not twice if they name it.
  if (!contains(hello.capabilities, "lease")) hello.capabilities.push_back("lease");
  hello.token = options.token;
  if (auto w = write_executor_message(*writer, ExecutorMessage{std::move(hello)}, {}); !w) return protocol(w.error());

  BufferedReader reader(*parts->reader);
  auto frame = read_handshake_frame(reader);
  if (!frame) {
    // A scheduler that closes the connection instead of answering the hello is taken to have
    // refused it; other read failures keep their own error.
    if (frame.error().kind() == ProtocolError::Kind::PeerClosed) {
      return std::unexpected(AttachError{AttachError::Kind::Refused, std::nullopt, {}});
    }
    return protocol(frame.error());
  }
  const auto* ack = std::get_if<scheduler_msg::HelloAck>(&frame->message);
  if (ack == nullptr) return protocol(ProtocolError::unexpected_frame("hello_ack"));
  if (ack->protocol_version != kProtocolVersion) {
    return protocol(ProtocolError::version_mismatch(kProtocolVersion, ack->protocol_version));
  }
  // The buffered reader may have pulled in more than the ack. Those bytes exist nowhere else, so
  // they are put in front of the connection; without this the session would start in the middle of
  // a frame.
  if (std::string read_ahead = reader.take_buffered(); !read_ahead.empty()) {
    parts->reader = std::make_unique<ResumedSource>(std::move(read_ahead), std::move(parts->reader));
  }
  // Between jobs the scheduler may be silent for long, and a read timeout left in place would end
  // the session for it.
  if (auto st = parts->control->set_read_timeout(std::nullopt); !st) return transport(st.error());
  log_info(kExecutorLogTarget, "[tarvon] executor " + options.executor_id + " attached to scheduler " +
                                   ack->scheduler_id + " at " + peer + " with " + std::to_string(options.slots) +
                                   " slot(s)");
  if (!contains(ack->capabilities, "side_channel")) {
    log_info(kExecutorLogTarget, "[tarvon] scheduler " + ack->scheduler_id +
                                     " advertises no side-channel; progress and task logs from tasks on executor " +
                                     options.executor_id + " will be dropped");
  }
  ExecutorAttachment out;
  out.scheduler_id = ack->scheduler_id;
  out.capabilities = ack->capabilities;
  // Moved last, because the log lines above still read the id and slot count from options.
  out.options = std::move(options);
  out.peer = peer;
  out.stream = std::move(*parts);
  out.writer = std::move(writer);
  return out;
}

// ---- the link --------------------------------------------------------------

ExecutorLink::ExecutorLink(ExecutorAttachment& a, std::shared_ptr<BoundedChannel<DispatchedJob>> jobs)
    : executor_id_(a.options.executor_id),
      step_ack_timeout_(a.options.step_ack_timeout),
      slots_(a.options.slots),
      side_channel_(contains(a.capabilities, "side_channel")),
      steps_(contains(a.capabilities, "steps")),
      free_slots_(a.options.slots),
      sink_(std::move(a.stream.writer)),
      writer_(std::move(a.writer)),
      control_(a.stream.control),
      job_sender_(counted_sender(std::move(jobs))),
      task_logs_(std::make_shared<BoundedChannel<TaskLogRecord>>(std::max<uint64_t>(a.options.side_channel_capacity, 1))),
      doorbell_(std::make_shared<BoundedChannel<char>>(1)) {}

ExecutorLink::~ExecutorLink() {
  // The writer refers to the sink: it goes first.
  writer_.reset();
  sink_.reset();
}

// Header and bytes are written under one lock, so frames from the reader, results, heartbeat and
// task threads cannot mix on the stream. False means the frame was not sent.
bool ExecutorLink::send_executor_frame(const ExecutorMessage& m, std::string_view bytes) {
  ProtoResult<void> w;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    w = write_executor_message(*writer_, m, bytes);
  }
  if (!w) {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " failed to send a frame: " + w.error().text());
    // A write that failed may have left part of its frame on the stream, and
    // a frame written after it would be read as the rest: the connection
    // ends here, and the reader thread ends the session.
    if (w.error().kind() == ProtocolError::Kind::Io) control_->shutdown();
    return false;
  }
  return true;
}

// Stamps the lease held for the job at this moment. Senders that know which attempt they speak for
// use send_own_job_frame instead.
bool ExecutorLink::send_job_frame(const std::string& job_id, ExecutorMessage m, std::string_view bytes) {
  set_lease(m, lease(job_id));
  return send_executor_frame(m, bytes);
}

std::optional<std::string> ExecutorLink::lease(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(leases_mu_);
  if (leases_.empty()) return std::nullopt;
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

void ExecutorLink::forward_task_log(TaskLogRecord record) {
  if (!side_channel_) return;
  for (;;) {
    const TrySend r = task_logs_->try_send(std::move(record));
    if (r != TrySend::Full) return;  // queued, or closed: dropped
    if (task_logs_->try_recv()) dropped_task_logs_.fetch_add(1);
  }
}

void ExecutorLink::forward_progress(const std::string& job_id, int32_t progress, std::optional<std::string> lease) {
  if (!side_channel_) return;
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    // Keeps just the newest value per job: 10, 20 and 30 reported before a flush go out as a
    // single 30. The value must be stored before the bell rings, or the results thread could
    // answer the ring and find nothing.
    progress_pending_[job_id] = PendingProgress{progress, std::move(lease)};
  }
  // The bell holds one ring. If it is full, a flush is already due and will take this value too,
  // so a failed send loses nothing.
  char ring = 1;
  (void)doorbell_->try_send(std::move(ring));
}

bool ExecutorLink::flush_progress() {
  std::unordered_map<std::string, PendingProgress> taken;
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    // Swapping the map out lets tasks go on reporting while the frames are written, since the lock
    // is not held across the socket.
    taken.swap(progress_pending_);
  }
  for (auto& [job_id, pending] : taken) {
    if (!send_own_job_frame(job_id, executor_msg::Progress{job_id, pending.progress, std::nullopt}, {},
                            std::move(pending.lease))) {
      return false;
    }
  }
  return true;
}

// Moves the other fields out of the record but leaves job_id in place, because the send below
// still needs it.
bool ExecutorLink::send_task_log(TaskLogRecord r) {
  ExecutorFrame f = make_task_log_frame(r.job_id, std::move(r.task_name), std::move(r.level), std::move(r.message),
                                        std::move(r.extra));
  return send_own_job_frame(r.job_id, std::move(f.message), f.bytes, std::move(r.lease));
}

bool ExecutorLink::send_own_job_frame(const std::string& job_id, ExecutorMessage m, std::string_view bytes,
                                      std::optional<std::string> own) {
  // A record without a lease of its own gets the one now held for the job. One that has its own
  // keeps it, even if the job was dispatched again since.
  if (!own) return send_job_frame(job_id, std::move(m), bytes);
  set_lease(m, std::move(own));
  return send_executor_frame(m, bytes);
}

// The results thread calls this before each outcome, so progress and log lines queued up to then
// reach the scheduler ahead of it.
bool ExecutorLink::flush_side_channel() {
  if (!flush_progress()) return false;
  while (std::optional<TaskLogRecord> r = task_logs_->try_recv()) {
    if (!send_task_log(std::move(*r))) return false;
  }
  return true;
}

void ExecutorLink::store_job_steps(const std::string& job_id, std::string_view snapshot) {
  std::variant<std::vector<RecordedStep>, std::string> entry;
  // Parsed before the lock is taken. A snapshot that does not parse is kept as its error text, so
  // that recorded_steps fails for the job instead of answering that no steps were recorded.
  auto parsed = parse_step_snapshot(job_id, snapshot);
  if (parsed) {
    entry = std::move(*parsed);
  } else {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " " + parsed.error().text());
    entry = parsed.error().text();
  }
  std::lock_guard<std::mutex> lock(steps_mu_);
  steps_by_job_[job_id] = std::move(entry);
}

std::vector<std::string> ExecutorLink::disabled_middleware(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(middleware_mu_);
  auto it = middleware_by_job_.find(job_id);
  // Returns a copy, because the reader thread may replace or erase the entry as soon as the lock
  // is released.
  return it == middleware_by_job_.end() ? std::vector<std::string>{} : it->second;
}

Result<std::vector<RecordedStep>> ExecutorLink::recorded_steps(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(steps_mu_);
  auto it = steps_by_job_.find(job_id);
  // No entry means that no steps arrived for the job, which is an empty list and not an error.
  if (it == steps_by_job_.end()) return std::vector<RecordedStep>{};
  if (const auto* text = std::get_if<std::string>(&it->second)) return std::unexpected(CoreError::other(*text));
  return std::get<std::vector<RecordedStep>>(it->second);
}

// Takes the three locks one after another and never two at once, so it sets no lock order that
// other methods would have to follow.
void ExecutorLink::forget_job(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(middleware_mu_);
    middleware_by_job_.erase(job_id);
  }
  {
    std::lock_guard<std::mutex> lock(steps_mu_);
    steps_by_job_.erase(job_id);
  }
  std::lock_guard<std::mutex> lock(leases_mu_);
  leases_.erase(job_id);
}

void ExecutorLink::recompute_free_slots() {
  // Once a drain has started the count stays at the zero begin_drain stored; a finishing job must
  // not offer its slot again.
  if (drain_started_.load()) return;
  const uint32_t busy = jobs_in_flight_.load();
  // The job queue holds more than the slots, so busy can exceed slots_: 4 slots with 6 jobs in
  // flight give 0, where a plain unsigned subtraction would wrap.
  free_slots_.store(slots_ > busy ? slots_ - busy : 0);
}

void ExecutorLink::release_slot() {
  uint32_t n = jobs_in_flight_.load();
  // A failed exchange reloads n, so the loop retries with the current count and stops at zero
  // instead of wrapping below it.
  while (n > 0 && !jobs_in_flight_.compare_exchange_weak(n, n - 1)) {
  }
  recompute_free_slots();
}

void ExecutorLink::admit_job(SchedulerMessage message, Bytes payload) {
  if (!std::holds_alternative<scheduler_msg::Job>(message)) {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " received a handshake frame mid-stream");
    return;
  }
  std::optional<JobFromFrame> from = job_from_job_frame(std::move(message), std::move(payload));
  if (!from) return;
  // The executor never learns the claim behind a dispatch: the lease names it.
  DispatchedJob job{std::move(from->job), AttemptIdentity{}};
  // A negative retry count becomes 0 first; cast directly, -1 would turn into 4294967295.
  job.attempt.attempt = static_cast<uint32_t>(std::max(job.job.retry_count, 0));
  job.attempt.lease = from->lease;
  const std::string& id = job.job.id;
  // Middleware and lease are stored before the job is offered, because a runner may pick it up at
  // once and ask for them.
  if (!from->disabled_middleware.empty()) {
    std::lock_guard<std::mutex> lock(middleware_mu_);
    middleware_by_job_[id] = std::move(from->disabled_middleware);
  }
  if (from->lease) {
    std::lock_guard<std::mutex> lock(leases_mu_);
    leases_[id] = std::move(*from->lease);
  }
  TrySend sent = TrySend::Closed;
  bool draining = false;
  {
    // Held across the one non-blocking offer, so a drain cannot close the
    // queue between the check and the offer.
    std::lock_guard<std::mutex> lock(sender_mu_);
    if (!job_sender_) {
      draining = true;
    } else {
      // Counted before the offer. Otherwise a quick job could release its slot first, find the
      // count at zero, and the late increment would then keep a slot busy for good.
      jobs_in_flight_.fetch_add(1);
      recompute_free_slots();
      // The queue gets a copy, since the original is still needed to decline the job if the offer
      // fails.
      DispatchedJob copy = job;
      sent = job_sender_->try_send(std::move(copy));
    }
  }
  // Declined after the lock is released, so begin_drain does not wait for a socket write. Nothing
  // was counted on this path, so no slot is released.
  if (draining) {
    decline_job(job, "the executor is draining");
    return;
  }
  if (sent == TrySend::Ok) return;
  // Takes back the increment made before the failed offer.
  release_slot();
  decline_job(job, sent == TrySend::Closed ? "the executor pool has stopped" : "the executor pool is saturated");
}

// Goes through send_outcome_frame and not send_outcome, because the slot was either never counted
// or already released by admit_job; releasing it here would take one from a running job.
void ExecutorLink::decline_job(const DispatchedJob& dispatched, const std::string& reason) {
  const Job& job = dispatched.job;
  log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " declining job " + job.id + ": " + reason);
  // Handed back as a retryable failure of an attempt that never ran.
  const TaskFailure declined{job.id, "executor did not run '" + job.task_name + "': " + reason, job.task_name,
                             /*wall_time_ns=*/0, job.retry_count, job.max_retries, /*should_retry=*/true,
                             /*timed_out=*/false, dispatched.attempt};
  (void)send_outcome_frame(declined);
}

bool ExecutorLink::send_outcome_frame(const TaskOutcome& outcome) {
  const std::string job_id = outcome_job_id(outcome);
  // A success's result follows its header; the other outcomes carry no bytes.
  const auto* success = std::get_if<TaskSuccess>(&outcome);
  // A view into the outcome's own result, valid because the caller's outcome outlives the send.
  const std::string_view bytes = success && success->result ? std::string_view(*success->result) : std::string_view();
  // The job is forgotten before its outcome goes out (with the lease taken
  // first): once the scheduler reads the outcome it may dispatch the job here
  // again at once, and the lease and steps of that dispatch must stay. So
  // must those of a dispatch that came while this one still ran.
  ExecutorMessage message = outcome_to_executor_message(outcome);
  const std::optional<AttemptIdentity>& attempt = outcome_attempt(outcome);
  // An outcome that carries its attempt reports under that attempt's lease, even when it has none;
  // without an attempt the lease held now is used.
  std::optional<std::string> own = attempt ? attempt->lease : lease(job_id);
  // If attempt A is still running when the job is dispatched again with lease B, A's outcome finds
  // B in the map. The two differ, so B's entries stay and the frame goes out under A.
  if (!attempt || lease(job_id) == own) forget_job(job_id);
  set_lease(message, std::move(own));
  return send_executor_frame(message, bytes);
}

// Frees the slot whether or not the frame could be written, because the job itself is over either
// way.
bool ExecutorLink::send_outcome(const TaskOutcome& outcome) {
  const bool written = send_outcome_frame(outcome);
  release_slot();
  return written;
}

// Builds an ack locally, so the caller of commit_step gets a local failure in the same form as an
// answer from the scheduler.
scheduler_msg::StepAck ExecutorLink::refusal(const StepCommitRequest& r, std::string text) const {
  return scheduler_msg::StepAck{r.job_id, r.seq, false, false, std::nullopt, std::move(text),
                                StepFailureKind::Retryable};
}

// Blocks the calling thread until the ack arrives, the wait runs out or the waiter is closed.
// Failures come back as a refusal, not as an exception or an empty value.
scheduler_msg::StepAck ExecutorLink::commit_step(const StepCommitRequest& r) {
  std::chrono::milliseconds wait = step_ack_timeout_;
  // The request can shorten the configured limit but not extend it: with 30 s configured, 5000
  // gives 5 s and 60000 still gives 30 s. Values below 1 leave the configured limit.
  if (r.timeout_ms >= 1) wait = std::min(wait, std::chrono::milliseconds(r.timeout_ms));
  if (!steps_) {
    return refusal(r, "step '" + r.step_key + "' of job " + r.job_id +
                          " cannot be committed: the scheduler this executor is attached to offers no step store");
  }
  auto waiter = std::make_shared<BoundedChannel<scheduler_msg::StepAck>>(1);
  const auto key = std::make_pair(r.job_id, r.seq);
  StepWaiter replaced;
  {
    // Registered before the commit is sent, since the reader thread may receive the ack before the
    // send has returned. A second commit for the same job and seq takes the place over, and the
    // earlier waiter is closed so that its thread wakes.
    std::lock_guard<std::mutex> lock(waiters_mu_);
    auto& slot = step_waiters_[key];
    replaced = std::exchange(slot, waiter);
  }
  if (replaced) replaced->close();
  const auto unregister = [&] {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    auto it = step_waiters_.find(key);
    // Compares the waiter and not just the key, so a call that was replaced does not remove its
    // successor's entry.
    if (it != step_waiters_.end() && it->second == waiter) step_waiters_.erase(it);
  };
  executor_msg::StepCommit m;
  m.job_id = r.job_id;
  m.seq = r.seq;
  m.step_key = r.step_key;
  m.kind = r.kind;
  m.wake_at = r.wake_at;
  m.payload_len = r.result.size();
  if (!send_own_job_frame(r.job_id, std::move(m), r.result, r.lease)) {
    unregister();
    return refusal(r, "step '" + r.step_key + "' of job " + r.job_id + " could not be sent to the scheduler");
  }
  // After a timeout the entry is removed as well, so an ack that comes later is logged by
  // deliver_step_ack and goes no further.
  std::optional<scheduler_msg::StepAck> ack = waiter->recv_for(wait);
  unregister();
  if (ack) return std::move(*ack);
  // Tells a waiter that was closed early from one that was still open when the limit passed.
  if (waiter->closed()) {
    return refusal(r, "the connection to the scheduler ended before step '" + r.step_key + "' of job " + r.job_id +
                          " was acknowledged");
  }
  return refusal(r, "the scheduler did not acknowledge step '" + r.step_key + "' of job " + r.job_id + " within " +
                        duration_text(wait));
}

void ExecutorLink::deliver_step_ack(scheduler_msg::StepAck ack) {
  StepWaiter waiter;
  {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    auto it = step_waiters_.find(std::make_pair(ack.job_id, ack.seq));
    if (it != step_waiters_.end()) {
      // Taking the waiter out of the map means that a repeated ack for the same step finds
      // nothing. The channel has room for one entry, so the send after the lock does not hold up
      // the reader.
      waiter = std::move(it->second);
      step_waiters_.erase(it);
    }
  }
  if (!waiter) {
    log_debug(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " received a step ack for job " + ack.job_id +
                                      " step " + std::to_string(ack.seq) + " that nothing was waiting on");
    return;
  }
  (void)waiter->try_send(std::move(ack));
}

void ExecutorLink::drop_pending_step_acks() {
  std::unordered_map<std::pair<std::string, int32_t>, StepWaiter, PairHash> taken;
  {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    // The waiters are closed after the lock is released, because each woken commit_step takes the
    // same lock to unregister.
    taken.swap(step_waiters_);
  }
  for (auto& [key, waiter] : taken) waiter->close();
}

void ExecutorLink::begin_drain() {
  // The handle and the reader thread can both start a drain; the exchange lets the first one
  // through and turns later calls into no-ops.
  if (drain_started_.exchange(true)) return;
  free_slots_.store(0);
  std::shared_ptr<BoundedChannel<DispatchedJob>> sender;
  {
    // admit_job checks and uses job_sender_ under this lock, so it either offers its job before
    // the sender is taken or sees null and declines.
    std::lock_guard<std::mutex> lock(sender_mu_);
    sender = std::move(job_sender_);
  }
  sender.reset();  // closes the job queue: the runner still gets what is in it
  // Set ahead of the heartbeat, whose write can block, so threads waiting for the session's end
  // are not held up by it. The heartbeat tells the scheduler at once that no slots are free; if it
  // fails, the drain goes on.
  session_ended_.store(true);
  (void)send_executor_frame(executor_msg::Heartbeat{0}, {});
  log_info(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " draining; no further jobs will be accepted");
}

// ---- the threads -----------------------------------------------------------

void ExecutorLink::run_reader(std::unique_ptr<ByteSource> source, std::shared_ptr<AttachedRunner> runner) {
  BufferedReader reader(*source);
  // Remembers frame types already warned about, so a scheduler that keeps sending one logs a
  // single warning.
  std::unordered_set<std::string> unknown;
  for (;;) {
    auto frame = read_scheduler_frame(reader);
    if (!frame) {
      // A close by the scheduler is a normal end. Other read errors are reported only outside a
      // drain, since shutting down our own connection causes them too.
      if (frame.error().kind() == ProtocolError::Kind::PeerClosed) {
        log_info(kExecutorLogTarget, "[tarvon] scheduler closed the connection to executor " + executor_id_);
      } else if (!drain_started_.load()) {
        log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " read error: " + frame.error().text());
      }
      break;
    }
    if (auto* u = std::get_if<UnknownFrame>(&*frame)) {
      if (unknown.insert(u->type).second) {
        log_warn(kExecutorLogTarget, "[tarvon] scheduler sent a '" + u->type + "' frame executor " + executor_id_ +
                                         " does not know; ignoring it (upgrade the executor to use it)");
      }
      continue;
    }
    SchedulerFrame& f = std::get<SchedulerFrame>(*frame);
    if (std::holds_alternative<scheduler_msg::Shutdown>(f.message)) {
      log_info(kExecutorLogTarget, "[tarvon] scheduler asked executor " + executor_id_ + " to shut down");
      break;
    }
    // Frames are handled in order on this one thread, so steps sent ahead of their job are stored
    // before the job can reach the runner.
    if (auto* steps = std::get_if<scheduler_msg::JobSteps>(&f.message)) {
      store_job_steps(steps->job_id, f.bytes);
    } else if (auto* ack = std::get_if<scheduler_msg::StepAck>(&f.message)) {
      deliver_step_ack(std::move(*ack));
    } else if (auto* cancel = std::get_if<scheduler_msg::Cancel>(&f.message)) {
      runner->cancel(cancel->job_id);
    } else {
      // Whatever is left is treated as a job; admit_job turns away handshake frames that end up
      // here.
      admit_job(std::move(f.message), std::move(f.bytes));
    }
  }
  // No ack can arrive once reading has stopped, so threads blocked in commit_step are woken now
  // instead of waiting out their timeouts.
  drop_pending_step_acks();
  begin_drain();
  runner->request_stop();
  // If another thread began the drain, the call above returned at once, perhaps before that thread
  // had set this flag.
  session_ended_.store(true);
}

// The first heartbeat goes out one interval after the start. The wait is cut into slices so that a
// drain ends the thread soon, and no heartbeat is owed then because begin_drain sends the last
// one.
void ExecutorLink::run_heartbeat(std::chrono::milliseconds interval) {
  for (;;) {
    const auto deadline = SteadyClock::now() + interval;
    for (;;) {
      if (drain_started_.load()) return;
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kSlice));
    }
    if (!send_executor_frame(executor_msg::Heartbeat{free_slots_.load()}, {})) return;
  }
}

// Picks work in a fixed order: finished outcomes, then the end of the queue, then progress, then
// one log line, so a flood of logs cannot delay an outcome by more than a line. A failed write
// ends the loop.
void ExecutorLink::run_results(std::shared_ptr<BoundedChannel<TaskOutcome>> outcomes) {
  for (;;) {
    if (std::optional<TaskOutcome> o = outcomes->try_recv()) {
      if (!flush_side_channel() || !send_outcome(*o)) break;
      continue;
    }
    // The runner has stopped and its outcomes are written; what is left on the side channel gets
    // one last flush.
    if (outcomes->closed_and_empty()) {
      (void)flush_side_channel();
      break;
    }
    if (doorbell_->try_recv()) {
      if (!flush_progress()) break;
      continue;
    }
    if (std::optional<TaskLogRecord> r = task_logs_->try_recv()) {
      if (!send_task_log(std::move(*r))) break;
      continue;
    }
    // Nothing was ready, so it waits here, but only one slice, because a ring of the bell or a new
    // log line does not wake this wait.
    if (std::optional<TaskOutcome> o = outcomes->recv_for(kSlice)) {
      if (!flush_side_channel() || !send_outcome(*o)) break;
    }
  }
  // Nobody takes outcomes any more: a runner still sending learns it at once.
  outcomes->close();
  if (const uint64_t dropped = dropped_task_logs_.load(); dropped > 0) {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + executor_id_ + " dropped " + std::to_string(dropped) +
                                     " task log line(s) that were produced faster than they could be sent");
  }
  // shutdown() polls this flag before it disconnects, so it is set after the last write of this
  // thread.
  results_finished_.store(true);
}

// ---- the handle ------------------------------------------------------------

std::unique_ptr<ExecutorHandle> start_executor(ExecutorAttachment attachment, std::shared_ptr<AttachedRunner> runner) {
  // At least one, so that zero slots still give usable queues: 0 slots make queues of 2, and 4
  // slots make queues of 8.
  const size_t n = std::max<uint32_t>(attachment.options.slots, 1);
  auto jobs = std::make_shared<BoundedChannel<DispatchedJob>>(2 * n);
  auto outcomes = std::make_shared<BoundedChannel<TaskOutcome>>(2 * n);
  // The link takes the writer and control out of the attachment by reference. The reader stays
  // behind and is moved into its own thread below.
  auto link = std::make_shared<ExecutorLink>(attachment, jobs);
  // Bound before the runtime thread starts, so run() can rely on the link being there.
  runner->bind_link(link);
  std::unique_ptr<ExecutorHandle> h(new ExecutorHandle());
  h->shutdown_budget_ = attachment.options.shutdown_budget;
  h->link_ = link;
  h->runner_ = runner;
  const auto interval = attachment.options.heartbeat_interval;
  h->threads_.emplace_back([jobs, outcomes, runner] {
    name_this_thread("tarvon-executor-runtime");
    runner->run(jobs, outcomes);
    // The runner produces no more outcomes after run() returns; closing the queue lets the results
    // thread finish what is in it and end.
    outcomes->close();
  });
  h->threads_.emplace_back([link, outcomes] {
    name_this_thread("tarvon-executor-results");
    link->run_results(outcomes);
  });
  h->threads_.emplace_back([link, interval] {
    name_this_thread("tarvon-executor-heartbeat");
    link->run_heartbeat(interval);
  });
  h->threads_.emplace_back([link, runner, source = std::move(attachment.stream.reader)]() mutable {
    name_this_thread("tarvon-executor-reader");
    link->run_reader(std::move(source), runner);
  });
  return h;
}

ExecutorHandle::~ExecutorHandle() {
  if (shut_down_) return;
  // Dropped without a shutdown: stop taking work, disconnect and let the
  // threads end on their own.
  begin_drain();
  link_->shutdown_connection();
  for (std::thread& t : threads_) {
    // Destroying a joinable std::thread ends the process. Detaching is possible because the
    // threads hold their own shared pointers and use nothing of the handle.
    if (t.joinable()) t.detach();
  }
}

void ExecutorHandle::begin_drain() {
  link_->begin_drain();
  runner_->request_stop();
}

// Looks at the flag before the first sleep and after each one, so a timeout of zero still reports
// the current state.
bool ExecutorLink::wait_session_ended(std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  if (session_ended()) return true;
  for (;;) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kSlice));
    if (session_ended()) return true;
  }
}

bool ExecutorHandle::wait_until_stopped(std::chrono::milliseconds timeout) const {
  return link_->wait_session_ended(timeout);
}

void ExecutorHandle::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Stops new work but keeps the connection, so results of jobs already taken can still be written
  // while the budget runs.
  begin_drain();
  const auto deadline = SteadyClock::now() + shutdown_budget_;
  while (!link_->results_finished() && SteadyClock::now() < deadline) std::this_thread::sleep_for(kSlice);
  if (const uint32_t left = link_->jobs_in_flight(); left > 0) {
    log_warn(kExecutorLogTarget, "[tarvon] executor " + link_->executor_id() + " did not drain " +
                                     std::to_string(left) +
                                     " job(s) within the shutdown budget; disconnecting — they will be reaped");
  }
  // Also unblocks the reader thread, which may sit in a read without a timeout; the joins below
  // would otherwise wait on it.
  link_->shutdown_connection();
  // Joining is done only when the results thread has finished. After a missed budget a task may
  // still be running for an unknown time, so the threads are detached and shutdown returns.
  const bool finished = link_->results_finished();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (finished) {
      t.join();
    } else {
      t.detach();
    }
  }
  log_info(kExecutorLogTarget, "[tarvon] executor " + link_->executor_id() + " detached");
}

}  // namespace tarvon

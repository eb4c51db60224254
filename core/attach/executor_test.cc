// The executor end of an attachment against a scheduler harness of our own
// (core/testing/scheduler_harness.h) over a unix socket pair.
#include "core/attach/executor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/testing/log_capture.h"
#include "core/testing/scheduler_harness.h"
#include "core/worker/step_snapshot.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::SchedulerHarness;

// Runs jobs by echoing their payload as the result, or (take = false) takes
// none and waits for the job queue to close.
class EchoRunner final : public AttachedRunner {
 public:
  explicit EchoRunner(bool take) : take_(take) {}
  // In the taking mode one thread loops until the job queue is closed and also empty, so jobs
  // queued before the close are still handled. In the other mode it receives nothing, which keeps
  // admitted jobs counted as in flight.
  void run(std::shared_ptr<BoundedChannel<DispatchedJob>> jobs,
           std::shared_ptr<BoundedChannel<TaskOutcome>> outcomes) override {
    // Polls every 5 ms instead of receiving, because a receive would take a job out of the queue
    // and change the counts the admission tests check.
    if (!take_) {
      while (!jobs->closed()) std::this_thread::sleep_for(milliseconds(5));
      return;
    }
    for (;;) {
      std::optional<DispatchedJob> dispatched = jobs->recv_for(milliseconds(20));
      // An empty result means either that 20 ms passed without a job or that the queue has ended.
      // The check on the queue tells the two apart; without it the loop would spin on after the
      // close.
      if (!dispatched) {
        if (jobs->closed_and_empty()) return;
        continue;
      }
      Job* job = &dispatched->job;
      if (stop_.load()) continue;  // taken after the stop: not run, no outcome
      if (job->task_name == "chatty") {
        // The link is held weakly, so the runner does not keep it alive. If it has already gone,
        // the reports are skipped and the outcome is still sent.
        if (auto link = link_.lock()) {
          link->forward_progress(job->id, 50);
          link->forward_task_log(TaskLogRecord{job->id, job->task_name, "INFO", "half way", Bytes("x"), std::nullopt});
        }
      }
      // The outcome carries the attempt it was dispatched with. The link needs it to answer under
      // the right lease when one job id has been dispatched twice.
      outcomes->send(TaskSuccess{job->id, job->task_name, job->payload, 5, dispatched->attempt});
    }
  }
  // Atomic because run reads the flag on its own thread while the stop comes from another. Jobs
  // received after it are discarded, but the loop still goes on until the queue has closed.
  void request_stop() override { stop_.store(true); }
  // Records the id whether or not such a job is known here, so a test can see exactly which
  // cancels were passed on.
  void cancel(const std::string& job_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_.push_back(job_id);
  }
  void bind_link(const std::shared_ptr<ExecutorLink>& link) override { link_ = link; }
  // Returns a copy made under the lock, so the caller can compare it while further cancels arrive.
  std::vector<std::string> cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

 private:
  const bool take_;
  std::weak_ptr<ExecutorLink> link_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> cancelled_;
};

// The capabilities here leave out "lease" on purpose: the hello adds it by itself, as the first
// test shows.
ExecutorOptions options(uint32_t slots = 2) {
  ExecutorOptions o = ExecutorOptions::make("python", "2.1.0");
  o.executor_id = "ex-1";
  o.tasks = {"a", "b"};
  o.capabilities = {"steps"};
  o.slots = slots;
  return o;
}

// Two slots and a heartbeat every 30 ms: a test waits for the heartbeat that
// reports the free slots it expects.
ExecutorOptions heartbeat_options() {
  ExecutorOptions o = options(2);
  o.heartbeat_interval = milliseconds(30);
  return o;
}

// Plays both sides of a handshake. The executor side blocks until it is answered, so it runs on a
// thread of its own while this one reads the hello and acknowledges it. The caps given are what
// the scheduler grants, which decides the later behaviour of the link, whatever the options asked
// for.
ExecutorAttachment attach(SchedulerHarness& h, ExecutorOptions o, std::vector<std::string> caps) {
  auto pending = std::async(std::launch::async,
                            [&h, o = std::move(o)]() mutable { return attach_executor(h.take_executor_stream(), o); });
  EXPECT_TRUE(h.next_frame());  // the hello
  h.send_hello_ack(std::move(caps));
  auto a = pending.get();
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  return std::move(*a);
}

// An executor granted leases and steps whose runner takes no job: what it
// admits stays in its queue until the executor shuts down.
std::unique_ptr<ExecutorHandle> start_holding_executor(SchedulerHarness& h, ExecutorOptions o = heartbeat_options()) {
  return start_executor(attach(h, std::move(o), {"lease", "steps"}), std::make_shared<EchoRunner>(false));
}

// Builds a dispatch of task "t". payload_len has to equal the number of bytes sent along with the
// frame, since the reader uses it to find where the next frame begins. The retry counts 1 and 3
// are there to be recognised when a declined job echoes them.
scheduler_msg::Job job_frame(std::string id, std::string lease, uint64_t payload_len = 0) {
  scheduler_msg::Job j;
  j.id = std::move(id);
  j.task_name = "t";
  j.payload_len = payload_len;
  j.retry_count = 1;
  j.max_retries = 3;
  j.queue = "default";
  j.lease = std::move(lease);
  return j;
}

// A predicate for frame_where that accepts the first frame holding a message of type T, so
// heartbeats in between do not disturb a test.
template <typename T>
std::function<bool(const ExecutorFrame&)> is() {
  return [](const ExecutorFrame& f) { return std::holds_alternative<T>(f.message); };
}

// Matches a heartbeat with exactly this number of free slots. Waiting for one is how the tests
// learn that a dispatch has been admitted: with two slots, a heartbeat showing 1 means one job is
// in.
std::function<bool(const ExecutorFrame&)> heartbeat_with(uint32_t free) {
  return [free](const ExecutorFrame& f) {
    const auto* h = std::get_if<executor_msg::Heartbeat>(&f.message);
    return h != nullptr && h->free_slots == free;
  };
}

// Counts records, not occurrences: a record containing the text twice still adds one.
size_t count_containing(const LogCapture& logs, std::string_view text) {
  size_t n = 0;
  for (const LogRecord& r : logs.records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(ExecutorAttachTest, HelloBytesCapabilitiesAndTheAck) {
  struct Case {
    std::vector<std::string> capabilities;
    std::optional<std::string> token;
    std::string line;
  };
  const std::string head =
      R"({"type":"hello","executor_id":"ex-1","sdk":"python","version":"2.1.0","tasks":["a","b"],"slots":2,)"
      R"("protocol_version":1,)";
  // The expected hello lines show how "lease" is added: it is appended when absent, left in its
  // place when present, and compared by exact case, so "LEASE" gains a second entry "lease".
  // Without a token the field is left out altogether rather than sent empty.
  const Case cases[] = {
      {{"steps"}, "s3cret", head + R"("capabilities":["steps","lease"],"token":"s3cret"})" + "\n"},
      {{"lease", "steps"}, std::nullopt, head + R"("capabilities":["lease","steps"]})" + "\n"},
      {{"LEASE"}, std::nullopt, head + R"("capabilities":["LEASE","lease"]})" + "\n"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    SchedulerHarness h;
    ExecutorOptions o = options();
    o.capabilities = c.capabilities;
    o.token = c.token;
    auto pending = std::async(std::launch::async, [&] { return attach_executor(h.take_executor_stream(), o); });
    // Compares the raw line, newline included, so a change in field order or spacing fails here
    // even if the JSON means the same.
    EXPECT_EQ(h.read_header_line(), c.line);
    h.send_hello_ack({"lease", "steps"});
    auto a = pending.get();
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->scheduler_id, "sched-1");
    EXPECT_EQ(a->peer, "unix:unnamed");
    EXPECT_EQ(a->capabilities, (std::vector<std::string>{"lease", "steps"}));
    // The added "lease" exists only on the wire; the options kept in the attachment are still the
    // caller's own.
    EXPECT_EQ(a->options.capabilities, c.capabilities);
    EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 attached to scheduler sched-1 at unix:unnamed with 2 slot(s)"));
    EXPECT_TRUE(logs.contains("[tarvon] scheduler sched-1 advertises no side-channel; progress and task logs from "
                              "tasks on executor ex-1 will be dropped"));
    // A local socket carries the token without the plain-TCP warning, and no record shows it.
    EXPECT_EQ(count_containing(logs, "unencrypted"), 0u);
    EXPECT_EQ(count_containing(logs, "s3cret"), 0u);
  }
  // The counterpart of the loop: once the scheduler grants "side_channel", the notice about
  // dropped progress and logs must not appear.
  LogCapture logs;
  SchedulerHarness h;
  ExecutorAttachment a = attach(h, options(), {"lease", "steps", "side_channel"});
  EXPECT_FALSE(logs.contains("advertises no side-channel"));
}

TEST(ExecutorAttachTest, ATokenOverPlainTcpToAPeerOffLoopbackIsWarnedAboutOnce) {
  for (const bool with_token : {true, false}) {
    LogCapture logs;
    SchedulerHarness h;
    // A TCP stream whose peer has no loopback address (its socket is not an
    // IP socket at all, which is as far from loopback as this machine goes).
    AttachStream local = h.take_executor_stream();
    // The duplicate gives the second stream a descriptor of its own on the same socket, so both
    // stream objects can exist without sharing one.
    AttachStream tcp = AttachStream::tcp(::dup(local.fd()));
    // Stops early if the stream counts as local, because the warning expected below depends on a
    // peer that is not.
    ASSERT_FALSE(tcp.peer_is_local());
    ExecutorOptions o = options();
    if (with_token) o.token = "s3cret-token";
    auto pending = std::async(std::launch::async, [&] { return attach_executor(std::move(tcp), o); });
    ASSERT_TRUE(h.next_frame());
    h.send_hello_ack({"lease"});
    auto a = pending.get();
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->peer, "tcp:unknown");
    // An exact count, so a second warning for one attach fails as well. Without a token there is
    // nothing to expose and the count is 0.
    EXPECT_EQ(count_containing(logs, "the token travels unencrypted"), with_token ? 1u : 0u);
    EXPECT_EQ(count_containing(logs, "s3cret"), 0u);
  }
}

TEST(ExecutorAttachTest, HandshakeFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(SchedulerHarness&)> scheduler;
    AttachError::Kind kind;
    std::string text;  // exact, or a start ending in "…"
  };
  // Each case is one way for the scheduler to behave after the hello. A wrong version or a wrong
  // first frame is a protocol error, while a stream that ends before any ack is read as a refusal.
  // The silent case ends through the 200 ms handshake timeout set below.
  const Case cases[] = {
      {"version", [](SchedulerHarness& h) { h.send_hello_ack({"lease"}, 2); }, AttachError::Kind::Protocol,
       ProtocolError::version_mismatch(1, 2).text()},
      {"job first", [](SchedulerHarness& h) { h.send(SchedulerMessage{job_frame("j1", "L")}); },
       AttachError::Kind::Protocol, ProtocolError::unexpected_frame("hello_ack").text()},
      {"closed", [](SchedulerHarness& h) { h.close(); }, AttachError::Kind::Refused,
       "the scheduler refused the attach (check the attach token)"},
      {"silent", [](SchedulerHarness&) {}, AttachError::Kind::Protocol, "protocol I/O error: …"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    SchedulerHarness h;
    ExecutorOptions o = options();
    o.token = "s3cret-token";
    o.handshake_timeout = milliseconds(200);
    auto pending = std::async(std::launch::async, [&] { return attach_executor(h.take_executor_stream(), o); });
    // The hello is read before the scheduler acts, so the failure comes from the answer and not
    // from a hello that could not be written.
    ASSERT_TRUE(h.next_frame()) << c.name;
    c.scheduler(h);
    auto a = pending.get();
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().kind, c.kind) << c.name;
    if (c.text.ends_with("…")) {
      // The character "…" takes three bytes in UTF-8, so cutting 3 from the size leaves the fixed
      // start "protocol I/O error: ". The rest is the system's own wording and is not compared.
      EXPECT_TRUE(a.error().text().starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << a.error().text();
    } else {
      EXPECT_EQ(a.error().text(), c.text) << c.name;
    }
    EXPECT_EQ(a.error().text().find("s3cret"), std::string::npos);
    EXPECT_EQ(count_containing(logs, "s3cret"), 0u);
  }
}

TEST(ExecutorRunTest, JobsRunResultsComeBackAndCancelsReachTheRunner) {
  SchedulerHarness h;
  auto runner = std::make_shared<EchoRunner>(true);
  auto handle = start_executor(attach(h, heartbeat_options(), {"lease", "steps", "side_channel"}), runner);
  // Waits until the session is running and both slots are reported free, so the same heartbeat
  // after the jobs has a known starting point.
  ASSERT_TRUE(h.frame_where(heartbeat_with(2)));

  h.send(SchedulerMessage{scheduler_msg::Cancel{"nobody-runs-this"}});
  for (int i = 0; i < 3; ++i) {
    const std::string id = "j" + std::to_string(i);
    // The payload "pay0" is 4 bytes long, matching the length of 4 in the frame.
    h.send(SchedulerMessage{job_frame(id, "L" + id, 4)}, "pay" + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {
    // Outcomes may come in any order, so each is checked against its own id: for "j2" the lease
    // must be "L2"-like with the full id, "Lj2", and the bytes "pay" plus "2".
    auto f = h.frame_where(is<executor_msg::Success>());
    ASSERT_TRUE(f);
    const auto& s = std::get<executor_msg::Success>(f->message);
    EXPECT_EQ(s.lease, "L" + s.job_id);
    EXPECT_EQ(s.result_len, 4u);
    EXPECT_EQ(f->bytes, "pay" + s.job_id.substr(1));
  }
  // No wait is needed: the cancel was sent ahead of the jobs on the same stream, so by the time
  // their outcomes are back it has been handled.
  EXPECT_EQ(runner->cancelled(), std::vector<std::string>{"nobody-runs-this"});
  ASSERT_TRUE(h.frame_where(heartbeat_with(2)));  // every slot free again
  EXPECT_EQ(handle->link()->jobs_in_flight(), 0u);

  // Capturing starts here, so the checks below see just the records of the shutdown.
  LogCapture logs;
  handle->shutdown();
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 detached"));
  EXPECT_FALSE(logs.contains("did not drain"));
}

// A scheduler may send work in the same write as its hello_ack: what the
// handshake read past the ack belongs to the reader thread.
TEST(ExecutorRunTest, AJobSentTogetherWithTheHelloAckIsRun) {
  SchedulerHarness h;
  auto pending = std::async(std::launch::async, [&h] { return attach_executor(h.take_executor_stream(), options()); });
  ASSERT_TRUE(h.next_frame());  // the hello
  // Both frames are first written into one string and then sent in a single write, so the
  // handshake can read the job's bytes together with the ack. If it dropped what it had buffered,
  // "early" would be lost and no success would follow.
  std::string wire;
  StringSink sink(wire);
  BufferedWriter w(sink);
  ASSERT_TRUE(write_scheduler_message(w, scheduler_msg::HelloAck{"sched-1", 1, {"lease", "steps"}}, {}));
  ASSERT_TRUE(write_scheduler_message(w, job_frame("early", "LE", 3), "abc"));
  ASSERT_TRUE(h.send_raw(wire));
  auto a = pending.get();
  ASSERT_TRUE(a) << a.error().text();
  auto handle = start_executor(std::move(*a), std::make_shared<EchoRunner>(true));
  auto f = h.frame_where(is<executor_msg::Success>(), 2);
  ASSERT_TRUE(f);
  const auto& s = std::get<executor_msg::Success>(f->message);
  EXPECT_EQ(s.job_id, "early");
  EXPECT_EQ(s.lease, "LE");
  EXPECT_EQ(f->bytes, "abc");
  handle->shutdown();
}

TEST(ExecutorRunTest, ProgressAndTaskLogsGoOutBeforeTheirJobsOutcome) {
  SchedulerHarness h;
  auto handle = start_executor(attach(h, options(), {"lease", "side_channel"}), std::make_shared<EchoRunner>(true));
  scheduler_msg::Job chatty = job_frame("c1", "LC");
  chatty.task_name = "chatty";
  h.send(SchedulerMessage{chatty});
  std::vector<std::string> order;
  // The empty check comes first because back() on an empty vector is undefined. Heartbeats are
  // left out of the order, since they are timed independently of the job.
  while (order.empty() || order.back() != "success") {
    auto f = h.next_frame();
    ASSERT_TRUE(f);
    if (std::holds_alternative<executor_msg::Heartbeat>(f->message)) continue;
    order.emplace_back(executor_message_type(f->message));
    if (auto* log = std::get_if<executor_msg::TaskLog>(&f->message)) {
      EXPECT_EQ(log->message, "half way");
      // The runner's record names no lease of its own, so the link fills in the one the job was
      // dispatched with.
      EXPECT_EQ(log->lease, "LC");
      EXPECT_EQ(f->bytes, "x");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"progress", "task_log", "success"}));
  handle->shutdown();
}

TEST(ExecutorRunTest, AnUnreadableStepSnapshotWaitsForItsJobsDispatch) {
  LogCapture logs;
  SchedulerHarness h;
  auto handle = start_holding_executor(h);
  // The snapshot is cut off in the middle of its JSON but has the announced 5 bytes, so the stream
  // stays in step and just the content is unreadable. It is sent ahead of the job it belongs to.
  h.send(SchedulerMessage{scheduler_msg::JobSteps{"j1", 5}}, "[{\"se");
  h.send(SchedulerMessage{job_frame("j1", "L1")});
  ASSERT_TRUE(h.frame_where(heartbeat_with(1)));  // both frames were read
  // The decoding error is kept for the job and handed out here, to whoever asks for its steps. The
  // job itself was admitted, as the heartbeat with 1 free slot showed.
  auto steps = handle->link()->recorded_steps("j1");
  ASSERT_FALSE(steps);
  EXPECT_NE(steps.error().text().find("j1"), std::string::npos) << steps.error().text();
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 " + steps.error().text()));
  // A job without a snapshot gives an empty list, not an error, so a caller can tell "nothing
  // recorded" from "could not be read".
  auto none = handle->link()->recorded_steps("other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  handle->shutdown();
}

TEST(ExecutorRunTest, AdmissionUpToTheQueueThenSaturatedThenDraining) {
  LogCapture logs;
  SchedulerHarness h;
  ExecutorOptions o = heartbeat_options();
  o.shutdown_budget = milliseconds(200);
  auto handle = start_holding_executor(h, o);
  const auto& link = handle->link();

  // The runner takes nothing, so with two slots four jobs are admitted and stay queued, and the
  // fifth finds no room. The order of sending makes j5 the one that is declined.
  for (int i = 1; i <= 5; ++i) h.send(SchedulerMessage{job_frame("j" + std::to_string(i), "L" + std::to_string(i))});
  auto declined = h.frame_where(is<executor_msg::Failure>());
  ASSERT_TRUE(declined);
  const auto& f = std::get<executor_msg::Failure>(declined->message);
  EXPECT_EQ(f.job_id, "j5");
  EXPECT_EQ(f.error, "executor did not run 't': the executor pool is saturated");
  EXPECT_EQ(f.lease, "L5");
  // A declined job did not run, so it is marked for retry, with its retry counts and lease sent
  // back unchanged and a wall time of 0.
  EXPECT_TRUE(f.should_retry);
  EXPECT_FALSE(f.timed_out);
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 3);
  EXPECT_EQ(f.wall_time_ns, 0);
  EXPECT_EQ(link->jobs_in_flight(), 4u);
  // Four jobs are in flight on two slots, yet the result is 0: the count stops there instead of
  // wrapping below zero, which an unsigned value would do.
  EXPECT_EQ(link->free_slots(), 0u);
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 declining job j5: the executor pool is saturated"));
  EXPECT_FALSE(handle->wait_until_stopped(milliseconds(0)));

  // Called twice to show that the second call changes nothing; the message is expected exactly
  // once further down.
  handle->begin_drain();
  handle->begin_drain();
  // Draining counts as stopped at once, while four jobs are still held. The call tells the owner
  // to begin the shutdown, not that the work has ended.
  EXPECT_TRUE(handle->wait_until_stopped(milliseconds(0)));
  ASSERT_TRUE(h.frame_where(heartbeat_with(0)));
  EXPECT_EQ(count_containing(logs, "draining; no further jobs will be accepted"), 1u);
  // The connection stays open while draining, so a late job still gets an answer, with a different
  // reason from the saturated one.
  h.send(SchedulerMessage{job_frame("j6", "L6")});
  auto late = h.frame_where(is<executor_msg::Failure>());
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<executor_msg::Failure>(late->message).error, "executor did not run 't': the executor is draining");
  EXPECT_EQ(std::get<executor_msg::Failure>(late->message).lease, "L6");

  // No outcome will ever come from this runner, so the shutdown uses up its 200 ms budget and
  // reports the four admitted jobs. The declined j5 and j6 are not among them.
  handle->shutdown();
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 did not drain 4 job(s) within the shutdown budget; "
                            "disconnecting — they will be reaped"));
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 detached"));
}

TEST(ExecutorRunTest, ShutdownFrameAndUnknownFrames) {
  LogCapture logs;
  SchedulerHarness h;
  auto handle = start_executor(attach(h, options(), {"lease"}), std::make_shared<EchoRunner>(true));
  // The unknown frame carries 3 bytes of payload, which have to be skipped too; otherwise "abc"
  // would be taken for the start of the next header. The second one has the same type, to show
  // that a type is reported once.
  h.send_raw("{\"type\":\"metrics\",\"payload_len\":3}\nabc");
  h.send_raw("{\"type\":\"metrics\",\"payload_len\":0}\n");
  EXPECT_FALSE(handle->wait_until_stopped(milliseconds(0)));
  h.send(SchedulerMessage{scheduler_msg::Shutdown{}});
  // The frame from the scheduler releases the waiting owner but does not detach by itself; that
  // record is expected after the owner's own call to shutdown.
  ASSERT_TRUE(handle->wait_until_stopped(milliseconds(10000)));
  EXPECT_EQ(count_containing(logs, "frame executor ex-1 does not know"), 1u);
  EXPECT_TRUE(logs.contains("[tarvon] scheduler sent a 'metrics' frame executor ex-1 does not know; ignoring it "
                            "(upgrade the executor to use it)"));
  EXPECT_TRUE(logs.contains("[tarvon] scheduler asked executor ex-1 to shut down"));
  handle->shutdown();
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 detached"));
}

// Commits a step of job j1 with the one-byte payload "R" and no lease of its own, so the link uses
// the job's current one. It blocks until there is a result. A timeout of 0 does not mean giving up
// at once: the tests that pass it still wait for their ack.
scheduler_msg::StepAck commit(ExecutorLink& link, std::string key, int32_t seq, int64_t timeout_ms = 0) {
  return link.commit_step(
      StepCommitRequest{"j1", std::move(key), StepKind::Run, seq, std::nullopt, "R", timeout_ms, std::nullopt});
}

TEST(ExecutorStepTest, ACommitIsRelayedAndAcknowledged) {
  LogCapture logs;
  SchedulerHarness h;
  auto handle = start_holding_executor(h);
  ExecutorLink& link = *handle->link();
  h.send(SchedulerMessage{job_frame("j1", "L1")});
  ASSERT_TRUE(h.frame_where(heartbeat_with(1)));  // admitted, with its lease

  // Runs on another thread because the call returns only when the ack sent further down has
  // arrived.
  auto done = std::async(std::launch::async, [&] { return commit(link, "fetch", 0); });
  auto sent = h.frame_where(is<executor_msg::StepCommit>());
  ASSERT_TRUE(sent);
  const auto& c = std::get<executor_msg::StepCommit>(sent->message);
  EXPECT_EQ(c.job_id, "j1");
  EXPECT_EQ(c.step_key, "fetch");
  EXPECT_EQ(c.seq, 0);
  EXPECT_EQ(c.kind, StepKind::Run);
  EXPECT_EQ(c.payload_len, 1u);
  EXPECT_EQ(c.lease, "L1");
  EXPECT_EQ(sent->bytes, "R");
  // The ack finds its waiter by job id and sequence number. Here both flags are true, and both
  // must reach the caller.
  h.send(SchedulerMessage{scheduler_msg::StepAck{"j1", 0, true, true, std::nullopt, std::nullopt, std::nullopt}});
  const scheduler_msg::StepAck ack = done.get();
  EXPECT_TRUE(ack.ok);
  EXPECT_TRUE(ack.already);

  // Unanswered within the caller's bound.
  const scheduler_msg::StepAck late = commit(link, "slow", 1, 100);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "the scheduler did not acknowledge step 'slow' of job j1 within 100ms");
  // A missing answer leaves open whether the step was recorded, and it is reported as retryable,
  // in contrast to the permanent refusal the scheduler sends later.
  EXPECT_EQ(late.failure, StepFailureKind::Retryable);
  // The commit had been written before its wait ran out. Its frame is taken off the stream here so
  // that the next search finds the one for "dup".
  ASSERT_TRUE(h.frame_where(is<executor_msg::StepCommit>()));
  // Its answer arriving afterwards finds nobody waiting.
  h.send(SchedulerMessage{scheduler_msg::StepAck{"j1", 1, true, false, std::nullopt, std::nullopt, std::nullopt}});

  // A second commit of the same step ends the first.
  auto first = std::async(std::launch::async, [&] { return commit(link, "dup", 2); });
  // Seeing the first frame before starting the second call fixes which of the two is the earlier
  // one.
  ASSERT_TRUE(h.frame_where(is<executor_msg::StepCommit>()));
  auto second = std::async(std::launch::async, [&] { return commit(link, "dup", 2); });
  // The replaced call gets the same text as a lost connection, although the connection is still
  // up.
  EXPECT_EQ(first.get().error, "the connection to the scheduler ended before step 'dup' of job j1 was acknowledged");
  ASSERT_TRUE(h.frame_where(is<executor_msg::StepCommit>()));
  h.send(SchedulerMessage{scheduler_msg::StepAck{"j1", 2, false, false, std::nullopt, "no", StepFailureKind::Permanent}});
  const scheduler_msg::StepAck refused = second.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure, StepFailureKind::Permanent);
  // Checked this late on purpose: the unexpected ack for step 1 was sent before the ack for step
  // 2, so once the second call has returned the earlier one has been processed.
  EXPECT_TRUE(logs.contains("received a step ack for job j1 step 1 that nothing was waiting on"));

  // The connection ending releases a waiting commit.
  auto waiting = std::async(std::launch::async, [&] { return commit(link, "last", 3); });
  ASSERT_TRUE(h.frame_where(is<executor_msg::StepCommit>()));
  h.close();
  EXPECT_EQ(waiting.get().error,
            "the connection to the scheduler ended before step 'last' of job j1 was acknowledged");
  EXPECT_TRUE(handle->wait_until_stopped(milliseconds(10000)));
  handle->shutdown();
}

TEST(ExecutorStepTest, ACommitGoesOutUnderTheLeaseOfTheDispatchThatMadeIt) {
  SchedulerHarness h;
  auto handle = start_holding_executor(h);
  ExecutorLink& link = *handle->link();
  h.send(SchedulerMessage{job_frame("j1", "L1")});
  ASSERT_TRUE(h.frame_where(heartbeat_with(1)));
  // Dispatched here again while the first call still runs.
  h.send(SchedulerMessage{job_frame("j1", "L2")});
  // The second dispatch of the same id takes a slot of its own, which brings the free slots from 1
  // to 0.
  ASSERT_TRUE(h.frame_where(heartbeat_with(0)));
  struct Case {
    std::optional<std::string> own;
    std::string sent;
  };
  // A commit that names its lease goes out under that one, even when a newer dispatch exists. One
  // that names none gets the latest, L2.
  const Case cases[] = {{"L1", "L1"}, {"L2", "L2"}, {std::nullopt, "L2"}};
  int32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.value_or("none"));
    // Key and sequence number are new in each round, so an ack cannot be matched to a commit of an
    // earlier case.
    StepCommitRequest r{"j1", "k" + std::to_string(seq), StepKind::Run, seq, std::nullopt, "R", 0, c.own};
    auto done = std::async(std::launch::async, [&] { return link.commit_step(r); });
    auto sent = h.frame_where(is<executor_msg::StepCommit>());
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<executor_msg::StepCommit>(sent->message).lease, c.sent);
    h.send(SchedulerMessage{scheduler_msg::StepAck{"j1", seq, true, false, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_TRUE(done.get().ok);
    ++seq;
  }
  handle->shutdown();
}

TEST(ExecutorStepTest, WithoutTheStepsCapabilityCommitsAreRefusedOnTheSpot) {
  SchedulerHarness h;
  auto handle = start_executor(attach(h, options(), {"lease"}), std::make_shared<EchoRunner>(false));
  // Called directly on the test thread with nobody to send an ack: the refusal has to come from
  // the link itself, without a round trip.
  const scheduler_msg::StepAck ack = commit(*handle->link(), "fetch", 0);
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.error, "step 'fetch' of job j1 cannot be committed: the scheduler this executor is attached to "
                       "offers no step store");
  EXPECT_EQ(ack.failure, StepFailureKind::Retryable);
  // Shutting down ends the stream, so the loop that follows reads what was sent up to the end and
  // shows that no commit was among it.
  handle->shutdown();
  while (auto f = h.next_frame()) EXPECT_FALSE(std::holds_alternative<executor_msg::StepCommit>(f->message));
}

TEST(ExecutorSideChannelTest, ProgressCoalescesAndTaskLogsDropTheOldest) {
  LogCapture logs;
  SchedulerHarness h;
  ExecutorOptions o = options();
  // Room for a single task log. The link is used here without its threads, so nothing empties the
  // queue between the calls and the number of drops is exact.
  o.side_channel_capacity = 1;
  ExecutorAttachment a = attach(h, o, {"lease", "side_channel"});
  auto jobs = std::make_shared<BoundedChannel<DispatchedJob>>(4);
  ExecutorLink link(a, jobs);
  h.send(SchedulerMessage{job_frame("j1", "L1")});

  // Progress is kept per job as the latest value: 20 replaces 10 and 30 replaces 20, so one frame
  // with 30 is sent and nothing counts as dropped.
  for (int32_t p : {10, 20, 30}) link.forward_progress("p1", p);
  for (const char* m : {"one", "two", "three"}) {
    link.forward_task_log(TaskLogRecord{"p1", "t", "INFO", m, std::nullopt, std::nullopt});
  }
  // "two" pushes out "one" and "three" pushes out "two": three lines into one place make 2 drops,
  // and the newest line survives.
  EXPECT_EQ(link.dropped_task_logs(), 2u);
  // The results thread's last flush, then its report of the drops.
  auto outcomes = std::make_shared<BoundedChannel<TaskOutcome>>(1);
  // Closed while empty, the channel lets run_results return on the test thread after its final
  // flush instead of waiting for outcomes.
  outcomes->close();
  link.run_results(outcomes);
  auto progress = h.next_frame();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(std::holds_alternative<executor_msg::Progress>(progress->message));
  EXPECT_EQ(std::get<executor_msg::Progress>(progress->message).progress, 30);
  auto log = h.next_frame();
  ASSERT_TRUE(log);
  ASSERT_TRUE(std::holds_alternative<executor_msg::TaskLog>(log->message));
  EXPECT_EQ(std::get<executor_msg::TaskLog>(log->message).message, "three");
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 dropped 2 task log line(s) that were produced faster than they "
                            "could be sent"));
  EXPECT_TRUE(link.results_finished());

  // Without the side channel nothing is queued, counted or sent.
  SchedulerHarness h2;
  ExecutorAttachment b = attach(h2, o, {"lease"});
  ExecutorLink quiet(b, std::make_shared<BoundedChannel<DispatchedJob>>(4));
  quiet.forward_progress("p1", 5);
  for (int i = 0; i < 3; ++i) {
    quiet.forward_task_log(TaskLogRecord{"p1", "t", "INFO", "x", std::nullopt, std::nullopt});
  }
  EXPECT_TRUE(quiet.flush_side_channel());
  EXPECT_EQ(quiet.dropped_task_logs(), 0u);
  // The heartbeat with 7 serves as a marker: if it is the first frame the scheduler reads, nothing
  // was sent before it.
  ASSERT_TRUE(quiet.send_executor_frame(executor_msg::Heartbeat{7}, {}));
  auto next = h2.next_frame();
  ASSERT_TRUE(next);
  EXPECT_TRUE(heartbeat_with(7)(*next));
}

TEST(ExecutorSideChannelTest, ReportsGoOutUnderTheLeaseOfTheCallThatMadeThem) {
  SchedulerHarness h;
  ExecutorAttachment a = attach(h, options(2), {"lease", "side_channel"});
  ExecutorLink link(a, std::make_shared<BoundedChannel<DispatchedJob>>(4));
  // Dispatched here twice: the first call still runs beside the second.
  link.admit_job(SchedulerMessage{job_frame("j1", "L1")}, {});
  link.admit_job(SchedulerMessage{job_frame("j1", "L2")}, {});
  // Without a choice of dispatch, the lease of a job id is that of its latest admission.
  ASSERT_EQ(link.lease("j1"), "L2");
  struct Case {
    std::optional<std::string> own;
    std::string sent;
  };
  for (const Case& c : {Case{"L1", "L1"}, Case{"L2", "L2"}, Case{std::nullopt, "L2"}}) {
    SCOPED_TRACE(c.own.value_or("none"));
    link.forward_progress("j1", 40, c.own);
    link.forward_task_log(TaskLogRecord{"j1", "t", "INFO", "step", std::nullopt, c.own});
    // Flushed in every round, so the two frames read next belong to this case and a later progress
    // value cannot replace this one first.
    ASSERT_TRUE(link.flush_side_channel());
    auto progress = h.frame_where(is<executor_msg::Progress>());
    ASSERT_TRUE(progress);
    EXPECT_EQ(std::get<executor_msg::Progress>(progress->message).lease, c.sent);
    auto log = h.frame_where(is<executor_msg::TaskLog>());
    ASSERT_TRUE(log);
    EXPECT_EQ(std::get<executor_msg::TaskLog>(log->message).lease, c.sent);
  }
}

TEST(ExecutorSideChannelTest, AnOutcomeThatCannotBeWrittenStillFreesItsSlot) {
  LogCapture logs;
  SchedulerHarness h;
  ExecutorAttachment a = attach(h, options(2), {"lease"});
  auto jobs = std::make_shared<BoundedChannel<DispatchedJob>>(4);
  ExecutorLink link(a, jobs);
  link.admit_job(SchedulerMessage{job_frame("j1", "L1")}, {});
  EXPECT_EQ(link.jobs_in_flight(), 1u);
  EXPECT_EQ(link.free_slots(), 1u);
  EXPECT_EQ(link.lease("j1"), "L1");
  h.close();
  // The write fails because the other end is closed, and the caller is told so. The bookkeeping
  // must still run: a slot kept for a lost outcome would not be given back.
  EXPECT_FALSE(link.send_outcome(TaskSuccess{"j1", "t", std::nullopt, 1}));
  EXPECT_EQ(link.jobs_in_flight(), 0u);
  EXPECT_EQ(link.free_slots(), 2u);
  EXPECT_EQ(link.lease("j1"), std::nullopt);  // forgotten all the same
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 failed to send a frame: "));
}

// A scheduler that stops reading makes an outcome's write time out part way
// through its frame. Nothing may follow a torn frame on the stream, so the
// executor ends the connection, and with it the session, instead of going on
// taking jobs whose outcomes it can no longer send.
TEST(ExecutorRunTest, AnOutcomeWriteThatTimesOutPartWayEndsTheConnection) {
  LogCapture logs;
  SchedulerHarness h;
  ExecutorOptions o = options(1);
  o.write_timeout = milliseconds(300);
  // A minute between heartbeats keeps them off the stream during the test, so the success frame is
  // the one that stalls and the first the scheduler reads afterwards.
  o.heartbeat_interval = milliseconds(60000);
  AttachStream stream = h.take_executor_stream();
  const int small = 4096;
  // A small send buffer makes the write block early. It has to be set before the stream is moved
  // into the handshake, while the descriptor is still at hand.
  ASSERT_EQ(::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto pending = std::async(std::launch::async,
                            [&] { return attach_executor(std::move(stream), o); });
  ASSERT_TRUE(h.next_frame());  // the hello
  h.send_hello_ack({"lease"});
  auto a = pending.get();
  ASSERT_TRUE(a) << a.error().text();
  auto handle = start_executor(std::move(*a), std::make_shared<EchoRunner>(true));

  // Its result is echoed back, far more than the socket holds while the
  // scheduler reads nothing.
  const std::string big(4 << 20, 'r');
  ASSERT_TRUE(h.send(SchedulerMessage{job_frame("big", "LB", big.size())}, big));
  // The write gives up after about 300 ms without progress; the 10 seconds are just an upper bound
  // for slow machines.
  EXPECT_TRUE(handle->wait_until_stopped(milliseconds(10000)));
  EXPECT_TRUE(logs.contains("[tarvon] executor ex-1 failed to send a frame: protocol I/O error: "));
  // The scheduler finds the torn frame last on the stream, then its end.
  std::string header = h.read_header_line();
  // The header went out whole; it is the payload behind it that was cut.
  EXPECT_TRUE(header.starts_with(R"({"type":"success","job_id":"big")")) << header.substr(0, 80);
  std::string rest;
  // The payload holds no newline, so reading lines collects what is left of it, and an empty
  // result marks the end of the stream.
  for (std::string chunk; !(chunk = h.read_header_line()).empty();) rest += chunk;
  EXPECT_LT(rest.size(), big.size());
  // Nothing but payload bytes follows the header, so no other frame was written after the torn
  // one.
  EXPECT_EQ(rest.find_first_not_of('r'), std::string::npos);
  handle->shutdown();
}

// The socket writer of a link, held inside its first write of a frame that
// contains `marker` (after the bytes went out) until the test lets it go:
// the thread that writes is as slow as a descheduled one can be.
class HeldSink final : public ByteSink {
 public:
  HeldSink(std::unique_ptr<ByteSink> inner, std::string marker)
      : inner_(std::move(inner)), marker_(std::move(marker)) {}
  IoResult<void> write_all(std::string_view data) override {
    // Writes first and holds afterwards, so the peer can already read the frame while the writing
    // thread has not yet returned.
    auto st = inner_->write_all(data);
    // The marker is searched for within a single write, so it must not be split over two. held_
    // keeps later matches from coming in here, where a second set_value or get_future on the same
    // promise would throw.
    if (!held_ && data.find(marker_) != std::string_view::npos) {
      held_ = true;
      written.set_value();
      release.get_future().wait();
    }
    return st;
  }
  IoResult<void> flush() override { return inner_->flush(); }
  std::promise<void> written;  // set once the held frame went out
  // Set by the test to let the writer go on; until then the thread inside write_all stays blocked.
  std::promise<void> release;

 private:
  std::unique_ptr<ByteSink> inner_;
  std::string marker_;
  bool held_ = false;
};

// The scheduler may dispatch a job again as soon as it has read its outcome,
// here with a new lease and recorded steps: what the new dispatch brought
// must outlive the end of the old one.
TEST(ExecutorSideChannelTest, AJobDispatchedAgainRightAfterItsOutcomeKeepsItsLeaseAndSteps) {
  SchedulerHarness h;
  ExecutorAttachment a = attach(h, options(2), {"lease", "steps"});
  auto held = std::make_unique<HeldSink>(std::move(a.stream.writer), "\"type\":\"success\"");
  // The reference is taken before the pointer is moved. Moving a unique_ptr leaves the object
  // where it is, so it stays valid as long as the stream owns the sink.
  HeldSink& sink = *held;
  // The buffered writer has to be rebuilt on top of the held sink, since the one the attachment
  // came with would write past it. The 8192 bytes of buffer let the short header reach the sink in
  // one piece.
  a.writer = std::make_unique<BufferedWriter>(sink, 8192);
  a.stream.writer = std::move(held);
  ExecutorLink link(a, std::make_shared<BoundedChannel<DispatchedJob>>(4));
  link.admit_job(SchedulerMessage{job_frame("j1", "L1")}, {});

  auto sent = std::async(std::launch::async, [&] { return link.send_outcome(TaskSuccess{"j1", "t", std::nullopt, 1}); });
  // From here on the old outcome is on the socket, but send_outcome has not come back to its own
  // bookkeeping.
  sink.written.get_future().wait();
  auto outcome = h.frame_where(is<executor_msg::Success>(), 1);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<executor_msg::Success>(outcome->message).lease, "L1");
  // The next dispatch of j1 arrives while the old outcome's write returns.
  const Bytes snapshot = encode_step_snapshot({RecordedStep{"j1", 0, "k", StepKind::Run, Bytes("r"), std::nullopt, 0}});
  // This and the admission below run while the writer is still held, and the release comes after
  // them. If either had to wait for the thread that is writing, the test would hang.
  link.store_job_steps("j1", snapshot);
  link.admit_job(SchedulerMessage{job_frame("j1", "L2")}, {});
  sink.release.set_value();
  EXPECT_TRUE(sent.get());

  // The end of the first dispatch must clear just what belonged to it. If it forgot by job id
  // alone, the new lease L2 and the recorded step would be gone here.
  EXPECT_EQ(link.lease("j1"), "L2");
  auto steps = link.recorded_steps("j1");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->size(), 1u);
  // Names no attempt, so it goes out under the current lease. The sink lets it through, having
  // already held one frame.
  EXPECT_TRUE(link.send_outcome(TaskSuccess{"j1", "t", std::nullopt, 1}));
  auto again = h.frame_where(is<executor_msg::Success>(), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<executor_msg::Success>(again->message).lease, "L2");
}

// A job dispatched here again while its earlier dispatch still runs (the
// scheduler requeued it): each outcome goes out under the lease of the
// dispatch that produced it, and the earlier one's end leaves the later
// dispatch's lease and steps in place.
TEST(ExecutorSideChannelTest, TwoDispatchesOfOneJobEachAnswerUnderTheirOwnLease) {
  SchedulerHarness h;
  ExecutorAttachment a = attach(h, options(2), {"lease", "steps"});
  auto jobs = std::make_shared<BoundedChannel<DispatchedJob>>(4);
  ExecutorLink link(a, jobs);
  link.admit_job(SchedulerMessage{job_frame("j1", "L1")}, {});
  const Bytes snapshot = encode_step_snapshot({RecordedStep{"j1", 0, "k", StepKind::Run, Bytes("r"), std::nullopt, 0}});
  link.store_job_steps("j1", snapshot);
  link.admit_job(SchedulerMessage{job_frame("j1", "L2")}, {});
  // The jobs come out in the order they were admitted, each with the lease of its own dispatch,
  // although the id is the same.
  auto first = jobs->try_recv();
  auto second = jobs->try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->attempt.lease, "L1");
  EXPECT_EQ(second->attempt.lease, "L2");
  // Counts dispatches, not distinct ids: the one job j1 stands for 2.
  EXPECT_EQ(link.jobs_in_flight(), 2u);

  // Ends the earlier dispatch while the later one is still running. Its attempt selects L1, even
  // though the current lease of j1 is already L2.
  ASSERT_TRUE(link.send_outcome(TaskSuccess{"j1", "t", std::nullopt, 1, first->attempt}));
  auto earlier = h.frame_where(is<executor_msg::Success>(), 1);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(std::get<executor_msg::Success>(earlier->message).lease, "L1");
  EXPECT_EQ(link.lease("j1"), "L2");
  auto steps = link.recorded_steps("j1");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->size(), 1u);

  ASSERT_TRUE(link.send_outcome(TaskFailure{"j1", "boom", "t", 1, 0, 3, true, false, second->attempt}));
  auto later = h.frame_where(is<executor_msg::Failure>(), 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(std::get<executor_msg::Failure>(later->message).lease, "L2");
  // With the last dispatch ended, nothing is left under the id and its lease is forgotten.
  EXPECT_EQ(link.lease("j1"), std::nullopt);
  EXPECT_EQ(link.jobs_in_flight(), 0u);
}

TEST(ExecutorStepTest, DurationTexts) {
  // Whole seconds are written without a fraction, values under a second in milliseconds, and
  // others as decimal seconds: 1500 ms gives "1.5s". These texts appear in the timeout errors,
  // such as "within 100ms" above.
  EXPECT_EQ(duration_text(milliseconds(30000)), "30s");
  EXPECT_EQ(duration_text(milliseconds(5000)), "5s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tarvon

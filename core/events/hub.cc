/*
 * Fans each published job event out to the configured sinks, giving every sink its own bounded
 * channel and delivery thread, so a slow backend fills its own buffer instead of holding up the
 * publisher. Starting validates the configuration, builds the sinks and launches the threads;
 * publishing filters and queues; each thread gathers batches, delivers them and retries after
 * random delays. Shutdown closes the channels, sets a deadline the threads watch, then counts
 * whatever is unsettled as dropped. The shared statistics carry a closed flag under a mutex, which
 * decides whether the thread or the shutdown accounts for an event.
 */
#include "core/events/hub.h"

#include <algorithm>
#include <random>
#include <system_error>
#include <utility>

#include "core/base/log.h"
#include "core/base/thread_name.h"

namespace tarvon {
namespace {

using SteadyClock = std::chrono::steady_clock;

const char* outcome_word(SinkOutcome outcome) {
  switch (outcome) {
    case SinkOutcome::Rejected:
      return "rejected";
    case SinkOutcome::Failed:
      return "failed";
    case SinkOutcome::Shutdown:
      return "shutdown";
    case SinkOutcome::Delivered:
      break;
  }
  return "delivered";
}

std::atomic<uint64_t>& outcome_counter(SinkStats& stats, SinkOutcome outcome) {
  switch (outcome) {
    case SinkOutcome::Delivered:
      return stats.delivered;
    case SinkOutcome::Rejected:
      return stats.dropped_rejected;
    case SinkOutcome::Failed:
      return stats.dropped_failed;
    case SinkOutcome::Shutdown:
      break;
  }
  return stats.dropped_shutdown;
}

// Draws from 0 to bound, both included. The generator is per thread, so delivery threads need no
// lock. The bound must stay below the largest uint64_t, or the + 1 wraps to a division by zero;
// retry_delay_bound_ms gives at most 10000.
uint64_t uniform_delay_ms(uint64_t bound) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() % (bound + 1);
}

// Everything one delivery thread touches, owned by the thread itself so that
// a detached thread never reaches into a hub that is gone.
struct DeliveryJob {
  std::shared_ptr<EventsHub::EventChannel> rx;
  std::unique_ptr<EventSink> sink;
  std::string name;
  std::shared_ptr<SinkStats> stats;
  std::shared_ptr<HubShutdown> shutdown;
  uint64_t max_batch = 1;
  uint32_t max_attempts = 1;
  std::function<uint64_t(uint64_t)> draw_delay_ms;
  // Both flags are shared with the hub's sink entry, which reads them after this job has been
  // destroyed.
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<std::atomic<bool>> panicked;

  // A false from record_outcome means shutdown has already counted and logged these events, so
  // nothing is logged a second time.
  void give_up(SinkOutcome outcome, uint64_t n, const std::string& reason) {
    if (!record_outcome(*stats, outcome, n)) return;
    log_warn(kEventsHubLogTarget,
             "events sink '" + name + "' dropped " + std::to_string(n) + " event(s) as " + outcome_word(outcome) + ": " + reason);
  }

  // Empties the channel without delivering. If the statistics are already closed, give_up discards
  // the count, since shutdown has included these events in its own.
  void drain() {
    uint64_t n = 0;
    while (rx->try_recv()) ++n;
    if (n > 0) give_up(SinkOutcome::Shutdown, n, "shutdown deadline reached");
  }

  bool deadline_reached() {
    std::lock_guard<std::mutex> lock(shutdown->mu);
    return shutdown->deadline && SteadyClock::now() >= *shutdown->deadline;
  }

  // Waits until retry_at or the deadline; true when the deadline came.
  bool wait_to_retry(SteadyClock::time_point retry_at) {
    // The deadline is tested before retry_at, so when both have passed the answer is true and no
    // further attempt is made. The loop is needed because the condition variable also wakes when
    // another sink's thread ends, and because a deadline may first appear during the wait.
    std::unique_lock<std::mutex> lock(shutdown->mu);
    while (true) {
      const auto now = SteadyClock::now();
      if (shutdown->deadline && now >= *shutdown->deadline) return true;
      if (now >= retry_at) return false;
      auto until = retry_at;
      if (shutdown->deadline) until = std::min(until, *shutdown->deadline);
      shutdown->cv.wait_until(lock, until);
    }
  }

  bool stats_closed() {
    std::lock_guard<std::mutex> lock(stats->mu);
    return stats->closed;
  }

  // Settles one batch; false when the thread must drain and end.
  bool settle(const std::vector<SharedJobEvent>& batch) {
    const uint64_t n = batch.size();
    std::string last_reason;
    // With max_attempts 3, retryable answers lead to a wait of up to 100 ms, then one of up to 200
    // ms, and the third answer settles the batch as failed with no wait after it. The deadline is
    // checked before every attempt, the first included, but a deliver call in progress is not
    // interrupted.
    for (uint32_t a = 1;; ++a) {
      if (deadline_reached()) {
        give_up(SinkOutcome::Shutdown, n, "shutdown deadline reached");
        return false;
      }
      DeliveryOutcome answer;
      try {
        answer = sink->deliver(batch);
      } catch (...) {
        // An exception counts as a rejection, not a retryable failure: the batch is dropped at
        // once and the thread goes on with the next one.
        give_up(SinkOutcome::Rejected, n, "the sink backend panicked");
        return true;
      }
      switch (answer.kind) {
        case DeliveryOutcome::Kind::Delivered:
          record_outcome(*stats, SinkOutcome::Delivered, n);
          return true;
        case DeliveryOutcome::Kind::Rejected:
          give_up(SinkOutcome::Rejected, n, answer.reason);
          return true;
        case DeliveryOutcome::Kind::Retryable:
          break;
      }
      last_reason = std::move(answer.reason);
      if (a >= max_attempts) {
        give_up(SinkOutcome::Failed, n, std::to_string(a) + " attempt(s), last: " + last_reason);
        return true;
      }
      const uint64_t delay = draw_delay_ms(retry_delay_bound_ms(a));
      if (wait_to_retry(SteadyClock::now() + std::chrono::milliseconds(delay))) {
        give_up(SinkOutcome::Shutdown, n, "shutdown deadline reached while retrying: " + last_reason);
        return false;
      }
    }
  }

  void run() {
    while (true) {
      std::optional<SharedJobEvent> first = rx->recv();
      if (!first) break;
      std::vector<SharedJobEvent> batch;
      batch.push_back(std::move(*first));
      // Takes only what is already waiting, so a lone event is sent at once instead of being held
      // until the batch fills.
      while (batch.size() < max_batch) {
        auto next = rx->try_recv();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      // Closed statistics mean shutdown stopped waiting while this batch was being settled; the
      // remaining events are already counted as dropped, so they are discarded rather than
      // delivered.
      if (!settle(batch) || stats_closed()) {
        drain();
        break;
      }
    }
  }
};

void run_delivery_thread(std::unique_ptr<DeliveryJob> job) {
  name_this_thread("tarvon-events");
  try {
    job->run();
  } catch (...) {
    job->panicked->store(true);
  }
  // These two pointers are copied out because they are still needed after the job is destroyed.
  auto shutdown = job->shutdown;
  auto ended = job->ended;
  try {
    job.reset();  // the batch, the receiving end and the sink go first
  } catch (...) {
  }
  // Set before live_threads goes down, so a shutdown woken by the last thread finds the flag true
  // and joins. By then the sink is destroyed, so that join has little left to wait for.
  ended->store(true);
  {
    std::lock_guard<std::mutex> lock(shutdown->mu);
    --shutdown->live_threads;
  }
  shutdown->cv.notify_all();
}

}  // namespace

bool record_outcome(SinkStats& stats, SinkOutcome outcome, uint64_t n) {
  // The lock makes the closed test and both counter changes one step against shutdown, so an event
  // is not counted twice. With 5 queued and a batch of 3 in delivery, settling first leaves 3
  // delivered and 2 for shutdown to drop; if shutdown closes first, all 5 are dropped and a late
  // success changes nothing.
  std::lock_guard<std::mutex> lock(stats.mu);
  if (stats.closed) return false;
  stats.queued.fetch_sub(n);
  outcome_counter(stats, outcome).fetch_add(n);
  return true;
}

// Doubles from 100 ms: attempt 1 gives 100, attempt 2 gives 200, attempt 7 gives 6400, and attempt
// 8 would give 12800 but is capped at 10000. The shift is held to 32 because shifting a 64-bit
// value by 64 or more is undefined. Attempt 0 counts as 1.
uint64_t retry_delay_bound_ms(uint32_t attempt) {
  const uint32_t shift = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 32);
  return std::min<uint64_t>(uint64_t{100} << shift, 10000);
}

// All four sets must admit the event, and an empty set admits everything. An event without a
// namespace is matched as "default", while one with the empty namespace is matched as the empty
// text.
bool filter_admits_event(const Filter& filter, const JobEvent& event) {
  auto admits = [](const std::set<std::string>& set, std::string_view value) {
    return set.empty() || set.contains(std::string(value));
  };
  return admits(filter.types, event_kind_name(event.kind)) &&
         admits(filter.namespaces, event.ns ? std::string_view(*event.ns) : std::string_view("default")) &&
         admits(filter.queues, event.queue) && admits(filter.tasks, event.task);
}

std::expected<std::unique_ptr<EventsHub>, EventsConfigError> EventsHub::start(EventsConfig config,
                                                                             EventsHubOptions options) {
  if (auto valid = validate_events_config(config); !valid) return std::unexpected(valid.error());
  if (!options.draw_delay_ms) options.draw_delay_ms = uniform_delay_ms;

  // All sinks are built before any thread starts, so a failed build returns with no thread to
  // stop. built[i] belongs to config.sinks[i].
  std::vector<std::unique_ptr<EventSink>> built;
  for (const SinkConfig& sink : config.sinks) {
    auto made = options.build_sink(sink, config.source);
    if (!made) return std::unexpected(made.error());
    built.push_back(std::move(*made));
  }

  std::unique_ptr<EventsHub> hub(new EventsHub());
  hub->source_ = config.source;
  for (size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkConfig& sc = config.sinks[i];
    const Delivery& delivery = sink_delivery(sc);
    auto hs = std::make_unique<HubSink>();
    hs->name = sink_name(sc);
    hs->kind = std::string(sink_kind_word(sc));
    hs->filter = sink_filter(sc);
    hs->include_payload = sink_include_payload(sc);
    if (hs->include_payload) {
      log_warn(kEventsHubLogTarget, "events sink '" + hs->name + "' sends job payloads");
      hub->any_payload_ = true;
    }
    const uint64_t buffer = std::max<uint64_t>(delivery.buffer, 1);
    auto channel = std::make_shared<EventChannel>(static_cast<size_t>(std::min<uint64_t>(buffer, SIZE_MAX)));
    hs->stats = std::make_shared<SinkStats>();

    auto job = std::make_unique<DeliveryJob>();
    job->rx = channel;
    job->sink = std::move(built[i]);
    job->name = hs->name;
    job->stats = hs->stats;
    job->shutdown = hub->shutdown_state_;
    job->max_batch = std::max<uint64_t>(delivery.max_batch, 1);
    job->max_attempts = std::max<uint32_t>(delivery.max_attempts, 1);
    job->draw_delay_ms = options.draw_delay_ms;
    job->ended = hs->ended;
    job->panicked = hs->panicked;
    {
      // Counted before the thread exists: a thread that ended quickly would otherwise decrement
      // first and wrap the count. The catch below takes it back if no thread was created.
      std::lock_guard<std::mutex> lock(hub->shutdown_state_->mu);
      ++hub->shutdown_state_->live_threads;
    }
    try {
      hs->thread.emplace(run_delivery_thread, std::move(job));
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> lock(hub->shutdown_state_->mu);
        --hub->shutdown_state_->live_threads;
      }
      // Returning destroys the hub, whose destructor closes the channels of the sinks already
      // started.
      return std::unexpected(
          EventsConfigError::sink_build(hs->name, std::string("could not start the delivery thread: ") + e.what()));
    }
    hs->sender = std::move(channel);
    hub->sinks_.push_back(std::move(hs));
  }
  return hub;
}

// The exclusive lock waits for publishers inside the shared one, so once this returns nothing more
// can be queued. A second call finds no sender and does nothing, which lets the destructor run
// after shutdown.
void EventsHub::HubSink::close_channel() {
  std::shared_ptr<EventChannel> taken;
  {
    std::unique_lock<std::shared_mutex> lock(sender_mu);
    taken = std::move(sender);
  }
  if (taken) taken->close();
}

EventsHub::~EventsHub() {
  for (auto& hs : sinks_) {
    hs->close_channel();
    std::lock_guard<std::mutex> lock(hs->thread_mu);
    // Detached rather than joined, so destruction does not wait for a backend; destroying a
    // joinable std::thread would terminate the process.
    if (hs->thread && hs->thread->joinable()) hs->thread->detach();
    hs->thread.reset();
  }
}

void EventsHub::publish(JobEvent event) {
  SharedJobEvent whole = std::make_shared<const JobEvent>(std::move(event));
  SharedJobEvent stripped;
  for (auto& hs : sinks_) {
    if (!filter_admits_event(hs->filter, *whole)) continue;
    SharedJobEvent chosen = whole;
    if (!hs->include_payload && whole->payload) {
      // The copy without payload is made at most once per event, for the first sink that needs it,
      // and shared by the others.
      if (!stripped) stripped = std::make_shared<const JobEvent>(without_payload(*whole));
      chosen = stripped;
    }
    // Only close_channel takes this lock exclusively, so rather than wait for it the event is
    // counted as dropped by shutdown.
    std::shared_lock<std::shared_mutex> lock(hs->sender_mu, std::try_to_lock);
    if (!lock.owns_lock() || !hs->sender) {
      hs->stats->dropped_shutdown.fetch_add(1);
      continue;
    }
    // Added before sending, because the delivery thread may settle the event before try_send
    // returns, and its subtraction would then take the unsigned count below zero.
    hs->stats->queued.fetch_add(1);
    switch (hs->sender->try_send(std::move(chosen))) {
      case TrySend::Ok:
        break;
      case TrySend::Full:
        hs->stats->queued.fetch_sub(1);
        hs->stats->dropped_buffer_full.fetch_add(1);
        break;
      case TrySend::Closed:
        hs->stats->queued.fetch_sub(1);
        hs->stats->dropped_shutdown.fetch_add(1);
        break;
    }
  }
}

void EventsHub::shutdown(std::chrono::milliseconds drain) {
  // Only the first call does the work; a later one returns at once, even if the first is still
  // waiting.
  if (shut_down_.exchange(true)) return;
  // A drain the clock cannot add is taken as a century.
  constexpr auto kLongest = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
  if (drain < std::chrono::milliseconds(0)) drain = std::chrono::milliseconds(0);
  if (drain > kLongest) drain = kLongest;
  const auto deadline = SteadyClock::now() + drain;

  for (auto& hs : sinks_) hs->close_channel();
  {
    // Set under the mutex the waiting threads hold while checking it, so none can miss the
    // notification. With a drain of 0 the deadline has already passed: the wait below is skipped
    // and threads give up before their next attempt.
    std::lock_guard<std::mutex> lock(shutdown_state_->mu);
    shutdown_state_->deadline = deadline;
  }
  shutdown_state_->cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(shutdown_state_->mu);
    while (shutdown_state_->live_threads > 0 && SteadyClock::now() < deadline) {
      shutdown_state_->cv.wait_until(lock, deadline);
    }
  }

  for (auto& hs : sinks_) {
    uint64_t left = 0;
    {
      std::lock_guard<std::mutex> lock(hs->stats->mu);
      // From here record_outcome refuses this sink's thread, so the queued count, which still
      // includes a batch in delivery, can be moved to the dropped events as a whole.
      if (!hs->stats->closed) {
        hs->stats->closed = true;
        left = hs->stats->queued.exchange(0);
        hs->stats->dropped_shutdown.fetch_add(left);
      }
    }
    if (left > 0) {
      log_warn(kEventsHubLogTarget,
               "events sink '" + hs->name + "' dropped " + std::to_string(left) + " event(s): shutdown deadline reached");
    }
    std::optional<std::thread> thread;
    {
      std::lock_guard<std::mutex> lock(hs->thread_mu);
      thread = std::move(hs->thread);
      hs->thread.reset();
    }
    if (!thread || !thread->joinable()) continue;
    // Joins only a thread that has finished its job. One still inside a backend call is detached,
    // as joining it could hold shutdown past the deadline.
    if (hs->ended->load()) {
      thread->join();
      if (hs->panicked->load()) {
        log_warn(kEventsHubLogTarget, "events sink '" + hs->name + "' delivery thread panicked");
      }
    } else {
      thread->detach();
    }
  }
}

std::vector<SinkStatsRecord> EventsHub::sink_stats() const {
  std::vector<SinkStatsRecord> out;
  out.reserve(sinks_.size());
  for (const auto& hs : sinks_) {
    // The counters are read one by one without the lock, so a record taken during delivery can mix
    // moments: a batch just taken off queued may not yet appear as delivered.
    const SinkStats& s = *hs->stats;
    out.push_back(SinkStatsRecord{hs->name, hs->kind, s.delivered.load(), s.dropped_buffer_full.load(),
                                  s.dropped_rejected.load(), s.dropped_failed.load(), s.dropped_shutdown.load(),
                                  s.queued.load()});
  }
  return out;
}

}  // namespace tarvon

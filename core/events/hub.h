// EventsHub: carries job events from the publishers (poller, result
// handling, maintenance) to the configured sinks.
//
// Each sink gets a bounded channel and one delivery thread named
// "tarvon-events". publish() filters per sink, strips the payload where a
// sink does not want it (one payload-free copy per call, shared) and offers
// the event to each channel without waiting: a full channel or a hub being
// shut down is counted, never waited out. A delivery thread takes batches of
// up to max_batch, retries retryable answers with jittered exponential
// backoff up to max_attempts, and settles every batch in exactly one
// counter.
//
// Delivery is at least once within a sink's attempt budget and at most once
// across a crash: events live only in memory. While the process lives, every
// admitted event ends in delivered or one of the four drops.
//
// shutdown() closes the channels, gives the threads until the drain deadline
// and closes the counters; a thread still inside deliver() then is
// detached. A detached thread holds its sink, channel, counters and the
// shared shutdown state by shared ownership, so it outlives the hub safely,
// and its late answer changes no counter.
//
// publish, sink_stats and shutdown are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/channel.h"
#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/sink.h"

namespace tarvon {

inline constexpr const char* kEventsHubLogTarget = "tarvon_core::events::hub";

// One sink's counters. Publishers update queued, dropped_buffer_full and
// dropped_shutdown without the mutex; settling outcomes and closing hold it,
// so closing and a late outcome never both count the same events.
struct SinkStats {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped_buffer_full{0};
  std::atomic<uint64_t> dropped_rejected{0};
  std::atomic<uint64_t> dropped_failed{0};
  std::atomic<uint64_t> dropped_shutdown{0};
  std::atomic<uint64_t> queued{0};
  std::mutex mu;
  bool closed = false;  // guarded by mu; set once shutdown stopped waiting
};

enum class SinkOutcome : uint8_t { Delivered, Rejected, Failed, Shutdown };

// Under the stats mutex: unless closed, moves n events from queued to the
// outcome's counter and answers true; when closed, changes nothing.
bool record_outcome(SinkStats& stats, SinkOutcome outcome, uint64_t n);

bool filter_admits_event(const Filter& filter, const JobEvent& event);

// The upper bound of the wait after retryable attempt `attempt` (1-based):
// 100 ms, doubling, at most 10 s.
uint64_t retry_delay_bound_ms(uint32_t attempt);

// One sink's counters as read by sink_stats (each counter read on its own).
struct SinkStatsRecord {
  std::string name;
  std::string kind;
  uint64_t delivered = 0;
  uint64_t dropped_buffer_full = 0;
  uint64_t dropped_rejected = 0;
  uint64_t dropped_failed = 0;
  uint64_t dropped_shutdown = 0;
  uint64_t queued = 0;

  bool operator==(const SinkStatsRecord&) const = default;
};

// Shared by the hub and its delivery threads.
struct HubShutdown {
  std::mutex mu;
  std::condition_variable cv;
  size_t live_threads = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct EventsHubOptions {
  // Builds one sink; tests pass scripted sinks.
  std::function<SinkBuildResult(const SinkConfig&, const std::string&)> build_sink = build_event_sink;
  // The retry delay in ms, drawn from 0..bound inclusive; uniform random by
  // default.
  std::function<uint64_t(uint64_t bound)> draw_delay_ms;
};

class EventsHub {
 public:
  using EventChannel = BoundedChannel<SharedJobEvent>;

  // Validates the configuration, builds every sink in order (the first
  // failure is returned and the sinks built so far are destroyed) and starts
  // one delivery thread per sink.
  static std::expected<std::unique_ptr<EventsHub>, EventsConfigError> start(EventsConfig config,
                                                                            EventsHubOptions options = {});

  EventsHub(const EventsHub&) = delete;
  EventsHub& operator=(const EventsHub&) = delete;
  // A hub dropped without shutdown closes its channels; its threads end on
  // their own.
  ~EventsHub();

  // Never blocks, never fails.
  void publish(JobEvent event);
  // True when some sink sends payloads: publishers attach a payload only
  // then.
  bool any_payload() const { return any_payload_; }
  const std::string& source() const { return source_; }

  // Stops delivery, waiting at most `drain` for the queued events. Only the
  // first call does anything.
  void shutdown(std::chrono::milliseconds drain);

  std::vector<SinkStatsRecord> sink_stats() const;

 private:
  struct HubSink {
    std::string name;
    std::string kind;
    Filter filter;
    bool include_payload = false;
    std::shared_ptr<SinkStats> stats;
    mutable std::shared_mutex sender_mu;
    std::shared_ptr<EventChannel> sender;  // guarded by sender_mu; gone after shutdown
    std::mutex thread_mu;
    std::optional<std::thread> thread;  // guarded by thread_mu
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);

    // Takes the channel away from publishers and closes it: the delivery
    // thread drains what is queued, nothing more gets in.
    void close_channel();
  };

  EventsHub() = default;

  std::string source_;
  std::vector<std::unique_ptr<HubSink>> sinks_;
  std::shared_ptr<HubShutdown> shutdown_state_ = std::make_shared<HubShutdown>();
  bool any_payload_ = false;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tarvon

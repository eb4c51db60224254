// EventSink: one destination of job events (HTTP webhook, Redis stream,
// Kafka topic, NATS subject), as the events hub sees it.
//
// The hub hands a sink one ordered, non-empty batch at a time from the
// sink's own delivery thread, so a sink keeps whatever state it likes (a
// cached connection, a client) without a lock. deliver() blocks until it
// has an answer, bounds its waiting by the sink's own time limits, and
// reports every failure as an answer; the hub alone decides about retries.
// Destroying a sink releases its connections and waits for nothing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/events/events_config.h"
#include "core/events/job_event.h"

namespace tarvon {

struct DeliveryOutcome {
  enum class Kind : uint8_t {
    Delivered,  // every event of the batch reached the destination
    Retryable,  // nothing reached it and a later attempt may succeed
    Rejected,   // refused, or trying again cannot help
  };

  static DeliveryOutcome delivered() { return {Kind::Delivered, {}}; }
  static DeliveryOutcome retryable(std::string reason) { return {Kind::Retryable, std::move(reason)}; }
  static DeliveryOutcome rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }

  Kind kind = Kind::Delivered;
  std::string reason;  // for people: it goes into the hub's log line

  bool operator==(const DeliveryOutcome&) const = default;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) = 0;
};

using SinkBuildResult = std::expected<std::unique_ptr<EventSink>, EventsConfigError>;

// The sink of one configured entry; `source` is the events source every
// sink keeps for its CloudEvents documents. Reads the environment variables
// the entry names but connects nowhere. A kind this build cannot deliver to
// is a SinkBuild error naming the kind, never a sink that drops silently.
SinkBuildResult build_event_sink(const SinkConfig& config, const std::string& source);

}  // namespace tarvon

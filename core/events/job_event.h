// JobEvent: one thing that happened to one job (enqueued, started,
// completed, failed, retrying, dead, cancelled, sleeping), as the scheduler
// and the result handler publish it to the event hub and every sink renders
// it.
//
// An event is immutable once published: the hub shares one event among all
// the sinks that receive it, held as SharedJobEvent. A publisher fills the
// optional details it knows before it publishes; the record requires and
// forbids no combination, and absent is distinct from empty. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace tarvon {

// The numbers are stable; each kind's name is its event type.
enum class JobEventKind : uint8_t {
  Enqueued = 0,
  Started = 1,
  Completed = 2,
  Failed = 3,
  Retrying = 4,
  Dead = 5,
  Cancelled = 6,
  Sleeping = 7,
};

inline constexpr size_t kJobEventKindCount = 8;

// "job.enqueued", "job.started", ...: the type name used in the CloudEvents
// type and id, in sink filters, in subject templates and in stream entries.
std::string_view event_kind_name(JobEventKind kind);

// The kind whose name equals `text` byte for byte (no trimming, no case
// folding), or none.
std::optional<JobEventKind> parse_event_kind(std::string_view text);

struct JobEvent {
  JobEventKind kind = JobEventKind::Enqueued;
  std::string job_id;
  std::optional<std::string> ns;  // absent for the default scope
  std::string queue;
  std::string task;
  std::optional<int32_t> attempt;
  // The execution-claim epoch of the attempt; shown only inside the event id.
  std::optional<int64_t> epoch;
  std::optional<std::string> error;
  std::optional<bool> timed_out;
  std::optional<int64_t> wake_at_ms;
  std::optional<int64_t> wall_time_ns;
  std::optional<std::string> reason;
  std::optional<std::string> payload;  // the job's serialised payload, when a publisher attached it
  // When the event was made, ms since the Unix epoch; 0 for a clock that
  // reads before the epoch.
  int64_t time_ms = 0;

  // An event of `kind` with every optional detail absent, stamped now by
  // `clock`. Takes the texts by value.
  static JobEvent make(JobEventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                       std::string task, Clock& clock = system_clock());
  // The same, copying the texts passed by reference.
  static JobEvent from_parts(JobEventKind kind, const std::string& job_id, std::optional<std::string> ns,
                             const std::string& queue, const std::string& task, Clock& clock = system_clock());

  bool operator==(const JobEvent&) const = default;
};

using SharedJobEvent = std::shared_ptr<const JobEvent>;

// A copy of `event` with every field equal and the payload absent: what a
// sink that does not include payloads receives.
JobEvent without_payload(const JobEvent& event);

}  // namespace tarvon

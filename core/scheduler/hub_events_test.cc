/*
 * Runs HubEvents against a real EventsHub whose sink is replaced by one that records what it is
 * given. Each test sends announcements through the link, shuts the hub down so that pending events
 * reach the sink, and then compares the recorded events. The first test covers order, namespace
 * and fields; the second covers payloads.
 */
#include "core/scheduler/hub_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

// Shared between the sink and the test, so the events can still be read after the hub has shut
// down; both sides take the mutex.
struct Received {
  std::mutex mu;
  std::vector<JobEvent> events;
};

class EventsRecordingSink : public EventSink {
 public:
  explicit EventsRecordingSink(std::shared_ptr<Received> into) : into_(std::move(into)) {}
  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override {
    std::lock_guard<std::mutex> lock(into_->mu);
    for (const auto& e : events) into_->events.push_back(*e);
    return DeliveryOutcome::delivered();
  }

 private:
  std::shared_ptr<Received> into_;
};

std::shared_ptr<EventsHub> start_hub(std::shared_ptr<Received> into, bool include_payload) {
  EventsHubOptions options;
  // The factory ignores the sink's configuration and builds the recorder, so the Redis entry below
  // serves to pass include_payload to the hub and no server is needed.
  options.build_sink = [into](const SinkConfig&, const std::string&) -> SinkBuildResult {
    return std::make_unique<EventsRecordingSink>(into);
  };
  EventsConfig config{.sinks = {RedisSinkConfig{.name = "r", .url_env = "U", .stream = "s",
                                                .include_payload = include_payload}}};
  auto hub = EventsHub::start(std::move(config), options);
  EXPECT_TRUE(hub.has_value());
  return std::shared_ptr<EventsHub>(std::move(*hub));
}

Job events_job(std::string id, std::optional<std::string> ns) {
  Job j = testing::minimal_job(std::move(id), "mail", "send");
  j.payload = "P";
  j.retry_count = 2;
  j.ns = std::move(ns);
  return j;
}

TEST(HubEventsTest, ReportsBecomeEventsOfTheSchedulersNamespace) {
  auto got = std::make_shared<Received>();
  auto hub = start_hub(got, false);
  HubEvents link(hub, "billing");
  EXPECT_FALSE(link.carries_payloads());

  TaskFailure failure{"j1", "boom", "send", 0, 1, 3, true, true};
  ResultOutcome retrying = ResultOutcome::failed(ResultOutcomeKind::Retrying, failure, "report-q");
  retrying.wall_time_ns = 1500;
  // The queue differs from the report's "report-q", so the later check for "entry-q" shows that
  // the entry's queue is the one announced.
  InFlightEntry entry{7, "send", "entry-q", "me", 1, {}, {}, 0};
  link.emit_job_event(retrying, entry, true, 1);
  // Plans no events, which is why j0 is absent from the expected list.
  link.emit_job_event(ResultOutcome::superseded("j0"), entry, false, 0);
  // c2 has no namespace and the link's is "billing", so only c1 is announced.
  link.emit_cancelled({events_job("c1", "billing"), events_job("c2", std::nullopt)}, "dependency failed");
  link.emit_enqueued("e1", "mail", "send", "P");
  link.emit_dead(events_job("d1", "billing"), "shed");
  link.publish_started(StartedEvent{"s1", "mail", "send", 2, 9, std::nullopt});
  // Has to come before the recorded events are read, since delivery is the hub's work and may lag
  // behind publishing.
  hub->shutdown(std::chrono::seconds(20));

  std::lock_guard<std::mutex> lock(got->mu);
  std::vector<std::string> seen;
  for (const auto& e : got->events) seen.push_back(std::string(event_kind_name(e.kind)) + ":" + e.job_id);
  EXPECT_EQ(seen, (std::vector<std::string>{"job.failed:j1", "job.retrying:j1", "job.cancelled:c1", "job.enqueued:e1",
                                            "job.dead:d1", "job.started:s1"}));
  const JobEvent& failed = got->events[0];
  EXPECT_EQ(failed.ns, "billing");
  EXPECT_EQ(failed.queue, "entry-q");
  EXPECT_EQ(failed.task, "send");
  EXPECT_EQ(failed.attempt, 1);
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.timed_out, true);
  EXPECT_EQ(failed.wall_time_ns, 1500);
  // The second event of a failure must equal the first in everything but its kind, so the copy
  // changes that one field.
  JobEvent copy = failed;
  copy.kind = JobEventKind::Retrying;
  EXPECT_EQ(got->events[1], copy);
  EXPECT_EQ(got->events[2].reason, "dependency failed");
  EXPECT_EQ(got->events[2].attempt, 2);
  EXPECT_FALSE(got->events[3].payload.has_value());
  EXPECT_EQ(got->events[4].reason, "shed");
  EXPECT_EQ(got->events[5].epoch, 9);
}

TEST(HubEventsTest, PayloadTravelsOnlyWhenASinkWantsIt) {
  auto got = std::make_shared<Received>();
  auto hub = start_hub(got, true);
  HubEvents link(hub, std::nullopt);
  EXPECT_TRUE(link.carries_payloads());
  link.emit_enqueued("e1", "mail", "send", "P");
  // Here neither the job nor the link has a namespace; the two empty values compare equal, so the
  // job is announced.
  link.emit_cancelled({events_job("c1", std::nullopt)}, "expired");
  hub->shutdown(std::chrono::seconds(20));
  std::lock_guard<std::mutex> lock(got->mu);
  ASSERT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->events[0].payload, "P");
  EXPECT_EQ(got->events[1].payload, "P");
  EXPECT_EQ(got->events[1].ns, std::nullopt);
}

}  // namespace
}  // namespace tarvon

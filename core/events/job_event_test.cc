/*
 * Checks the event record itself: that kind names and numbers map to each other exactly, that a
 * new event carries only what it was given plus a clock reading, and that removing the payload
 * changes nothing else. A manual clock fixes the time, so whole events can be compared with ==.
 */
#include "core/events/job_event.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(JobEventTest, ParseEventKindMatchesNamesExactly) {
  // Near misses must give none. The last case is built with an explicit length of 9, which keeps
  // the zero byte after the 8 letters; a comparison that stopped at that byte would wrongly match
  // "job.dead".
  const std::pair<std::string, std::optional<JobEventKind>> cases[] = {
      {"job.enqueued", JobEventKind::Enqueued},
      {"job.started", JobEventKind::Started},
      {"job.completed", JobEventKind::Completed},
      {"job.failed", JobEventKind::Failed},
      {"job.retrying", JobEventKind::Retrying},
      {"job.dead", JobEventKind::Dead},
      {"job.cancelled", JobEventKind::Cancelled},
      {"job.sleeping", JobEventKind::Sleeping},
      {"JOB.DEAD", std::nullopt},
      {"job.Dead", std::nullopt},
      {"job.dead ", std::nullopt},
      {" job.failed", std::nullopt},
      {"failed", std::nullopt},
      {"job.canceled", std::nullopt},
      {"", std::nullopt},
      {std::string("job.dead\0", 9), std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_event_kind(text), want) << "'" << text << "'";
  // The numbers are the stored ones and name the same kinds.
  EXPECT_EQ(static_cast<int>(*parse_event_kind("job.dead")), 5);
  EXPECT_EQ(static_cast<int>(*parse_event_kind("job.sleeping")), 7);
  // The parser turns a name's position into the kind, so this fails if the name table repeats an
  // entry.
  for (size_t i = 0; i < kJobEventKindCount; ++i) {
    const auto kind = static_cast<JobEventKind>(i);
    EXPECT_EQ(parse_event_kind(event_kind_name(kind)), kind);
  }
}

TEST(JobEventTest, NewEventCarriesNoDetailAndIsStampedByItsClock) {
  ManualClock clock(1700000000123);
  const JobEvent e = JobEvent::make(JobEventKind::Failed, "J", "acme", "emails", "send", clock);
  EXPECT_EQ(e.kind, JobEventKind::Failed);
  EXPECT_EQ(e.job_id, "J");
  EXPECT_EQ(e.ns, "acme");
  EXPECT_EQ(e.queue, "emails");
  EXPECT_EQ(e.task, "send");
  EXPECT_EQ(e.time_ms, 1700000000123);
  // Tests presence, not value: a timed_out set to false would fail here too.
  EXPECT_FALSE(e.attempt || e.epoch || e.error || e.timed_out || e.wake_at_ms || e.wall_time_ns || e.reason ||
               e.payload);

  const std::string id = "J", queue = "emails", task = "send";
  // The manual clock stands still between the two calls, so even time_ms is equal.
  EXPECT_EQ(JobEvent::from_parts(JobEventKind::Failed, id, "acme", queue, task, clock), e);

  clock.set_now_ms(-5000);  // a clock set before 1970
  // The reading of -5000 is raised to 0.
  EXPECT_EQ(JobEvent::make(JobEventKind::Enqueued, "J", std::nullopt, "q", "t", clock).time_ms, 0);

  // The system clock: some instant after this code was written.
  EXPECT_GT(JobEvent::make(JobEventKind::Enqueued, "J", std::nullopt, "q", "t").time_ms, 1700000000000);
}

TEST(JobEventTest, WithoutPayloadKeepsEveryOtherField) {
  ManualClock clock(42);
  JobEvent e = JobEvent::make(JobEventKind::Retrying, "J", "acme", "q", "t", clock);
  // Every optional field gets a value, because without_payload() copies field by field and a
  // forgotten one shows only if it was set. A field added to JobEvent needs a value here as well.
  e.attempt = 3;
  e.epoch = 9;
  e.error = "boom";
  e.timed_out = true;
  e.wake_at_ms = 77;
  e.wall_time_ns = 1234;
  e.reason = "why";
  e.payload = "bytes";
  // A whole copy with the payload reset, made independently of the function under test.
  JobEvent expected = e;
  expected.payload.reset();
  EXPECT_EQ(without_payload(e), expected);
  EXPECT_EQ(without_payload(e).time_ms, 42);
  EXPECT_EQ(e.payload, "bytes");  // the published event is not touched

  // Events are shared read-only among sinks.
  const SharedJobEvent shared = std::make_shared<const JobEvent>(e);
  EXPECT_EQ(without_payload(*shared), expected);
}

}  // namespace
}  // namespace tarvon

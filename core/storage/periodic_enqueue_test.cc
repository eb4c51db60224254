/*
 * Checks the request and key of a periodic run against a shared sample entry, without a store. The
 * tests cover which entry fields are carried over, which settings are fixed, and how the key
 * follows name and instant.
 */
#include "core/storage/periodic_enqueue.h"

#include <gtest/gtest.h>

#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

TEST(PeriodicEnqueueTest, RequestCarriesTheEntryAndTheFixedRunSettings) {
  const PeriodicEntry e = testing::full_periodic_entry();
  const EnqueueRequest r = build_periodic_enqueue(e, 1'700'000'000'000, "periodic:nightly:1700000000000");
  EXPECT_EQ(r.task_name, "report");
  EXPECT_EQ(r.payload, *e.args);
  EXPECT_EQ(r.queue, "default");
  EXPECT_EQ(r.ns, std::optional<std::string>("tenant"));
  EXPECT_EQ(r.unique_key, std::optional<std::string>("periodic:nightly:1700000000000"));
  EXPECT_EQ(r.scheduled_at, 1'700'000'000'000);
  EXPECT_EQ(r.priority, 0);
  EXPECT_EQ(r.max_retries, 3);
  EXPECT_EQ(r.timeout_ms, 300000);
  EXPECT_TRUE(r.depends_on.empty());
  // Fields the builder never assigns must stay unset, so a periodic run gets no expiry or debounce
  // key.
  EXPECT_FALSE(r.expires_at || r.result_ttl_ms || r.metadata || r.notes || r.debounce_key || r.enqueued_by);
  EXPECT_EQ(e, testing::full_periodic_entry());  // the entry is read, not changed
}

TEST(PeriodicEnqueueTest, AbsentArgsGiveAnEmptyPayloadAndKwargsNeverReachTheRequest) {
  PeriodicEntry plain = testing::full_periodic_entry();
  plain.args.reset();
  plain.ns.reset();
  PeriodicEntry with_kwargs = plain;
  // The two entries differ only in kwargs, so any difference between the requests below would come
  // from it.
  with_kwargs.kwargs = "{\"k\": 1}";
  const EnqueueRequest a = build_periodic_enqueue(plain, 5, "k");
  const EnqueueRequest b = build_periodic_enqueue(with_kwargs, 5, "k");
  EXPECT_EQ(a.payload, "");
  EXPECT_FALSE(a.ns.has_value());
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.task_name, b.task_name);
  EXPECT_EQ(a.unique_key, b.unique_key);
}

TEST(PeriodicEnqueueTest, UniqueKeyNamesTheTaskAndTheTickInstant) {
  const PeriodicEntry e = testing::full_periodic_entry();
  // The key uses the schedule's name "nightly", not its task "report", so differently named
  // schedules of one task keep separate keys.
  EXPECT_EQ(periodic_unique_key(e, 1'700'000'000'000), "periodic:nightly:1700000000000");
  // A negative instant keeps its sign in the decimal text.
  EXPECT_EQ(periodic_unique_key(e, -5), "periodic:nightly:-5");
  EXPECT_EQ(periodic_unique_key(e, 42), periodic_unique_key(e, 42));
  EXPECT_NE(periodic_unique_key(e, 42), periodic_unique_key(e, 43));
}

}  // namespace
}  // namespace tarvon

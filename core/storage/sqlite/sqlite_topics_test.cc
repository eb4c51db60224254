// The SQLite lease transaction: opened with BEGIN IMMEDIATE, and all or
// nothing when a statement, the connection or the commit fails inside it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/fault_plan.h"
#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

struct TopicsFaultCase {
  const char* name;
  const char* needle;
  Fault fault;
  int skip;
  const char* error;
};

std::vector<std::string> topics_ids_of(const std::vector<TopicMessage>& messages) {
  std::vector<std::string> out;
  for (const TopicMessage& m : messages) out.push_back(m.id);
  return out;
}

// A log subscription "s" of topic "t" with three messages; their ids.
std::vector<std::string> three_messages(const Storage& st) {
  SubscriptionRegistration r;
  r.topic = "t";
  r.subscription_name = "s";
  r.task_name = "h";
  r.mode = TopicMode::Log;
  EXPECT_TRUE(st.register_subscription(r));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto m = st.append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(m);
    if (m) ids.push_back(m->id);
  }
  return ids;
}

// The lease takes the write lock before it reads, so that two leases of one
// subscription take turns; a begin that finds the database busy is tried
// again.
TEST(SqliteTopicLease, OpensWithBeginImmediateAndWaitsOutABusyBegin) {
  testing::RunStore s;
  const auto ids = three_messages(s.store());
  auto plan = std::make_shared<FaultPlan>();
  plan->arm("BEGIN IMMEDIATE", Fault::Busy);
  s.sqlite().pool().set_faults(plan);
  auto leased = s.store().lease_topic_messages("t", "s", 10, 60000, 1000);
  ASSERT_TRUE(leased) << leased.error().message();
  EXPECT_EQ(plan->pending(), 0u);
  EXPECT_EQ(topics_ids_of(*leased), ids);
}

TEST(SqliteTopicLease, FailureInsideTheLeaseLeavesNoDelivery) {
  const TopicsFaultCase cases[] = {
      {"second delivery busy", "INSERT INTO `topic_deliveries`", Fault::Busy, 1, "storage error: database is locked"},
      {"connection lost at the first delivery", "INSERT INTO `topic_deliveries`", Fault::ConnectionLost, 0,
       "storage error: disk I/O error"},
      {"commit busy", "COMMIT", Fault::Busy, 0, "storage error: database is locked"},
  };
  for (const TopicsFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunStore s;
    const Storage& st = s.store();
    const auto ids = three_messages(st);
    auto plan = std::make_shared<FaultPlan>();
    plan->arm(c.needle, c.fault, c.skip);
    s.sqlite().pool().set_faults(plan);
    auto failed = st.lease_topic_messages("t", "s", 10, 60000, 1000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message();
    EXPECT_EQ(plan->pending(), 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM topic_deliveries"), 0);
    // Nothing of the failed lease holds the messages back.
    auto again = st.lease_topic_messages("t", "s", 10, 60000, 1000);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(topics_ids_of(*again), ids);
    EXPECT_EQ(s.count("SELECT MAX(attempts) FROM topic_deliveries"), 1);
  }
}

}  // namespace
}  // namespace tarvon

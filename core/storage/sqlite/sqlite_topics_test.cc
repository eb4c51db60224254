// The SQLite lease transaction opens with BEGIN IMMEDIATE and waits out a
// busy begin. That a failed lease leaves nothing is asserted on every store
// by the conformance suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/fault_plan.h"
#include "core/testing/sample_records.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing_support::ids_of;

// A log subscription "s" of topic "t" with three messages; their ids.
std::vector<std::string> three_messages(const Storage& st) {
  EXPECT_TRUE(st.register_subscription(testing::log_sub("t", "s")));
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
  testing::SqliteTestStore s;
  const auto ids = three_messages(s.store());
  auto plan = std::make_shared<FaultPlan>();
  plan->arm("BEGIN IMMEDIATE", Fault::Busy);
  s.sqlite().pool().set_faults(plan);
  auto leased = s.store().lease_topic_messages("t", "s", 10, 60000);
  ASSERT_TRUE(leased) << leased.error().message();
  EXPECT_EQ(plan->pending(), 0u);
  EXPECT_EQ(ids_of(*leased), ids);
}

}  // namespace
}  // namespace tarvon

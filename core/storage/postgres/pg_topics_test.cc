// The PostgreSQL lease against a second connection that holds a message or
// its delivery row: it skips a message another lease holds instead of
// waiting, and a lease or an ack that commits while the lease waits on the
// delivery row wins over it. The shared lease behaviours are asserted in
// the conformance suite. Needs TARVON_TEST_PG_URL; skips without it, except
// where servers are required.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

constexpr int64_t kWindow = 60'000;

class PgTopicLeaseTest : public PgStoreFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgStoreFixture::SetUp());
    if (IsSkipped()) return;
    ASSERT_TRUE(store_->register_subscription(testing::log_sub("t", "s", TopicMode::Log, 1)));
    for (int i = 0; i < 2; ++i) {
      auto m = store_->append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, std::nullopt});
      ASSERT_TRUE(m) << m.error().message();
      ids_.push_back(m->id);
    }
  }
  std::vector<std::string> lease(int64_t window_ms = kWindow) {
    auto r = store_->lease_topic_messages("t", "s", 10, window_ms);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const TopicMessage& m : *r) out.push_back(m.id);
    }
    return out;
  }

  std::vector<std::string> ids_;
};

TEST_F(PgTopicLeaseTest, SkipsAMessageAnotherLeaseHoldsInsteadOfWaiting) {
  auto other = PgConn::connect(url());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->exec("BEGIN"));
  ASSERT_TRUE(other->exec("SELECT id FROM " + table("topic_messages") + " WHERE id = '" + ids_[0] + "' FOR UPDATE"));
  EXPECT_EQ(lease(), (std::vector<std::string>{ids_[1]}));
  ASSERT_TRUE(other->exec("ROLLBACK"));
  // Released: the skipped message is still there for the next lease.
  EXPECT_EQ(lease(), (std::vector<std::string>{ids_[0]}));
}

TEST_F(PgTopicLeaseTest, AnAckOrLeaseCommittedWhileTheLeaseWaitsWins) {
  struct Case {
    const char* what;
    std::string change;  // SET clause of the other connection's update
    std::string acked;
    std::optional<std::string> lease_end;  // none: the first lease's, unchanged
  };
  const std::vector<Case> cases{
      {"acked", "acked = true", "true", std::nullopt},
      {"leased elsewhere", "lease_expires_at = 9000000000000000, attempts = attempts + 1", "false",
       "9000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = PgConn::connect(url());
    ASSERT_TRUE(other) << other.error().message();
    const std::string deliveries = table("topic_deliveries");
    ASSERT_TRUE(other->exec("DELETE FROM " + deliveries));
    // Leased once, for a window that ends at once.
    ASSERT_EQ(lease(0), ids_);
    const std::string first_end =
        value(*other, "SELECT lease_expires_at FROM " + deliveries + " WHERE message_id = '" + ids_[0] + "'");
    ASSERT_TRUE(store_->ack_message("t", "s", ids_[1]));
    ASSERT_TRUE(other->exec("BEGIN"));
    ASSERT_TRUE(other->exec("UPDATE " + deliveries + " SET " + c.change + " WHERE message_id = '" + ids_[0] + "'"));
    auto second = std::async(std::launch::async, [&] { return lease(); });
    // The lease read the delivery as available and now waits for its row.
    ASSERT_TRUE(another_session_waits_on(*other));
    ASSERT_TRUE(other->exec("COMMIT"));
    EXPECT_TRUE(second.get().empty());
    EXPECT_EQ(value(*other, "SELECT acked::text FROM " + deliveries + " WHERE message_id = '" + ids_[0] + "'"),
              c.acked);
    EXPECT_EQ(value(*other, "SELECT lease_expires_at FROM " + deliveries + " WHERE message_id = '" + ids_[0] + "'"),
              c.lease_end.value_or(first_end));
  }
}

}  // namespace
}  // namespace tarvon

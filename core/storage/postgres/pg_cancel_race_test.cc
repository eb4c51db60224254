// Cancellation racing a claimer on PostgreSQL under READ COMMITTED: a job
// is either claimed and left running, or cancelled, never both. One thread
// cancels (by id, by task, by queue) while another claims the same pending
// jobs, over many rounds. Needs TARVON_TEST_PG_URL; skips without it.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/migrations/test_support.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing_support::pg_test_url;
using testing_support::unique_schema_name;

constexpr int kRounds = 20;
constexpr int kJobs = 40;

enum class Cancel { ById, ByTask, ByQueue };

class PgCancelRaceTest : public ::testing::TestWithParam<Cancel> {
 protected:
  void SetUp() override {
    TARVON_REQUIRE_PG_URL();
    schema_ = unique_schema_name("pgcancelrace");
    auto store = PostgresStorage::open(pg_test_url(), 4, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    store_.reset();
    if (schema_.empty() || pg_test_url().empty()) return;
    auto conn = PgConn::connect(pg_test_url());
    if (conn) (void)conn->exec("DROP SCHEMA IF EXISTS " + quote_pg_identifier(schema_) + " CASCADE");
  }

  std::string schema_;
  std::optional<PostgresStorage> store_;
};

TEST_P(PgCancelRaceTest, NoJobIsBothClaimedAndCancelled) {
  const Cancel how = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    const std::string queue = "q" + std::to_string(round);
    const std::string task = "t" + std::to_string(round);
    std::vector<std::string> ids;
    for (int i = 0; i < kJobs; ++i) {
      EnqueueRequest req;
      req.task_name = task;
      req.queue = queue;
      auto job = store_->enqueue(req);
      ASSERT_TRUE(job) << job.error().message();
      ids.push_back(job->id);
    }
    std::latch start(2);
    std::set<std::string> claimed;
    std::set<std::string> cancelled;
    uint64_t bulk_cancelled = 0;
    std::string claim_error;
    std::string cancel_error;
    std::thread claimer([&] {
      start.arrive_and_wait();
      for (;;) {
        auto got = store_->claim_due_jobs({queue}, now_unix_ms() + 60000, std::nullopt, 3, {});
        if (!got) {
          claim_error = got.error().message();
          return;
        }
        if (got->claimed.empty()) return;
        for (const Job& j : got->claimed) claimed.insert(j.id);
      }
    });
    start.arrive_and_wait();
    switch (how) {
      case Cancel::ById:
        for (const std::string& id : ids) {
          auto r = store_->cancel_job(id, std::nullopt);
          if (!r) {
            cancel_error = r.error().message();
            break;
          }
          if (r->first) cancelled.insert(id);
        }
        break;
      case Cancel::ByTask:
      case Cancel::ByQueue: {
        auto r = how == Cancel::ByTask ? store_->revoke_task(task) : store_->purge_queue(queue);
        if (r) bulk_cancelled = *r;
        else cancel_error = r.error().message();
        break;
      }
    }
    claimer.join();
    ASSERT_EQ(claim_error, "");
    ASSERT_EQ(cancel_error, "");

    // Every claimed job is still stored and running; the rest were archived
    // as cancelled, and the count reported matches them.
    std::set<std::string> archived_cancelled;
    for (const std::string& id : ids) {
      auto job = store_->get_job(id, std::nullopt);
      ASSERT_TRUE(job) << job.error().message();
      ASSERT_TRUE(job->has_value()) << id;
      if (claimed.contains(id)) {
        EXPECT_EQ((*job)->status, JobStatus::Running) << "round " << round << " job " << id;
        EXPECT_FALSE(cancelled.contains(id)) << "round " << round << " job " << id;
      } else {
        EXPECT_EQ((*job)->status, JobStatus::Cancelled) << "round " << round << " job " << id;
        archived_cancelled.insert(id);
      }
    }
    if (how == Cancel::ById) {
      EXPECT_EQ(cancelled, archived_cancelled) << "round " << round;
    } else {
      EXPECT_EQ(bulk_cancelled, archived_cancelled.size()) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cancellations, PgCancelRaceTest,
                         ::testing::Values(Cancel::ById, Cancel::ByTask, Cancel::ByQueue),
                         [](const ::testing::TestParamInfo<Cancel>& info) {
                           switch (info.param) {
                             case Cancel::ById: return std::string("ById");
                             case Cancel::ByTask: return std::string("ByTask");
                             case Cancel::ByQueue: return std::string("ByQueue");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace tarvon

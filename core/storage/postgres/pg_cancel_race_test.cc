// Cancellation racing a claimer on PostgreSQL under READ COMMITTED: a job
// is either claimed and left running, or cancelled, never both. One thread
// cancels (by id, by task, by queue, by expiry) while another claims the
// same pending jobs, over many rounds. Needs TARVON_TEST_PG_URL; skips
// without it.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

constexpr int kRounds = 20;
constexpr int kJobs = 40;

// ByExpiryAgainstAnExpiringClaimer: the claimer finds the jobs expired too
// and archives them itself, racing the sweep for every one of them.
enum class Cancel { ById, ByTask, ByQueue, ByExpiry, ByExpiryAgainstAnExpiringClaimer };

using PgCancelRaceTest = PgStoreFixture<::testing::TestWithParam<Cancel>, 4>;

TEST_P(PgCancelRaceTest, NoJobIsBothClaimedAndCancelled) {
  const Cancel how = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    const std::string queue = "q" + std::to_string(round);
    const std::string task = "t" + std::to_string(round);
    // Expiring jobs run out well ahead: the claimer looks at them just
    // before that instant, the sweep just after it, so both want every job.
    const int64_t expires_at = now_unix_ms() + 600000;
    const bool expiring = how == Cancel::ByExpiry || how == Cancel::ByExpiryAgainstAnExpiringClaimer;
    const int64_t claim_at = how == Cancel::ByExpiry                           ? expires_at - 1
                             : how == Cancel::ByExpiryAgainstAnExpiringClaimer ? expires_at + 1
                                                                               : now_unix_ms() + 60000;
    std::vector<std::string> ids;
    for (int i = 0; i < kJobs; ++i) {
      EnqueueRequest req;
      req.task_name = task;
      req.queue = queue;
      if (expiring) req.expires_at = expires_at;
      auto job = store_->enqueue(req);
      ASSERT_TRUE(job) << job.error().message();
      ids.push_back(job->id);
    }
    std::latch start(2);
    std::set<std::string> claimed;
    std::set<std::string> cancelled;
    std::set<std::string> claimer_expired;
    uint64_t bulk_cancelled = 0;
    std::string claim_error;
    std::string cancel_error;
    std::thread claimer([&] {
      start.arrive_and_wait();
      for (;;) {
        auto got = store_->claim_due_jobs({queue}, claim_at, std::nullopt, 3, {});
        if (!got) {
          claim_error = got.error().message();
          return;
        }
        for (const Job& j : got->expired) {
          if (!claimer_expired.insert(j.id).second) claim_error = "expired twice: " + j.id;
        }
        if (got->claimed.empty() && got->expired.empty()) return;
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
      case Cancel::ByQueue:
      case Cancel::ByExpiry:
      case Cancel::ByExpiryAgainstAnExpiringClaimer: {
        auto r = how == Cancel::ByTask    ? store_->revoke_task(task)
                 : how == Cancel::ByQueue ? store_->purge_queue(queue)
                                          : store_->expire_pending_jobs(expires_at + 1);
        if (r) bulk_cancelled = *r;
        else cancel_error = r.error().message();
        break;
      }
    }
    claimer.join();
    ASSERT_EQ(claim_error, "");
    ASSERT_EQ(cancel_error, "");

    // Past its expiry a job is never claimed.
    if (how == Cancel::ByExpiryAgainstAnExpiringClaimer) {
      EXPECT_TRUE(claimed.empty()) << "round " << round;
    }

    // Every claimed job is still stored and running; the rest were archived
    // as cancelled once, by the claimer or by the cancellation, and the
    // count the cancellation reported matches its own.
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
        if (how == Cancel::ByExpiry) {
          EXPECT_EQ((*job)->error, "expired") << "round " << round << " job " << id;
        } else if (how == Cancel::ByExpiryAgainstAnExpiringClaimer) {
          EXPECT_EQ((*job)->error, claimer_expired.contains(id) ? "expired before execution" : "expired")
              << "round " << round << " job " << id;
        }
        if (!claimer_expired.contains(id)) archived_cancelled.insert(id);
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
                         ::testing::Values(Cancel::ById, Cancel::ByTask, Cancel::ByQueue, Cancel::ByExpiry,
                                           Cancel::ByExpiryAgainstAnExpiringClaimer),
                         [](const ::testing::TestParamInfo<Cancel>& info) {
                           switch (info.param) {
                             case Cancel::ById: return std::string("ById");
                             case Cancel::ByTask: return std::string("ByTask");
                             case Cancel::ByQueue: return std::string("ByQueue");
                             case Cancel::ByExpiry: return std::string("ByExpiry");
                             case Cancel::ByExpiryAgainstAnExpiringClaimer:
                               return std::string("ByExpiryAgainstAnExpiringClaimer");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace tarvon

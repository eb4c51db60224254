// Recording quota-shed jobs on a real SQLite file.
#include <gtest/gtest.h>

#include "core/storage/build_job.h"
#include "core/storage/storage.h"
#include "core/testing/enqueue_store.h"

namespace tarvon {
namespace {

using testing::EnqueueStore;
using testing::request;

// A job with both keys, its own metadata and a topic origin in its notes, so the tests can see
// which of them survive shedding.
Job shed_job(const std::string& id, std::optional<std::string> error) {
  EnqueueRequest r = request("task", "acme");
  r.unique_key = "u";
  r.debounce_key = "d";
  r.metadata = R"({"mine":1})";
  r.notes = R"({"topic":"t","subscription":"s"})";
  Job j = build_job_with(r, id, 10);
  j.status = JobStatus::Dead;
  j.error = std::move(error);
  j.completed_at = 10;
  return j;
}

TEST(SqliteShedTest, ShedJobEndsArchivedDeadWithADeadLetterEntry) {
  EnqueueStore s;
  ASSERT_TRUE(s.storage().record_shed_jobs({shed_job("a", "over"), shed_job("b", "over too")}, R"({"shed":"quota"})"));
  EXPECT_EQ(s.count("jobs"), 0);
  // Status 4 is the stored value of Dead. Both jobs were built with a unique key, so the NULL
  // shows that recording cleared it.
  EXPECT_EQ(s.count("archived_jobs", "status = 4 AND unique_key IS NULL AND completed_at IS NOT NULL"), 2);
  EXPECT_EQ(s.query_text("SELECT error FROM archived_jobs WHERE id = 'b'"), "over too");
  // The quota's note fills metadata while the job's own metadata moves to job_metadata. Topic and
  // subscription were taken from the notes.
  EXPECT_EQ(s.count("dead_letter", "original_job_id = 'a' AND shed = 1 AND error = 'over' AND metadata = "
                                   "'{\"shed\":\"quota\"}' AND job_metadata = '{\"mine\":1}' AND topic = 't' AND "
                                   "subscription_name = 's' AND namespace = 'acme' AND origin_job_id = 'a'"),
            1);
  // The key was never held: a later unique enqueue inserts a job.
  EnqueueRequest again = request("task", "acme");
  again.unique_key = "u";
  auto out = s.storage().enqueue_unique({again});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->front().already_existed);
}

// Job a is valid and comes first, yet it leaves no row either, because the reasons are checked for
// all jobs before the first write.
TEST(SqliteShedTest, JobWithoutReasonFailsBeforeWriting) {
  EnqueueStore s;
  auto out = s.storage().record_shed_jobs({shed_job("a", "x"), shed_job("b", std::nullopt)}, "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "shed job b carries no dead-letter reason");
  EXPECT_EQ(s.count("dead_letter"), 0);
  EXPECT_EQ(s.count("archived_jobs"), 0);
}

// Job a is recorded completely before b fails, so the empty tables show that a was rolled back
// too. The one archived row left is the one planted beforehand.
TEST(SqliteShedTest, FailureRollsBackTheWholeCall) {
  EnqueueStore s;
  s.put_job("archived_jobs", "b", 2);  // the second archive insert hits its key
  auto out = s.storage().record_shed_jobs({shed_job("a", "x"), shed_job("b", "y")}, "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(s.count("dead_letter"), 0);
  EXPECT_EQ(s.count("jobs"), 0);
  EXPECT_EQ(s.count("archived_jobs"), 1);
}

}  // namespace
}  // namespace tarvon

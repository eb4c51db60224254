// What only the Redis store has in its dead-letter queue and step journal:
// the keys and scores an entry is indexed under, the dependents' archive
// move done inside the move's script (byte for byte what the store's own
// archive move writes), the journal's row format and its namespace field,
// and the sleep commit changing the stored job document rather than a copy
// read before it. Behaviours shared with the other stores are in the
// conformance suite.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/dead_letter.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/steps/redis_step_journal.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {


class RedisDeadLetterStepsTest : public testing_support::RedisStoreTest {
 protected:
  // A running job as a claim leaves it, with w1's claim of epoch 7.
  void put_running(const Job& job) {
    transaction({{"SET", keys().job(job.id), write_job_fields(job)},
                 {"SADD", keys().status_set(JobStatus::Running), job.id},
                 {"SADD", keys().jobs_by_queue(job.queue), job.id},
                 {"SADD", keys().jobs_by_task(job.task_name), job.id},
                 {"SADD", keys().namespace_index_key(job.ns), job.id},
                 {"ZADD", keys().jobs_all(), format_i64_decimal(-job.created_at), job.id},
                 {"SET", keys().exec_claim(job.id), "w1:1000.7"},
                 {"ZADD", keys().exec_claims_by_time(), "1000", job.id}});
  }
  // Whether the command that put `id` somewhere finds it there now.
  bool holds(const RedisCommand& c, const std::string& id) {
    if (c[0] == "SET") return run({"EXISTS", c[1]}).integer() == 1;
    if (c[0] == "SADD") return run({"SISMEMBER", c[1], id}).integer() == 1;
    if (c[0] == "ZADD") return !run({"ZSCORE", c[1], id}).is_nil();
    ADD_FAILURE() << "unexpected command " << c[0];
    return false;
  }
};

TEST_F(RedisDeadLetterStepsTest, AnEntryIsIndexedByItsNamespaceAndFailedAtAndLeavesTheDeadBacklogWhenDeleted) {
  Job job = testing::running_job("a0000000-0000-7000-8000-000000000001");
  job.ns = "a";
  job.notes = R"({"topic":"orders","subscription":"billing"})";
  put_running(job);
  ASSERT_TRUE(store_->move_to_dead_letter(job, "boom", std::nullopt, false));
  const RedisReply ids = run({"ZRANGE", keys().dead_letters_all(), "0", "-1", "WITHSCORES"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string id(ids.at(0).text());
  auto entry = read_record<DeadJobEntry>(run({"GET", keys().dead_letter(id)}).text());
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(std::string(ids.at(1).text()), std::to_string(entry->failed_at));
  EXPECT_EQ(keys().dead_letter_namespace_key(std::string("a")), "tarvon:dlq:by_ns:1:a");
  EXPECT_EQ(std::string(run({"ZSCORE", "tarvon:dlq:by_ns:1:a", id}).text()), std::to_string(entry->failed_at));
  const std::string dead_backlog = keys().make_key({"sub", "orders", "billing", "dead"});
  EXPECT_EQ(run({"SISMEMBER", dead_backlog, job.id}).integer(), 1);

  EXPECT_EQ(store_->delete_dead(id, std::string("b")).value(), false);  // another namespace: not there
  EXPECT_EQ(store_->delete_dead(id, std::string("a")).value(), true);
  EXPECT_EQ(store_->delete_dead(id, std::string("a")).value(), false);
  EXPECT_EQ(run({"SISMEMBER", dead_backlog, job.id}).integer(), 0);
  EXPECT_EQ(run({"EXISTS", keys().dead_letter(id), keys().dead_letters_all(), "tarvon:dlq:by_ns:1:a"}).integer(), 0);
}

// The move's script cancels and archives each pending dependent itself; the
// result must be what the store's archive move writes for that job, to the
// byte: the three changed members patched in place, every other member
// (texts that look like members included) kept.
TEST_F(RedisDeadLetterStepsTest, TheCascadeInsideTheMoveWritesWhatTheArchiveMoveWrites) {
  const Job parent = testing::running_job("p0000000-0000-7000-8000-000000000001");
  put_running(parent);
  Job child = testing::pending_job("c0000000-0000-7000-8000-000000000001", "q:1", 4000);
  child.ns = "a:b";
  child.has_deps = true;
  child.debounce_key = "grp";
  child.result_ttl_ms = 5000;
  child.progress = 40;
  child.notes = R"({"topic":"t","subscription":"s"})";
  child.error = "said \"x\\y\" ,\"error\":1 \xc3\xbc\n";
  child.metadata = R"({"error":"m","status":"Pending","completed_at":null})";
  std::vector<RedisCommand> live;
  append_new_job(keys(), child, write_job_fields(child), {parent.id}, {parent.id}, now_unix_ms(), live);
  transaction(live);

  auto ended = store_->move_to_dead_letter(parent, "boom", std::nullopt, false);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->size(), 1u);
  const int64_t now = ended->front().completed_at.value_or(0);
  Job expected = child;
  expected.status = JobStatus::Cancelled;
  expected.completed_at = now;
  expected.error = "dependency failed: " + parent.id;
  const std::string document = write_job_fields(expected);
  EXPECT_EQ(std::string(run({"GET", keys().archived(child.id)}).text()), document);

  for (const RedisCommand& c : live) {
    if (c[0] != "SET" && c[0] != "SADD" && c[0] != "ZADD") continue;
    if (c[1] == keys().job_depends_on(child.id) || c[1] == keys().job_dependents(parent.id)) continue;  // edges stay
    EXPECT_FALSE(holds(c, child.id)) << c[0] << " " << c[1];
  }
  for (const RedisCommand& c : archive_commands(keys(), expected, JobStatus::Pending, document)) {
    if (c[0] == "SADD" || c[0] == "ZADD") {
      EXPECT_TRUE(holds(c, child.id)) << c[0] << " " << c[1];
      if (c[0] == "ZADD") {
        EXPECT_EQ(std::string(run({"ZSCORE", c[1], child.id}).text()), c[2]) << c[1];
      }
    }
  }
}

TEST_F(RedisDeadLetterStepsTest, JournalRowsReadByTheirFormat) {
  const std::string id = "j0000000-0000-7000-8000-000000000001";
  const std::string hash = keys().job_steps(id);
  const std::string doc = write_step_doc("a", "run", std::string_view("\x00z", 2), std::nullopt);
  // A key entry, the total and a row under "+0": one row, at position 0.
  transaction({{"HSET", hash, "k:a", "0", "__total", "2", "+0", step_row_value(12, doc), "x", "junk"}});
  auto steps = store_->load_job_steps(id, std::nullopt);
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(steps->front(), (RecordedStep{id, 0, "a", StepKind::Run, std::string("\x00z", 2), std::nullopt, 12}));

  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {doc, "serialization error: malformed step row for job " + id + " at 1"},
      {"12x\n" + doc, "serialization error: malformed step timestamp for job " + id + " at 1"},
      {step_row_value(12, R"({"step_key":"a","kind":"run","result":"@@@@","wake_at":null})"), "json error: "},
      {step_row_value(12, "{}"), "json error: "},
  };
  for (const Case& c : cases) {
    transaction({{"HSET", hash, "1", c.value}});
    auto r = store_->load_job_steps(id, std::nullopt);
    ASSERT_FALSE(r) << c.value;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

// The journal holds no expiry while the job lives, and writes "__ns" for
// every job, the empty text for one without a namespace; the empty
// namespace is still one like any other to a load.
TEST_F(RedisDeadLetterStepsTest, TheJournalKeepsNoExpiryAndNamesOnlyARealNamespace) {
  for (const auto& ns : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(ns ? "namespace \"\"" : "no namespace");
    Job job = testing::running_job(ns ? "j0000000-0000-7000-8000-000000000002" : "j0000000-0000-7000-8000-000000000001");
    job.ns = ns;
    put_running(job);
    const StepFence fence{"w1", 0, 7, ns};
    ASSERT_TRUE(store_->commit_run_step(StepWrite{job.id, "a", "r", 0, StepKind::Run}, fence, StepLimits{}));
    auto slept = store_->commit_sleep_step(StepWrite{job.id, "nap", std::nullopt, 1, StepKind::Sleep}, fence,
                                           9'000'000'000'000, StepLimits{});
    ASSERT_TRUE(slept) << slept.error().message();
    EXPECT_EQ(run({"PTTL", keys().job_steps(job.id)}).integer(), -1);
    EXPECT_EQ(std::string(run({"HGET", keys().job_steps(job.id), "__wake"}).text()), "9000000000000");
    EXPECT_EQ(run({"HEXISTS", keys().job_steps(job.id), "__ns"}).integer(), 1);
    EXPECT_EQ(std::string(run({"HGET", keys().job_steps(job.id), "__ns"}).text()), "");
    EXPECT_EQ(store_->load_job_steps(job.id, std::string("")).value().size(), ns ? 2u : 0u);
    EXPECT_EQ(store_->load_job_steps(job.id, std::nullopt).value().size(), 2u);
  }
}

// The sleep changes the stored document: a cancel request and progress
// written after the commit read the job, right before its script runs,
// are kept; and a stored deadline that changes under a re-applied sleep is
// read again, up to three runs.
TEST_F(RedisDeadLetterStepsTest, ASleepKeepsWhatOthersWroteAndSettlesOnTheStoredDeadline) {
  Job job = testing::running_job("j0000000-0000-7000-8000-000000000001");
  job.error = "earlier";
  put_running(job);
  const StepFence fence{"w1", 0, 7, std::nullopt};
  const RedisSettings settings = db_->settings();
  const RedisKeys k = keys();
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    Job changed = job;
    changed.cancel_requested = true;
    changed.progress = 55;
    auto other = RedisConn::open(settings, RedisTimeouts{});
    EXPECT_TRUE(other);
    if (other) {
      EXPECT_TRUE(other->command({"SET", k.job(job.id), write_job_fields(changed)}));
    }
    return std::nullopt;
  });
  const StepWrite nap{job.id, "nap", std::nullopt, 0, StepKind::Sleep};
  auto slept = store_->commit_sleep_step(nap, fence, 5000, StepLimits{});
  ASSERT_TRUE(slept) << slept.error().message();
  const Job parked = read_record<Job>(run({"GET", keys().job(job.id)}).text()).value();
  EXPECT_TRUE(testing::pending_again(parked, 5000));
  EXPECT_FALSE(parked.error);
  EXPECT_TRUE(parked.cancel_requested);
  EXPECT_EQ(parked.progress, 55);

  // Back to running for a re-application whose stored deadline moves.
  struct Case {
    int moves;  // how many runs see the deadline changed under them
    std::string outcome;
  };
  for (const Case& c : {Case{1, "replayed at 7001"}, Case{3, "sleep for job " + job.id +
                                                                 " could not settle on a deadline"}}) {
    SCOPED_TRACE(c.moves);
    put_running(job);
    int runs = 0;
    store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
      if (runs++ >= c.moves) return std::nullopt;
      auto other = RedisConn::open(settings, RedisTimeouts{});
      EXPECT_TRUE(other);
      const std::string row = step_row_value(1, write_step_doc("nap", "sleep", std::nullopt, 7000 + 10 * (c.moves - 1) + runs));
      if (other) {
        EXPECT_TRUE(other->command({"HSET", k.job_steps(job.id), "0", row}));
      }
      return std::nullopt;
    });
    auto again = store_->commit_sleep_step(nap, fence, 99, StepLimits{});
    EXPECT_EQ(again ? "replayed at " + std::to_string(again->wake_at) : again.error().message(), c.outcome);
    if (again) {
      EXPECT_TRUE(again->replayed);
    }
    EXPECT_EQ(runs, std::min(c.moves + 1, 3));
  }
}

}  // namespace
}  // namespace tarvon

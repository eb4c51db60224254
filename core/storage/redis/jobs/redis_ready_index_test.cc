// What only the Redis key layout of claims has: where each pending job sits
// (the ready index, the schedule, or out of both behind its blocked_by
// set), the completion that releases waiting dependents in its own step,
// the claim's bounded move of what came due, its one verdict on a
// candidate whichever way it read the document, the expiry sweep over
// jobs:expiring, the upgrade of a key space of the single pending index,
// and a run road free of key-space scans. What claims do is held on every
// store by the conformance suite (ready_claim_conformance_test.cc).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/records/job_error.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/records/record_documents.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/sample_records.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {


constexpr int64_t kHour = 3'600'000;

EnqueueRequest due_at(int64_t at, std::string queue = "q") {
  EnqueueRequest r = testing::request("task", std::nullopt, std::move(queue));
  r.scheduled_at = at;
  return r;
}

class RedisReadyIndexTest : public testing_support::RedisStoreTest {
 protected:
  // Where live job `id` sits in its claim scope: "ready" (in its task's
  // ready index, its task's head not above it), "scheduled", "blocked" (its
  // blocked_by set exists, in neither index), "none", or "twice".
  std::string place(const std::string& id) {
    RedisReply doc = run({"GET", keys().job(id)});
    if (doc.is_nil()) return "none";
    auto job = read_record<Job>(doc.text());
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return "unreadable";
    const auto ready_at = zscore(keys().claim_ready(job->ns, job->queue, job->task_name), id);
    const bool scheduled = zscore(keys().claim_scheduled(job->ns, job->queue), id).has_value();
    const bool blocked = run({"EXISTS", keys().job_blocked_by(id)}).integer() == 1;
    if (ready_at.has_value() + scheduled + blocked > 1) return "twice";
    if (ready_at) {
      const auto head = zscore(keys().claim_heads(job->ns, job->queue), job->task_name);
      EXPECT_TRUE(head && *head <= *ready_at) << "the head of " << job->task_name << " is above job " << id;
      return "ready";
    }
    if (scheduled) return "scheduled";
    return blocked ? "blocked" : "none";
  }
  std::set<std::string> members(const std::string& key) {
    std::set<std::string> out;
    RedisReply r = run({"SMEMBERS", key});
    for (size_t i = 0; i < r.size(); ++i) out.emplace(r.at(i).text());
    return out;
  }
  Job running(const std::string& queue) {
    auto job = store_->enqueue(due_at(now_unix_ms() - 1, queue));
    EXPECT_TRUE(job) << job.error().message();
    auto got = store_->claim_due_jobs({queue}, now_unix_ms(), std::nullopt, 1, {}, std::nullopt);
    EXPECT_TRUE(got && got->claimed.size() == 1);
    return *job;
  }
};

// Each enqueue road places a job by what it waits for and when it is due:
// the plain and batch enqueue (one transaction), the unique one (a script).
TEST_F(RedisReadyIndexTest, EveryEnqueueRoadPlacesTheJobByWhatItWaitsForAndWhenItIsDue) {
  const int64_t now = now_unix_ms();
  const Job live_dep = running("deps");
  const Job done_dep = running("deps2");
  ASSERT_TRUE(store_->complete_job(done_dep.id, std::nullopt, std::nullopt));
  struct Case {
    const char* name;
    int64_t at;
    std::vector<std::string> depends_on;
    std::string want;
  };
  const Case cases[] = {
      {"due", now - 10, {}, "ready"},
      {"due later", now + kHour, {}, "scheduled"},
      {"waiting on a running job", now - 10, {live_dep.id}, "blocked"},
      {"waiting on a running job, due later", now + kHour, {live_dep.id}, "blocked"},
      {"on a complete job", now - 10, {done_dep.id}, "ready"},
  };
  using Road = std::function<Result<Job>(const EnqueueRequest&)>;
  const std::pair<const char*, Road> roads[] = {
      {"enqueue", [&](const EnqueueRequest& r) { return store_->enqueue(r); }},
      {"unique", [&](const EnqueueRequest& r) -> Result<Job> {
         EnqueueRequest u = r;
         u.unique_key = new_uuid7();
         auto got = store_->enqueue_unique(u);
         if (!got) return fail(std::move(got.error()));
         return got->job;
       }},
  };
  for (const auto& [road, enqueue] : roads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road) + ": " + c.name);
      EnqueueRequest r = due_at(c.at);
      r.priority = 7;
      r.depends_on = c.depends_on;
      auto job = enqueue(r);
      ASSERT_TRUE(job) << job.error().message();
      EXPECT_EQ(place(job->id), c.want);
      if (c.want == "ready") {
        EXPECT_EQ(zscore(keys().claim_ready(std::nullopt, "q", "task"), job->id), queue_score(7, c.at));
      } else if (c.want == "scheduled") {
        EXPECT_EQ(zscore(keys().claim_scheduled(std::nullopt, "q"), job->id), static_cast<double>(c.at));
      } else {
        EXPECT_EQ(members(keys().job_blocked_by(job->id)), std::set<std::string>{live_dep.id});
      }
    }
  }
  EnqueueRequest expiring = due_at(now - 10);
  expiring.expires_at = now + kHour;
  auto job = store_->enqueue(expiring);
  ASSERT_TRUE(job);
  EXPECT_EQ(zscore(keys().jobs_expiring(), job->id), static_cast<double>(now + kHour));
  // A debounced job starts its window in the schedule.
  EnqueueRequest grouped = due_at(0);
  grouped.debounce_key = "grp";
  auto debounced = store_->enqueue_debounced(grouped, DebounceOptions{60'000, 600'000, std::nullopt, false});
  ASSERT_TRUE(debounced) << debounced.error().message();
  EXPECT_EQ(place(debounced->id), "scheduled");
}

// The completion of a dependency releases, in its own script run, each
// dependent that waited for it alone: to the ready index when due, to the
// schedule when not; one still waiting for another keeps its set.
TEST_F(RedisReadyIndexTest, ACompletionReleasesTheDependentsItWasTheLastToHoldBack) {
  const int64_t now = now_unix_ms();
  const Job a = running("deps");
  const Job d = running("deps");
  auto enqueue = [&](int64_t at, std::vector<std::string> deps) {
    EnqueueRequest r = due_at(at);
    r.depends_on = std::move(deps);
    auto job = store_->enqueue(r);
    EXPECT_TRUE(job) << job.error().message();
    return *job;
  };
  const Job alone = enqueue(now - 10, {a.id});
  const Job later = enqueue(now + kHour, {a.id});
  const Job both = enqueue(now - 10, {a.id, d.id});
  ASSERT_TRUE(store_->complete_job(a.id, std::nullopt, std::nullopt));
  EXPECT_EQ(place(alone.id), "ready");
  EXPECT_EQ(place(later.id), "scheduled");
  EXPECT_EQ(place(both.id), "blocked");
  EXPECT_EQ(members(keys().job_blocked_by(both.id)), std::set<std::string>{d.id});
  auto fenced = store_->complete_jobs_fenced({FencedCompletion{d.id, "task", std::nullopt, 1, std::nullopt}},
                                             std::nullopt);
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_EQ(place(both.id), "ready");
}

// Two completions of one batch that together release a dependent check,
// before the batch's first write, where that dependent goes: with its
// ready index of another type the batch is refused and nothing is written
// (neither sees itself as the dependent's last holder before the writes).
TEST_F(RedisReadyIndexTest, ABatchWhoseCompletionsTogetherReleaseADependentChecksItsPlaceFirst) {
  const Job a = running("deps");
  const Job d = running("deps");
  EnqueueRequest r = due_at(now_unix_ms() - 10);
  r.depends_on = {a.id, d.id};
  auto both = store_->enqueue(r);
  ASSERT_TRUE(both) << both.error().message();
  const std::string ready = keys().claim_ready(std::nullopt, "q", "task");
  run({"SET", ready, "not a zset"});
  auto done = store_->complete_jobs({{a.id, "task", std::nullopt, 1}, {d.id, "task", std::nullopt, 1}},
                                    std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("refused before any write"), std::string::npos) << done.error().message();
  for (const Job& held : {a, d}) {
    auto job = store_->get_job(held.id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, JobStatus::Running) << held.id;
  }
  EXPECT_EQ(members(keys().job_blocked_by(both->id)), (std::set<std::string>{a.id, d.id}));
  run({"DEL", ready});
  ASSERT_TRUE(store_->complete_jobs({{a.id, "task", std::nullopt, 1}, {d.id, "task", std::nullopt, 1}},
                                    std::nullopt));
  EXPECT_EQ(place(both->id), "ready");
}

// A claim moves at most 1000 jobs that came due from the schedule, the
// earliest first; a job the ready index holds before its time by the
// claim's clock goes back to the schedule, unclaimed.
TEST_F(RedisReadyIndexTest, TheClaimMovesWhatCameDueBoundedAndSendsBackWhatIsNotDue) {
  const int64_t now = now_unix_ms();
  std::vector<EnqueueRequest> later;
  for (int i = 0; i < 1200; ++i) later.push_back(due_at(now + kHour + i));
  ASSERT_TRUE(store_->enqueue_batch(later));
  ASSERT_EQ(run({"ZCARD", keys().claim_scheduled(std::nullopt, "q")}).integer(), 1200);
  auto first = store_->claim_due_jobs({"q"}, now + 2 * kHour, std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->claimed.size(), 1u);
  EXPECT_EQ(first->claimed[0].scheduled_at, now + kHour);
  EXPECT_EQ(run({"ZCARD", keys().claim_scheduled(std::nullopt, "q")}).integer(), 200);
  EXPECT_EQ(run({"ZCARD", keys().claim_ready(std::nullopt, "q", "task")}).integer(), 999);
  auto second = store_->claim_due_jobs({"q"}, now + 2 * kHour, std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(run({"ZCARD", keys().claim_scheduled(std::nullopt, "q")}).integer(), 0);

  auto early = store_->enqueue(due_at(now - 10, "skew"));
  ASSERT_TRUE(early);
  auto behind = store_->claim_due_jobs({"skew"}, now - 1000, std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->claimed.empty());
  EXPECT_EQ(place(early->id), "scheduled");
  auto on_time = store_->claim_due_jobs({"skew"}, now, std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(on_time);
  ASSERT_EQ(on_time->claimed.size(), 1u);
  EXPECT_EQ(on_time->claimed[0].id, early->id);
}

// The claim reads a short document in a few plain searches and a long one
// (past the 64 KiB a claim reads whole) by decoding what is not its
// payload; either reading ends in the one verdict (candidate_verdict.lua):
// a job not due by the claim's clock goes back to the schedule, one past
// its expiry is ended, one found waiting on a dependency leaves the ready
// index for its blocked_by set, and the others are claimed.
TEST_F(RedisReadyIndexTest, EachVerdictOfTheClaimIsTheSameOnAShortAndALongDocument) {
  const int64_t now = now_unix_ms();
  struct Case {
    const char* name;
    int64_t claim_at;
    std::optional<int64_t> expires_at;
    bool waits;  // its document says it has dependencies and its blocked_by set is there
    std::string want;
  };
  const Case cases[] = {
      {"due", now, std::nullopt, false, "claimed"},
      {"not due by the claim's clock", now - 1000, std::nullopt, false, "scheduled"},
      {"past its expiry", now, now - 5, false, "expired"},
      {"expiring at the claim's instant", now, now, false, "claimed"},
      {"waiting on a dependency", now, std::nullopt, true, "blocked"},
      {"expired and waiting: expiry first", now, now - 5, true, "expired"},
  };
  for (const size_t payload_bytes : {size_t{1}, size_t{32'768}}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + ", payload of " + std::to_string(payload_bytes) + " bytes");
      const std::string queue = "v" + std::to_string(payload_bytes) + "-" + std::to_string(i);
      EnqueueRequest r = due_at(now - 10, queue);
      r.payload = Bytes(payload_bytes, 'p');
      r.expires_at = c.expires_at;
      auto job = store_->enqueue(r);
      ASSERT_TRUE(job) << job.error().message();
      ASSERT_EQ(run({"STRLEN", keys().job(job->id)}).integer() > 65'536, payload_bytes > 1);
      if (c.waits) {
        std::string doc(run({"GET", keys().job(job->id)}).text());
        const std::string flag = "\"has_deps\":false";
        const size_t at = doc.rfind(flag);
        ASSERT_NE(at, std::string::npos);
        doc.replace(at, flag.size(), "\"has_deps\":true");
        run({"SET", keys().job(job->id), doc});
        run({"SADD", keys().job_blocked_by(job->id), "dependency"});
      }
      auto got = store_->claim_due_jobs({queue}, c.claim_at, std::nullopt, 1, {}, std::nullopt);
      ASSERT_TRUE(got) << got.error().message();
      std::string seen = place(job->id);
      if (got->claimed.size() == 1 && got->claimed[0].id == job->id) seen = "claimed";
      if (got->expired.size() == 1 && got->expired[0].id == job->id) seen = "expired";
      EXPECT_EQ(seen, c.want);
      EXPECT_EQ(got->claimed.size() + got->expired.size(), c.want == "claimed" || c.want == "expired" ? 1u : 0u);
    }
  }
}

// The expiry sweep reads jobs:expiring: the pending jobs past their expiry
// are ended, the running ones ahead of them in that index stepped over
// (more than a page of them) and kept.
TEST_F(RedisReadyIndexTest, TheExpirySweepEndsThePendingJobsPastTheirExpiryBehindRunningOnes) {
  const int64_t now = now_unix_ms();
  std::vector<EnqueueRequest> soon;
  for (int i = 0; i < 501; ++i) {
    EnqueueRequest r = due_at(now - 10, "run");
    r.expires_at = now + 1;
    soon.push_back(r);
  }
  ASSERT_TRUE(store_->enqueue_batch(soon));
  for (size_t running = 0; running < 501;) {
    auto claimed = store_->claim_due_jobs({"run"}, now, std::nullopt, 100, {}, std::nullopt);
    ASSERT_TRUE(claimed);
    ASSERT_FALSE(claimed->claimed.empty());
    running += claimed->claimed.size();
  }
  std::vector<std::string> waiting;
  for (int i = 0; i < 3; ++i) {
    EnqueueRequest r = due_at(now - 10, "wait");
    r.expires_at = now + 2;
    auto job = store_->enqueue(r);
    ASSERT_TRUE(job);
    waiting.push_back(job->id);
  }
  auto ended = store_->expire_pending_jobs(now + 10);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 3u);
  for (const std::string& id : waiting) EXPECT_EQ(run({"EXISTS", keys().archived(id)}).integer(), 1) << id;
  EXPECT_EQ(run({"ZCARD", keys().jobs_expiring()}).integer(), 501);
  EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Running)}).integer(), 501);
}

// ---- The upgrade of a key space of the single pending index. ----

class RedisUpgradeTest : public RedisReadyIndexTest {
 protected:
  // A live job as the earlier layout wrote it: its document and indexes,
  // and, pending, its entry in queue:<q>:pending.
  void put_v1(const Job& job, const std::vector<std::string>& depends_on = {}) {
    const RedisKeys& k = keys();
    std::vector<RedisCommand> cmds = {{"SET", k.job(job.id), write_job_fields(job)},
                                      {"SADD", k.status_set(job.status), job.id},
                                      {"SADD", k.jobs_by_queue(job.queue), job.id},
                                      {"SADD", k.namespace_index_key(job.ns), job.id},
                                      {"ZADD", k.jobs_all(), format_i64_decimal(-job.created_at), job.id}};
    if (job.status == JobStatus::Pending) {
      cmds.push_back({"ZADD", k.queue_pending_v1(job.queue), format_f64_text(queue_score(job.priority, job.scheduled_at)),
                      job.id});
    }
    for (const std::string& d : depends_on) {
      cmds.push_back({"SADD", k.job_depends_on(job.id), d});
      cmds.push_back({"SADD", k.job_dependents(d), job.id});
    }
    transaction(cmds);
  }
  // Every key of the layout the upgrade writes, with its content.
  std::map<std::string, std::string> layout() {
    std::map<std::string, std::string> out;
    for (const std::string& key : {keys().claim_ready(std::nullopt, "q", "task"), keys().claim_heads(std::nullopt, "q"),
                                   keys().claim_scheduled(std::nullopt, "q"), keys().jobs_expiring(),
                                   keys().jobs_with_errors()}) {
      RedisReply r = run({"ZRANGE", key, "0", "-1", "WITHSCORES"});
      for (size_t i = 0; i + 1 < r.size(); i += 2) out[key + " " + std::string(r.at(i).text())] = r.at(i + 1).text();
    }
    for (const char* id : {"blocked", "freed"}) {
      for (const std::string& m : members(keys().job_blocked_by(id))) out[std::string(id) + " waits"] += m + ",";
    }
    return out;
  }
};

TEST_F(RedisUpgradeTest, OpeningPlacesTheJobsOfTheSinglePendingIndexOnceAndMarksTheKeySpace) {
  const int64_t now = now_unix_ms();
  put_v1(testing::pending_job("due", "q", now - 1000));
  put_v1(testing::pending_job("later", "q", now + kHour));
  Job runner = testing::running_job("runner", now - 10);
  runner.expires_at = now + kHour;
  put_v1(runner);
  Job blocked = testing::pending_job("blocked", "q", now - 1000);
  blocked.has_deps = true;
  put_v1(blocked, {"runner"});
  Job done = testing::pending_job("done", "x");
  done.status = JobStatus::Complete;
  done.completed_at = now - 5;
  transaction({{"SET", keys().archived("done"), write_job_fields(done)}});
  Job freed = testing::pending_job("freed", "q", now - 1000, 5);
  freed.has_deps = true;
  put_v1(freed, {"done", "gone"});
  PeriodicEntry schedule = testing::full_periodic_entry();
  schedule.ns.reset();
  transaction({{"SET", keys().make_key({"periodic", "-", schedule.name}), encode_periodic_entry(schedule)},
               {"ZADD", keys().queue_pending_v1("stale"), "1", "nobody"},
               {"RPUSH", keys().job_errors("runner"), write_record(JobError{"e1", "runner", 0, "x", 50})},
               {"RPUSH", keys().job_errors("runner"), write_record(JobError{"e2", "runner", 1, "x", 40})},
               {"DEL", keys().keyspace_version()}});

  auto opened = open_store();
  ASSERT_TRUE(opened);
  EXPECT_EQ(run({"GET", keys().keyspace_version()}).text(), std::to_string(kRedisKeyspaceVersion));
  EXPECT_EQ(place("due"), "ready");
  EXPECT_EQ(zscore(keys().claim_ready(std::nullopt, "q", "task"), "freed"), queue_score(5, now - 1000));
  EXPECT_EQ(place("later"), "scheduled");
  EXPECT_EQ(place("blocked"), "blocked");
  EXPECT_EQ(members(keys().job_blocked_by("blocked")), std::set<std::string>{"runner"});
  EXPECT_EQ(place("runner"), "none");
  EXPECT_EQ(zscore(keys().jobs_expiring(), "runner"), static_cast<double>(now + kHour));
  EXPECT_EQ(zscore(keys().jobs_with_errors(), "runner"), 40.0);
  for (const char* queue : {"q", "stale"}) EXPECT_EQ(run({"EXISTS", keys().queue_pending_v1(queue)}).integer(), 0);
  auto schedules = opened->list_periodic(std::nullopt);
  ASSERT_TRUE(schedules) << schedules.error().message();
  ASSERT_EQ(schedules->size(), 1u);
  EXPECT_EQ(schedules->front(), schedule);

  // Again, as after an open that failed before its marker: nothing moves.
  const auto first = layout();
  run({"DEL", keys().keyspace_version()});
  ASSERT_TRUE(open_store());
  EXPECT_EQ(layout(), first);

  auto claimed = opened->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().message();
  std::set<std::string> ids;
  for (const Job& j : claimed->claimed) ids.insert(j.id);
  EXPECT_EQ(ids, (std::set<std::string>{"due", "freed"}));
}

// A key space of version 2 (one ready index and one schedule per queue,
// every namespace's and task's jobs together) opens into claim scopes:
// each job keeps its place (ready, scheduled, blocked) and is claimed in
// dispatch order by a worker of its own namespace. An open that fails
// midway leaves the marker at 2 and the jobs it placed where they are; the
// next open places the rest, once, and drops the old indexes.
TEST_F(RedisUpgradeTest, OpeningAVersion2KeySpaceSplitsItsQueueIndexesByNamespaceAndTask) {
  const int64_t now = now_unix_ms();
  const RedisKeys& k = keys();
  auto put_v2 = [&](Job job, const std::string& task, const std::optional<std::string>& ns,
                    const std::vector<std::string>& waits = {}) {
    job.task_name = task;
    job.ns = ns;
    std::vector<RedisCommand> cmds = {{"SET", k.job(job.id), write_job_fields(job)},
                                      {"SADD", k.status_set(job.status), job.id},
                                      {"SADD", k.jobs_by_queue(job.queue), job.id},
                                      {"SADD", k.jobs_by_task(job.task_name), job.id},
                                      {"SADD", k.namespace_index_key(job.ns), job.id},
                                      {"ZADD", k.jobs_all(), format_i64_decimal(-job.created_at), job.id}};
    if (job.expires_at) cmds.push_back({"ZADD", k.jobs_expiring(), format_i64_decimal(*job.expires_at), job.id});
    if (!waits.empty()) {
      for (const std::string& d : waits) {
        cmds.push_back({"SADD", k.job_depends_on(job.id), d});
        cmds.push_back({"SADD", k.job_blocked_by(job.id), d});
      }
    } else if (job.status == JobStatus::Pending && job.scheduled_at <= now) {
      cmds.push_back({"ZADD", k.queue_ready_v2(job.queue), format_f64_text(queue_score(job.priority, job.scheduled_at)),
                      job.id});
    } else if (job.status == JobStatus::Pending) {
      cmds.push_back({"ZADD", k.queue_scheduled_v2(job.queue), format_i64_decimal(job.scheduled_at), job.id});
    }
    transaction(cmds);
  };
  put_v2(testing::running_job("runner", now - 10), "a", std::nullopt);
  put_v2(testing::pending_job("a1", "q", now - 3000), "a", std::nullopt);
  Job b1 = testing::pending_job("b1", "q", now - 2000);
  b1.expires_at = now + kHour;
  put_v2(b1, "b", std::nullopt);
  put_v2(testing::pending_job("a2", "q", now - 1000, 5), "a", std::nullopt);
  put_v2(testing::pending_job("b2", "q", now - 4000), "b", std::nullopt);
  put_v2(testing::pending_job("later", "q", now + kHour), "a", std::nullopt);
  Job waiting = testing::pending_job("waiting", "q", now - 5000, 9);
  waiting.has_deps = true;
  put_v2(waiting, "b", std::nullopt, {"runner"});
  put_v2(testing::pending_job("other", "q", now - 6000), "a", std::string("B"));
  // The expiry index of the wrong type fails the walk before its first
  // write.
  transaction({{"SET", k.keyspace_version(), "2"}, {"DEL", k.jobs_expiring()}, {"SET", k.jobs_expiring(), "x"}});
  auto failed = RedisStorage::open(db_->url(), std::string(kRedisKeyPrefix));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(k.jobs_expiring() + " is not a zset"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(run({"GET", k.keyspace_version()}).text(), "2");
  EXPECT_EQ(run({"EXISTS", k.queue_ready_v2("q")}).integer(), 1);

  run({"DEL", k.jobs_expiring()});
  auto opened = open_store();
  ASSERT_TRUE(opened);
  EXPECT_EQ(run({"GET", k.keyspace_version()}).text(), std::to_string(kRedisKeyspaceVersion));
  for (const char* id : {"a1", "b1", "a2", "b2", "other"}) EXPECT_EQ(place(id), "ready") << id;
  EXPECT_EQ(place("later"), "scheduled");
  EXPECT_EQ(place("waiting"), "blocked");
  EXPECT_EQ(place("runner"), "none");
  EXPECT_EQ(zscore(k.jobs_expiring(), "b1"), static_cast<double>(now + kHour));
  for (const std::string& old : {k.queue_ready_v2("q"), k.queue_scheduled_v2("q")}) {
    EXPECT_EQ(run({"EXISTS", old}).integer(), 0) << old;
  }

  auto claimed = opened->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().message();
  std::vector<std::string> order;
  for (const Job& j : claimed->claimed) order.push_back(j.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2", "a1", "b1"}));
  auto other = opened->claim_due_jobs({"q"}, now, std::string("B"), 10, {}, std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(other->claimed.size(), 1u);
  EXPECT_EQ(other->claimed[0].id, "other");
}

TEST_F(RedisUpgradeTest, AKeySpaceOfALaterOrUnknownLayoutIsRefused) {
  const std::string later = std::to_string(kRedisKeyspaceSameLayoutVersion + 1);
  for (const char* marker : {later.c_str(), "two", ""}) {
    SCOPED_TRACE(marker);
    run({"SET", keys().keyspace_version(), marker});
    auto opened = RedisStorage::open(db_->url(), std::string(kRedisKeyPrefix));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Config);
    EXPECT_NE(opened.error().message().find("layout version"), std::string::npos) << opened.error().message();
  }
}

// ---- A claim reads only what it may run. ----

// The commands the server ran since the last CONFIG RESETSTAT, the ones
// scripts call included, summed over every command.
int64_t commands_run(RedisConn& conn) {
  auto stats = conn.command({"INFO", "commandstats"});
  EXPECT_TRUE(stats) << stats.error().text;
  if (!stats) return -1;
  const std::string text(stats->text());
  int64_t total = 0;
  for (size_t at = text.find("calls="); at != std::string::npos; at = text.find("calls=", at + 6)) {
    total += std::stoll(text.substr(at + 6));
  }
  return total;
}

using RedisClaimReadsTest = testing_support::OwnRedisServerTest;
using RedisRunRoadScanTest = testing_support::OwnRedisServerTest;

// On a server of its own: a claim behind 100,000 pending jobs of a held
// task, and one of namespace B behind 2,000 due jobs of namespace A on the
// same queue, each run a few dozen commands, the same as on an empty
// queue; stepping over the backlog would run one or more per job.
TEST_F(RedisClaimReadsTest, AClaimRunsNoCommandPerJobOfAHeldTaskOrAnotherNamespace) {
  RedisStorage& store = *store_;
  std::optional<RedisConn>& conn = conn_;
  const int64_t now = now_unix_ms();
  EnqueueRequest held = due_at(now - 10, "busy");
  held.task_name = "held";
  held.priority = 10;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.enqueue_batch(std::vector<EnqueueRequest>(5000, held)));
  EnqueueRequest of_a = due_at(now - 10, "shared");
  of_a.ns = "A";
  of_a.priority = 10;
  ASSERT_TRUE(store.enqueue_batch(std::vector<EnqueueRequest>(2000, of_a)));
  for (const char* queue : {"busy", "shared", "empty"}) {
    EnqueueRequest one = due_at(now - 10, queue);
    if (std::string(queue) == "shared") one.ns = "B";
    ASSERT_TRUE(store.enqueue(one));
  }
  ClaimOptions holding;
  holding.excluded_tasks = {"held"};
  const struct {
    const char* queue;
    std::optional<std::string> ns;
    ClaimOptions options;
  } claims[] = {{"empty", std::nullopt, {}}, {"busy", std::nullopt, holding}, {"shared", std::string("B"), {}}};
  int64_t on_empty = 0;
  for (const auto& c : claims) {
    SCOPED_TRACE(c.queue);
    ASSERT_TRUE(conn->command({"CONFIG", "RESETSTAT"}));
    auto got = store.claim_due_jobs({c.queue}, now, c.ns, 10, c.options, std::string("w1"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->claimed.size(), 1u);
    const int64_t run = commands_run(*conn);
    if (on_empty == 0) on_empty = run;
    std::printf("[claim reads] queue %s: %lld commands\n", c.queue, static_cast<long long>(run));
    EXPECT_LE(run, on_empty + 10) << "commands of a claim on an otherwise empty queue: " << on_empty;
  }
  EXPECT_LE(on_empty, 60);
}

// ---- The run road issues no key-space scan. ----

// On a server of its own, whose command counts nothing else touches: the
// start of a worker (its periodic schedules listed), the claim,
// completion, failure and retry of jobs with dependencies and expiries,
// and the maintenance passes over them (expiry, error history, archive
// lifetimes, claims, due schedules), send no SCAN or KEYS, whatever the
// store holds. The one scan of the key space a worker makes, the
// retention pass's sweep for the unique-key entries an older build left
// (redis_upgrade.h), comes once in ten minutes: here in its rest, as every
// other pass finds it.
TEST_F(RedisRunRoadScanTest, TheRunRoadAndItsMaintenanceSendNoKeySpaceScan) {
  RedisStorage& store = *store_;
  std::optional<RedisConn>& conn = conn_;
  ASSERT_TRUE(conn->command({"SET", store.keys().unique_sweep(), "1", "PX", "600000"}));
  ASSERT_TRUE(conn->command({"CONFIG", "RESETSTAT"}));

  const int64_t now = now_unix_ms();
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 40; ++i) {
    EnqueueRequest r = due_at(now - 10);
    if (i % 4 == 0) r.expires_at = now + kHour;
    if (i % 5 == 0) r.scheduled_at = now + kHour;
    batch.push_back(r);
  }
  auto jobs = store.enqueue_batch(batch);
  ASSERT_TRUE(jobs) << jobs.error().message();
  EnqueueRequest waiting = due_at(now - 10);
  waiting.depends_on = {jobs->front().id};
  ASSERT_TRUE(store.enqueue(waiting));
  for (int round = 0; round < 3; ++round) {
    auto got = store.claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("w1"));
    ASSERT_TRUE(got) << got.error().message();
    for (size_t i = 0; i < got->claimed.size(); ++i) {
      const Job& j = got->claimed[i];
      if (i % 2 == 0) {
        ASSERT_TRUE(store.complete_job(j.id, std::nullopt, std::nullopt));
      } else {
        ASSERT_TRUE(store.record_job_error(j.id, 0, "boom", std::nullopt));
        ASSERT_TRUE(store.schedule_retry(j.id, now + 5, std::nullopt));
      }
    }
  }
  ASSERT_TRUE(store.register_periodic(PeriodicRegistration{"nightly", "task", "0 3 * * *", std::nullopt, std::nullopt,
                                                           "q", std::nullopt, std::nullopt, now + kHour, true}));
  auto schedules = store.list_periodic(std::nullopt);
  ASSERT_TRUE(schedules) << schedules.error().message();
  EXPECT_EQ(schedules->size(), 1u);
  ASSERT_TRUE(store.list_due_periodic(now + 2 * kHour, std::nullopt));
  ASSERT_TRUE(store.expire_pending_jobs(now + 2 * kHour));
  ASSERT_TRUE(store.purge_job_errors(now + kHour));
  ASSERT_TRUE(store.purge_completed_with_ttl(now + kHour));
  ASSERT_TRUE(store.purge_execution_claims(now + kHour));
  ASSERT_TRUE(store.list_overdue_jobs(now, std::nullopt));

  auto stats = conn->command({"INFO", "commandstats"});
  ASSERT_TRUE(stats) << stats.error().text;
  const std::string text(stats->text());
  EXPECT_NE(text.find("cmdstat_evalsha:"), std::string::npos) << text;
  for (const char* scan : {"cmdstat_scan:", "cmdstat_keys:"}) EXPECT_EQ(text.find(scan), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvon

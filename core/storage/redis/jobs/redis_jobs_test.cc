// What only the Redis store has on the job road: the keys and scores one
// enqueue writes, a transaction lost with its connection, wake-ups refused
// by the server's ACL or merged per queue, the push-dispatch listener, and
// races between real processes on one database. Behaviours shared with the
// other stores are in the conformance suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/backoff.h"
#include "core/base/channel.h"
#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/scheduler/loop_signals.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/redis/jobs/enqueue/redis_enqueue_one.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_wake_listener.h"
#include "core/storage/storage.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/log_capture.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::BusyScript;
using testing_support::OwnRedisServer;
using testing_support::ChildProcess;

// The shared request of task "task" in `queue`, due at `at` (now for 0).
EnqueueRequest request(std::string queue = "default", int64_t at = 0, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = testing::request("task", std::move(ns), std::move(queue));
  if (at != 0) r.scheduled_at = at;
  return r;
}

class RedisJobsTest : public testing_support::RedisStoreTest {
 protected:
  bool member(const std::string& set, const std::string& id) { return run({"SISMEMBER", set, id}).integer() == 1; }

};

// The queue score clamps the priority to 0..999: 5 and -3 and 5000.
TEST_F(RedisJobsTest, EnqueueWritesTheJobsKeysWithThePriorityClampedInTheScore) {
  constexpr int64_t kAt = 1'700'000'000'000;
  const struct {
    int32_t priority;
    double score;
  } cases[] = {{5, 995e13 + kAt}, {5000, 1e13 + kAt}, {-3, 1000e13 + kAt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    EnqueueRequest r = request("default", kAt);
    r.priority = c.priority;
    auto job = store_->enqueue(r);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(zscore(keys().claim_ready(std::nullopt, "default", "task"), job->id), c.score);
    EXPECT_EQ(zscore(keys().jobs_all(), job->id), static_cast<double>(-job->created_at));
    for (const std::string& set : {keys().status_set(JobStatus::Pending), keys().jobs_by_queue("default"),
                                   keys().jobs_by_task("task"), keys().namespace_index_key(std::nullopt)}) {
      EXPECT_TRUE(member(set, job->id)) << set;
    }
  }
}

// A transaction whose connection is killed after its writes were queued
// and before EXEC leaves nothing: no document, no index entry.
TEST_F(RedisJobsTest, AConnectionKilledBeforeExecLeavesNoPartOfTheBatch) {
  const int64_t keys_before = run({"DBSIZE"}).integer();
  const RedisSettings settings = db_->settings();
  int fired = 0;
  store_->set_write_fault([&, settings](int64_t client_id) -> std::optional<RedisError> {
    if (fired++ > 0) return std::nullopt;
    auto killer = RedisConn::open(settings, RedisTimeouts{});
    EXPECT_TRUE(killer);
    if (killer) {
      EXPECT_TRUE(killer->command({"CLIENT", "KILL", "ID", std::to_string(client_id)}));
    }
    return std::nullopt;
  });
  std::vector<EnqueueRequest> batch(2500, request());  // several slices
  batch.push_back(request("other"));
  auto out = store_->enqueue_batch(batch);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Redis);
  EXPECT_EQ(run({"DBSIZE"}).integer(), keys_before);
  auto again = store_->enqueue_batch({request(), request()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(run({"ZCARD", keys().jobs_all()}).integer(), 2);
}

// The enqueue scripts are not sent with each call: a server that lost its
// scripts (SCRIPT FLUSH) while a connection of the store had loaded them
// answers NOSCRIPT for the step, which wrote nothing; the store loads the
// script again and writes the step once, for a job alone (its own script)
// and for a batch of several slices (the batch script).
TEST(RedisBatchScriptTest, AServerThatLostTheBatchScriptGetsItAgainAndEveryJobIsStoredOnce) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto store = RedisStorage::open("unix://" + (*server)->socket_path(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(admin);
  auto command = [&](const RedisCommand& c) {
    auto r = admin->command(c);
    if (!r) ADD_FAILURE() << c[0] << ": " << r.error().text;
    return std::move(r).value();
  };
  auto no_script_errors = [&] {
    const std::string info(command({"INFO", "errorstats"}).text());
    const std::string tag = "errorstat_NOSCRIPT:count=";
    const size_t at = info.find(tag);
    return at == std::string::npos ? int64_t{0} : std::stoll(info.substr(at + tag.size()));
  };
  const std::string jobs_all = store->keys().jobs_all();
  // The connection loads the scripts: a job alone takes the checked step
  // first, then its own.
  ASSERT_TRUE(store->enqueue(request()));
  ASSERT_TRUE(store->enqueue(request()));
  ASSERT_TRUE(store->enqueue_batch({request(), request()}));
  int64_t stored = 4;
  const struct {
    size_t size;
    const StoreScript& script;
  } cases[] = {{1, StoreOneJobCall::script()}, {2500, StoreBatchCall::script()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    command({"SCRIPT", "FLUSH"});
    const int64_t refused_before = no_script_errors();
    auto out = store->enqueue_batch(std::vector<EnqueueRequest>(c.size, request()));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), c.size);
    stored += static_cast<int64_t>(c.size);
    EXPECT_GT(no_script_errors(), refused_before);
    EXPECT_EQ(command({"ZCARD", jobs_all}).integer(), stored);
    EXPECT_EQ(command({"SCARD", store->keys().status_set(JobStatus::Pending)}).integer(), stored);
    EXPECT_EQ(command({"SCRIPT", "EXISTS", c.script.sha()}).at(0).integer(), 1);
  }
}

// Another client's script that begins past the server's busy threshold
// after a transaction's commands were queued but before its EXEC came: the
// server discards the transaction and answers EXEC with "EXECABORT ...
// BUSY" (a job alone, its step one call, is refused BUSY itself). Nothing
// of it ran, so the step is sent again once the script has ended, for a job
// alone and for a batch of several slices, and each job is stored once.
// The script ends once the server has refused the store's first sending,
// and only then: no step of the test races the script's length.
TEST(RedisBusyExecTest, ATransactionWhoseExecMetABusyServerIsSentAgainAndStoredOnce) {
  auto server = OwnRedisServer::start({"--busy-reply-threshold", "50"});
  ASSERT_TRUE(server) << server.error();
  const RedisSettings settings = (*server)->settings();
  auto store = RedisStorage::open("unix://" + (*server)->socket_path(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  auto admin = RedisConn::open(settings, RedisTimeouts{});
  ASSERT_TRUE(admin);
  int64_t stored = 0;
  for (const size_t size : {size_t{1}, size_t{2500}}) {
    SCOPED_TRACE(size);
    // A batch of one slice is its one call, which the server refuses (a
    // rejected EVALSHA); a transaction is discarded at its EXEC.
    const std::string refused = size == 1 ? "evalsha" : "exec";
    std::optional<BusyScript> script;
    // Asked once the step's commands are queued, before EXEC is written (a
    // batch of one slice: before its call is sent).
    store->set_write_fault([&](int64_t) -> std::optional<RedisError> {
      if (script) return std::nullopt;
      script.emplace(**server, std::vector<std::string>{refused});
      EXPECT_TRUE(script->started()) << "the other client's script never made the server busy";
      return std::nullopt;
    });
    auto out = store->enqueue_batch(std::vector<EnqueueRequest>(size, request()));
    store->set_write_fault(nullptr);
    ASSERT_TRUE(script);
    // It ended of itself: the server did refuse the first sending.
    EXPECT_TRUE(script->finished());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), size);
    stored += static_cast<int64_t>(size);
    EXPECT_EQ(admin->command({"ZCARD", store->keys().jobs_all()})->integer(), stored);
    EXPECT_EQ(admin->command({"SCARD", store->keys().status_set(JobStatus::Pending)})->integer(), stored);
  }
}

// A batch of several slices (each a bounded script of the one transaction)
// is all or none: refused by a check of its last slice (an id of an
// archived job, a key of another type only its last job writes) it leaves
// no key; its staged document gone before the step, the step writes
// nothing, and the batch staged again is stored whole, each job once.
TEST_F(RedisJobsTest, ABatchOfManySlicesIsRefusedWholeByACheckOfItsLastSlice) {
  constexpr int kJobs = 2500;
  const std::string archived_id = "0190a6e0-0000-7000-8000-0000000000c2";
  Job done = testing::pending_job(archived_id);
  done.status = JobStatus::Complete;
  run({"SET", keys().archived(archived_id), write_job_fields(done)});
  run({"SET", keys().jobs_by_task("odd"), "not a set"});
  enum class Last { ArchivedId, OtherType, StagedGone };
  const struct {
    const char* name;
    Last last;
    const char* error;
  } cases[] = {{"an archived id", Last::ArchivedId, "is stored already"},
               {"a key of another type", Last::OtherType, "not a set"},
               {"a staged document gone", Last::StagedGone, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t keys_before = run({"DBSIZE"}).integer();
    const RedisSettings settings = db_->settings();
    int fired = 0;
    store_->set_write_fault([&, settings](int64_t) -> std::optional<RedisError> {
      if (c.last != Last::StagedGone || fired++ > 1) return std::nullopt;
      auto other = RedisConn::open(settings, RedisTimeouts{});
      EXPECT_TRUE(other);
      if (!other) return std::nullopt;
      EXPECT_EQ(other->command({"ZCARD", keys().jobs_all()})->integer(), 0) << "a part of the batch stored";
      if (fired == 1) {
        auto found = other->command({"KEYS", keys().make_key({"staged", "*"})});
        EXPECT_TRUE(found && found->size() == 1);
        for (size_t i = 0; found && i < found->size(); ++i) other->command({"DEL", std::string(found->at(i).text())});
      }
      return std::nullopt;
    });
    std::vector<EnqueueRequest> batch(kJobs, request());
    EnqueueRequest& last = batch.back();
    if (c.last == Last::ArchivedId) last.id = archived_id;
    if (c.last == Last::OtherType) last.task_name = "odd";
    if (c.last == Last::StagedGone) last.payload = Bytes(64 * 1024, 'x');
    auto out = store_->enqueue_batch(batch);
    store_->set_write_fault(nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
      EXPECT_EQ(run({"DBSIZE"}).integer(), keys_before);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(run({"ZCARD", keys().jobs_all()}).integer(), kJobs);
    EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Pending)}).integer(), kJobs);
    EXPECT_EQ(run({"ZCARD", keys().claim_ready(std::nullopt, "default", "task")}).integer(), kJobs);
    EXPECT_EQ(run({"KEYS", keys().make_key({"staged", "*"})}).size(), 0u);
    EXPECT_EQ(run({"KEYS", keys().make_key({"batch", "*"})}).size(), 0u);
  }
}

// A batch's long documents are staged ahead of its step and renamed into
// place: stored whole and lasting, with no staged key left, also when the
// staged documents are gone before the step (it stages them again); a
// batch refused by its step (an id of an archived job) leaves no key, and
// a member answered by its unique key's holder leaves no staged document.
TEST_F(RedisJobsTest, LongDocumentsAreStagedAndNothingStagedOutlivesTheBatch) {
  const std::string staged_keys = keys().make_key({"staged", "*"});
  const std::string archived_id = "0190a6e0-0000-7000-8000-0000000000c1";
  Job done = testing::pending_job(archived_id);
  done.status = JobStatus::Complete;
  run({"SET", keys().archived(archived_id), write_job_fields(done)});
  EnqueueRequest holder = request();
  holder.unique_key = "held";
  auto held = store_->enqueue(holder);
  ASSERT_TRUE(held) << held.error().message();
  enum class Last { Plain, ArchivedId, HeldKey };
  const struct {
    const char* name;
    bool drop_staged;
    Last last;
  } cases[] = {{"written", false, Last::Plain},
               {"staged gone before the step", true, Last::Plain},
               {"refused", false, Last::ArchivedId},
               {"answered by the holder", false, Last::HeldKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t keys_before = run({"DBSIZE"}).integer();
    const RedisSettings settings = db_->settings();
    int fired = 0;
    store_->set_write_fault([&, settings](int64_t) -> std::optional<RedisError> {
      if (!c.drop_staged || fired++ > 0) return std::nullopt;
      auto other = RedisConn::open(settings, RedisTimeouts{});
      EXPECT_TRUE(other);
      auto found = other->command({"KEYS", staged_keys});
      EXPECT_TRUE(found && found->size() == 4);
      for (size_t i = 0; found && i < found->size(); ++i) other->command({"DEL", std::string(found->at(i).text())});
      return std::nullopt;
    });
    std::vector<EnqueueRequest> batch;
    for (int i = 0; i < 4; ++i) {
      batch.push_back(request());
      batch.back().payload = Bytes(64 * 1024, static_cast<char>('a' + i));
    }
    if (c.last == Last::ArchivedId) batch.back().id = archived_id;
    if (c.last == Last::HeldKey) batch.back().unique_key = "held";
    auto out = store_->enqueue_unique_batch(batch);
    store_->set_write_fault(nullptr);
    EXPECT_EQ(run({"KEYS", staged_keys}).size(), 0u);
    if (c.last == Last::ArchivedId) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message().find(archived_id), std::string::npos) << out.error().message();
      EXPECT_EQ(run({"DBSIZE"}).integer(), keys_before);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(fired, c.drop_staged ? 2 : 0);
    EXPECT_EQ(out->back().already_existed, c.last == Last::HeldKey);
    auto lease = store_->acquire_connection();
    ASSERT_TRUE(lease);
    for (size_t i = 0; i < batch.size(); ++i) {
      if ((*out)[i].already_existed) {
        EXPECT_EQ((*out)[i].job.id, held->id);
        continue;
      }
      auto stored = load_job(*lease, keys(), (*out)[i].job.id);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->payload, batch[i].payload);
      EXPECT_EQ(run({"PTTL", keys().job((*out)[i].job.id)}).integer(), -1);
      EXPECT_TRUE(member(keys().status_set(JobStatus::Pending), (*out)[i].job.id));
    }
  }
}

// A claim step takes some jobs in its script, then fails on a later write
// of the same step (here the archive of a job that expired), and the
// put-back of the jobs it took fails as well: those jobs are running under
// the caller's claim. Behind the error no one would run them (the caller is
// alive, so they are never orphans); handed to the caller, they are run.
TEST_F(RedisJobsTest, JobsAClaimStepCannotPutBackAreReturnedToTheCaller) {
  const int64_t now = now_unix_ms();
  auto taken = store_->enqueue(request("q", now - 20));
  ASSERT_TRUE(taken) << taken.error().message();
  EnqueueRequest late = request("q", now - 10);
  late.expires_at = now - 5;
  auto expired = store_->enqueue(late);
  ASSERT_TRUE(expired) << expired.error().message();
  // The claim script runs; every write step after it is refused.
  int steps = 0;
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    if (++steps == 1) return std::nullopt;
    return RedisError::reply("BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSCRIPT.");
  });
  auto got = store_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("w1"));
  store_->set_write_fault(nullptr);
  ASSERT_GE(steps, 3) << "the expiry and the put-back were not both tried";
  auto doc = run({"GET", keys().job(taken->id)});
  ASSERT_FALSE(doc.is_nil());
  auto job = read_record<Job>(doc.text());
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ(job->status, JobStatus::Running) << "the put-back was not refused";
  ASSERT_TRUE(got) << "job " << taken->id << " stays running, yet the caller got only: " << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, taken->id);
  ASSERT_EQ(got->epochs.size(), 1u);
  EXPECT_TRUE(got->epochs[0].has_value());
  // The job that could not be archived is still pending, for the next claim.
  auto left = run({"SISMEMBER", keys().status_set(JobStatus::Pending), expired->id});
  EXPECT_EQ(left.integer(), 1);
}

// All jobs written first, then one PUBLISH per queue for the jobs already
// due (the earliest time) and one per distinct future time, queues ordered
// by namespace (none first) and name.
TEST_F(RedisJobsTest, ABatchPublishesItsWakesMergedPerQueueAndDueTime) {
  const int64_t now = now_unix_ms();
  // Channels are the server's, not a database's: queues of this test's own
  // names, which no test beside it publishes to.
  const std::string q1 = "merged-wakes-1", q2 = "merged-wakes-2";
  RedisConn sub = db_->connect();
  const std::vector<std::string> channels = {keys().notify_channel(std::nullopt, q1),
                                             keys().notify_channel(std::nullopt, q2),
                                             keys().notify_channel(std::string("a"), q1)};
  RedisCommand subscribe = {"SUBSCRIBE"};
  subscribe.insert(subscribe.end(), channels.begin(), channels.end());
  ASSERT_TRUE(sub.send(subscribe));
  for (size_t i = 0; i < channels.size(); ++i) {
    auto confirmed = sub.read_pushed(std::chrono::seconds(5));
    ASSERT_TRUE(confirmed && *confirmed);
  }
  auto out = store_->enqueue_batch({request(q2, now - 5), request(q1, now - 3), request(q1, now + 120'000),
                                    request(q1, now - 10), request(q1, now + 60'000),
                                    request(q1, now + 60'000), request(q1, now - 1, std::string("a"))});
  ASSERT_TRUE(out) << out.error().message();
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {channels[0], now - 10}, {channels[0], now + 60'000}, {channels[0], now + 120'000},
      {channels[1], now - 5},  {channels[2], now - 1}};
  for (const auto& [channel, at] : expected) {
    auto msg = sub.read_pushed(std::chrono::seconds(5));
    ASSERT_TRUE(msg && *msg);
    ASSERT_EQ((*msg)->size(), 3u);
    EXPECT_EQ((*msg)->at(1).text(), channel);
    EXPECT_EQ((*msg)->at(2).text(), format_i64_decimal(at));
  }
  auto more = sub.read_pushed(std::chrono::milliseconds(100));
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "one PUBLISH too many";
}

// A key the enqueue would write or its place would read found of another
// type refuses it before its first write, alone or in a batch: a Redis
// error, and no job document or index entry left. The new job's own
// blocked_by set is one the enqueue names by its id only. A job whose id
// the store makes takes its own step, which checks the keys on the
// connection's first call for its queue and task (the store's first here).
TEST_F(RedisJobsTest, AnEnqueueMeetingAKeyOfAnotherTypeIsRefusedWithNothingWritten) {
  const struct {
    const char* name;
    std::string key;
    bool batch;
    bool preset_id = true;
    const char* error = "not a set";
  } cases[] = {{"the task's index", keys().jobs_by_task("task"), false},
               {"the task's index, the job's own step", keys().jobs_by_task("task"), false, false},
               {"the ready index, the job's own step", keys().claim_ready(std::nullopt, "default", "task"), false,
                false, "not a zset"},
               {"the job's blocked_by set", keys().job_blocked_by("new-job"), false},
               {"a batch job's blocked_by set", keys().job_blocked_by("new-job"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run({"FLUSHDB"});
    run({"SET", c.key, "of another type"});
    EnqueueRequest r = request();
    if (c.preset_id) r.id = "new-job";
    if (c.batch) {
      ASSERT_TRUE(testing_support::failed_with(store_->enqueue_batch({request(), r, request()}), CoreError::Kind::Redis,
                                               c.error));
    } else {
      ASSERT_TRUE(testing_support::failed_with(store_->enqueue(r), CoreError::Kind::Redis, c.error));
    }
    // Only the key of another type is left.
    EXPECT_EQ(run({"DBSIZE"}).integer(), 1);
    EXPECT_EQ(run({"EXISTS", keys().status_set(JobStatus::Pending)}).integer(), 0);
  }
}

// A job alone is checked on its connection's first call for its queue and
// task, not on the next ones. Each key its unchecked step writes, given
// another type by another client after the check, fails that step where
// it meets it: the step takes back what it wrote (no job is left, listed
// or counted, that never runs), its error names the job and the key, and
// the connection's next call is checked again and refused before any write.
TEST_F(RedisJobsTest, AJobAloneWhoseUncheckedStepMeetsARetypedKeyLeavesNothingAndSaysWhich) {
  const int64_t later = now_unix_ms() + 3'600'000;
  const struct Case {
    const char* name;
    std::function<std::string(const RedisKeys&, const std::string& queue, const std::string& task)> key;
    bool expires = false;
    bool scheduled = false;
  } cases[] = {
      {"the pending set", [](const RedisKeys& k, auto&, auto&) { return k.status_set(JobStatus::Pending); }},
      {"its queue's index", [](const RedisKeys& k, auto& q, auto&) { return k.jobs_by_queue(q); }},
      {"its task's index", [](const RedisKeys& k, auto&, auto& t) { return k.jobs_by_task(t); }},
      {"jobs:all", [](const RedisKeys& k, auto&, auto&) { return k.jobs_all(); }},
      {"its namespace's index", [](const RedisKeys& k, auto&, auto&) { return k.namespace_index_key(std::nullopt); }},
      {"jobs:expiring", [](const RedisKeys& k, auto&, auto&) { return k.jobs_expiring(); }, true},
      {"its ready index", [](const RedisKeys& k, auto& q, auto& t) { return k.claim_ready(std::nullopt, q, t); }},
      {"its claim scope's heads", [](const RedisKeys& k, auto& q, auto&) { return k.claim_heads(std::nullopt, q); }},
      {"its claim scope's schedule", [](const RedisKeys& k, auto& q, auto&) { return k.claim_scheduled(std::nullopt, q); },
       false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string i = std::to_string(n++);
    // A queue of this case's own (its wakes reach every database's subscribers).
    EnqueueRequest r = testing::request("t" + i, std::nullopt, "retyped-" + i);
    if (c.expires) r.expires_at = later;
    if (c.scheduled) r.scheduled_at = later;
    ASSERT_TRUE(store_->enqueue(r));
    const std::string key = c.key(keys(), r.queue, r.task_name);
    run({"DEL", key});
    run({"SET", key, "of another type"});
    const int64_t keys_before = run({"DBSIZE"}).integer();
    const bool pending_retyped = key == keys().status_set(JobStatus::Pending);
    const int64_t pending_before = pending_retyped ? 0 : run({"SCARD", keys().status_set(JobStatus::Pending)}).integer();
    auto unchecked = store_->enqueue(r);
    ASSERT_FALSE(unchecked);
    const std::string message = unchecked.error().message();
    EXPECT_EQ(unchecked.error().kind(), CoreError::Kind::Redis) << message;
    EXPECT_NE(message.find(key + " is a string"), std::string::npos) << message;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(message, named, std::regex("job ([0-9a-f-]{36}) "))) << message;
    const std::string id = named[1];
    EXPECT_EQ(run({"EXISTS", keys().job(id)}).integer(), 0) << message;
    EXPECT_EQ(run({"DBSIZE"}).integer(), keys_before);
    if (!pending_retyped) {
      EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Pending)}).integer(), pending_before);
    }
    ASSERT_TRUE(testing_support::failed_with(store_->enqueue(r), CoreError::Kind::Redis, "refused before any write"));
    EXPECT_EQ(run({"DBSIZE"}).integer(), keys_before);
    run({"DEL", key});
  }
}

// A batch's links name many sets, most of them new: one among them of
// another type (after sets that exist, first, or last) refuses the batch
// whole; without it every set gets its link.
TEST_F(RedisJobsTest, ABatchLinkingToASetOfAnotherTypeAmongManyNewOnesIsRefusedWhole) {
  constexpr size_t kDeps = 12;
  const struct {
    const char* name;
    std::optional<size_t> unfit;
  } cases[] = {{"none unfit", std::nullopt}, {"first unfit", 0}, {"unfit after linked ones", 7},
               {"last unfit", kDeps - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("q-") + c.name;
    std::vector<std::string> deps;
    for (size_t i = 0; i < kDeps; ++i) {
      auto dep = store_->enqueue(request(queue, now_unix_ms() + 3600 * 1000));
      ASSERT_TRUE(dep);
      deps.push_back(dep->id);
    }
    // The first half already has a dependent: their sets exist.
    EnqueueRequest linked = request(queue + "-linked", now_unix_ms() + 3600 * 1000);
    linked.depends_on = std::vector<std::string>(deps.begin(), deps.begin() + kDeps / 2);
    ASSERT_TRUE(store_->enqueue(linked));
    if (c.unfit) run({"SET", keys().job_dependents(deps[*c.unfit]), "not a set"});
    const int64_t stored = run({"ZCARD", keys().jobs_all()}).integer();
    std::vector<EnqueueRequest> batch(3, request(queue + "-batch"));
    batch[1].depends_on = deps;
    auto out = store_->enqueue_batch(batch);
    if (c.unfit) {
      ASSERT_TRUE(testing_support::failed_with(out, CoreError::Kind::Redis, "not a set"));
      EXPECT_EQ(run({"ZCARD", keys().jobs_all()}).integer(), stored) << "a part of the batch stored";
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    for (const std::string& d : deps) EXPECT_TRUE(member(keys().job_dependents(d), (*out)[1].id)) << d;
  }
}

// A unique entry naming a job whose document is gone is stale: the next
// enqueue stores a new job and points the entry at it; a release by
// another id leaves the entry.
TEST_F(RedisJobsTest, AStaleUniqueEntryGivesWayAndAReleaseByAnotherIdKeepsIt) {
  const std::string entry = keys().unique_key(std::nullopt, "k");
  run({"SET", entry, "0190a5e8-0000-7000-8000-000000000000"});
  EnqueueRequest r = request();
  r.unique_key = "k";
  auto got = store_->enqueue_unique(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->already_existed);
  EXPECT_EQ(run({"GET", entry}).text(), got->job.id);
  auto lease = store_->acquire_connection();
  ASSERT_TRUE(lease);
  Job other = got->job;
  other.id = "someone-else";
  ASSERT_TRUE(release_unique_keys(*lease, keys(), std::vector<Job>{other}));
  EXPECT_EQ(run({"GET", entry}).text(), got->job.id);
  ASSERT_TRUE(release_unique_keys(*lease, keys(), std::vector<Job>{other, got->job}));
  EXPECT_TRUE(run({"GET", entry}).is_nil());
}

// The claim's edges on Redis: a batch of 0 touches nothing; an index entry
// without a document is dropped without spending the budget; a pending
// job whose started_at is set is claimed the slow way with started_at =
// now; a claimed debounced job leaves its debounce index, its key written
// plainly or with escapes in its document (a quote, a backslash, a line
// break, a non-ASCII letter).
TEST_F(RedisJobsTest, TheClaimDropsStaleEntriesAndClaimsWhatItCannotPatchInPlace) {
  const std::vector<std::string> groups = {"grp", "g\"r\\p\n\xc3\xa9"};
  std::vector<std::string> debounced_ids;
  for (const std::string& group : groups) {
    EnqueueRequest d = request("q", 100);
    d.debounce_key = group;
    auto debounced = store_->enqueue(d);
    ASSERT_TRUE(debounced) << debounced.error().message();
    run({"ZADD", keys().debounce_key(std::nullopt, group), "1", debounced->id});
    debounced_ids.push_back(debounced->id);
  }
  auto odd = store_->enqueue(request("q", 200));
  ASSERT_TRUE(odd);
  Job started = *odd;
  started.started_at = 5;
  run({"SET", keys().job(started.id), write_job_fields(started)});
  run({"ZADD", keys().claim_ready(std::nullopt, "q", "task"), "1", "0190a5e8-0000-7000-8000-00000000dead"});
  auto none = store_->claim_due_jobs({"q"}, 10'000, std::nullopt, 0, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->claimed.empty());
  EXPECT_EQ(run({"ZCARD", keys().claim_ready(std::nullopt, "q", "task")}).integer(), 4);
  auto got = store_->claim_due_jobs({"q"}, 10'000, std::nullopt, 3, {}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 3u);
  std::vector<std::string> claimed_debounced = {got->claimed[0].id, got->claimed[1].id};
  std::sort(claimed_debounced.begin(), claimed_debounced.end());
  std::sort(debounced_ids.begin(), debounced_ids.end());
  EXPECT_EQ(claimed_debounced, debounced_ids);
  EXPECT_EQ(got->claimed[2].id, started.id);
  EXPECT_EQ(got->claimed[2].started_at, 10'000);
  EXPECT_EQ(run({"ZCARD", keys().claim_ready(std::nullopt, "q", "task")}).integer(), 0);
  for (const std::string& group : groups) {
    EXPECT_EQ(run({"ZCARD", keys().debounce_key(std::nullopt, group)}).integer(), 0) << group;
  }
}

// A completion with a long result writes the archived document ahead of
// its script under a staged key, which the script renames into place (made
// lasting) or, for an element that does not apply, deletes: none is left.
TEST_F(RedisJobsTest, ALongResultIsStagedAheadOfTheCompletionAndNoStagedDocumentIsLeft) {
  auto kept = store_->enqueue(request("q"));
  auto lost = store_->enqueue(request("q"));
  ASSERT_TRUE(kept && lost);
  auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 2, {}, std::string("w1"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 2u);
  const size_t k = claimed->claimed[0].id == kept->id ? 0 : 1;
  const Bytes result(200 * 1024, 'r');
  auto verdicts = store_->complete_jobs_fenced(
      {{kept->id, "task", result, 7, ResultFence{"w1", 0, claimed->epochs[k]}},
       {lost->id, "task", result, 7, ResultFence{"w2", 0, claimed->epochs[1 - k]}}},
      std::nullopt);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  EXPECT_EQ(*verdicts, (std::vector<CompletionVerdict>{CompletionVerdict::Completed, CompletionVerdict::ClaimLost}));
  EXPECT_EQ(run({"PTTL", keys().archived(kept->id)}).integer(), -1);
  auto archived = read_record<Job>(std::string(run({"GET", keys().archived(kept->id)}).text()));
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_TRUE(archived->result == result);
  EXPECT_EQ(run({"EXISTS", keys().archived(lost->id)}).integer(), 0);
  const RedisReply staged = run({"KEYS", keys().make_key({"staged", "*"})});
  EXPECT_EQ(staged.size(), 0u);
}

// A completion batch gathers its jobs' writes by command and key, and
// calls a gathering longer than its window in parts: a batch of more jobs
// than that archives every one of them, and leaves none of them live,
// indexed or claimed.
TEST_F(RedisJobsTest, ABatchCompletionOfMoreJobsThanOneGatheredCallArchivesEveryJob) {
  constexpr size_t kJobs = 1100;
  std::vector<EnqueueRequest> requests(kJobs, request("q"));
  auto enqueued = store_->enqueue_batch(requests);
  ASSERT_TRUE(enqueued) << enqueued.error().message();
  std::vector<FencedCompletion> batch;
  while (batch.size() < kJobs) {
    auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, kJobs, {}, std::string("w1"));
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_FALSE(claimed->claimed.empty());
    for (size_t i = 0; i < claimed->claimed.size(); ++i) {
      batch.push_back({claimed->claimed[i].id, "task", Bytes{'o', 'k'}, 7,
                       ResultFence{"w1", 0, claimed->epochs[i]}});
    }
  }
  auto verdicts = store_->complete_jobs_fenced(batch, std::nullopt);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  EXPECT_EQ(*verdicts, std::vector<CompletionVerdict>(kJobs, CompletionVerdict::Completed));
  EXPECT_EQ(run({"SCARD", keys().archived_status_set(JobStatus::Complete)}).integer(), static_cast<int64_t>(kJobs));
  EXPECT_EQ(run({"ZCARD", keys().archived_all()}).integer(), static_cast<int64_t>(kJobs));
  EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Running)}).integer(), 0);
  EXPECT_EQ(run({"ZCARD", keys().jobs_all()}).integer(), 0);
  EXPECT_EQ(run({"ZCARD", keys().exec_claims_by_time()}).integer(), 0);
  for (const FencedCompletion& c : batch) {
    ASSERT_EQ(run({"EXISTS", keys().job(c.job_id), keys().exec_claim(c.job_id)}).integer(), 0) << c.job_id;
    auto archived = read_record<Job>(std::string(run({"GET", keys().archived(c.job_id)}).text()));
    ASSERT_TRUE(archived) << c.job_id;
    EXPECT_EQ(archived->status, JobStatus::Complete);
  }
}

// A staged document gone before its completion's script runs (removed by
// hand, or expired while the worker stalled between its SET and the
// script) writes nothing: the element answers "changed", the completion
// stages the document again, and the job ends complete with its result,
// its dependent released and no staged key left.
TEST_F(RedisJobsTest, AStagedDocumentGoneBeforeItsScriptIsStagedAgain) {
  const struct {
    const char* name;
    bool expire;
  } cases[] = {{"deleted", false}, {"expired", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("q-") + c.name;
    auto parent = store_->enqueue(request(queue));
    ASSERT_TRUE(parent);
    EnqueueRequest after = request(queue + "-after");
    after.depends_on = {parent->id};
    auto child = store_->enqueue(after);
    ASSERT_TRUE(child);
    auto claimed = store_->claim_due_jobs({queue}, now_unix_ms(), std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->claimed.size(), 1u);
    int scripts = 0;
    store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
      if (scripts++ > 0) return std::nullopt;
      const RedisReply staged = run({"KEYS", keys().make_key({"staged", "*"})});
      EXPECT_EQ(staged.size(), 1u);
      for (size_t i = 0; i < staged.size(); ++i) {
        const std::string key(staged.at(i).text());
        if (!c.expire) {
          run({"DEL", key});
          continue;
        }
        run({"PEXPIRE", key, "1"});
        // EXISTS removes a key whose time is up: wait for that.
        const int64_t give_up = now_unix_ms() + 10'000;
        while (run({"EXISTS", key}).integer() == 1 && now_unix_ms() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(run({"EXISTS", key}).integer(), 0);
      }
      return std::nullopt;
    });
    const Bytes result(200 * 1024, 'r');
    auto verdicts = store_->complete_jobs_fenced(
        {{parent->id, "task", result, 7, ResultFence{"w1", 0, claimed->epochs[0]}}}, std::nullopt);
    store_->set_write_fault(nullptr);
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(*verdicts, std::vector<CompletionVerdict>{CompletionVerdict::Completed});
    EXPECT_EQ(scripts, 2) << "the completion ran its script once more, staged again";
    auto done = store_->get_job(parent->id, std::nullopt);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->status, JobStatus::Complete);
    EXPECT_TRUE((*done)->result == result);
    EXPECT_EQ(run({"PTTL", keys().archived(parent->id)}).integer(), -1);
    auto next = store_->claim_due_jobs({queue + "-after"}, now_unix_ms(), std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->claimed.size(), 1u) << "the dependent was not released";
    EXPECT_EQ(next->claimed[0].id, child->id);
    EXPECT_EQ(run({"KEYS", keys().make_key({"staged", "*"})}).size(), 0u);
  }
}

// A claimed document the strict reader refuses (a repeated member) fails
// the claim with a JSON error and goes back to pending, not left running.
TEST_F(RedisJobsTest, AClaimedDocumentThatDoesNotDecodeGoesBackToPending) {
  auto job = store_->enqueue(request("q", 100));
  ASSERT_TRUE(job);
  std::string doc = write_job_fields(*job);
  doc.insert(1, "\"retry_count\":0,");
  run({"SET", keys().job(job->id), doc});
  auto got = store_->claim_due_jobs({"q"}, 10'000, std::nullopt, 5, {}, std::string("w1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Json);
  EXPECT_TRUE(member(keys().status_set(JobStatus::Pending), job->id));
  EXPECT_FALSE(member(keys().status_set(JobStatus::Running), job->id));
  EXPECT_TRUE(zscore(keys().claim_ready(std::nullopt, "q", "task"), job->id));
  EXPECT_TRUE(run({"EXISTS", keys().exec_claim(job->id)}).integer() == 0);
  EXPECT_NE(run({"GET", keys().job(job->id)}).text().find("\"status\":\"Pending\""), std::string::npos);
}

// Old finished jobs move to the archive; one finished exactly at the
// cutoff, and failed jobs, stay live.
TEST_F(RedisJobsTest, ArchiveOldJobsMovesFinishedJobsBeforeTheCutoff) {
  const struct {
    const char* name;
    JobStatus status;
    int64_t completed_at;
    bool archived;
  } cases[] = {{"old", JobStatus::Complete, 999, true},
               {"edge", JobStatus::Complete, 1000, false},
               {"dead", JobStatus::Dead, 10, true},
               {"failed", JobStatus::Failed, 10, false}};
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    auto job = store_->enqueue(request());
    ASSERT_TRUE(job);
    Job j = *job;
    j.status = c.status;
    j.completed_at = c.completed_at;
    run({"SET", keys().job(j.id), write_job_fields(j)});
    run({"SREM", keys().status_set(JobStatus::Pending), j.id});
    run({"SADD", keys().status_set(c.status), j.id});
    ids[c.name] = j.id;
  }
  auto n = store_->archive_old_jobs(1000);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({"EXISTS", keys().archived(ids[c.name])}).integer(), c.archived ? 1 : 0);
    EXPECT_EQ(run({"EXISTS", keys().job(ids[c.name])}).integer(), c.archived ? 0 : 1);
  }
}

// Four processes claiming from one queue of 10,000 jobs never share a job.
TEST_F(RedisJobsTest, FourProcessesClaimingOneQueueNeverShareAJob) {
  constexpr int kJobs = 10'000;
  for (int done = 0; done < kJobs; done += 1000) {
    ASSERT_TRUE(store_->enqueue_batch(std::vector<EnqueueRequest>(1000, request("race", 1000))));
  }
  const std::vector<std::string> claimed = in_processes(4, [](const ChildProcess& child, RedisStorage& own) {
    for (;;) {
      auto got = own.claim_due_jobs({"race"}, now_unix_ms(), std::nullopt, 50, {},
                                    std::string("w") + std::to_string(child.index()));
      if (!got) return 1;
      if (got->claimed.empty()) return 0;
      for (const Job& j : got->claimed) {
        if (!child.report(j.id)) return 2;
      }
    }
  });
  std::set<std::string> all;
  for (const std::string& id : claimed) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Running)}).integer(), kJobs);
}

// Eight processes enqueuing one unique key at once leave exactly one job.
TEST_F(RedisJobsTest, EightProcessesEnqueuingOneUniqueKeyLeaveOneJob) {
  const std::vector<std::string> outcomes = in_processes(8, [](const ChildProcess& child, RedisStorage& own) {
    EnqueueRequest r = request();
    r.unique_key = "race";
    auto got = own.enqueue_unique(r);
    if (!got) return 1;
    return child.report(got->job.id + " " + (got->already_existed ? "1" : "0")) ? 0 : 2;
  });
  std::set<std::string> ids;
  int inserted = 0;
  for (const std::string& l : outcomes) {
    ids.insert(l.substr(0, l.find(' ')));
    inserted += l.ends_with(" 0") ? 1 : 0;
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(run({"ZCARD", keys().jobs_all()}).integer(), 1);
}

// Sixteen threads debouncing one key leave one pending job.
TEST_F(RedisJobsTest, SixteenThreadsDebouncingOneKeyLeaveOnePendingJob) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      EnqueueRequest r = request();
      r.debounce_key = "burst";
      r.payload = "p" + std::to_string(i);
      for (int k = 0; k < 5; ++k) {
        auto got = store_->enqueue_debounced(r, DebounceOptions{60'000, 120'000, std::nullopt, true});
        if (!got) {
          ++failures;
          ADD_FAILURE() << got.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Pending)}).integer(), 1);
  EXPECT_EQ(run({"ZCARD", keys().debounce_key(std::nullopt, "burst")}).integer(), 1);
}

// ---- The push-dispatch listener. ----

TEST(RedisWakePayloadTest, OnlyASignedDecimalWithinInt64IsATime) {
  const struct {
    const char* payload;
    std::optional<int64_t> at;
  } cases[] = {
      {"1700000000000", 1700000000000}, {"+5", 5}, {"-5", -5}, {"", std::nullopt}, {"+", std::nullopt},
      {"12a", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wake_payload(c.payload), c.at) << '"' << c.payload << '"';
}

using Wakes = BoundedChannel<std::optional<int64_t>>;

// A channel no other test publishes on: pub/sub channels are the server's,
// whatever the database, and every enqueue on the shared server announces
// its job on its queue's channel.
std::string channel_of_its_own(const RedisKeys& keys) {
  return keys.notify_channel("listener-" + std::to_string(::getpid()), "q");
}

// How long a test waits for a wake that should come: only a broken
// listener uses it up.
constexpr std::chrono::seconds kWakeBound{60};

TEST_F(RedisJobsTest, TheListenerFirstAsksForAPollThenHandsOnEachDueTime) {
  auto wakes = std::make_shared<Wakes>(64);
  const std::string channel = channel_of_its_own(keys());
  RedisWakeListener listener(db_->settings(), {channel}, [wakes](std::optional<int64_t> at) {
    (void)wakes->try_send(std::move(at));
  });
  auto first = wakes->recv_for(kWakeBound);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first) << "the first wake after SUBSCRIBE carries no time";
  run({"PUBLISH", channel, "1234"});
  run({"PUBLISH", channel, "soon"});
  auto second = wakes->recv_for(kWakeBound);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1234);
  auto third = wakes->recv_for(kWakeBound);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

// A server that was away (killed, then started again on its socket) has
// the listener back within the outage schedule's pause (shortened here by
// its knob) of answering, however long it was away: the listener asks for
// a poll and hears the next publish. The server stays away until the
// listener has failed often enough that a pause doubling to 30 s would
// have reached its cap.
TEST(RedisWakeListenerRestartTest, AListenerIsBackWithinTheOutagePauseOfARestartedServer) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  constexpr auto kCap = std::chrono::milliseconds(200);
  set_outage_max_pause(kCap);
  struct RestoreCap {
    ~RestoreCap() { set_outage_max_pause(kOutageMaxPause); }
  } restore;
  testing::LogCapture logs;
  auto wakes = std::make_shared<Wakes>(64);
  const std::string channel = "tarvon:notify:-:restart";
  RedisWakeListener listener((*server)->settings(), {channel}, [wakes](std::optional<int64_t> at) {
    (void)wakes->try_send(std::move(at));
  });
  auto subscribed = wakes->recv_for(kWakeBound);
  ASSERT_TRUE(subscribed);
  ASSERT_FALSE(*subscribed);
  (*server)->stop();
  auto failures = [&] {
    int n = 0;
    for (const LogRecord& r : logs.records()) n += r.message.starts_with("push-dispatch: redis listener ") ? 1 : 0;
    return n;
  };
  const int64_t give_up = monotonic_now_ms() + 120'000;
  while (failures() < 8 && monotonic_now_ms() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(failures(), 8);
  // The server's outage is the poller's to report: the listener's lines
  // about it are DEBUG.
  for (const LogRecord& r : logs.records()) {
    if (r.message.starts_with("push-dispatch: redis listener ")) {
      EXPECT_EQ(r.level, LogLevel::Debug) << r.message;
    }
  }
  auto restarted = (*server)->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const int64_t answering = monotonic_now_ms();
  auto back = wakes->recv_for(kWakeBound);
  const int64_t took = monotonic_now_ms() - answering;
  ASSERT_TRUE(back) << "the listener never came back";
  EXPECT_FALSE(*back) << "the first wake after the return asks for a poll";
  // One pause of the outage schedule (200 ms here) and a dial, with room
  // far beyond what a loaded machine adds, and still far below the 30 s
  // pause the refusals' schedule reaches without the knob.
  EXPECT_LT(took, 20'000);
  auto conn = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(conn->command({"PUBLISH", channel, "77"}));
  auto heard = wakes->recv_for(kWakeBound);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, 77);
}

// A push-mode worker's source hears a job another process enqueued due
// now, and the claim that follows takes it: no poll interval in between.
TEST_F(RedisJobsTest, AWorkersListenerHearsAJobAnotherProcessEnqueuedAndClaimsIt) {
  const Storage front = redis_front(*store_);
  auto source = start_wake_listener(front, std::nullopt, {"push"});
  // The loop sleeps on a watcher the source pokes (it does not look at the
  // source every millisecond): the wake must poke it.
  auto watcher = std::make_shared<Notify>();
  ASSERT_TRUE(source->watch(watcher)) << "the subscription cannot wake a sleeping loop";
  auto first = source->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(first) << "no wake after SUBSCRIBE";
  while (watcher->wait_for(std::chrono::milliseconds(0))) {
  }
  in_processes(1, [](const ChildProcess&, RedisStorage& own) { return own.enqueue(request("push")) ? 0 : 1; });
  ASSERT_TRUE(watcher->wait_for(std::chrono::seconds(10))) << "the wake did not poke the sleeping loop";
  auto heard = source->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(heard) << "the enqueue in the other process was not heard";
  EXPECT_TRUE(heard->due_now);
  auto claimed = store_->claim_due_jobs({"push"}, now_unix_ms(), std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->claimed.size(), 1u);
}

// A retry that is due again is announced on its queue's channel; a store
// whose server is gone only logs that it could not.
TEST_F(RedisJobsTest, NotifyJobReadyPublishesTheDueTime) {
  RedisConn sub = db_->connect();
  // Channels are the server's, not a database's: a namespace of this
  // process's own keeps other tests' wake-ups off it.
  const std::string ns = "notify-" + std::to_string(::getpid());
  const std::string channel = keys().notify_channel(ns, "q");
  ASSERT_TRUE(sub.send({"SUBSCRIBE", channel}));
  auto confirmed = sub.read_pushed(std::chrono::seconds(5));
  ASSERT_TRUE(confirmed && *confirmed);
  const int64_t at = now_unix_ms() - 1;
  redis_front(*store_).notify_job_ready(ns, "q", at);
  auto msg = sub.read_pushed(std::chrono::seconds(5));
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->at(2).text(), format_i64_decimal(at));
}

TEST(RedisNotifyTest, AnUnreachableServerOnlyLogsTheNotify) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto store = RedisStorage::open("unix://" + (*server)->socket_path(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  server->reset();
  testing::LogCapture logs;
  store->notify_job_ready(std::nullopt, "q", 1);
  EXPECT_TRUE(logs.contains("push-dispatch: redis")) << "no warning";
}

// ---- A server whose ACL refuses the channels. ----

class RedisNoChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = OwnRedisServer::start({"--user", "app", "on", ">app-pw", "~*", "resetchannels", "+@all"});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    url_ = "unix://app:app-pw@" + server_->socket_path();
  }
  RedisSettings settings() const {
    RedisSettings s = server_->settings();
    s.user = "app";
    s.password = "app-pw";
    return s;
  }
  std::unique_ptr<OwnRedisServer> server_;
  std::string url_;
};

TEST_F(RedisNoChannelsTest, ARefusedWakePublishStillEnqueuesAndWarnsOncePerStore) {
  testing::LogCapture logs;
  auto store = RedisStorage::open(url_, "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  auto first = store->enqueue(request());
  ASSERT_TRUE(first) << first.error().message();
  auto second = store->enqueue_batch({request(), request("other")});
  ASSERT_TRUE(second) << second.error().message();
  auto stored = store->get_job(first->id, std::nullopt);
  ASSERT_TRUE(stored && *stored);
  int warnings = 0;
  int debugs = 0;
  for (const LogRecord& r : logs.records()) {
    if (r.message.starts_with("push-dispatch: enqueue wake PUBLISH refused (")) {
      EXPECT_EQ(r.level, LogLevel::Warn);
      ++warnings;
    } else if (r.message.starts_with("push-dispatch: enqueue wake PUBLISH refused: ")) {
      EXPECT_EQ(r.level, LogLevel::Debug);
      ++debugs;
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(debugs, 2);
}

TEST_F(RedisNoChannelsTest, ARefusedSubscribeLogsOneErrorThenDebugRepeatsAndStopsPromptly) {
  testing::LogCapture logs;
  WakeListenerTimings fast;
  fast.first_pause = std::chrono::milliseconds(5);
  fast.max_pause = std::chrono::milliseconds(20);
  auto listener = std::make_unique<RedisWakeListener>(settings(), std::vector<std::string>{"tarvon:notify:-:q"},
                                                      [](std::optional<int64_t>) {}, fast);
  auto repeats = [&] {
    int n = 0;
    for (const LogRecord& r : logs.records()) n += r.message.find("failed again") != std::string::npos ? 1 : 0;
    return n;
  };
  const int64_t give_up = monotonic_now_ms() + 20'000;
  while (repeats() < 3 && monotonic_now_ms() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  listener.reset();
  int errors = 0;
  for (const LogRecord& r : logs.records()) {
    if (r.level != LogLevel::Error) continue;
    ++errors;
    EXPECT_NE(r.message.find("push-dispatch: redis listener SUBSCRIBE failed: "), std::string::npos) << r.message;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_GE(repeats(), 3);

  // A listener waiting out a long pause ends as soon as it is dropped.
  WakeListenerTimings slow;
  slow.first_pause = std::chrono::milliseconds(30'000);
  testing::LogCapture again;
  listener = std::make_unique<RedisWakeListener>(settings(), std::vector<std::string>{"tarvon:notify:-:q"},
                                                 [](std::optional<int64_t>) {}, slow);
  const int64_t wait_until = monotonic_now_ms() + 20'000;
  while (!again.contains("SUBSCRIBE failed") && monotonic_now_ms() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(again.contains("SUBSCRIBE failed"));
  const int64_t before = monotonic_now_ms();
  listener.reset();
  // One pause slice (250 ms), with room far beyond what a loaded machine
  // adds, and still half the 30 s pause it was in.
  EXPECT_LT(monotonic_now_ms() - before, 15'000);
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// A job's end deletes its unique entry only while the entry names it
// (DELEX entry IFEQ id in every ending script, the entries of the jobs one
// step ends read and deleted together): on every road jobs end by, of jobs
// ended together the entries that name them go, and one that names another
// job when they end is left as it was.
TEST_F(RedisJobsTest, JobsEndedTogetherReleaseOnlyTheUniqueEntriesThatNameThem) {
  using Jobs = std::vector<Job>;
  using End = std::function<bool(RedisStorage&, const Jobs&)>;
  const auto each = [](std::function<bool(RedisStorage&, const Job&)> end) -> End {
    return [end](RedisStorage& s, const Jobs& jobs) {
      for (const Job& j : jobs) {
        if (!end(s, j)) return false;
      }
      return true;
    };
  };
  const auto claimed = [](std::function<bool(RedisStorage&, const Jobs&)> then) -> End {
    return [then](RedisStorage& s, const Jobs& jobs) {
      auto got = s.claim_due_jobs({jobs.front().queue}, now_unix_ms(), std::nullopt, static_cast<int>(jobs.size()), {},
                                  std::string("w"));
      return got && got->claimed.size() == jobs.size() && then(s, got->claimed);
    };
  };
  const struct Road {
    const char* name;
    End end;
  } roads[] = {
      {"cancelled", each([](RedisStorage& s, const Job& j) { return s.cancel_job(j.id, std::nullopt).has_value(); })},
      {"cancelled in a list",
       [](RedisStorage& s, const Jobs& jobs) {
         JobsCancel c{.ids = {}, .ns = std::nullopt, .reason = std::nullopt};
         for (const Job& j : jobs) c.ids.push_back(j.id);
         return s.cancel_jobs(c).has_value();
       }},
      {"their queue purged", [](RedisStorage& s, const Jobs& jobs) { return s.purge_queue(jobs[0].queue).has_value(); }},
      {"their task revoked",
       [](RedisStorage& s, const Jobs& jobs) { return s.revoke_task(jobs[0].task_name).has_value(); }},
      {"expired",
       [](RedisStorage& s, const Jobs& jobs) { return s.expire_pending_jobs(*jobs[0].expires_at + 1).has_value(); }},
      {"dead-lettered", each([](RedisStorage& s, const Job& j) {
         return s.move_to_dead_letter(j, "boom", std::nullopt, false).has_value();
       })},
      {"completed", claimed(each([](RedisStorage& s, const Job& j) {
         return s.complete_job(j.id, std::nullopt, std::nullopt).has_value();
       }))},
      {"completed in a batch", claimed([](RedisStorage& s, const Jobs& jobs) {
         std::vector<JobCompletion> batch;
         for (const Job& j : jobs) batch.push_back({j.id, j.task_name, std::nullopt, 1});
         return s.complete_jobs(batch, std::nullopt).has_value();
       })},
      {"completed in a batch beside a job without a key",
       [](RedisStorage& s, const Jobs& jobs) {
         // Elements of two shapes: the general run of the completion's writes.
         if (!s.enqueue(testing::request(jobs[0].task_name, std::nullopt, jobs[0].queue))) return false;
         auto got = s.claim_due_jobs({jobs[0].queue}, now_unix_ms(), std::nullopt, static_cast<int>(jobs.size()) + 1,
                                     {}, std::string("w"));
         if (!got || got->claimed.size() != jobs.size() + 1) return false;
         std::vector<JobCompletion> batch;
         for (const Job& j : got->claimed) batch.push_back({j.id, j.task_name, std::nullopt, 1});
         return s.complete_jobs(batch, std::nullopt).has_value();
       }},
      {"completed in a fenced batch", claimed([](RedisStorage& s, const Jobs& jobs) {
         std::vector<FencedCompletion> batch;
         for (const Job& j : jobs) batch.push_back({j.id, j.task_name, std::nullopt, 1, std::nullopt});
         auto done = s.complete_jobs_fenced(batch, std::nullopt);
         return done && std::ranges::all_of(*done, [](CompletionVerdict v) { return v == CompletionVerdict::Completed; });
       })},
  };
  constexpr int kJobs = 3;
  constexpr int kTaken = 1;  // the job whose entry another job took
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string i = std::to_string(n++);
    const int64_t expires_at = now_unix_ms() + 3'600'000;
    std::vector<Job> jobs;
    std::vector<std::string> entries;
    for (int j = 0; j < kJobs; ++j) {
      // Queues of this test's own: a wake is published to every database's
      // subscribers, and other tests listen on their queues' channels.
      EnqueueRequest r = testing::request("t" + i, std::nullopt, "ended-together-" + i);
      r.unique_key = "k" + i + "-" + std::to_string(j);
      r.expires_at = expires_at;
      auto stored = store().enqueue_unique(r);
      ASSERT_TRUE(stored) << stored.error().message();
      entries.push_back(keys().unique_key(std::nullopt, *r.unique_key));
      ASSERT_EQ(run({"GET", entries.back()}).text(), stored->job.id);
      jobs.push_back(stored->job);
    }
    run({"SET", entries[kTaken], "another-job"});
    ASSERT_TRUE(road.end(store(), jobs));
    for (int j = 0; j < kJobs; ++j) {
      auto after = store().get_job(jobs[j].id, std::nullopt);
      ASSERT_TRUE(after && *after);
      EXPECT_NE((*after)->status, JobStatus::Pending);
      if (j == kTaken) {
        EXPECT_EQ(run({"GET", entries[j]}).text(), "another-job");
      } else {
        EXPECT_TRUE(run({"GET", entries[j]}).is_nil()) << entries[j];
      }
    }
  }
}

}  // namespace
}  // namespace tarvon

// What is specific to the Redis store in reading and managing jobs: keyset
// pages of a sorted set after a cursor whose member is gone, the one-time
// backfills of the archive and dead-letter namespace indexes, a row cap over more than one call can
// delete, the exact lifetime boundary of the dry run, and a list
// cancellation whose scripts go out before the one before answered.
// Needs TARVON_TEST_REDIS_URL; skips without it, except where servers are
// required.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/dead_letter.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/cancel_plan.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/redis/admin/redis_keyset.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/script_args.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/log_capture.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

class RedisAdminTest : public testing_support::RedisStoreTest {
 protected:
  void send(const std::vector<RedisCommand>& cmds) {
    for (size_t from = 0; from < cmds.size(); from += 20000) {
      const size_t to = std::min(cmds.size(), from + 20000);
      auto r = conn_->pipeline(std::span<const RedisCommand>(cmds.data() + from, to - from));
      ASSERT_TRUE(r) << r.error().text;
    }
  }
  int64_t integer(const RedisCommand& c) {
    auto r = conn_->command(c);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->integer() : -1;
  }
  bool exists(const std::string& key) { return integer({"EXISTS", key}) == 1; }

  // Calls `pass` (a purge or trim that deletes nothing) until the backfill
  // it runs sets `marker`, at most 20 times; between calls the backfill
  // keeps its `cursor`, which it drops at the end. The calls it took.
  int calls_until_backfilled(const std::string& marker, const std::string& cursor,
                             const std::function<Result<uint64_t>()>& pass) {
    int calls = 0;
    for (; !exists(marker) && calls < 20; ++calls) {
      auto n = pass();
      EXPECT_TRUE(n) << n.error().message();
      EXPECT_EQ(n.value_or(1), 0u);
      if (!exists(marker)) {
        EXPECT_TRUE(exists(cursor)) << calls;
      }
    }
    EXPECT_FALSE(exists(cursor));
    return calls;
  }

  // An archived complete job as an archive written before the archive kept
  // its expiry and namespace indexes holds it: the document, archived:all
  // and the status and queue sets only.
  void old_archived(std::vector<RedisCommand>& out, const std::string& id, int64_t completed_at,
                    std::optional<int64_t> ttl, const std::optional<std::string>& ns) {
    Job j = testing::sample_job(id, 1);
    j.status = JobStatus::Complete;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    j.ns = ns;
    const RedisKeys& k = store_->keys();
    out.push_back({"SET", k.archived(id), write_job_fields(j)});
    out.push_back({"ZADD", k.archived_all(), format_i64_decimal(completed_at), id});
    out.push_back({"SADD", k.archived_status_set(JobStatus::Complete), id});
    out.push_back({"SADD", k.archived_by_queue(j.queue), id});
  }

  std::vector<std::string> page(const std::string& key, const std::optional<SortedSetCursor>& after, int64_t n) {
    auto lease = store_->acquire_connection();
    EXPECT_TRUE(lease);
    auto p = page_sorted_set_after(*lease, key, after, n);
    EXPECT_TRUE(p) << p.error().message();
    std::vector<std::string> out;
    for (const ScoredMember& m : p.value_or(std::vector<ScoredMember>{})) out.push_back(m.member);
    return out;
  }
};

TEST_F(RedisAdminTest, KeysetPageAfterACursorStartsWhereItsMemberStood) {
  const std::string key = store_->keys().make_key({"test", "index"});
  send({{"ZADD", key, "100", "a", "100", "b", "100", "c", "90", "d"}, {"ZADD", key + "2", "200", "x", "100", "y"}});
  struct Case {
    const char* name;
    std::string key;
    std::optional<SortedSetCursor> after;
    int64_t n;
    std::vector<std::string> page;
  };
  const std::vector<Case> before_removal = {
      {"first page", key, std::nullopt, 3, {"c", "b", "a"}},
      {"member still there", key, SortedSetCursor{100, "b"}, 5, {"a", "d"}},
      {"at the last entry", key, SortedSetCursor{90, "d"}, 3, {}},
      {"no rows asked", key, SortedSetCursor{100, "c"}, 0, {}},
      {"never a member", key + "2", SortedSetCursor{150, "q"}, 2, {"y"}},
  };
  for (const Case& c : before_removal) EXPECT_EQ(page(c.key, c.after, c.n), c.page) << c.name;
  send({{"ZREM", key, "c"}});
  EXPECT_EQ(page(key, SortedSetCursor{100, "c"}, 3), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_EQ(page(key, SortedSetCursor{100, "c"}, 1), (std::vector<std::string>{"b"}));
}

TEST_F(RedisAdminTest, ArchiveIndexBackfillsRunOnePagePerCallAndNeverScanAgain) {
  const RedisKeys& k = store_->keys();
  constexpr int kJobs = 1700;
  const int64_t far = 4'000'000'000'000;  // lifetimes that end long after the test
  std::vector<RedisCommand> seed;
  for (int i = 0; i < kJobs; ++i) {
    old_archived(seed, "old-" + std::to_string(10000 + i), 1000 + i, i % 2 ? std::optional<int64_t>(far) : std::nullopt,
                 i % 3 ? std::optional<std::string>("ns") : std::nullopt);
  }
  send(seed);
  const std::string expiry_marker = k.make_key({"archived", "expiry", "backfilled"});
  const std::string expiry_cursor = k.make_key({"archived", "expiry", "cursor"});
  const std::string ns_marker = k.make_key({"archived", "by_ns", "backfilled"});
  const std::string ns_cursor = k.make_key({"archived", "by_ns", "cursor"});

  // More than one page: a cursor was kept between calls.
  EXPECT_GE(calls_until_backfilled(expiry_marker, expiry_cursor,
                                   [&] { return store_->purge_completed_with_ttl(std::nullopt); }),
            2);
  EXPECT_EQ(integer({"ZCARD", k.archived_expiry()}), kJobs / 2);

  EXPECT_GE(calls_until_backfilled(ns_marker, ns_cursor,
                                   [&] { return store_->trim_archived_over(std::string("ns"), kJobs); }),
            2);
  const int in_ns = kJobs - (kJobs + 2) / 3;
  EXPECT_EQ(integer({"ZCARD", k.archived_namespace_key(std::string("ns"))}), in_ns);
  auto score = conn_->command({"ZSCORE", k.archived_namespace_key(std::string("ns")), "old-10001"});
  ASSERT_TRUE(score);
  EXPECT_EQ(score->text(), "1001");  // the member's own archived:all score

  // Once done, a call scans nothing: a job missing from the indexes stays
  // missing from them.
  std::vector<RedisCommand> late;
  old_archived(late, "late", 5, far, std::string("ns"));
  send(late);
  ASSERT_TRUE(store_->purge_completed_with_ttl(std::nullopt));
  ASSERT_TRUE(store_->trim_archived_over(std::string("ns"), kJobs));
  EXPECT_TRUE(conn_->command({"ZSCORE", k.archived_expiry(), "late"})->is_nil());
  EXPECT_TRUE(conn_->command({"ZSCORE", k.archived_namespace_key(std::string("ns")), "late"})->is_nil());
}

// The dead-letter namespace index has its own one-time backfill, run by the
// dead-letter row cap: one page per call, and a kept cursor that is not a
// number stops it before it writes anything.
TEST_F(RedisAdminTest, DeadLetterNamespaceBackfillRunsOnePagePerCallAndRefusesAnUnreadableCursor) {
  const RedisKeys& k = store_->keys();
  constexpr int kEntries = 1200;
  std::vector<RedisCommand> seed;
  for (int i = 0; i < kEntries; ++i) {
    DeadJobEntry e = testing::minimal_dead_entry("dead-" + std::to_string(10000 + i), "job-" + std::to_string(i),
                                                 "default", "t", 1000 + i);
    if (i % 3 != 0) e.ns = "ns";
    // As written before the namespace index: the document and dlq:all only.
    seed.push_back({"SET", k.dead_letter(e.id), write_record(e)});
    seed.push_back({"ZADD", k.dead_letters_all(), format_i64_decimal(e.failed_at), e.id});
  }
  send(seed);
  const std::string marker = k.make_key({"dlq", "by_ns", "backfilled"});
  const std::string cursor = k.make_key({"dlq", "by_ns", "cursor"});
  const std::string index = k.dead_letter_namespace_key(std::string("ns"));

  send({{"SET", cursor, "12x"}});
  auto refused = store_->trim_dead_over(std::string("ns"), kEntries);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "redis error: the backfill cursor " + cursor + " holds no number: 12x");
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(integer({"ZCARD", index}), 0);

  send({{"DEL", cursor}});
  EXPECT_GE(
      calls_until_backfilled(marker, cursor, [&] { return store_->trim_dead_over(std::string("ns"), kEntries); }), 2);
  EXPECT_EQ(integer({"ZCARD", index}), kEntries - kEntries / 3);
  auto score = conn_->command({"ZSCORE", index, "dead-10001"});
  ASSERT_TRUE(score);
  EXPECT_EQ(score->text(), "1001");  // the entry's own failure time
}

TEST_F(RedisAdminTest, RowCapDeletesAtMostOneHundredThousandPerCallAndWarnsOfTheRest) {
  const RedisKeys& k = store_->keys();
  constexpr int kJobs = 120'000;
  std::vector<RedisCommand> seed;
  seed.reserve(kJobs * 5);
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "bulk-" + std::to_string(1'000'000 + i);
    old_archived(seed, id, 1000 + i, std::nullopt, std::string("big"));
    seed.push_back({"ZADD", k.archived_namespace_key(std::string("big")), format_i64_decimal(1000 + i), id});
  }
  seed.push_back({"SET", k.make_key({"archived", "by_ns", "backfilled"}), "1"});
  send(seed);
  seed.clear();

  testing::LogCapture logs;
  auto trimmed = store_->trim_archived_over(std::string("big"), 0);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(*trimmed, 100'000u);
  EXPECT_TRUE(logs.contains("200-batch cap"));
  EXPECT_EQ(integer({"ZCARD", k.archived_namespace_key(std::string("big"))}), 20'000);
  EXPECT_FALSE(exists(k.archived("bulk-1099999")));  // the oldest went first
  EXPECT_TRUE(exists(k.archived("bulk-1100000")));
  auto rest = store_->trim_archived_over(std::string("big"), 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 20'000u);
}

TEST_F(RedisAdminTest, DryRunCountsALifetimeOnlyOnceItHasEnded) {
  std::vector<RedisCommand> seed;
  old_archived(seed, "ttl", 1000, 500, std::nullopt);
  old_archived(seed, "plain", 1000, std::nullopt, std::nullopt);
  seed.push_back({"ZADD", store_->keys().archived_expiry(), "1500", "ttl"});
  send(seed);
  struct Case {
    std::optional<int64_t> cutoff;
    int64_t now;
    uint64_t due;
  };
  // The lifetime ends at 1500: due from 1501 on. The plain job completed at
  // 1000 is due only for a cutoff above 1000.
  const Case cases[] = {{std::nullopt, 1500, 0}, {std::nullopt, 1501, 1}, {1000, 1500, 0}, {1001, 1500, 1},
                        {1001, 1501, 2}};
  for (const Case& c : cases) {
    auto n = store_->count_archived_older_than(c.cutoff, c.now);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.due) << c.cutoff.value_or(-1) << " at " << c.now;
  }
}

// A list cancellation sends its next script while the one before still
// runs, so a script may run after the one before it failed. A job of it is
// then left while a job waiting on it that the call ends first is pending:
// here a document of the first script (the chain's end, dependents first)
// has no member to patch, that script writes nothing, and no later script
// cancels a job that the first script's jobs still wait on.
TEST_F(RedisAdminTest, AScriptAfterAFailedOneLeavesTheJobsItsJobsWaitOn) {
  const size_t n = 2 * kCancelStepJobs + 100;
  std::vector<EnqueueRequest> chain;
  for (size_t i = 0; i < n; ++i) {
    EnqueueRequest r = testing::request();
    r.id = "J" + std::to_string(i);
    if (i > 0) r.depends_on = {"J" + std::to_string(i - 1)};
    chain.push_back(std::move(r));
  }
  auto stored = store_->enqueue_batch(chain);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string broken = store_->keys().job("J" + std::to_string(n - 3));
  auto doc = conn_->command({"GET", broken});
  ASSERT_TRUE(doc);
  auto read = doc->as_string();
  ASSERT_TRUE(read);
  std::string text = std::move(*read);
  const std::string member = ",\"completed_at\":";
  const size_t at = text.find(member);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, member.size(), ",\"finished_at\":");
  ASSERT_TRUE(conn_->command({"SET", broken, text}));

  auto cut = store_->cancel_jobs(JobsCancel{.ids = {"J0"}, .ns = std::nullopt, .reason = std::nullopt});
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("J" + std::to_string(n - 3)), std::string::npos) << cut.error().message();
  for (size_t i = 0; i < n; ++i) {
    auto job = store_->get_job("J" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(job && *job) << i;
    EXPECT_EQ((*job)->status, JobStatus::Pending) << "J" << i << " ended although J" << n - 3 << " waits on it";
  }
}

// A list cancellation first holds its listed jobs out of the claim's reach:
// those ready to be claimed, those due during the hold (a delay, a retry's
// backoff), and those waiting on a dependency, which a release then puts in
// the schedule. Cut right after that hold (its first cancel script
// refused), the jobs stay pending, the call tells until when they are held,
// and they come back to a claim once the hold ends: a cancellation that
// never came strands nothing. A job of another namespace than the call's is
// left where it was, and one due after the hold comes due at its own time.
TEST_F(RedisAdminTest, ACancellationCutAfterItsHoldLeavesItsJobsToBeClaimedOnceTheHoldEnds) {
  const int64_t now = now_unix_ms();
  auto job = [&](std::string id, std::optional<std::string> ns, int64_t due, std::vector<std::string> after) {
    EnqueueRequest r = testing::request("task", std::move(ns), "q");
    r.id = std::move(id);
    r.scheduled_at = due;
    r.depends_on = std::move(after);
    return r;
  };
  const std::optional<std::string> tenant("tenant"), other("other");
  auto stored = store_->enqueue_batch({job("ready", tenant, now - 1000, {}), job("parent", tenant, now - 2000, {}),
                                       job("child", tenant, now - 1000, {"parent"}),
                                       job("soon", tenant, now + 200, {}),
                                       job("later", tenant, now + 2 * kCancelHoldMs, {}),
                                       job("elsewhere", other, now - 1000, {})});
  ASSERT_TRUE(stored) << stored.error().message();
  int steps = 0;
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    if (++steps == 2) return RedisError::reply("OOM command not allowed when used memory > 'maxmemory'.");
    return std::nullopt;
  });
  const std::vector<std::string> listed = {"ready", "child", "soon", "later", "elsewhere"};
  CancelCut told{.ended = 7, .held_until = std::nullopt};
  const int64_t began = now_unix_ms();
  auto cut = store_->cancel_jobs(JobsCancel{.ids = listed, .ns = tenant, .reason = std::nullopt, .cut = &told});
  store_->set_write_fault(nullptr);
  ASSERT_FALSE(cut) << "the refused script did not cut the cancellation";
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(told.ended, 0u);
  ASSERT_TRUE(told.held_until);
  EXPECT_GE(*told.held_until, began + kCancelHoldMs);
  EXPECT_LE(*told.held_until, now_unix_ms() + kCancelHoldMs);
  for (const std::string& id : listed) {
    auto left = store_->get_job(id, std::nullopt);
    ASSERT_TRUE(left && *left) << id;
    EXPECT_EQ((*left)->status, JobStatus::Pending) << id;
  }
  auto claim = [&](const std::optional<std::string>& ns, int64_t at) {
    std::vector<std::string> ids;
    auto got = store_->claim_due_jobs({"q"}, at, ns, 10, {}, std::nullopt);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      for (const Job& j : got->claimed) ids.push_back(j.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(claim(other, now), std::vector<std::string>{"elsewhere"}) << "a job outside the call's namespace was held";
  // The parent is not listed: it runs, and its completion releases the child
  // into the schedule, not to a claim.
  ASSERT_EQ(claim(tenant, now), std::vector<std::string>{"parent"}) << "a held job was claimed during its hold";
  ASSERT_TRUE(store_->complete_job("parent", std::nullopt, tenant));
  EXPECT_EQ(claim(tenant, now), std::vector<std::string>()) << "a held job was claimed during its hold";
  EXPECT_EQ(claim(tenant, now + 1000), std::vector<std::string>()) << "a job due during the hold was claimed in it";
  EXPECT_EQ(claim(tenant, now + kCancelHoldMs + 1000), (std::vector<std::string>{"child", "ready", "soon"}))
      << "the held jobs did not come back once their hold ended";
  EXPECT_EQ(claim(tenant, now + 2 * kCancelHoldMs + 1000), std::vector<std::string>{"later"});
}

// A cancellation whose hold itself was refused holds nothing, and tells no
// hold: its jobs stay claimable at once.
TEST_F(RedisAdminTest, ACancellationWhoseHoldWasRefusedTellsNoHold) {
  const int64_t now = now_unix_ms();
  EnqueueRequest r = testing::request("task", std::nullopt, "q");
  r.id = "ready";
  r.scheduled_at = now - 1000;
  ASSERT_TRUE(store_->enqueue_batch({r}));
  int steps = 0;
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    if (++steps == 1) return RedisError::reply("OOM command not allowed when used memory > 'maxmemory'.");
    return std::nullopt;
  });
  CancelCut told{.ended = 7, .at_least = true, .held_until = now};
  auto cut = store_->cancel_jobs(JobsCancel{.ids = {"ready"}, .ns = std::nullopt, .reason = std::nullopt, .cut = &told});
  store_->set_write_fault(nullptr);
  ASSERT_FALSE(cut) << "the refused hold did not cut the cancellation";
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(told.ended, 0u);
  EXPECT_FALSE(told.at_least) << "a refused script is no lost answer";
  EXPECT_FALSE(told.held_until) << "a hold that failed was told as stored";
  auto got = store_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u) << "the job was held";
}

// Entries of the held index whose job ended another way than by the
// cancellation that held it (a purge of its queue after the cancellation
// was cut) go at the next retention pass, without waiting for another
// cancellation; a held job still pending keeps its entry.
TEST_F(RedisAdminTest, TheRetentionPassDropsHeldEntriesOfJobsNoLongerPending) {
  const int64_t now = now_unix_ms();
  std::vector<EnqueueRequest> jobs;
  for (const char* id : {"purged-1", "purged-2", "kept"}) {
    EnqueueRequest r = testing::request("task", std::nullopt, std::string(id) == "kept" ? "other" : "q");
    r.id = id;
    r.scheduled_at = now - 1000;
    jobs.push_back(std::move(r));
  }
  ASSERT_TRUE(store_->enqueue_batch(jobs));
  int steps = 0;
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    if (++steps == 2) return RedisError::reply("OOM command not allowed when used memory > 'maxmemory'.");
    return std::nullopt;
  });
  auto cut = store_->cancel_jobs(
      JobsCancel{.ids = {"purged-1", "purged-2", "kept"}, .ns = std::nullopt, .reason = std::nullopt});
  store_->set_write_fault(nullptr);
  ASSERT_FALSE(cut);
  const std::string held = store_->keys().jobs_held();
  ASSERT_EQ(integer({"ZCARD", held}), 3);
  // Ended one by one (a bulk purge drops the held entries of what it ends).
  for (const char* id : {"purged-1", "purged-2"}) {
    auto ended = store_->cancel_job(id, std::nullopt);
    ASSERT_TRUE(ended) << ended.error().message();
    ASSERT_TRUE(ended->first) << id;
  }
  EXPECT_EQ(integer({"ZCARD", held}), 3) << "the cancel itself drops held entries: this no longer tests the pass";
  ASSERT_TRUE(store_->purge_completed_with_ttl(std::nullopt));
  EXPECT_EQ(integer({"ZCARD", held}), 1);
  EXPECT_EQ(integer({"ZRANK", held, "kept"}), 0);
}

// A cancellation still running when half its hold has passed holds the jobs
// it has left anew before its next script, so that none of them comes due
// before it reaches them: here this process's clock is moved three quarters
// of the hold on as its first script starts, and its second script is
// refused, leaving the last jobs held until the renewed end, which the cut
// call tells, not the first. The hold is long enough that no loaded
// machine passes half of it before the first script.
TEST_F(RedisAdminTest, ACancellationRunningPastHalfItsHoldHoldsTheJobsItHasLeftAnew) {
  constexpr int64_t kHold = 60'000;
  set_cancel_hold_ms(kHold);
  struct Restore {
    ~Restore() {
      set_cancel_hold_ms(0);
      set_wall_clock_offset_ms(0);
    }
  } restore;
  const int64_t began = now_unix_ms();
  std::vector<EnqueueRequest> jobs;
  std::vector<std::string> ids;
  const size_t n = kCancelStepJobs + 100;
  for (size_t i = 0; i < n; ++i) {
    EnqueueRequest r = testing::request("task", std::nullopt, "q");
    r.id = "J" + std::to_string(i);
    r.scheduled_at = began - 1000;
    ids.push_back(*r.id);
    jobs.push_back(std::move(r));
  }
  ASSERT_TRUE(store_->enqueue_batch(jobs));
  // The clock as the hold's steps meet it: before the first hold is
  // written, and once moved on as the first script starts.
  int steps = 0;
  int64_t first_hold_before = 0;
  int64_t moved_to = 0;
  store_->set_write_fault([&](int64_t) -> std::optional<RedisError> {
    ++steps;
    if (steps == 1) first_hold_before = now_unix_ms();
    if (steps == 2) {
      set_wall_clock_offset_ms(kHold * 3 / 4);
      moved_to = now_unix_ms();
    }
    if (steps == 4) return RedisError::reply("OOM command not allowed when used memory > 'maxmemory'.");
    return std::nullopt;
  });
  CancelCut told;
  auto cut = store_->cancel_jobs(JobsCancel{.ids = ids, .ns = std::nullopt, .reason = std::nullopt, .cut = &told});
  store_->set_write_fault(nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(steps, 4) << "hold, first script, renewed hold, refused second script";
  EXPECT_EQ(told.ended, kCancelStepJobs);
  ASSERT_TRUE(told.held_until);
  // The first hold ends by first_hold_before + kHold, a quarter hold after
  // the clock was moved on; the renewed one a whole hold after that.
  EXPECT_GE(*told.held_until, moved_to + kHold) << "the cut call told the first hold's end";
  auto claimed = [&](int64_t at) {
    auto got = store_->claim_due_jobs({"q"}, at, std::nullopt, static_cast<int64_t>(n), {}, std::nullopt);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->claimed.size() : size_t{0};
  };
  EXPECT_EQ(claimed(first_hold_before + kHold + 1), 0u) << "a job left came due when the first hold ended";
  EXPECT_EQ(claimed(*told.held_until + 1), n - kCancelStepJobs);
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// Where a job a bulk end (a purged queue, a revoked task, the expiry pass)
// has ended is left: the keys that hold its id as a member or in their name
// (the id written "<id>"), each with the member's score where it has one
// past its completion, the same as for a job the list cancellation ends, in
// every form a job takes (with and without a namespace, an expiry, a result
// lifetime, a unique key, a debounce key).
TEST_F(RedisAdminTest, ABulkEndLeavesAJobWhereTheListCancellationLeavesIt) {
  struct Shape {
    std::optional<std::string> ns;
    std::optional<int64_t> ttl;
    std::optional<std::string> unique, debounce;
  };
  const std::vector<Shape> shapes = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                     {"a", 5'000, std::nullopt, std::nullopt},
                                     {std::nullopt, std::nullopt, "u", std::nullopt},
                                     {"a", std::nullopt, std::nullopt, "d"}};
  struct Case {
    const char* name;
    std::function<Result<uint64_t>(const std::vector<std::string>& ids)> end;
  };
  const std::vector<Case> cases = {
      {"list", [&](const std::vector<std::string>& ids) -> Result<uint64_t> {
         auto r = store().cancel_jobs(JobsCancel{.ids = ids, .ns = std::nullopt, .reason = std::string("purged")});
         if (!r) return fail(std::move(r.error()));
         return ids.size();
       }},
      {"purge", [&](const std::vector<std::string>&) { return store().purge_queue("q"); }},
      {"revoke", [&](const std::vector<std::string>&) { return store().revoke_task("t"); }},
      {"expiry", [&](const std::vector<std::string>&) { return store().expire_pending_jobs(now_unix_ms() + 600'000); }},
  };
  // Per shape: where the job was left, as found after the list cancellation.
  std::vector<std::vector<std::string>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const Shape& s : shapes) {
      EnqueueRequest r = testing::request("t", s.ns, "q");
      r.expires_at = now_unix_ms() + 60'000;
      r.result_ttl_ms = s.ttl;
      r.unique_key = s.unique;
      r.debounce_key = s.debounce;
      const DebounceOptions window{.window_ms = 60'000, .max_wait_ms = 60'000, .max_pending = std::nullopt};
      auto job = s.debounce ? store().enqueue_debounced(r, window) : store().enqueue(r);
      ASSERT_TRUE(job) << job.error().message();
      ids.push_back(job->id);
    }
    auto ended = c.end(ids);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*ended, shapes.size());
    const RedisReply all = run({"KEYS", keys().prefix() + "*"});
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      const auto job = store().get_job(ids[i], shapes[i].ns);
      ASSERT_TRUE(job && *job) << "the ended job is not found";
      const int64_t completed = (*job)->completed_at.value_or(0);
      std::vector<std::string> left;
      for (size_t k = 0; k < all.size(); ++k) {
        std::string key(all.at(k).text());
        const std::string type(run({"TYPE", key}).text());
        std::string where;
        if (key.find(ids[i]) != std::string::npos) {
          where = "named";
        } else if (type == "set" && run({"SISMEMBER", key, ids[i]}).integer() == 1) {
          where = "member";
        } else if (type == "zset") {
          if (auto at = zscore(key, ids[i])) {
            where = "scored " + format_i64_decimal(static_cast<int64_t>(*at) - completed);
          }
        } else if (type == "string" && std::string(run({"GET", key}).text()) == ids[i]) {
          where = "value";
        }
        if (where.empty()) continue;
        if (const size_t at = key.find(ids[i]); at != std::string::npos) key.replace(at, ids[i].size(), "<id>");
        left.push_back(key + " " + where);
      }
      std::sort(left.begin(), left.end());
      if (expected.size() <= i) {
        expected.push_back(left);
      } else {
        EXPECT_EQ(left, expected[i]);
      }
    }
  }
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// A bulk end deletes the keys of a job's own that most pending jobs do not
// have (its blocked_by set, its steps, its execution claim and that claim's
// entry) wherever the job has them, although it looks for the blocked_by
// set and the claim only where the document or the claims' index says the
// job may hold one.
TEST_F(RedisAdminTest, ABulkEndDeletesTheKeysOfAJobsOwnWhereverItHasThem) {
  struct Case {
    std::string name;  // also the prefix of its queue and task
    std::function<Result<uint64_t>(const std::string& p)> end;
  };
  const std::vector<Case> cases = {
      {"purge", [&](const std::string& p) { return store().purge_queue(p + "q"); }},
      {"revoke", [&](const std::string& p) { return store().revoke_task(p + "t"); }},
      {"expiry", [&](const std::string&) { return store().expire_pending_jobs(now_unix_ms() + 600'000); }},
  };
  const RedisKeys& k = keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& p = c.name;
    const auto enqueue = [&](std::vector<std::string> depends_on) {
      EnqueueRequest r = testing::request(p + "t", std::nullopt, p + "q");
      r.expires_at = now_unix_ms() + 60'000;
      r.depends_on = std::move(depends_on);
      auto job = store().enqueue(r);
      EXPECT_TRUE(job) << job.error().message();
      return job ? job->id : std::string();
    };
    // plain: none of the keys; waiting: a blocked_by set (its dependency is
    // pending); claimed: a claim with its entry and steps, as a job that ran
    // and went back to pending keeps them; stepped: steps alone (a retry
    // drops the claim and keeps the steps).
    const std::string plain = enqueue({});
    const std::string waiting = enqueue({plain});
    const std::string claimed = enqueue({});
    const std::string stepped = enqueue({});
    ASSERT_TRUE(exists(k.job_blocked_by(waiting)));
    // Another job's claim: it stays, with its entry.
    const std::string other = p + "other";
    run({"SET", k.exec_claim(other), "w:1.1"});
    run({"ZADD", k.exec_claims_by_time(), "1", other});
    run({"SET", k.exec_claim(claimed), "w:1.1"});
    run({"ZADD", k.exec_claims_by_time(), "1", claimed});
    for (const std::string& id : {claimed, stepped}) run({"HSET", k.job_steps(id), "0", "{}"});
    auto ended = c.end(p);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*ended, 4u);
    for (const std::string& id : {plain, waiting, claimed, stepped}) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(exists(k.archived(id)));
      for (const std::string& key : {k.job(id), k.job_blocked_by(id), k.job_steps(id), k.exec_claim(id)}) {
        EXPECT_FALSE(exists(key)) << key;
      }
      EXPECT_FALSE(zscore(k.exec_claims_by_time(), id));
    }
    EXPECT_TRUE(exists(k.exec_claim(other)));
    EXPECT_TRUE(zscore(k.exec_claims_by_time(), other));
  }
}

// A bulk end's script writes the end its caller gave for a job (made from
// the document the caller read) only while the document stands as read: a
// document changed since, still pending, is patched as it stands (what
// changed kept), and a job no longer pending is left as it is.
TEST_F(RedisAdminTest, ABulkEndWritesTheGivenEndOnlyOverTheDocumentAsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> meanwhile;
    int64_t flag;
    const char* error;  // the archived document's error; none where the job is left
  };
  const std::vector<Case> cases = {
      {"as read", [](const std::string&) {}, 1, "\"given\""},
      {"changed, still pending",
       [&](const std::string& id) {
         std::string doc(run({"GET", keys().job(id)}).text());
         const size_t at = doc.find("\"priority\":0");
         ASSERT_NE(at, std::string::npos) << doc;
         doc.replace(at, 12, "\"priority\":7");
         run({"SET", keys().job(id), doc});
       },
       1, "\"patched\""},
      {"changed, grown past a short read, its payload's end far from its end",
       [&](const std::string& id) {
         std::string doc(run({"GET", keys().job(id)}).text());
         for (auto [from, to] : {std::pair<std::string, std::string>{"\"priority\":0", "\"priority\":7"},
                                 {"\"metadata\":null", "\"metadata\":\"" + std::string(70'000, 'm') + "\""}}) {
           const size_t at = doc.find(from);
           ASSERT_NE(at, std::string::npos) << doc;
           doc.replace(at, from.size(), to);
         }
         run({"SET", keys().job(id), doc});
       },
       1, "\"patched\""},
      {"claimed",
       [&](const std::string&) {
         auto got = store().claim_due_jobs({"q"}, now_unix_ms() + 1000, std::nullopt, 1, {}, std::nullopt);
         ASSERT_TRUE(got && got->claimed.size() == 1);
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
    ASSERT_TRUE(job) << job.error().message();
    const std::string id = job->id;
    const std::string read(run({"GET", keys().job(id)}).text());
    std::string given = read;
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"status\":\"Pending\"", "\"status\":\"Cancelled\""},
                            {"\"completed_at\":null", "\"completed_at\":1234"},
                            {"\"error\":null", "\"error\":\"given\""}}) {
      const size_t at = given.find(from);
      ASSERT_NE(at, std::string::npos) << given;
      given.replace(at, from.size(), to);
    }
    c.meanwhile(id);
    const RedisKeys& k = keys();
    const std::vector<EndPendingGroup> groups = {
        EndPendingGroup{.by_queue = k.jobs_by_queue("q"),
                        .by_task = k.jobs_by_task("t"),
                        .by_ns = k.namespace_index_key(std::nullopt),
                        .archived_by_queue = k.archived_by_queue("q"),
                        .archived_by_ns = k.archived_namespace_key(std::nullopt),
                        .claim_ready = k.claim_ready(std::nullopt, "q", "t"),
                        .claim_scheduled = k.claim_scheduled(std::nullopt, "q")}};
    const std::vector<EndPendingJob> jobs = {
        EndPendingJob{.id = id, .group = 1, .expected = read, .ended = given, .commands = {}}};
    auto reply = eval_call(*conn_, EndPendingCall{
                                       .keys = &k, .now = 1234, .error_text = "\"patched\"", .groups = groups, .jobs = jobs});
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_TRUE(reply->is_array() && reply->size() == 1);
    EXPECT_EQ(reply->at(0).integer(), c.flag);
    if (!c.error) {
      EXPECT_TRUE(exists(k.job(id))) << "the claimed job was ended";
      EXPECT_FALSE(exists(k.archived(id)));
      continue;
    }
    EXPECT_FALSE(exists(k.job(id)));
    const std::string archived(run({"GET", k.archived(id)}).text());
    EXPECT_NE(archived.find(std::string("\"error\":") + c.error), std::string::npos) << archived;
    EXPECT_NE(archived.find("\"status\":\"Cancelled\""), std::string::npos) << archived;
    EXPECT_NE(archived.find("\"completed_at\":1234"), std::string::npos) << archived;
    if (std::string(c.name) != "as read") {
      EXPECT_NE(archived.find("\"priority\":7"), std::string::npos) << "the change made since was lost: " << archived;
    }
    EXPECT_EQ(integer({"SISMEMBER", k.status_set(JobStatus::Pending), id}), 0);
    EXPECT_EQ(integer({"SISMEMBER", k.archived_status_set(JobStatus::Cancelled), id}), 1);
  }
}

}  // namespace
}  // namespace tarvon

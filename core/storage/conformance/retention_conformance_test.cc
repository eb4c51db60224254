// Retention purges, row caps and the dry run: a row goes when it is
// strictly older than its cutoff or its own lifetime has run out, a purge
// deletes in batches of at most 500 rows and leaves exactly the rows that
// are not due, a row cap keeps the newest rows of one namespace, and the
// dry run counts, without writing, what the purges then delete: the same on
// every store.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/retention_records.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/sample_records.h"
#include "core/storage/purge_loop.h"
#include "core/storage/retention_steps.h"
#include "core/storage/storage.h"
#include "core/testing/log_capture.h"
#include "core/testing/racers.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using OptText = std::optional<std::string>;
using OptMs = std::optional<int64_t>;

constexpr int64_t kCutoff = 1'000'000;
constexpr int64_t kDay = 86'400'000;

// Job errors are looked up by their job: each test error has a job of its own.
bool has_job_error(StoreHarness& h, const std::string& job_id) {
  return h.count_records(Records::JobErrors, job_id) == 1;
}

// Returns once the millisecond clock has moved past `t`, so that rows a
// store writes from now on carry a later time than those before.
void retention_wait_clock_past(int64_t t) {
  while (now_unix_ms() <= t) std::this_thread::yield();
}

// Has the store stamp a log line and a metric of job `job_id`.
void write_log_and_metric(const Storage& st, const std::string& job_id) {
  ASSERT_TRUE(st.write_task_log(TaskLogLine{job_id, "t", "info", "m", std::nullopt, std::nullopt}));
  ASSERT_TRUE(st.record_metric(TaskRunMetric{"t", job_id, 1, 1, true, std::nullopt}));
}

// Three log lines and metrics of job "old-job", then one of each of
// "young-job" stamped later; `between` is a time only the old rows are
// before.
void logs_before_and_after(const Storage& st, int64_t& between) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(write_log_and_metric(st, "old-job"));
  retention_wait_clock_past(now_unix_ms());
  between = now_unix_ms();
  ASSERT_NO_FATAL_FAILURE(write_log_and_metric(st, "young-job"));
}

uint64_t ok(const Result<uint64_t>& r, const char* what) {
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  return r.value_or(~uint64_t{0});
}

// One table with rows that carry their age: how a test writes a row of an
// age, finds it, counts the table, and purges it by a cutoff.
struct AgedTable {
  const char* name;
  std::function<void(StoreHarness&, const std::string&, int64_t)> put;
  std::function<bool(StoreHarness&, const std::string&)> present;
  Records records;
  std::function<Result<uint64_t>(const Storage&, int64_t)> purge;
};

std::vector<AgedTable> aged_tables() {
  auto put_archived = [](JobStatus status) {
    return [status](StoreHarness& h, const std::string& id, int64_t at) {
      h.put_archived(archived_job_at(id, status, at));
    };
  };
  auto put_dead = [](StoreHarness& h, const std::string& id, int64_t at) { h.put_dead_letter(dead_entry_at(id, at)); };
  auto put_error = [](StoreHarness& h, const std::string& job, int64_t at) {
    h.put_job_error(JobError{"err-" + job, job, 1, "boom", at});
  };
  return {
      {"purge_completed", put_archived(JobStatus::Complete), has_archived_job, Records::Archived,
       [](const Storage& s, int64_t c) { return s.purge_completed(c); }},
      {"purge_completed_with_ttl", put_archived(JobStatus::Dead), has_archived_job, Records::Archived,
       [](const Storage& s, int64_t c) { return s.purge_completed_with_ttl(c); }},
      {"purge_dead", put_dead, has_dead_entry, Records::DeadLetters,
       [](const Storage& s, int64_t c) { return s.purge_dead(c, std::nullopt); }},
      {"purge_dead_with_ttl", put_dead, has_dead_entry, Records::DeadLetters,
       [](const Storage& s, int64_t c) { return s.purge_dead_with_ttl(c); }},
      {"purge_job_errors", put_error, has_job_error, Records::JobErrors,
       [](const Storage& s, int64_t c) { return s.purge_job_errors(c); }},
  };
}

TEST_P(RetentionConformance, RetentionAgePurgesDeleteRowsStrictlyBeforeTheirCutoff) {
  for (const AgedTable& t : aged_tables()) {
    SCOPED_TRACE(t.name);
    const std::string old_id = std::string(t.name) + "-old", edge_id = std::string(t.name) + "-edge";
    t.put(h(), old_id, kCutoff - 1);
    t.put(h(), edge_id, kCutoff);
    const auto purged = t.purge(store(), kCutoff);
    EXPECT_EQ(ok(purged, t.name), 1u);
    EXPECT_FALSE(t.present(h(), old_id));
    EXPECT_TRUE(t.present(h(), edge_id));
    EXPECT_EQ(ok(t.purge(store(), kCutoff), t.name), 0u);
  }
}

// 1,234 rows due take three batches (500, 500, 234); the rows not due stay,
// and a second purge finds nothing.
TEST_P(RetentionConformance, RetentionPurgeOfManyRowsLeavesExactlyTheRowsNotDue) {
  constexpr int kDue = 1234;
  for (const AgedTable& t : aged_tables()) {
    SCOPED_TRACE(t.name);
    const std::string p = t.name;
    const int64_t before = h().count_records(t.records, std::nullopt);
    for (int i = 0; i < kDue; ++i) t.put(h(), p + "-due-" + std::to_string(i), 1 + i);
    const std::vector<std::string> not_due = {p + "-edge", p + "-young"};
    t.put(h(), not_due[0], kCutoff);
    t.put(h(), not_due[1], kCutoff + 5);
    const auto purged = t.purge(store(), kCutoff);
    EXPECT_EQ(ok(purged, t.name), static_cast<uint64_t>(kDue));
    EXPECT_EQ(h().count_records(t.records, std::nullopt), before + 2);
    for (const std::string& id : not_due) EXPECT_TRUE(t.present(h(), id)) << id;
    EXPECT_EQ(ok(t.purge(store(), kCutoff), t.name), 0u);
    EXPECT_EQ(h().count_records(t.records, std::nullopt), before + 2);
  }
}

// The purges that run their batches through the purge loop: under a scope
// whose cap is one batch, a call deletes 500 rows and tells the scope it
// stopped at its cap, and the next call goes on from there (the background
// retention's catch-up passes rely on it). On Redis, purge_completed and
// purge_dead_with_ttl walk their set by cursor in one call instead.
TEST_P(RetentionConformance, RetentionPurgeStoppedAtItsScopesCapSaysSoAndTheNextCallGoesOn) {
  PurgeOptions one_batch;
  one_batch.batch_cap = 1;
  for (const AgedTable& t : aged_tables()) {
    if (std::string_view(t.name) == "purge_completed" || std::string_view(t.name) == "purge_dead_with_ttl") continue;
    SCOPED_TRACE(t.name);
    const std::string p = t.name;
    const int64_t before = h().count_records(t.records, std::nullopt);
    for (int i = 0; i < 1234; ++i) t.put(h(), p + "-capped-" + std::to_string(i), 1 + i);
    for (const auto& [deleted, capped] : {std::pair{500u, true}, std::pair{500u, true}, std::pair{234u, false}}) {
      const PurgeScope scope("the next pass", nullptr, one_batch);
      EXPECT_EQ(ok(t.purge(store(), kCutoff), t.name), deleted);
      EXPECT_EQ(scope.capped(), capped);
    }
    EXPECT_EQ(h().count_records(t.records, std::nullopt), before);
  }
}

// Purges take no locks between batches: two running at once never fail on
// each other, and each counts only the rows it deleted itself.
TEST_P(RetentionConformance, RetentionConcurrentPurgesShareTheRowsWithoutFailing) {
  constexpr int kRows = 1234;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(10000 + i);
    h().put_dead_letter(dead_entry_at("d-" + n, 1 + i));
    h().put_archived(archived_job_at("a-" + n, JobStatus::Complete, 1 + i));
    if (i % 10 == 0) h().put_dependency("waits-" + n, "a-" + n);
  }
  struct Purge {
    const char* name;
    std::function<Result<uint64_t>(const Storage&)> run;
    Records records;
  };
  const Purge purges[] = {
      {"purge_dead_with_ttl", [](const Storage& s) { return s.purge_dead_with_ttl(kCutoff); }, Records::DeadLetters},
      {"purge_completed_with_ttl", [](const Storage& s) { return s.purge_completed_with_ttl(kCutoff); },
       Records::Archived},
  };
  for (const Purge& p : purges) {
    SCOPED_TRACE(p.name);
    const std::vector<Result<uint64_t>> results =
        testing_support::results_of_racers(3, [&](int) { return p.run(store()); });
    uint64_t deleted = 0;
    for (const Result<uint64_t>& r : results) {
      ASSERT_TRUE(r) << r.error().message();
      deleted += *r;
    }
    // A purger that found a batch short (rows taken by another) stops;
    // the rest goes on the next call.
    deleted += ok(p.run(store()), p.name);
    EXPECT_EQ(deleted, static_cast<uint64_t>(kRows));
    EXPECT_EQ(h().count_records(p.records, std::nullopt), 0);
  }
  EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
}

// A purge deletes in bounded steps of at most 500 records, each kept once
// done: a step that fails ends the call with its error and leaves the steps
// before it in place, and the next call takes the rest.
TEST_P(RetentionConformance, RetentionPurgeKeepsTheStepsBeforeAFailedOne) {
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    std::vector<AuditRecord> records;
    for (int i = 0; i < 1234; ++i) {
      const std::string id = "audit-" + std::to_string(static_cast<int>(fault)) + "-" + std::to_string(10000 + i);
      records.push_back(testing::audit_record(id, "op", "acme", 10));
    }
    ASSERT_TRUE(store().append_audit_records(records));
    h().fail_write_step(3, fault);
    auto failed = store().prune_audit_log("acme", AuditCutoffs{500, 0});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_store_failure(failed.error())) << failed.error().message();
    EXPECT_EQ(h().unfired_faults(), 0u);
    // Two steps of 500 were kept; the third, failed, took nothing.
    EXPECT_EQ(h().audit_records().size(), 234u);
    EXPECT_EQ(ok(store().prune_audit_log("acme", AuditCutoffs{500, 0}), "prune_audit_log"), 234u);
    EXPECT_TRUE(h().audit_records().empty());
  }
}

// A row cap trims the oldest records of its scope, ties broken by id, and
// leaves other scopes alone.
TEST_P(RetentionConformance, RetentionTrimTakesTheOldestOfItsScopeByTimeThenId) {
  put_row_cap_scenario(h());
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme"), 11), "trim_archived_over"), 29u);
  const auto dead_trimmed = store().trim_dead_over(std::string("acme"), 11);
  EXPECT_EQ(ok(dead_trimmed, "trim_dead_over"), 29u);
  expect_row_cap_scenario_trimmed(h());
}

// An archived job without a completion time counts as older than every
// completed one, so a row cap takes it first.
TEST_P(RetentionConformance, RetentionTrimTakesARowWithoutCompletionTimeFirst) {
  h().put_archived(archived_job_at("never", JobStatus::Cancelled, std::nullopt, std::nullopt, std::string("acme")));
  h().put_archived(archived_job_at("early", JobStatus::Complete, 5, std::nullopt, std::string("acme")));
  h().put_archived(archived_job_at("late", JobStatus::Complete, 9, std::nullopt, std::string("acme")));
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme"), 2), "trim_archived_over"), 1u);
  EXPECT_FALSE(has_archived_job(h(), "never"));
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme"), 1), "trim_archived_over"), 1u);
  EXPECT_FALSE(has_archived_job(h(), "early"));
  EXPECT_TRUE(has_archived_job(h(), "late"));
}

TEST_P(RetentionConformance, RetentionLogAndMetricPurgesTakeOnlyRowsBeforeTheCutoff) {
  int64_t cutoff = 0;
  ASSERT_NO_FATAL_FAILURE(logs_before_and_after(store(), cutoff));

  EXPECT_EQ(ok(store().purge_task_logs(cutoff), "purge_task_logs"), 3u);
  EXPECT_EQ(ok(store().purge_metrics(cutoff), "purge_metrics"), 3u);
  EXPECT_EQ(ok(store().purge_task_logs(cutoff), "purge_task_logs"), 0u);
  EXPECT_EQ(ok(store().purge_metrics(cutoff), "purge_metrics"), 0u);
  EXPECT_TRUE(store().get_task_logs("old-job", std::nullopt)->empty());
  EXPECT_EQ(store().get_task_logs("young-job", std::nullopt)->size(), 1u);
  EXPECT_EQ(h().count_records(Records::Metrics, "old-job"), 0);
  EXPECT_EQ(h().count_records(Records::Metrics, "young-job"), 1);
}

// A log or metric purge whose write fails removes nothing; the next one
// takes the rows.
TEST_P(RetentionConformance, RetentionLogAndMetricPurgesThatFailKeepTheirRows) {
  ASSERT_NO_FATAL_FAILURE(write_log_and_metric(store(), "old-job"));
  retention_wait_clock_past(now_unix_ms());
  const int64_t cutoff = now_unix_ms();
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    h().fail_write_step(1, fault);
    auto logs = store().purge_task_logs(cutoff);
    ASSERT_FALSE(logs);
    EXPECT_TRUE(is_store_failure(logs.error())) << logs.error().message();
    h().fail_write_step(1, fault);
    auto metrics = store().purge_metrics(cutoff);
    ASSERT_FALSE(metrics);
    EXPECT_TRUE(is_store_failure(metrics.error())) << metrics.error().message();
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(store().get_task_logs("old-job", std::nullopt)->size(), 1u);
    EXPECT_EQ(h().count_records(Records::Metrics, "old-job"), 1);
  }
  EXPECT_EQ(ok(store().purge_task_logs(cutoff), "purge_task_logs"), 1u);
  EXPECT_EQ(ok(store().purge_metrics(cutoff), "purge_metrics"), 1u);
}

TEST_P(RetentionConformance, RetentionRowsWithTheirOwnLifetimeLiveByItAlone) {
  const int64_t now = now_unix_ms();
  h().put_archived(archived_job_at("lapsed", JobStatus::Complete, now - 10'000, 5'000));
  h().put_archived(archived_job_at("living", JobStatus::Complete, now - 10'000, 60'000));
  h().put_archived(archived_job_at("old-with-ttl", JobStatus::Complete, kCutoff - 10, 3'600'000'000'000));
  h().put_archived(archived_job_at("old-plain", JobStatus::Complete, kCutoff - 10));
  h().put_archived(archived_job_at("never-finished", JobStatus::Complete, std::nullopt, 1));
  h().put_dead_letter(dead_entry_at("d-lapsed", now - 10'000, 5'000));
  h().put_dead_letter(dead_entry_at("d-living", now - 10'000, 60'000));
  h().put_dead_letter(dead_entry_at("d-old-with-ttl", kCutoff - 10, 3'600'000'000'000));
  h().put_dead_letter(dead_entry_at("d-old-plain", kCutoff - 10));

  // Without a window only the lapsed lifetime counts.
  const auto dead_purged = store().purge_dead_with_ttl(std::nullopt);
  EXPECT_EQ(ok(dead_purged, "dead, no window"), 1u);
  EXPECT_FALSE(has_dead_entry(h(), "d-lapsed"));
  EXPECT_TRUE(has_dead_entry(h(), "d-old-plain"));
  EXPECT_EQ(ok(store().purge_dead_with_ttl(kCutoff), "dead, window"), 1u);
  EXPECT_FALSE(has_dead_entry(h(), "d-old-plain"));
  for (const char* kept : {"d-living", "d-old-with-ttl"}) EXPECT_TRUE(has_dead_entry(h(), kept)) << kept;

  EXPECT_EQ(ok(store().purge_completed_with_ttl(kCutoff), "archived, window"), 2u);
  EXPECT_FALSE(has_archived_job(h(), "lapsed"));
  EXPECT_FALSE(has_archived_job(h(), "old-plain"));
  for (const char* kept : {"living", "old-with-ttl", "never-finished"}) EXPECT_TRUE(has_archived_job(h(), kept)) << kept;
}

// The archive's oldest job by completion time among those its window
// judges: a job with a lifetime of its own or without a completion time is
// looked past, and none answers an archive without such a job. It follows
// the archive as the window purge empties it.
TEST_P(RetentionConformance, RetentionOldestArchivedByWindowLooksPastJobsWithTheirOwnLifetime) {
  auto oldest = [&]() -> OptMs {
    auto r = store().oldest_archived_by_window();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : OptMs(-1);
  };
  EXPECT_EQ(oldest(), std::nullopt);
  h().put_archived(archived_job_at("never-finished", JobStatus::Cancelled, std::nullopt));
  // More than a store might read in one look.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "own-lifetime-" + std::to_string(i);
    h().put_archived(archived_job_at(id, JobStatus::Complete, kCutoff - 500 + i, 3'600'000'000'000));
  }
  EXPECT_EQ(oldest(), std::nullopt);
  h().put_archived(archived_job_at("late", JobStatus::Complete, kCutoff + 300));
  h().put_archived(archived_job_at("early", JobStatus::Dead, kCutoff - 200));
  EXPECT_EQ(oldest(), OptMs(kCutoff - 200));
  EXPECT_EQ(ok(store().purge_completed_with_ttl(kCutoff), "archived, window"), 1u);
  EXPECT_EQ(oldest(), OptMs(kCutoff + 300));
}

// purge_completed takes complete jobs with their errors, logs, metrics,
// replays and dependency edges; the retention pass takes every status by
// age and leaves errors, logs and metrics to their own windows.
TEST_P(RetentionConformance, RetentionPurgedJobsTakeTheirDependentRowsWithThem) {
  auto with_records = [&](const std::string& id, JobStatus status, OptMs ttl) {
    h().put_archived(archived_job_at(id, status, kCutoff - 1, ttl));
    h().put_job_error(JobError{"e-" + id, id, 1, "boom", kCutoff + 5});
    ASSERT_NO_FATAL_FAILURE(write_log_and_metric(store(), id));
    ASSERT_TRUE(store().record_replay(ReplayRecord{id, "r-" + id, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt}));
    h().put_dependency("waits-on-" + id, id);
    h().put_dependency(id, "other");
  };
  auto side_rows = [&](const std::string& id) {
    return h().count_records(Records::JobErrors, id) + h().count_records(Records::Metrics, id) +
           static_cast<int64_t>(store().get_task_logs(id, std::nullopt)->size());
  };
  auto replays = [&](const std::string& id) { return store().get_replay_history(id)->size(); };
  with_records("done", JobStatus::Complete, std::nullopt);
  with_records("ttl-done", JobStatus::Complete, 1);
  h().put_archived(archived_job_at("failed", JobStatus::Failed, kCutoff - 1));
  h().put_archived(archived_job_at("cancelled", JobStatus::Cancelled, kCutoff - 1));
  h().put_dependency("x", "y");

  // purge_completed ignores lifetimes and takes only complete jobs.
  EXPECT_EQ(ok(store().purge_completed(kCutoff), "purge_completed"), 2u);
  for (const char* id : {"done", "ttl-done"}) {
    EXPECT_FALSE(has_archived_job(h(), id)) << id;
    EXPECT_EQ(side_rows(id), 0) << id;
    EXPECT_EQ(replays(id), 0u) << id;
  }
  EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 1);
  EXPECT_TRUE(has_archived_job(h(), "failed"));
  EXPECT_TRUE(has_archived_job(h(), "cancelled"));

  with_records("kept-records", JobStatus::Dead, std::nullopt);
  EXPECT_EQ(ok(store().purge_completed_with_ttl(kCutoff), "purge_completed_with_ttl"), 3u);
  for (const char* id : {"failed", "cancelled", "kept-records"}) EXPECT_FALSE(has_archived_job(h(), id)) << id;
  EXPECT_EQ(side_rows("kept-records"), 3);
  EXPECT_EQ(replays("kept-records"), 0u);
  EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 1);  // only x -> y
}

TEST_P(RetentionConformance, RetentionRowCapsKeepTheNewestRowsOfTheExactNamespace) {
  // 1,130 archived jobs of "acme", completed in pairs at one time each, so
  // the cap's edge falls inside a pair and the id decides.
  auto a = [](int i) { return "a-" + std::to_string(10000 + i); };
  for (int i = 0; i < 1130; ++i) {
    h().put_archived(archived_job_at(a(i), JobStatus::Complete, 5000 + i / 2, std::nullopt, std::string("acme")));
  }
  for (int i = 0; i < 30; ++i) h().put_archived(archived_job_at("n-" + std::to_string(i), JobStatus::Dead, 1));
  for (int i = 0; i < 7; ++i) {
    h().put_archived(archived_job_at("p-" + std::to_string(i), JobStatus::Complete, 1, std::nullopt, std::string("acme2")));
  }
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme"), 101), "trim acme"), 1029u);
  EXPECT_FALSE(has_archived_job(h(), a(1028)));
  for (int i : {1029, 1030, 1129}) EXPECT_TRUE(has_archived_job(h(), a(i))) << i;
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 101 + 30 + 7);
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme"), 101), "trim acme again"), 0u);
  EXPECT_EQ(ok(store().trim_archived_over(std::nullopt, 0), "trim default"), 30u);
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme2"), 7), "at the cap"), 0u);
  EXPECT_EQ(ok(store().trim_archived_over(std::string("acme2"), -5), "negative cap"), 7u);
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 101);

  auto d = [](int i) { return "d-" + std::to_string(10000 + i); };
  for (int i = 0; i < 1203; ++i) h().put_dead_letter(dead_entry_at(d(i), i / 2));
  h().put_dead_letter(dead_entry_at("named", 0, std::nullopt, std::string("acme")));
  const auto dead_trimmed = store().trim_dead_over(std::nullopt, 1000);
  EXPECT_EQ(ok(dead_trimmed, "trim dead"), 203u);
  EXPECT_FALSE(has_dead_entry(h(), d(202)));
  EXPECT_TRUE(has_dead_entry(h(), d(203)));
  EXPECT_TRUE(has_dead_entry(h(), "named"));
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 1001);
  EXPECT_EQ(ok(store().trim_dead_over(std::nullopt, 5000), "under the cap"), 0u);
}

TEST_P(RetentionConformance, RetentionDryRunCountsWhatThePassThenDeletesAndWritesNothing) {
  // Logs and metrics are stamped by the store: three of each before `now`,
  // one after it.
  int64_t now = 0;
  ASSERT_NO_FATAL_FAILURE(logs_before_and_after(store(), now));

  const int64_t old = now - 40 * kDay;
  const JobStatus finished[] = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled};
  for (int i = 0; i < 7; ++i) h().put_archived(archived_job_at("old" + std::to_string(i), finished[i % 4], old));
  h().put_archived(archived_job_at("young", JobStatus::Complete, now - 1000));
  h().put_archived(archived_job_at("ttl-lapsed", JobStatus::Complete, now - 10'000, 1000));
  // Its own lifetime is a minute although the archive window is a week.
  h().put_archived(archived_job_at("ttl-minute", JobStatus::Complete, now - 120'000, 60'000));
  h().put_archived(archived_job_at("ttl-living", JobStatus::Complete, now - 10'000, 60'000));
  for (int i = 0; i < 3; ++i) h().put_dead_letter(dead_entry_at("dold" + std::to_string(i), old));
  h().put_dead_letter(dead_entry_at("dyoung", now - 7 * kDay));
  h().put_dead_letter(dead_entry_at("dlapsed", now - 10'000, 1000));
  h().put_job_error(JobError{"e0", "old-error", 1, "boom", old});
  h().put_job_error(JobError{"e1", "young-error", 1, "boom", now});

  RetentionWindows windows;
  windows.archived_jobs_ttl_ms = 7 * kDay;
  windows.dead_letter_ttl_ms = 30 * kDay;
  windows.task_logs_ttl_ms = 0;
  windows.task_metrics_ttl_ms = 0;
  windows.job_errors_ttl_ms = 7 * kDay;
  const RetentionCutoffs cutoffs = retention_cutoffs(windows, now);
  auto rows_held = [&] {
    return std::vector<int64_t>{h().count_records(Records::Archived, std::nullopt),
                                h().count_records(Records::DeadLetters, std::nullopt),
                                h().count_records(Records::Metrics, std::nullopt),
                                h().count_records(Records::JobErrors, std::nullopt),
                                static_cast<int64_t>(store().get_task_logs("old-job", std::nullopt)->size())};
  };
  const std::vector<int64_t> held = rows_held();
  const RetentionCounts expected{9, 4, 3, 3, 1};
  for (int round = 0; round < 2; ++round) {
    auto dry = store().dry_run_retention(cutoffs, now);
    ASSERT_TRUE(dry) << dry.error().message();
    EXPECT_EQ(*dry, expected) << round;
    EXPECT_EQ(rows_held(), held) << round;
  }

  const RetentionPassCounts pass = run_retention_pass(store(), windows, now, {});
  EXPECT_EQ(static_cast<int64_t>(pass.archived_jobs), expected.archived_jobs);
  EXPECT_EQ(static_cast<int64_t>(pass.dead_letter), expected.dead_letter);
  EXPECT_EQ(static_cast<int64_t>(pass.task_logs), expected.task_logs);
  EXPECT_EQ(static_cast<int64_t>(pass.task_metrics), expected.task_metrics);
  EXPECT_EQ(static_cast<int64_t>(pass.job_errors), expected.job_errors);
  auto after = store().dry_run_retention(cutoffs, now);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, RetentionCounts{});
  for (const char* kept : {"young", "ttl-living"}) EXPECT_TRUE(has_archived_job(h(), kept)) << kept;
  EXPECT_TRUE(has_dead_entry(h(), "dyoung"));

  // Without any window only the lapsed lifetimes count.
  h().put_archived(archived_job_at("ttl-lapsed-2", JobStatus::Complete, now - 10'000, 1000));
  h().put_dead_letter(dead_entry_at("dlapsed-2", now - 10'000, 1000));
  auto bare = store().dry_run_retention(RetentionCutoffs{}, now);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare, (RetentionCounts{1, 1, 0, 0, 0}));
}

// A window near the integer limit gives the smallest cutoff: nothing is
// older, so nothing goes, and no step fails on the arithmetic.
TEST_P(RetentionConformance, RetentionWindowNearTheIntegerLimitPurgesNothingInsteadOfFailing) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  testing::LogCapture logs;
  h().put_dead_letter(dead_entry_at("ancient", kMin + 5));
  h().put_archived(archived_job_at("ancient", JobStatus::Complete, kMin + 5));
  h().put_job_error(JobError{"e", "ancient-error", 1, "boom", kMin + 5});
  const RetentionWindows windows{kHuge, kHuge, kHuge, kHuge, kHuge};
  auto dry = store().dry_run_retention(retention_cutoffs(windows, kMin + 1), kMin + 1);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(*dry, RetentionCounts{});
  // The pass purges topic messages too; a store without them yet would log
  // that step's refusal.
  auto topics = store().purge_topic_messages(kMin + 1, 1);
  const RetentionPassCounts pass = run_retention_pass(store(), windows, kMin + 1, {});
  EXPECT_EQ(pass.dead_letter + pass.archived_jobs + pass.job_errors, 0u);
  EXPECT_FALSE(logs.contains("failed"));
  EXPECT_TRUE(has_dead_entry(h(), "ancient"));
  EXPECT_TRUE(has_archived_job(h(), "ancient"));
  EXPECT_TRUE(has_job_error(h(), "ancient-error"));
}

// Archiving moves the jobs that ended for good (complete, dead, cancelled)
// completed strictly before the cutoff, every kept column as it stood; a job
// archived already leaves the live jobs without being counted, its archived
// row untouched.
TEST_P(RetentionConformance, ArchivingMovesJobsThatEndedForGoodStrictlyBeforeTheCutoffWithEveryColumn) {
  auto ended = [](const std::string& id, JobStatus status, OptMs completed_at) {
    Job j = testing::pending_job(id, "mail", 100, 3);
    j.status = status;
    j.completed_at = completed_at;
    return j;
  };
  Job full = ended("full", JobStatus::Dead, kCutoff - 1);
  full.payload = std::string("pay\0load", 8);
  full.started_at = 90;
  full.retry_count = 2;
  full.max_retries = 5;
  full.result = std::string("res\0ult", 7);
  full.error = "boom";
  full.timeout_ms = 30'000;
  full.unique_key = "uk-1";
  full.progress = 40;
  full.metadata = R"({"m":1})";
  full.notes = R"({"n":2})";
  full.cancel_requested = true;
  full.expires_at = 5'000'000;
  full.result_ttl_ms = 60'000;
  full.ns = "ns-a";
  full.enqueued_by = "token-a";
  h().put_job(full);
  h().put_job(ended("complete", JobStatus::Complete, kCutoff - 1));
  h().put_job(ended("cancelled", JobStatus::Cancelled, kCutoff - 1));
  h().put_job(ended("at-cutoff", JobStatus::Complete, kCutoff));
  h().put_job(ended("failed", JobStatus::Failed, kCutoff - 1));
  h().put_job(ended("running", JobStatus::Running, kCutoff - 1));
  h().put_job(ended("no-time", JobStatus::Complete, std::nullopt));
  h().put_job(ended("twice", JobStatus::Cancelled, 10));
  Job archived_before = ended("twice", JobStatus::Cancelled, 10);
  archived_before.error = "archived first";
  h().put_archived(archived_before);

  EXPECT_EQ(ok(store().archive_old_jobs(kCutoff), "archive"), 3u);
  for (const char* id : {"full", "complete", "cancelled", "twice"}) {
    EXPECT_FALSE(h().live_row(id)) << id;
    EXPECT_TRUE(has_archived_job(h(), id)) << id;
  }
  for (const char* id : {"at-cutoff", "failed", "running", "no-time"}) {
    EXPECT_TRUE(h().live_row(id)) << id;
    EXPECT_FALSE(has_archived_job(h(), id)) << id;
  }
  EXPECT_EQ(h().archived_row("full"), std::optional<Job>(full));
  EXPECT_EQ(h().archived_row("twice"), std::optional<Job>(archived_before));

  EXPECT_EQ(ok(store().archive_old_jobs(kCutoff), "again"), 0u);
  EXPECT_EQ(ok(store().archive_old_jobs(std::numeric_limits<int64_t>::max()), "everything"), 1u);
  EXPECT_FALSE(h().live_row("at-cutoff"));
  EXPECT_TRUE(h().live_row("no-time"));
}


// A purge step that fails is logged with its label and counts nothing; the
// rows it was to take are still there.
TEST_P(RetentionConformance, RetentionAFailingStepLogsItsLabelAndCountsZero) {
  h().put_archived(archived_job_at("old", JobStatus::Complete, kCutoff - 1));
  testing::LogCapture logs;
  h().fail_write_step(1, StepFault::Busy);
  // The step gives its failure to the pass that ran it, logging nothing.
  EXPECT_FALSE(run_purge_completed_before(store(), kCutoff));
  EXPECT_EQ(h().unfired_faults(), 0u);
  EXPECT_FALSE(logs.contains("failed: "));
  EXPECT_TRUE(has_archived_job(h(), "old"));
  // The pass logs it under the step's label, counts it 0 and carries on.
  h().fail_write_step(1, StepFault::Busy);
  RetentionWindows windows;
  windows.archived_jobs_ttl_ms = 1000;
  const RetentionPassCounts pass = run_retention_pass(store(), windows, kCutoff + 1000, {});
  EXPECT_EQ(h().unfired_faults(), 0u);
  EXPECT_EQ(pass.archived_jobs, 0u);
  EXPECT_TRUE(logs.contains("purge_completed_with_ttl failed: ")) << "no failure logged";
  EXPECT_TRUE(has_archived_job(h(), "old"));
}

// The effective retention report is kept under its namespace's key, the
// default namespace's when none is given.
TEST_P(RetentionConformance, RetentionPublishingTheReportWritesItsNamespaceKey) {
  EffectiveRetention record;
  record.ns = "acme";
  ASSERT_TRUE(publish_effective_retention(store(), std::string("acme"), record));
  ASSERT_TRUE(publish_effective_retention(store(), std::nullopt, record));
  auto acme = store().get_setting("retention:effective:acme");
  auto dflt = store().get_setting("retention:effective:default");
  ASSERT_TRUE(acme && dflt);
  EXPECT_EQ(acme->value_or(""), record.serialize());
  EXPECT_TRUE(dflt->has_value());
}
}  // namespace
}  // namespace tarvon::conformance

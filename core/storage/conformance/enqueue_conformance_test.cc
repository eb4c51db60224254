// Plain and batch enqueue, and the dependency rules: which jobs a new job
// may wait for, and that a refused batch leaves nothing: the same on every
// store.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/fault_plan.h"
#include "core/storage/build_job.h"
#include "core/storage/conformance/store_harness.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/render.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;

const std::optional<std::string> kNoNs;

// The display of a refused dependency names it once.
std::string refused(const std::string& id) {
  return "dependency not found: job " + id + " is missing, dead or cancelled";
}

EnqueueRequest request(std::string task = "task", std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r;
  r.task_name = std::move(task);
  r.payload = "p";
  r.queue = "default";
  r.scheduled_at = now_unix_ms();
  r.timeout_ms = 30'000;
  r.ns = std::move(ns);
  return r;
}

EnqueueRequest depending(std::vector<std::string> deps, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.depends_on = std::move(deps);
  return r;
}

Job job_in(const std::string& id, JobStatus status, const std::optional<std::string>& ns) {
  Job j = pending_job(id);
  j.status = status;
  j.ns = ns;
  return j;
}

TEST_P(EnqueueConformance, EnqueueStoresOneRowWithoutDependencies) {
  EnqueueRequest r = request();
  r.metadata = R"({"a":1})";
  r.priority = 7;
  auto out = store().enqueue({r});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const Job& j = out->front();
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_FALSE(j.has_deps);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
  EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
  const auto row = h().live_row(j.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->priority, 7);
  EXPECT_FALSE(row->has_deps);
  EXPECT_EQ(row->metadata, R"({"a":1})");
  EXPECT_EQ(row->payload, "p");
  EXPECT_FALSE(row->started_at);
}

struct DependencyCase {
  const char* name;
  bool archived;
  JobStatus status;
  std::optional<std::string> dep_ns;
  std::optional<std::string> job_ns;
  bool accepted;
};

// A live job of the same namespace in any state but dead or cancelled, or
// an archived complete one; nothing else.
TEST_P(EnqueueConformance, EnqueueDependsOnLiveSameNamespaceOrArchivedCompleteOnly) {
  const std::optional<std::string> acme = "acme";
  const std::optional<std::string> beta = "beta";
  const DependencyCase cases[] = {
      {"pending", false, JobStatus::Pending, kNoNs, kNoNs, true},
      {"running", false, JobStatus::Running, kNoNs, kNoNs, true},
      {"complete_live", false, JobStatus::Complete, kNoNs, kNoNs, true},
      {"failed_live", false, JobStatus::Failed, kNoNs, kNoNs, true},
      {"dead", false, JobStatus::Dead, kNoNs, kNoNs, false},
      {"cancelled", false, JobStatus::Cancelled, kNoNs, kNoNs, false},
      {"same_ns", false, JobStatus::Pending, acme, acme, true},
      {"other_ns", false, JobStatus::Pending, acme, beta, false},
      {"dep_has_ns", false, JobStatus::Pending, acme, kNoNs, false},
      {"job_has_ns", false, JobStatus::Pending, kNoNs, acme, false},
      {"archived_complete", true, JobStatus::Complete, kNoNs, kNoNs, true},
      {"archived_failed", true, JobStatus::Failed, kNoNs, kNoNs, false},
      {"archived_dead", true, JobStatus::Dead, kNoNs, kNoNs, false},
      {"archived_cancelled", true, JobStatus::Cancelled, kNoNs, kNoNs, false},
      {"archived_other_ns", true, JobStatus::Complete, acme, kNoNs, false},
  };
  for (const DependencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dep = std::string("dep-") + c.name;
    const Job d = job_in(dep, c.status, c.dep_ns);
    if (c.archived) {
      h().put_archived(d);
    } else {
      h().put_job(d);
    }
    const int64_t jobs_before = h().count_records(Records::Jobs, std::nullopt);
    const int64_t edges_before = h().count_records(Records::Dependencies, std::nullopt);
    auto out = store().enqueue({depending({dep}, c.job_ns)});
    if (c.accepted) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->front().has_deps);
      auto deps = store().get_dependencies(out->front().id, c.job_ns);
      ASSERT_TRUE(deps) << deps.error().message();
      EXPECT_EQ(*deps, std::vector<std::string>{dep});
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), CoreError::Kind::DependencyNotFound);
      EXPECT_EQ(out.error().message(), refused(dep));
      EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), jobs_before);
      EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), edges_before);
    }
  }
}

TEST_P(EnqueueConformance, EnqueueRefusesAMissingDependency) {
  auto out = store().enqueue({depending({"nowhere"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("nowhere"));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

TEST_P(EnqueueConformance, EnqueueWithTwoDependenciesKeepsBoth) {
  h().put_job(pending_job("a"));
  h().put_archived(job_in("b", JobStatus::Complete, kNoNs));
  auto out = store().enqueue({depending({"b", "a"})});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(h().count_records(Records::Dependencies, out->front().id), 2);
  auto deps = store().get_dependencies(out->front().id, kNoNs);
  ASSERT_TRUE(deps);
  std::vector<std::string> sorted = *deps;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b"}));
}

TEST_P(EnqueueConformance, EnqueueBatchReturnsJobsInOrder) {
  auto out = store().enqueue_batch({request("one"), request("two"), request("three")});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].task_name, "one");
  EXPECT_EQ((*out)[1].task_name, "two");
  EXPECT_EQ((*out)[2].task_name, "three");
  for (const Job& j : *out) EXPECT_TRUE(h().live_row(j.id));
}

TEST_P(EnqueueConformance, EnqueueBatchWithOneRefusedDependencyStoresNothing) {
  h().put_job(job_in("dead", JobStatus::Dead, kNoNs));
  auto out = store().enqueue_batch({request(), request(), depending({"dead"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("dead"));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);  // only the dead job set up above
}

TEST_P(EnqueueConformance, EnqueueBatchOfNothingReturnsNothing) {
  auto out = store().enqueue_batch({});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

// More rows than one insert group: every row written.
TEST_P(EnqueueConformance, EnqueueBatchOf120WritesEveryRow) {
  std::vector<EnqueueRequest> rs(120, request());
  auto out = store().enqueue_batch(rs);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 120u);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 120);
}

// A batch is one transaction however many groups its rows are written in:
// a row refused in a later group (a second live holder of a unique key)
// takes the groups already written with it.
TEST_P(EnqueueConformance, EnqueueBatchRefusedInALaterGroupStoresNothing) {
  struct Clash {
    const char* name;
    size_t first;   // the member that takes the key, or npos for the stored job
    size_t second;  // the member refused for it
  };
  constexpr size_t kStored = std::string::npos;
  const Clash cases[] = {
      {"both_in_the_first_group", 3, 7},
      {"second_group_against_the_first", 10, 60},
      {"last_group_against_a_stored_job", kStored, 110},
  };
  Job holder = pending_job("holder");
  holder.status = JobStatus::Running;
  holder.unique_key = "held";
  h().put_job(holder);
  for (const Clash& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnqueueRequest> rs(120, request());
    const std::string key = c.first == kStored ? "held" : std::string("k-") + c.name;
    if (c.first != kStored) rs[c.first].unique_key = key;
    rs[c.second].unique_key = key;
    rs[c.second].depends_on = {"holder"};
    auto out = store().enqueue_batch(rs);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage) << out.error().message();
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
    EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
  }
}

// The rest of this family drives the batch body of a SQL store on one of its
// own sessions, with the jobs built up front: only so can a member name
// another member's id (the front mints ids inside the call), and only so can
// a test fail one chosen statement of the batch.
const SqlStore* sql_store(const Storage& st) { return dynamic_cast<const SqlStore*>(&st.backend()); }

db::Dialect dialect_of(const SqlStore& store) {
  auto d = store.with_connection([](SqlSession& c) -> Result<db::Dialect> { return c.dialect(); });
  EXPECT_TRUE(d) << d.error().message();
  return d.value_or(db::Dialect::Sqlite);
}

Result<std::vector<Job>> write_batch(const SqlStore& store, const std::vector<Job>& jobs,
                                     const std::vector<std::vector<std::string>>& depends_on,
                                     const std::shared_ptr<FaultPlan>& faults = nullptr) {
  const std::vector<std::optional<TopicOrigin>> origins(jobs.size());
  return store.with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<Job>> {
    c.set_faults(faults);
    auto out = SqlStore::enqueue_batch_tx(c, jobs, depends_on, origins);
    c.set_faults(nullptr);  // the session goes back to the pool
    return out;
  });
}

// What marks one insert group of a batch in the statements a store sends:
// PostgreSQL writes a group as one multi-row INSERT; SQLite, whose INSERT
// takes one row, as a savepoint of single-row inserts (opened and released,
// two statements naming the savepoint).
struct GroupMark {
  std::string needle;
  int matches_per_group;
};

GroupMark group_mark(db::Dialect d) {
  if (d == db::Dialect::Postgres) {
    const std::string insert = sql::render(sql::jobs_insert(sql::jobs_insert_row(pending_job("x"))), d).sql;
    return {insert.substr(0, insert.find(" (")), 1};
  }
  return {"SAVEPOINT", 2};
}

// 120 rows go in three groups (50, 50, 20): a fault armed on the fourth
// group never fires; one on the second or the third group fails the batch
// and leaves nothing, the first group included.
TEST_P(EnqueueConformance, EnqueueBatchWritesGroupsOfFiftyAllOrNothing) {
  const SqlStore* sql = sql_store(store());
  if (!sql) GTEST_SKIP() << "not a SQL store";
  const GroupMark mark = group_mark(dialect_of(*sql));
  const auto build = [] {
    std::vector<Job> jobs;
    for (int i = 0; i < 120; ++i) jobs.push_back(build_job(request("t" + std::to_string(i))));
    return jobs;
  };
  for (const int group : {2, 3}) {
    SCOPED_TRACE("fault in group " + std::to_string(group));
    auto plan = std::make_shared<FaultPlan>();
    plan->arm(mark.needle, Fault::Busy, (group - 1) * mark.matches_per_group);
    auto out = write_batch(*sql, build(), {}, plan);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(plan->pending(), 0u);
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  }
  auto plan = std::make_shared<FaultPlan>();
  plan->arm(mark.needle, Fault::Busy, 3 * mark.matches_per_group);
  const std::vector<Job> jobs = build();
  auto out = write_batch(*sql, jobs, {}, plan);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(plan->pending(), 1u) << "a fourth group was written";
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 120);
  EXPECT_EQ(h().live_row(jobs[119].id)->task_name, "t119");
}

// A member may wait for another member of its batch, before or after it in
// the list, when both share a namespace: no read of the store is made for
// it, the edge is written, and the dependent is claimed only once the other
// completes. Across namespaces it is refused and the batch leaves nothing.
TEST_P(EnqueueConformance, EnqueueBatchMemberWaitsForAnotherMember) {
  const SqlStore* sql = sql_store(store());
  if (!sql) GTEST_SKIP() << "not a SQL store";
  const db::Dialect d = dialect_of(*sql);
  const Job first = build_job(request("first"));

  EnqueueRequest other_ns = depending({first.id}, std::string("acme"));
  auto refused_out = write_batch(*sql, {build_job(other_ns), first}, {other_ns.depends_on, {}});
  ASSERT_FALSE(refused_out);
  EXPECT_EQ(refused_out.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(refused_out.error().message(), refused(first.id));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);

  EnqueueRequest then = depending({first.id});
  then.task_name = "then";
  const Job dependent = build_job(then);
  ASSERT_TRUE(dependent.has_deps);
  auto no_reads = std::make_shared<FaultPlan>();
  no_reads->arm(sql::render(sql::jobs_by_id_select(first.id), d).sql, Fault::Busy);
  auto out = write_batch(*sql, {dependent, first}, {then.depends_on, {}}, no_reads);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(no_reads->pending(), 1u) << "a batch member was looked up in the store";
  auto deps = store().get_dependencies(dependent.id, kNoNs);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(*deps, std::vector<std::string>{first.id});

  const int64_t later = now_unix_ms() + 60'000;
  auto claimed = store().claim_due_jobs({"default"}, later, kNoNs, 10, {});
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  EXPECT_EQ(claimed->claimed[0].id, first.id);
  ASSERT_TRUE(store().complete_job(first.id, std::nullopt, kNoNs));
  auto next = store().claim_due_jobs({"default"}, later, kNoNs, 10, {});
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->claimed.size(), 1u);
  EXPECT_EQ(next->claimed[0].id, dependent.id);
}

TEST_P(EnqueueConformance, EnqueueSingleJobFrontsTakeExactlyOneRequest) {
  EXPECT_FALSE(store().enqueue({}));
  EXPECT_FALSE(store().enqueue({request(), request()}));
  EXPECT_FALSE(store().enqueue_unique({}));
  EXPECT_FALSE(store().enqueue_debounced(DebounceOptions{1000, 1000, std::nullopt, false}, {}));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

EnqueueRequest debounced(const std::string& key, std::string payload, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.debounce_key = key;
  r.payload = std::move(payload);
  return r;
}

Job debounce(const Storage& store, const DebounceOptions& o, const EnqueueRequest& r) {
  auto out = store.enqueue_debounced(o, {r});
  EXPECT_TRUE(out) << out.error().message();
  if (!out || out->size() != 1) return Job{};
  return out->front();
}

// Within the window a second enqueue of the key slides the waiting job
// (never past created_at + max_wait) instead of adding one; the payload is
// replaced only when asked; another namespace is another group.
TEST_P(EnqueueConformance, EnqueueDebouncedSlidesTheWaitingJobWithinItsWindow) {
  const DebounceOptions keep{60'000, 90'000, std::nullopt, false};
  const int64_t before = now_unix_ms();
  const Job first = debounce(store(), keep, debounced("k", "one"));
  EXPECT_GE(first.scheduled_at, before + 60'000);
  EXPECT_EQ(first.scheduled_at, first.created_at + 60'000);
  const Job second = debounce(store(), keep, debounced("k", "two"));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GE(second.scheduled_at, first.scheduled_at);
  EXPECT_LE(second.scheduled_at, first.created_at + 90'000);
  EXPECT_EQ(h().live_row(first.id)->payload, "one");
  // A short max_wait caps the slide at created_at + max_wait.
  const Job capped = debounce(store(), DebounceOptions{60'000, 60'000, std::nullopt, true}, debounced("k", "three"));
  EXPECT_EQ(capped.id, first.id);
  EXPECT_EQ(capped.scheduled_at, first.created_at + 60'000);
  EXPECT_EQ(h().live_row(first.id)->payload, "three");
  const Job other_ns = debounce(store(), keep, debounced("k", "x", std::string("acme")));
  EXPECT_NE(other_ns.id, first.id);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
}

// A waiting job a worker has claimed is no longer slid: the key starts a new
// job.
TEST_P(EnqueueConformance, EnqueueDebouncedStartsANewJobOnceTheOldOneIsClaimed) {
  const DebounceOptions o{60'000, 90'000, std::nullopt, false};
  const Job first = debounce(store(), o, debounced("k", "one"));
  h().put_claim(ClaimRecord{first.id, "w1", now_unix_ms(), 7, std::nullopt});
  const Job second = debounce(store(), o, debounced("k", "two"));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.debounce_key, std::optional<std::string>("k"));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
}

// max_pending counts the pending jobs of the queue; over it nothing is
// written. Bad options are refused before anything is written.
TEST_P(EnqueueConformance, EnqueueDebouncedRefusesAFullQueueAndBadOptions) {
  ASSERT_TRUE(store().enqueue(std::vector<EnqueueRequest>{request()}));
  auto full = store().enqueue_debounced(DebounceOptions{1000, 1000, 1, false}, {debounced("k", "p")});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(full.error().message(), "queue 'default' is full: 1 pending >= max_pending 1");
  struct Bad {
    DebounceOptions options;
    std::optional<std::string> key;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {{1000, 1000, std::nullopt, false}, std::nullopt, "enqueue_debounced requires a non-empty debounce_key"},
      {{1000, 1000, std::nullopt, false}, std::string(), "enqueue_debounced requires a non-empty debounce_key"},
      {{0, 1000, std::nullopt, false}, std::string("k"), "debounce window_ms must be positive, got 0"},
      {{1000, 999, std::nullopt, false}, std::string("k"),
       "debounce max_wait_ms (999) must be at least window_ms (1000)"},
      {{1000, 1000, -1, false}, std::string("k"), "debounce max_pending must be non-negative, got -1"},
  };
  for (const Bad& b : bad) {
    EnqueueRequest r = debounced("k", "p");
    r.debounce_key = b.key;
    auto out = store().enqueue_debounced(b.options, {r});
    ASSERT_FALSE(out) << b.text;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Config) << b.text;
    EXPECT_NE(out.error().message().find(b.text), std::string::npos) << out.error().message();
  }
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}

}  // namespace
}  // namespace tarvon::conformance

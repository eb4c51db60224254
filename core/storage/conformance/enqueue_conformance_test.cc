// Plain and batch enqueue, and the dependency rules: which jobs a new job
// may wait for, and that a refused batch leaves nothing: the same on every
// store.
#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/storage/conformance/enqueue_requests.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/build_job.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;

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

// The engine names a job before it exists (a workflow node carries its
// step job's id): a preset id is the stored id, and a later member of the
// batch may wait for it.
TEST_P(EnqueueConformance, EnqueueBatchKeepsPresetIdsAndTheirDependencies) {
  EnqueueRequest first = request("first");
  first.id = "0190a6e0-0000-7000-8000-00000000aaaa";
  EnqueueRequest second = depending({*first.id});
  second.id = "0190a6e0-0000-7000-8000-00000000bbbb";
  auto out = store().enqueue_batch({first, second});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, *first.id);
  EXPECT_EQ((*out)[1].id, *second.id);
  auto deps = store().get_dependencies(*second.id, kNoNs);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(*deps, std::vector<std::string>{*first.id});
  auto again = store().enqueue_batch({first});
  EXPECT_FALSE(again);  // an id is never stored twice
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
}

// An id the caller chose that names a live job refuses the whole batch,
// however many ids come before it: nothing of it is written (a member with
// a long payload neither), the stored job is left as it was, and the
// batch's other ids stay free for a later batch.
TEST_P(EnqueueConformance, EnqueueBatchNamingAStoredIdStoresNothing) {
  const std::string taken = "0190a6e0-0000-7000-8000-0000000000a1";
  Job stored = pending_job(taken);
  stored.payload = "kept";
  h().put_job(stored);
  EnqueueRequest fresh = request("fresh");
  fresh.id = new_uuid7();
  fresh.payload = Bytes(256 * 1024, 'x');
  EnqueueRequest again = depending({*fresh.id});
  again.id = taken;
  std::vector<EnqueueRequest> batch = {fresh};
  for (int i = 0; i < 600; ++i) {
    batch.push_back(request());
    batch.back().id = new_uuid7();
  }
  batch.push_back(again);
  auto out = store().enqueue_batch(batch);
  ASSERT_FALSE(out);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
  EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
  EXPECT_FALSE(h().live_row(*fresh.id));
  const auto row = h().live_row(taken);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->payload, "kept");
  EXPECT_EQ(row->task_name, stored.task_name);
  auto later = store().enqueue_batch({fresh});
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->front().id, *fresh.id);
  EXPECT_EQ(h().live_row(*fresh.id)->payload, fresh.payload);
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

// A batch is written in one step: failing at its end, it leaves nothing of
// any group, and the store takes the next batch as if nothing happened.
TEST_P(EnqueueConformance, EnqueueBatchFailingAtItsEndStoresNothing) {
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    std::vector<EnqueueRequest> rs(120, request());
    h().fail_write_step(1, fault);
    auto out = store().enqueue_batch(rs);
    ASSERT_FALSE(out);
    EXPECT_TRUE(is_store_failure(out.error())) << out.error().message();
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  }
  auto out = store().enqueue_batch(std::vector<EnqueueRequest>(3, request()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 3);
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
    // The key and its holder, as every store says it (no index name).
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Refused) << out.error().message();
    const std::string& said = out.error().message();
    if (c.first == kStored) {
      EXPECT_EQ(said, "unique key 'held' is held by live job holder");
    } else {
      EXPECT_TRUE(said.starts_with("unique key '" + key + "' is held by job ")) << said;
      EXPECT_TRUE(said.ends_with(" of the same batch")) << said;
    }
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
    EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
  }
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
    ASSERT_TRUE(testing_support::failed_with(out, CoreError::Kind::Config, b.text)) << b.text;
  }
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}


// A window or a wait near the end of time saturates instead of wrapping: the
// job is due at the largest instant, and a later slide with a short window
// is bounded by the saturated wait, not by a wrapped one.
TEST_P(EnqueueConformance, EnqueueDebouncedWindowsNearTheEndOfTimeSaturate) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Job first = debounce(store(), DebounceOptions{max, max, std::nullopt, false}, debounced("k", "one"));
  EXPECT_EQ(first.scheduled_at, max);
  const int64_t before = now_unix_ms();
  const Job slid = debounce(store(), DebounceOptions{1, max, std::nullopt, false}, debounced("k", "two"));
  EXPECT_EQ(slid.id, first.id);
  EXPECT_GE(slid.scheduled_at, before + 1);
  EXPECT_LE(slid.scheduled_at, now_unix_ms() + 1);
}

// max_pending counts the queue's pending jobs of every namespace and
// refuses a new waiting job; a slide of the waiting job adds none and is
// never refused.
TEST_P(EnqueueConformance, EnqueueDebouncedCapRefusesANewJobButNotASlide) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().enqueue({request("task", std::string("elsewhere"))}));
  auto refused_new = store().enqueue_debounced(DebounceOptions{60'000, 120'000, 3, false}, {debounced("k", "p")});
  ASSERT_FALSE(refused_new);
  EXPECT_EQ(refused_new.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(refused_new.error().message(), "queue 'default' is full: 3 pending >= max_pending 3");
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 3);
  const Job waiting = debounce(store(), DebounceOptions{60'000, 120'000, std::nullopt, false}, debounced("k", "p"));
  auto slid = store().enqueue_debounced(DebounceOptions{60'000, 120'000, 0, false}, {debounced("k", "p")});
  ASSERT_TRUE(slid) << slid.error().message();
  EXPECT_EQ(slid->front().id, waiting.id);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 4);
}

// ---- A long dependency list, through every enqueue front. ----

enum class Front { Plain, Batch, Unique, UniqueBatch, Debounced };

struct FrontCase {
  const char* name;
  Front front;
};

constexpr FrontCase kFronts[] = {{"plain", Front::Plain},
                                 {"batch", Front::Batch},
                                 {"unique", Front::Unique},
                                 {"unique_batch", Front::UniqueBatch},
                                 {"debounced", Front::Debounced}};

// Enqueues `r` through `front` (a batch beside a plain job of queue
// "sibling"; a unique or debounce key of its own): the new job, or the error.
Result<Job> enqueue_through(const Storage& s, Front front, EnqueueRequest r) {
  auto first = [](auto out) -> Result<Job> {
    if (!out) return fail(std::move(out.error()));
    if constexpr (std::is_same_v<typename decltype(out)::value_type, std::vector<UniqueEnqueueResult>>) {
      return out->back().job;
    } else {
      return out->back();
    }
  };
  const std::string own = new_uuid7();
  switch (front) {
    case Front::Plain:
      return first(s.enqueue({r}));
    case Front::Batch:
      return first(s.enqueue_batch({request("task", r.ns, "sibling"), r}));
    case Front::Unique:
      r.unique_key = "k-" + own;
      return first(s.enqueue_unique({r}));
    case Front::UniqueBatch:
      r.unique_key = "k-" + own;
      return first(s.enqueue_unique_batch({request("task", r.ns, "sibling"), r}));
    case Front::Debounced:
      r.debounce_key = "d-" + own;
      return first(s.enqueue_debounced(DebounceOptions{1, 1, std::nullopt, false}, {r}));
  }
  return fail(CoreError::other("unknown front"));
}

// Far enough ahead that a debounced job's window has passed.
int64_t later() { return now_unix_ms() + 60'000; }

std::vector<std::string> claim_from(const Storage& s, const std::string& queue, uint32_t batch = 10) {
  auto got = s.claim_due_jobs({queue}, later(), kNoNs, batch, {}, std::string("w1"));
  EXPECT_TRUE(got) << got.error().message();
  return got ? testing_support::ids_of(got->claimed) : std::vector<std::string>();
}

// Finished dependencies: `n` complete jobs, every other one archived.
std::vector<std::string> put_finished(StoreHarness& h, size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = "done-" + std::to_string(i);
    Job j = job_in(id, JobStatus::Complete, kNoNs);
    j.completed_at = now_unix_ms();
    if (i % 2 == 0) {
      h.put_archived(j);
    } else {
      h.put_job(j);
    }
    ids.push_back(id);
  }
  return ids;
}

constexpr size_t kLongList = 5000;

// A list far longer than any one step of a store takes at once: the job
// waits for the unfinished dependencies wherever they stand in it, finished
// ones (complete, live or archived) count as met, every edge is kept, and
// the last completion releases the job.
TEST_P(EnqueueConformance, ALongDependencyListWaitsForItsLastUnfinishedDependency) {
  const std::vector<std::string> finished = put_finished(h(), kLongList - 2);
  for (const FrontCase& f : kFronts) {
    SCOPED_TRACE(f.name);
    auto open = store().enqueue_batch({request("task", kNoNs, "deps"), request("task", kNoNs, "deps")});
    ASSERT_TRUE(open) << open.error().message();
    ASSERT_EQ(claim_from(store(), "deps").size(), 2u);  // running: not finished
    std::vector<std::string> deps = {(*open)[0].id};
    deps.insert(deps.end(), finished.begin(), finished.end());
    deps.push_back((*open)[1].id);
    const std::string queue = std::string("fan_in_") + f.name;
    EnqueueRequest r = depending(deps);
    r.queue = queue;
    auto job = enqueue_through(store(), f.front, r);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_TRUE(job->has_deps);
    EXPECT_EQ(h().count_records(Records::Dependencies, job->id), static_cast<int64_t>(kLongList));
    auto stored = store().get_dependencies(job->id, kNoNs);
    ASSERT_TRUE(stored) << stored.error().message();
    std::vector<std::string> got = *stored;
    std::sort(got.begin(), got.end());
    std::sort(deps.begin(), deps.end());
    EXPECT_EQ(got, deps);
    EXPECT_TRUE(claim_from(store(), queue).empty());
    ASSERT_TRUE(store().complete_jobs({JobCompletion{(*open)[1].id, "task", std::nullopt, 1}}, kNoNs));
    EXPECT_TRUE(claim_from(store(), queue).empty());
    ASSERT_TRUE(store().complete_jobs({JobCompletion{(*open)[0].id, "task", std::nullopt, 1}}, kNoNs));
    EXPECT_EQ(claim_from(store(), queue), std::vector<std::string>{job->id});
  }
}

// A long list is refused as a short one is, wherever the refused
// dependency stands in it, through every front, and the refusal writes
// nothing: no job, no edge, no dependent on the dependencies that were met.
TEST_P(EnqueueConformance, ALongDependencyListIsRefusedAsAShortOneIs) {
  const std::vector<std::string> finished = put_finished(h(), kLongList - 1);
  h().put_job(job_in("dead", JobStatus::Dead, kNoNs));
  h().put_archived(job_in("gone-cancelled", JobStatus::Cancelled, kNoNs));
  h().put_job(job_in("elsewhere", JobStatus::Pending, std::string("acme")));
  struct Bad {
    const char* name;
    std::string id;
    size_t at;  // its place in the list
  };
  const Bad bad[] = {{"missing_last", "nowhere", kLongList - 1},
                     {"dead_last", "dead", kLongList - 1},
                     {"cancelled_in_the_middle", "gone-cancelled", kLongList / 2},
                     {"other_namespace_first", "elsewhere", 0}};
  const int64_t jobs_before = h().count_records(Records::Jobs, std::nullopt);
  const int64_t edges_before = h().count_records(Records::Dependencies, std::nullopt);
  // Every refusal through the plain front, one of them through each other.
  std::vector<std::pair<const Bad*, const FrontCase*>> runs;
  for (const Bad& b : bad) runs.emplace_back(&b, &kFronts[0]);
  for (size_t i = 1; i < std::size(kFronts); ++i) runs.emplace_back(&bad[i % std::size(bad)], &kFronts[i]);
  for (const auto& [bp, fp] : runs) {
    const Bad& b = *bp;
    const FrontCase& f = *fp;
    {
      SCOPED_TRACE(std::string(b.name) + " " + f.name);
      std::vector<std::string> deps = finished;
      deps.insert(deps.begin() + static_cast<std::ptrdiff_t>(b.at), b.id);
      auto out = enqueue_through(store(), f.front, depending(deps));
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), CoreError::Kind::DependencyNotFound);
      EXPECT_EQ(out.error().message(), refused(b.id));
      EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), jobs_before);
      EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), edges_before);
      for (const std::string& met : {finished.front(), finished[1], finished.back()}) {
        auto dependents = store().get_dependents(met, kNoNs);
        ASSERT_TRUE(dependents) << dependents.error().message();
        EXPECT_TRUE(dependents->empty()) << met;
      }
    }
  }
}

}  // namespace
}  // namespace tarvon::conformance

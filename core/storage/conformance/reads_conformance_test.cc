// Job reads, dependencies, error history and statistics: the same on every
// store.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/enqueue_requests.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::sorted;
using testing::sample_job;
using OptNs = std::optional<std::string>;

// Starts from a sample job and overrides only status, queue and namespace. The id is the caller's,
// so a test can write a live and an archived row under one id. A namespace left out stays nullopt,
// which the reads treat differently from an empty string.
Job job(const std::string& id, JobStatus status = JobStatus::Pending, const std::string& queue = "default",
        OptNs ns = std::nullopt) {
  Job j = sample_job(id, 1000);
  j.status = status;
  j.queue = queue;
  j.ns = std::move(ns);
  return j;
}

// Two levels of result are folded into one here: a store error and a job that is absent. An error
// also comes back as nullopt, but the EXPECT has by then marked the test failed, so a test that
// expects absence cannot pass on an error.
std::optional<Job> get(const Storage& store, const std::string& id, const OptNs& ns = std::nullopt) {
  auto r = store.get_job(id, ns);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

// Every field set, so a column read into the wrong field shows; finished,
// as an archived job is.
Job full_job(const std::string& id) {
  Job j = testing::every_member_job(id);
  j.status = JobStatus::Failed;
  return j;
}

TEST_P(ReadsConformance, ReadMissingIdIsAbsentNotAnError) { EXPECT_EQ(get(store(), "nope"), std::nullopt); }

// A text that names no job, whatever its shape (one that would address
// another record of a store built on keys: "all", "<id>:dependents", the
// empty text), is answered by every call that takes a job id as an unknown
// job is, and changes nothing.
TEST_P(ReadsConformance, ReadAnIdThatNamesNoJobIsAnsweredAsAnUnknownJob) {
  // The real records come first: a pending parent with a dependent and an error row, an archived
  // job and a dead letter. An id built from the parent's, such as its id plus ":dependents", then
  // has something real beside it to hit by mistake.
  auto a = store().enqueue({testing::request("t")});
  ASSERT_TRUE(a) << a.error().message();
  const std::string a_id = a->front().id;
  EnqueueRequest child = testing::request("t");
  child.depends_on = {a_id};
  ASSERT_TRUE(store().enqueue({child}));
  ASSERT_TRUE(store().record_job_error(a_id, 1, "boom", std::nullopt));
  h().put_archived(job("archived-1", JobStatus::Complete));
  h().put_dead_letter(testing::minimal_dead_entry("dead-1", "gone", "default", "t", 5));
  const Records kinds[] = {Records::Jobs, Records::Dependencies, Records::JobErrors, Records::Archived,
                           Records::DeadLetters};
  std::vector<int64_t> before;
  // Counts are taken in the order of `kinds`, and again in that order after the loop, so the two
  // vectors can be compared position by position.
  for (Records k : kinds) before.push_back(h().count_records(k, std::nullopt));

  const std::string ids[] = {"no-such-job", "", "all", "expiry", a_id + ":dependents", a_id + ":depends_on",
                             "by_ns:-", "x:y"};
  for (const std::string& id : ids) {
    SCOPED_TRACE("id '" + id + "'");
    EXPECT_EQ(get(store(), id), std::nullopt);
    // The lists must come back empty and without error both ways, since a namespace adds a check
    // on the job itself that an unscoped read does not make.
    for (const OptNs& ns : {OptNs{}, OptNs{"n"}}) {
      auto deps = store().get_dependencies(id, ns);
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not be
      // reached when the call failed.
      ASSERT_TRUE(deps) << deps.error().message();
      EXPECT_TRUE(deps->empty());
      auto dependents = store().get_dependents(id, ns);
      ASSERT_TRUE(dependents) << dependents.error().message();
      EXPECT_TRUE(dependents->empty());
      auto errors = store().get_job_errors(id, ns);
      ASSERT_TRUE(errors) << errors.error().message();
      EXPECT_TRUE(errors->empty());
    }
    // The calls from here to requeue_job, and delete_dead below, answer an unknown id with success
    // and the value false. An error from one of them fails the test just as a true would.
    auto cancelled = store().cancel_job(id, std::nullopt);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_FALSE(*cancelled);
    auto requested = store().request_cancel(id, std::nullopt);
    ASSERT_TRUE(requested) << requested.error().message();
    EXPECT_FALSE(*requested);
    auto flagged = store().is_cancel_requested(id, std::nullopt);
    ASSERT_TRUE(flagged) << flagged.error().message();
    EXPECT_FALSE(*flagged);
    auto requeued = store().requeue_job(id, 5);
    ASSERT_TRUE(requeued) << requeued.error().message();
    EXPECT_FALSE(*requeued);
    // Unlike the calls around it, update_progress has to report the unknown job as an error, and
    // of the kind JobNotFound; retry_dead further down does the same.
    auto progress = store().update_progress(id, 5, std::nullopt);
    ASSERT_FALSE(progress);
    EXPECT_EQ(progress.error().kind(), CoreError::Kind::JobNotFound) << progress.error().message();
    auto deleted = store().delete_dead(id, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(*deleted);
    auto retried = store().retry_dead(id, std::nullopt);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind(), CoreError::Kind::JobNotFound) << retried.error().message();
    EnqueueRequest dependent = testing::request("t");
    dependent.depends_on = {id};
    auto refused_job = store().enqueue({dependent});
    ASSERT_FALSE(refused_job);
    EXPECT_EQ(refused_job.error().kind(), CoreError::Kind::DependencyNotFound);
    EXPECT_EQ(refused_job.error().message(), refused(id));
    // The first request of this batch is valid on its own, so the refusal must cover the batch as
    // a whole. Were that job stored all the same, the count of Jobs after the loop would exceed
    // the one before.
    auto refused_batch = store().enqueue_batch({testing::request("t"), dependent});
    ASSERT_FALSE(refused_batch);
    EXPECT_EQ(refused_batch.error().message(), refused(id));
  }
  std::vector<int64_t> after;
  for (Records k : kinds) after.push_back(h().count_records(k, std::nullopt));
  EXPECT_EQ(after, before);
  // Equal counts would not show a status changed in place, so the parent is read back too: a
  // cancel that reached it through one of the ids derived from its own would show here.
  auto still = get(store(), a_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, JobStatus::Pending);
}

TEST_P(ReadsConformance, ReadLiveJobReadsBackEveryField) {
  const Job j = full_job("live-1");
  h().put_job(j);
  // Compares the whole Job, so a single field lost or swapped on the way through the store fails
  // the test.
  EXPECT_EQ(get(store(), "live-1"), j);
}

TEST_P(ReadsConformance, ReadArchivedJobHasNoDepsFlagNorDebounceKey) {
  const Job j = full_job("arch-1");
  h().put_archived(j);
  // Copying the written job and clearing just two fields keeps every other field under comparison,
  // so the archive may drop these two and nothing else.
  Job expected = j;
  expected.has_deps = false;
  expected.debounce_key.reset();
  EXPECT_EQ(get(store(), "arch-1"), expected);
}

// A status number outside the six reads back as pending, live or archived.
TEST_P(ReadsConformance, ReadUnknownStatusNumberReadsAsPending) {
  // The casts put numbers into the rows that no JobStatus enumerator has, a different one for the
  // live and the archived row, so both read paths have to map them.
  h().put_job(job("odd-live", static_cast<JobStatus>(9)));
  h().put_archived(job("odd-arch", static_cast<JobStatus>(200)));
  EXPECT_EQ(get(store(), "odd-live")->status, JobStatus::Pending);
  EXPECT_EQ(get(store(), "odd-arch")->status, JobStatus::Pending);
}

TEST_P(ReadsConformance, ReadNamespaceRuleForLiveAndArchivedJobs) {
  h().put_job(job("live-a", JobStatus::Pending, "default", "a"));
  h().put_job(job("live-none"));
  h().put_archived(job("arch-a", JobStatus::Complete, "default", "a"));
  h().put_archived(job("arch-none", JobStatus::Complete));
  struct Case {
    std::string id;
    OptNs asked;
    bool found;
  };
  // A namespace matches only exactly: "A" does not find a job of "a". Asking with none finds every
  // job, while a job without a namespace is found only that way; even the empty string, which is a
  // namespace asked for, misses it.
  const Case cases[] = {
      {"live-a", std::nullopt, true},    {"live-a", "a", true},          {"live-a", "b", false},
      {"live-a", "A", false},            {"live-none", std::nullopt, true}, {"live-none", "a", false},
      {"live-none", "", false},          {"arch-a", std::nullopt, true}, {"arch-a", "a", true},
      {"arch-a", "b", false},            {"arch-none", std::nullopt, true}, {"arch-none", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(store(), c.id, c.asked).has_value(), c.found) << c.id << " asked " << c.asked.value_or("<none>");
  }
}

TEST_P(ReadsConformance, ReadLiveJobOutsideTheNamespaceHidesTheArchivedCopy) {
  h().put_job(job("twin", JobStatus::Running, "default", "a"));
  h().put_archived(job("twin", JobStatus::Complete, "default", "b"));
  // The archived copy is in "b" and would match, but the live row, in "a", decides first. A read
  // that fell through to the archive after a namespace mismatch would return the Complete job
  // here.
  EXPECT_EQ(get(store(), "twin", "b"), std::nullopt);
  auto any = get(store(), "twin");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, JobStatus::Running);
}

TEST_P(ReadsConformance, ReadDependenciesAndDependents) {
  h().put_job(job("child", JobStatus::Pending, "default", "a"));
  h().put_job(job("p1", JobStatus::Running, "default", "a"));
  h().put_archived(job("p2", JobStatus::Complete, "default", "a"));
  h().put_dependency("child", "p1");
  h().put_dependency("child", "p2");
  // "other" has an edge but no job row. It is still listed among the dependents of p1 below,
  // because the namespace check applies to the job asked about, not to the jobs listed.
  h().put_dependency("other", "p1");

  auto deps = store().get_dependencies("child", std::nullopt);
  ASSERT_TRUE(deps) << deps.error().message();
  // Sorted before comparing, so the test does not depend on the order in which a store returns the
  // edges.
  EXPECT_EQ(sorted(*deps), (std::vector<std::string>{"p1", "p2"}));
  auto dependents = store().get_dependents("p1", "a");
  ASSERT_TRUE(dependents);
  EXPECT_EQ(sorted(*dependents), (std::vector<std::string>{"child", "other"}));
  // The namespace check finds the archived prerequisite too.
  auto of_archived = store().get_dependents("p2", "a");
  ASSERT_TRUE(of_archived);
  EXPECT_EQ(*of_archived, std::vector<std::string>{"child"});
}

TEST_P(ReadsConformance, ReadDependencyReadsOutsideTheNamespaceAreEmpty) {
  h().put_job(job("child", JobStatus::Pending, "default", "a"));
  h().put_dependency("child", "p1");
  // "other" does not exist: without a namespace its edges are read anyway,
  // with one the missing job means no rows.
  h().put_dependency("other", "p1");
  // Two different ways to get nothing: "child" exists but in namespace "a", not "b", and "other"
  // has no job at all. Both are an empty list, not an error.
  for (const auto& [id, ns] : std::vector<std::pair<std::string, OptNs>>{{"child", "b"}, {"other", "a"}}) {
    auto deps = store().get_dependencies(id, ns);
    ASSERT_TRUE(deps);
    EXPECT_TRUE(deps->empty()) << id;
  }
  auto unscoped = store().get_dependencies("other", std::nullopt);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(*unscoped, std::vector<std::string>{"p1"});
}

TEST_P(ReadsConformance, ReadErrorHistoryInAttemptOrder) {
  h().put_archived(job("j", JobStatus::Dead, "default", "a"));
  // Written as attempts 3, 1, 2, so returning them in order of insertion fails. The row of job "k"
  // has a time between the first two attempts of "j" and shows a read that does not filter by job.
  const std::vector<JobError> written = {
      {"e3", "j", 3, "third", 3000}, {"e1", "j", 1, "first", 1000}, {"e2", "j", 2, "second", 2000},
      {"x1", "k", 1, "other job", 1500}};
  for (const JobError& e : written) h().put_job_error(e);
  const std::vector<JobError> expected = {written[1], written[2], written[0]};
  for (const OptNs& ns : {OptNs{}, OptNs{"a"}}) {
    auto errors = store().get_job_errors("j", ns);
    ASSERT_TRUE(errors) << errors.error().message();
    EXPECT_EQ(*errors, expected);
  }
  auto elsewhere = store().get_job_errors("j", "b");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

TEST_P(ReadsConformance, StatsOnAnEmptyStoreAreZeros) {
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, StatusCounts{});
  auto q = store().stats_by_queue("default", "a");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, StatusCounts{});
  // Across all queues the empty answer is a map without entries, whereas the two calls above
  // return a full set of zero counts.
  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_P(ReadsConformance, ReadArchivedCountsReplaceLiveCountsOfTheSameStatus) {
  // One counter serves both lambdas, so no id repeats, and no live job shares its id with an
  // archived one.
  int n = 0;
  auto add_live = [&](JobStatus s, int count) {
    for (int i = 0; i < count; ++i) h().put_job(job("l" + std::to_string(n++), s));
  };
  auto add_archived = [&](JobStatus s, int count) {
    for (int i = 0; i < count; ++i) h().put_archived(job("a" + std::to_string(n++), s));
  };
  add_live(JobStatus::Complete, 3);
  add_archived(JobStatus::Complete, 5);
  add_live(JobStatus::Pending, 2);
  add_live(JobStatus::Running, 1);
  add_live(JobStatus::Failed, 4);
  add_archived(JobStatus::Dead, 6);
  add_archived(JobStatus::Cancelled, 7);
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  // Complete is 5, not 3 + 5 = 8: the archived count takes the place of the live one. Failed has
  // no archived jobs, so its 4 live ones stand. All six numbers differ, so counts swapped between
  // statuses would show.
  EXPECT_EQ(*s, (StatusCounts{2, 1, 5, 4, 6, 7}));
}

TEST_P(ReadsConformance, StatsByNamespaceAndQueue) {
  h().put_job(job("1", JobStatus::Pending, "q1", "a"));
  h().put_job(job("2", JobStatus::Pending, "q1", "b"));
  h().put_job(job("3", JobStatus::Running, "q2", "a"));
  h().put_job(job("4", JobStatus::Pending, "q1"));
  h().put_archived(job("5", JobStatus::Complete, "q1", "a"));
  h().put_archived(job("6", JobStatus::Complete, "q2", "b"));
  struct Case {
    OptNs queue;
    OptNs ns;
    StatusCounts expected;
  };
  // For example, q1 without a namespace counts jobs 1, 2 and 4 as pending and the archived job 5
  // as complete, giving {3, 0, 1}. A namespace nobody uses gives zeros, not an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {3, 1, 2, 0, 0, 0}},
      {std::nullopt, "a", {1, 1, 1, 0, 0, 0}},
      {std::nullopt, "zz", {}},
      {"q1", std::nullopt, {3, 0, 1, 0, 0, 0}},
      {"q1", "a", {1, 0, 1, 0, 0, 0}},
      {"q2", "b", {0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = c.queue ? store().stats_by_queue(*c.queue, c.ns) : store().stats(c.ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.queue.value_or("*") << "/" << c.ns.value_or("*");
  }
}

TEST_P(ReadsConformance, StatsAllQueues) {
  h().put_job(job("1", JobStatus::Pending, "q1", "a"));
  h().put_job(job("2", JobStatus::Complete, "q1", "a"));
  h().put_archived(job("3", JobStatus::Complete, "q1", "a"));
  h().put_archived(job("4", JobStatus::Complete, "q1", "a"));
  h().put_job(job("5", JobStatus::Running, "q2", "b"));

  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  // The archived count replaces the live one per queue as well: q1 has one live and two archived
  // complete jobs and reports 2, not 3.
  const std::map<std::string, StatusCounts> expected = {
      {"q1", {1, 0, 2, 0, 0, 0}}, {"q2", {0, 1, 0, 0, 0, 0}}};
  EXPECT_EQ(*all, expected);
  auto in_b = store().stats_all_queues("b");
  ASSERT_TRUE(in_b);
  // A queue without jobs in the namespace is left out of the map altogether, so q1 has no entry of
  // zeros here.
  EXPECT_EQ(*in_b, (std::map<std::string, StatusCounts>{{"q2", {0, 1, 0, 0, 0, 0}}}));
}

TEST_P(ReadsConformance, CountPendingByQueueCountsEveryNamespace) {
  h().put_job(job("1", JobStatus::Pending, "q", "a"));
  h().put_job(job("2", JobStatus::Pending, "q", "b"));
  h().put_job(job("3", JobStatus::Pending, "q"));
  h().put_job(job("4", JobStatus::Running, "q"));
  h().put_job(job("5", JobStatus::Pending, "other"));
  h().put_archived(job("6", JobStatus::Complete, "q"));
  auto n = store().count_pending_by_queue("q");
  ASSERT_TRUE(n) << n.error().message();
  // Jobs 1, 2 and 3 count, in "a", in "b" and in no namespace. The running job, the one on another
  // queue and the archived one do not.
  EXPECT_EQ(*n, 3);
  auto none = store().count_pending_by_queue("nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace tarvon::conformance

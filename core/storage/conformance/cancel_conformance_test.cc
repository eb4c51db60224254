// Cancelling pending jobs: one job with everything that waits on it, in
// any shape of dependency graph; expiry at its instant; revoked tasks and
// purged queues in batches of 500; the cooperative flag of a running job:
// the same on every store.
#include <algorithm>
#include <set>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/cancel_plan.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

const std::optional<std::string> kCancelNoNs;

TEST_P(CancelConformance, CancelsAPendingJobAndItsDependents) {
  Job a = pending_job("A");
  a.error = "kept";
  h().put_job(a);
  Job b = pending_job("B");
  b.has_deps = true;
  h().put_job(b);
  h().put_dependency("B", "A");
  // The contract answers with the dependents; the front, whether it cancelled.
  auto r = store().backend().cancel_job("A", kCancelNoNs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->first);
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].id, "B");
  const Job archived = *h().archived_row("A");
  EXPECT_EQ(archived.status, JobStatus::Cancelled);
  EXPECT_EQ(archived.error, "kept");  // no reason text written over it
  EXPECT_TRUE(archived.completed_at);
  EXPECT_EQ(h().archived_row("B")->error, "dependency cancelled: A");
  EXPECT_FALSE(*store().cancel_job("A", kCancelNoNs));  // already archived
}

// A cancellation and its cascade are one write: when it fails, the job and
// its dependents stay pending, and the next call cancels both.
TEST_P(CancelConformance, CancelThatFailsLeavesTheJobAndItsDependentsPending) {
  h().put_job(pending_job("A"));
  Job b = pending_job("B");
  b.has_deps = true;
  h().put_job(b);
  h().put_dependency("B", "A");
  h().fail_write_step(1, StepFault::Busy);
  auto r = store().cancel_job("A", kCancelNoNs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_store_failure(r.error())) << r.error().message();
  EXPECT_EQ(h().unfired_faults(), 0u);
  EXPECT_EQ(h().live_row("A")->status, JobStatus::Pending);
  EXPECT_FALSE(h().archived_row("A"));
  EXPECT_EQ(h().live_row("B")->status, JobStatus::Pending);
  auto again = store().cancel_job("A", kCancelNoNs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(h().archived_row("B")->status, JobStatus::Cancelled);
}

TEST_P(CancelConformance, CancelLeavesRunningJobsAndOtherNamespacesAlone) {
  h().put_job(running_job("r"));
  h().put_job(pending_job("plain"));
  Job n = pending_job("n");
  n.ns = "x";
  h().put_job(n);
  auto running = store().backend().cancel_job("r", kCancelNoNs);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->first);
  EXPECT_TRUE(running->second.empty());
  EXPECT_EQ(h().live_row("r")->status, JobStatus::Running);
  EXPECT_FALSE(*store().cancel_job("n", std::string("y")));
  EXPECT_FALSE(*store().cancel_job("plain", std::string("x")));  // default scope against a namespace
  EXPECT_FALSE(*store().cancel_job("missing", kCancelNoNs));
  EXPECT_TRUE(h().live_row("n"));
  EXPECT_TRUE(h().live_row("plain"));
  EXPECT_TRUE(*store().cancel_job("n", std::string("x")));
}

// The cooperative flag is read from the live job only: once the job is
// archived, by its cancellation or otherwise, nothing reads as requested.
TEST_P(CancelConformance, CancelRequestFlagEndsWithTheLiveJob) {
  h().put_job(running_job("r"));
  ASSERT_TRUE(*store().request_cancel("r", kCancelNoNs));
  EXPECT_TRUE(*store().is_cancel_requested("r", kCancelNoNs));
  EXPECT_FALSE(*store().cancel_job("r", kCancelNoNs));  // running: the flag is the way to stop it
  ASSERT_TRUE(store().mark_job_cancelled("r", kCancelNoNs));
  EXPECT_FALSE(*store().is_cancel_requested("r", kCancelNoNs));
  EXPECT_FALSE(*store().request_cancel("r", kCancelNoNs));
  EXPECT_EQ(h().archived_row("r")->error, "cancelled by request");
}

// Whether each of `ids` names a job still pending or running.
::testing::AssertionResult all_live(const Storage& s, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto job = s.get_job(id, kCancelNoNs);
    if (!job) return ::testing::AssertionFailure() << id << ": " << job.error().message();
    if (!*job) return ::testing::AssertionFailure() << id << " is gone";
    if ((*job)->status != JobStatus::Pending && (*job)->status != JobStatus::Running) {
      return ::testing::AssertionFailure() << id << " ended " << job_status_lower_word((*job)->status);
    }
  }
  return ::testing::AssertionSuccess();
}

// A running job flagged for cooperative cancellation takes its flag with
// it on every road it ends by, whether it ends running or after it went
// back to pending (a retry keeps a job live, and may keep its flag).
TEST_P(CancelConformance, ACancelFlagEndsWithItsJobOnEveryRoad) {
  using End = std::function<Result<void>(const Storage&, const Job&)>;
  const auto retried = [](End then) -> End {
    return [then](const Storage& s, const Job& j) -> Result<void> {
      auto r = s.schedule_retry(j.id, 2000, kCancelNoNs);
      if (!r) return fail(std::move(r.error()));
      auto again = s.get_job(j.id, kCancelNoNs);
      if (!again) return fail(std::move(again.error()));
      return then(s, **again);
    };
  };
  const auto done = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  const struct Road {
    const char* name;
    End end;
  } roads[] = {
      {"completed", [&](const Storage& s, const Job& j) { return s.complete_job(j.id, std::nullopt, kCancelNoNs); }},
      {"completed in a batch",
       [&](const Storage& s, const Job& j) {
         return s.complete_jobs({JobCompletion{.id = j.id, .task_name = j.task_name, .result = std::nullopt,
                                               .wall_time_ns = 1}},
                                kCancelNoNs);
       }},
      {"dead-lettered",
       [&](const Storage& s, const Job& j) { return done(s.move_to_dead_letter(j, "boom", std::nullopt, false)); }},
      {"cancelled by request", [&](const Storage& s, const Job& j) { return s.mark_job_cancelled(j.id, kCancelNoNs); }},
      {"retried, then cancelled",
       retried([&](const Storage& s, const Job& j) { return done(s.cancel_job(j.id, kCancelNoNs)); })},
      {"retried, then cancelled in a list", retried([&](const Storage& s, const Job& j) {
         return done(s.cancel_jobs(JobsCancel{.ids = {j.id}, .ns = kCancelNoNs, .reason = std::nullopt}));
       })},
      {"retried, then its queue purged",
       retried([&](const Storage& s, const Job& j) { return done(s.purge_queue(j.queue)); })},
      {"retried, then its task revoked",
       retried([&](const Storage& s, const Job& j) { return done(s.revoke_task(j.task_name)); })},
      {"retried, then expired",
       retried([&](const Storage& s, const Job&) { return done(s.expire_pending_jobs(10000)); })},
      {"retried, then dead-lettered",
       retried([&](const Storage& s, const Job& j) { return done(s.move_to_dead_letter(j, "boom", std::nullopt, false)); })},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string id = "flagged" + std::to_string(n);
    Job j = running_job(id);
    j.queue = "q" + std::to_string(n);
    j.task_name = "t" + std::to_string(n);
    if (std::string_view(road.name) == "retried, then expired") j.expires_at = 9000;
    ++n;
    h().put_job(j);
    ASSERT_TRUE(*store().request_cancel(id, kCancelNoNs));
    auto ended = road.end(store(), *store().get_job(id, kCancelNoNs).value());
    ASSERT_TRUE(ended) << ended.error().message();
    auto after = store().get_job(id, kCancelNoNs);
    ASSERT_TRUE(after);
    EXPECT_TRUE(!*after || ((*after)->status != JobStatus::Pending && (*after)->status != JobStatus::Running))
        << "the road left the job live";
    EXPECT_TRUE(all_live(store(), h().cancel_flagged_ids()));
  }
  // A flagged job still running keeps its flag.
  h().put_job(running_job("still"));
  ASSERT_TRUE(*store().request_cancel("still", kCancelNoNs));
  EXPECT_EQ(h().cancel_flagged_ids(), std::vector<std::string>{"still"});
}

void insert_expiring(StoreHarness& h, int n, int64_t expires_at, const std::string& prefix = "e") {
  for (int i = 0; i < n; ++i) {
    Job j = pending_job(prefix + std::to_string(i));
    j.expires_at = expires_at;
    h.put_job(j);
  }
}

TEST_P(CancelConformance, ExpiryRunsInBatchesOf500) {
  insert_expiring(h(), 1200, 99);
  std::vector<size_t> batches;
  auto r = store().expire_pending_jobs_with_callback(
      100, [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1200u);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 1200);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  for (const char* id : {"e0", "e499", "e500", "e1199"}) {
    const auto row = h().archived_row(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->status, JobStatus::Cancelled);
    EXPECT_EQ(row->error, "expired");
    EXPECT_EQ(row->completed_at, 100);
  }
}

TEST_P(CancelConformance, ExpiryAndAJobsOwnCancellationCancelItsDependents) {
  // Without the cascade the dependents would wait for good.
  insert_expiring(h(), 1, 99, "old");
  h().put_job(running_job("self"));
  for (const auto& [dependent, root] : {std::pair{"B", "old0"}, std::pair{"C", "B"}, std::pair{"D", "self"}}) {
    Job d = pending_job(dependent);
    d.has_deps = true;
    h().put_job(d);
    h().put_dependency(dependent, root);
  }
  EXPECT_EQ(*store().expire_pending_jobs(100), 1u);
  ASSERT_TRUE(store().mark_job_cancelled("self", kCancelNoNs));
  EXPECT_EQ(h().archived_row("B")->error, "dependency cancelled: old0");
  EXPECT_EQ(h().archived_row("C")->error, "dependency cancelled: old0");
  EXPECT_EQ(h().archived_row("D")->error, "dependency cancelled: self");
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

TEST_P(CancelConformance, CancelExactlyFiveHundredTakesASecondEmptyBatch) {
  insert_expiring(h(), 500, 99);
  std::vector<size_t> batches;
  auto r = store().expire_pending_jobs_with_callback(
      100, [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 500u);
  EXPECT_EQ(batches, (std::vector<size_t>{500}));  // the empty second batch calls nothing
}

TEST_P(CancelConformance, ExpiryIsStrictlyBeforeNowAndSkipsJobsWithoutExpiry) {
  // A job expiring at the sweep's own instant is still live at that instant.
  const int64_t now = 100;
  insert_expiring(h(), 1, now - 1, "past");
  insert_expiring(h(), 1, now, "edge");
  insert_expiring(h(), 1, now + 1, "future");
  h().put_job(pending_job("never"));
  Job r = running_job("running");
  r.expires_at = 1;
  h().put_job(r);
  EXPECT_EQ(*store().expire_pending_jobs(now), 1u);
  EXPECT_EQ(h().archived_row("past0")->error, "expired");
  for (const char* id : {"edge0", "future0", "never", "running"}) {
    EXPECT_TRUE(h().live_row(id)) << id;
    EXPECT_FALSE(h().archived_row(id)) << id;
  }
  // One instant later the edge job goes too, the later one still stays.
  EXPECT_EQ(*store().expire_pending_jobs(now + 1), 1u);
  EXPECT_TRUE(h().archived_row("edge0"));
  EXPECT_TRUE(h().live_row("future0"));
}

TEST_P(CancelConformance, RevokeAndPurgeCoverEveryNamespaceButOnlyPendingJobs) {
  Job a = pending_job("a", "q1");
  a.task_name = "t";
  Job b = pending_job("b", "q2");
  b.task_name = "t";
  b.ns = "n";
  Job r = running_job("r");
  r.task_name = "t";
  r.queue = "q1";
  h().put_job(a);
  h().put_job(b);
  h().put_job(r);
  h().put_job(pending_job("c", "q1"));
  EXPECT_EQ(*store().revoke_task("t"), 2u);
  EXPECT_EQ(h().archived_row("a")->error, "revoked");
  EXPECT_EQ(h().archived_row("b")->error, "revoked");
  EXPECT_EQ(h().live_row("r")->status, JobStatus::Running);
  EXPECT_EQ(*store().purge_queue("q1"), 1u);
  EXPECT_EQ(h().archived_row("c")->error, "purged");
  EXPECT_EQ(h().archived_row("c")->status, JobStatus::Cancelled);
  EXPECT_TRUE(h().live_row("r"));
}

// Revoking a task and purging a queue sweep every matching pending job
// however many batches that takes, and nothing else.
TEST_P(CancelConformance, RevokeAndPurgeSweepPastOneBatch) {
  struct Case {
    const char* name;
    bool revoke;
    const char* reason;
  };
  for (const Case& c : {Case{"revoke", true, "revoked"}, Case{"purge", false, "purged"}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string(c.name) + "-";
    constexpr int kJobs = 1001;
    for (int i = 0; i < kJobs; ++i) {
      Job j = pending_job(prefix + std::to_string(i), prefix + "q");
      j.task_name = prefix + "t";
      h().put_job(j);
    }
    Job other = pending_job(prefix + "other", prefix + "elsewhere");
    other.task_name = prefix + "other-task";
    h().put_job(other);
    auto swept = c.revoke ? store().revoke_task(prefix + "t") : store().purge_queue(prefix + "q");
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(*swept, static_cast<uint64_t>(kJobs));
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
    for (const std::string& id : {prefix + "0", prefix + "500", prefix + "1000"}) {
      const auto row = h().archived_row(id);
      ASSERT_TRUE(row) << id;
      EXPECT_EQ(row->status, JobStatus::Cancelled);
      EXPECT_EQ(row->error, c.reason);
    }
    EXPECT_EQ(h().live_row(prefix + "other")->status, JobStatus::Pending);
    ASSERT_TRUE(store().cancel_job(prefix + "other", kCancelNoNs));
  }
}

// Cancelling a job cancels what waits on it, directly or through others,
// each dependent once whatever the shape of the graph. A cycle cannot be
// enqueued (a new job can only wait on jobs that exist already), but a
// stored one must not make the walk loop.
TEST_P(CancelConformance, CancelCascadeCancelsEachDependentOnceWhateverTheShape) {
  struct Edge {
    const char* job;
    const char* waits_on;
  };
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::vector<std::string> cancelled;
  };
  const std::vector<Case> cases = {
      {"chain", {{"B", "A"}, {"C", "B"}}, {"B", "C"}},
      {"diamond", {{"B", "A"}, {"C", "A"}, {"D", "B"}, {"D", "C"}}, {"B", "C", "D"}},
      {"cycle among dependents", {{"B", "A"}, {"C", "B"}, {"B", "C"}}, {"B", "C"}},
      {"cycle back to the job", {{"B", "A"}, {"C", "B"}, {"A", "C"}}, {"B", "C"}},
      {"edge listed twice", {{"B", "A"}, {"B", "A"}, {"C", "B"}}, {"B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = std::string(c.name) + "/";
    h().put_job(pending_job(p + "A"));
    std::vector<std::string> dependents;
    for (const Edge& e : c.edges) {
      if (std::string(e.job) != "A" && !h().live_row(p + e.job)) {
        Job j = pending_job(p + e.job);
        j.has_deps = true;
        h().put_job(j);
      }
      h().put_dependency(p + e.job, p + e.waits_on);
    }
    auto r = store().backend().cancel_job(p + "A", kCancelNoNs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->first);
    std::vector<std::string> got;
    for (const Job& j : r->second) got.push_back(j.id.substr(p.size()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.cancelled);  // no dependent twice, the job itself never among them
    for (const std::string& id : c.cancelled) {
      const auto row = h().archived_row(p + id);
      ASSERT_TRUE(row) << id;
      EXPECT_EQ(row->status, JobStatus::Cancelled);
      EXPECT_EQ(row->error, "dependency cancelled: " + p + "A");
    }
    EXPECT_EQ(h().archived_row(p + "A")->status, JobStatus::Cancelled);
  }
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}


// The cascade walks through a job that is not pending (a running one stays
// running, its pending dependents are cancelled) and, for a call with a
// namespace, cancels only the dependents of that namespace.
TEST_P(CancelConformance, CancelCascadeGoesThroughARunningJobAndStaysInItsNamespace) {
  const std::optional<std::string> a = "a", b = "b";
  auto add = [&](const std::string& id, bool running, const std::optional<std::string>& ns,
                 const std::optional<std::string>& waits_on) {
    Job j = running ? running_job(id) : pending_job(id);
    j.ns = ns;
    j.has_deps = waits_on.has_value();
    h().put_job(j);
    if (waits_on) h().put_dependency(id, *waits_on);
  };
  add("A", false, a, std::nullopt);
  add("B", true, a, "A");   // running middle job
  add("C", false, a, "B");  // waits on A through B
  add("D", false, b, "A");  // another namespace
  add("E", false, a, "D");  // reached only through the other namespace's job
  auto r = store().backend().cancel_job("A", a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->first);
  std::vector<std::string> got;
  for (const Job& j : r->second) got.push_back(j.id);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"C", "E"}));
  for (const char* id : {"C", "E"}) EXPECT_EQ(h().archived_row(id)->error, "dependency cancelled: A") << id;
  EXPECT_EQ(h().live_row("B")->status, JobStatus::Running);
  EXPECT_EQ(h().live_row("D")->status, JobStatus::Pending);
}

// cancel_jobs over a list is cancel_job called for each id in order: the
// same jobs end, with the same errors (a job keeps its own when cancelled
// by request, a dependent names the listed job whose cascade took it), and
// an id answers true when the call cancelled it either way. Each case is
// built twice, once for the one-by-one calls and once for the list.
TEST_P(CancelConformance, CancelJobsEndsWhatOneByOneCallsWouldEnd) {
  struct Node {
    const char* id;
    bool running;
    const char* ns;  // nullptr: none
    std::vector<const char*> waits_on;
  };
  struct Case {
    const char* name;
    std::vector<Node> graph;
    std::vector<const char*> list;
    const char* ns;
  };
  const std::vector<Case> cases = {
      {"chain in order", {{"A", false, nullptr, {}}, {"B", false, nullptr, {"A"}}, {"C", false, nullptr, {"B"}}},
       {"A", "B", "C"}, nullptr},
      {"chain reversed", {{"A", false, nullptr, {}}, {"B", false, nullptr, {"A"}}, {"C", false, nullptr, {"B"}}},
       {"C", "B", "A"}, nullptr},
      {"diamond from the middle",
       {{"A", false, nullptr, {}}, {"B", false, nullptr, {"A"}}, {"C", false, nullptr, {"A"}},
        {"D", false, nullptr, {"B", "C"}}},
       {"B", "A", "D"}, nullptr},
      {"missing, running and repeated ids",
       {{"A", false, nullptr, {}}, {"R", true, nullptr, {}}, {"B", false, nullptr, {"R"}}},
       {"missing", "R", "A", "A", "B"}, nullptr},
      {"through a running job, in one namespace",
       {{"A", false, "a", {}}, {"B", true, "a", {"A"}}, {"C", false, "a", {"B"}}, {"D", false, "b", {"A"}},
        {"E", false, "a", {"D"}}, {"F", false, "b", {}}},
       {"A", "F", "D"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> ns = c.ns ? std::optional<std::string>(c.ns) : std::nullopt;
    for (const char* copy : {"one/", "list/"}) {
      const std::string p = std::string(c.name) + "/" + copy;
      for (const Node& node : c.graph) {
        Job j = node.running ? running_job(p + node.id) : pending_job(p + node.id);
        j.error = "own error";
        if (node.ns) j.ns = std::string(node.ns);
        j.has_deps = !node.waits_on.empty();
        h().put_job(j);
        for (const char* on : node.waits_on) h().put_dependency(p + node.id, p + on);
      }
    }
    const std::string one = std::string(c.name) + "/one/";
    const std::string list = std::string(c.name) + "/list/";
    std::vector<bool> expected;
    std::set<std::string> ended;
    for (const char* id : c.list) {
      auto r = store().backend().cancel_job(one + id, ns);
      ASSERT_TRUE(r) << r.error().message();
      if (r->first) ended.insert(id);
      for (const Job& j : r->second) ended.insert(j.id.substr(one.size()));
      expected.push_back(r->first || ended.contains(id));
    }
    std::vector<std::string> ids;
    for (const char* id : c.list) ids.push_back(list + id);
    auto got = store().cancel_jobs({.ids = ids, .ns = ns, .reason = std::nullopt});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, expected);
    // Each job as the one-by-one calls left its twin; an error naming a
    // job names its twin.
    auto state = [&](const std::string& p, const char* id) {
      auto live = h().live_row(p + id);
      if (live) return "live " + std::string(job_status_lower_word(live->status));
      auto archived = h().archived_row(p + id);
      if (!archived) return std::string("gone");
      std::string error = archived->error.value_or("");
      if (error.find(p) != std::string::npos) error.replace(error.find(p), p.size(), "");
      return "archived " + std::string(job_status_lower_word(archived->status)) + ": " + error;
    };
    for (const Node& node : c.graph) EXPECT_EQ(state(list, node.id), state(one, node.id)) << node.id;
  }
}

// A list cancellation changes what it ends and nothing it carries: a job's
// payload, however large, comes out of the archive as it went in, and its
// error is the request's reason, the cascade's, or its own, whether the
// text after its payload grows or shrinks (on Redis a long document is
// patched where it is stored, a short one or one whose text would shrink
// written whole).
TEST_P(CancelConformance, CancelJobsKeepsWhatAJobCarriesAndWritesItsError) {
  struct Case {
    const char* name;
    size_t payload_bytes;
    std::optional<std::string> own_error;
    std::optional<std::string> reason;
  };
  const std::string long_error(3000, 'e');
  const std::vector<Case> cases = {
      {"small, own error kept", 16, "own", std::nullopt},
      {"small, reason over a long error", 16, long_error, "stopped"},
      {"large, own error kept", 300 * 1024, "own", std::nullopt},
      {"large, reason over no error", 300 * 1024, std::nullopt, "stopped"},
      {"large, a shorter reason over a long error", 300 * 1024, long_error, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = std::string(c.name) + "/";
    Job a = pending_job(p + "A");
    a.payload.resize(c.payload_bytes);
    for (size_t i = 0; i < a.payload.size(); ++i) a.payload[i] = static_cast<uint8_t>(i * 7);
    a.error = c.own_error;
    h().put_job(a);
    Job b = pending_job(p + "B");
    b.payload = a.payload;
    b.error = c.own_error;
    b.has_deps = true;
    h().put_job(b);
    h().put_dependency(p + "B", p + "A");
    auto r = store().cancel_jobs({.ids = {p + "A"}, .ns = kCancelNoNs, .reason = c.reason});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::vector<bool>{true});
    for (const char* id : {"A", "B"}) {
      EXPECT_FALSE(h().live_row(p + id)) << id;
      auto archived = h().archived_row(p + id);
      ASSERT_TRUE(archived) << id;
      EXPECT_EQ(archived->status, JobStatus::Cancelled) << id;
      EXPECT_TRUE(archived->completed_at) << id;
      EXPECT_TRUE(archived->payload == a.payload) << id << ": the payload changed";
    }
    EXPECT_EQ(h().archived_row(p + "A")->error, c.reason ? c.reason : c.own_error);
    EXPECT_EQ(h().archived_row(p + "B")->error, c.reason.value_or("dependency cancelled: " + p + "A"));
    auto listed = store().get_job(p + "A", kCancelNoNs);
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->status, JobStatus::Cancelled);
  }
}

// A failure of any write of a list that fits one step leaves every job as
// it was or every job cancelled, on every store: the SQL stores write the
// list in one transaction, Redis in one script. A store that ended the
// jobs one write at a time would leave A cancelled and B, waiting on it,
// pending when its second write failed.
TEST_P(CancelConformance, CancelJobsThatFailsLeavesAllOrNone) {
  struct Case {
    const char* name;
    int failing_step;
  };
  // The last case's fault may never fire (a store that writes the list in
  // one step has no second write), so it comes last.
  for (const Case& c : {Case{"first write", 1}, Case{"second write", 2}}) {
    SCOPED_TRACE(c.name);
    const std::string p = std::string(c.name) + "/";
    h().put_job(pending_job(p + "A"));
    Job b = pending_job(p + "B");
    b.has_deps = true;
    h().put_job(b);
    h().put_dependency(p + "B", p + "A");
    h().put_job(pending_job(p + "C"));
    h().fail_write_step(c.failing_step, StepFault::Busy);
    auto r = store().cancel_jobs({.ids = {p + "A", p + "C"}, .ns = kCancelNoNs, .reason = std::nullopt});
    int pending = 0;
    int cancelled = 0;
    for (const char* id : {"A", "B", "C"}) {
      auto live = h().live_row(p + id);
      if (live && live->status == JobStatus::Pending) ++pending;
      auto archived = h().archived_row(p + id);
      if (!live && archived && archived->status == JobStatus::Cancelled) ++cancelled;
    }
    if (c.failing_step == 1) {
      ASSERT_FALSE(r);
    }
    if (r) {
      EXPECT_EQ(*r, (std::vector<bool>{true, true}));
      EXPECT_EQ(cancelled, 3);
      continue;
    }
    EXPECT_TRUE(is_store_failure(r.error())) << r.error().message();
    EXPECT_EQ(pending, 3);
    auto again = store().cancel_jobs({.ids = {p + "A", p + "C"}, .ns = kCancelNoNs, .reason = std::nullopt});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (std::vector<bool>{true, true}));
    EXPECT_EQ(h().archived_row(p + "B")->error, "dependency cancelled: " + p + "A");
  }
}

// A list longer than a step of every store (a Redis script ends at most
// kCancelStepJobs jobs; a SQL transaction any number) whose second write
// fails: the jobs waiting on a job end before it, so no pending job is left
// waiting on a job the call cancelled, and the same call again ends every
// job as one call would have.
TEST_P(CancelConformance, CancelJobsFailingBetweenStepsLeavesNoJobWaitingOnACancelledOne) {
  const size_t n = 2 * kCancelStepJobs + 100;
  std::vector<std::string> chain;
  for (size_t i = 0; i < n; ++i) chain.push_back("J" + std::to_string(i));
  for (size_t i = 0; i < n; ++i) {
    Job j = pending_job(chain[i]);
    j.error = "own error";
    j.has_deps = i > 0;
    h().put_job(j);
    if (i > 0) h().put_dependency(chain[i], chain[i - 1]);
  }
  h().fail_write_step(2, StepFault::ConnectionLost);
  auto r = store().cancel_jobs({.ids = chain, .ns = kCancelNoNs, .reason = std::nullopt});
  std::vector<bool> ended;
  for (const std::string& id : chain) {
    auto live = h().live_row(id);
    if (live) {
      EXPECT_EQ(live->status, JobStatus::Pending) << id;
    }
    ended.push_back(!live);
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (ended[i]) {
      ASSERT_TRUE(ended[i + 1]) << chain[i + 1] << " waits on " << chain[i] << ", which was cancelled";
    }
  }
  if (r) {
    EXPECT_EQ(std::count(ended.begin(), ended.end(), true), static_cast<std::ptrdiff_t>(n));
  } else {
    EXPECT_TRUE(is_store_failure(r.error())) << r.error().message();
    ASSERT_TRUE(store().cancel_jobs({.ids = chain, .ns = kCancelNoNs, .reason = std::nullopt}));
  }
  EXPECT_EQ(h().archived_row(chain[0])->error, "own error");
  for (size_t i = 1; i < n; ++i) {
    auto archived = h().archived_row(chain[i]);
    ASSERT_TRUE(archived) << chain[i];
    EXPECT_EQ(archived->status, JobStatus::Cancelled) << chain[i];
    EXPECT_EQ(archived->error, "dependency cancelled: J0") << chain[i];
  }
}

}  // namespace
}  // namespace tarvon::conformance

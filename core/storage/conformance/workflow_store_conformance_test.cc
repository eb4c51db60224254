// The workflow store's behaviours, once for every store that keeps
// workflows (workflow_store.h). Where the stores may differ, the difference
// is marked per store through WorkflowDifferences, never skipped.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/conformance/workflow_conformance.h"
#include "core/testing/child_processes.h"
#include "core/testing/joined_threads.h"

namespace tarvon::conformance {
namespace {

using Ns = std::optional<std::string>;


// Every lookup returns a result holding an optional, so the checks tell a failed call from one
// that found nothing. With versions 1 and 2 of one name stored, leaving out the version must pick
// 2.
TEST_P(WorkflowStoreConformance, DefinitionsByNameAndVersion) {
  auto s = wf();
  ASSERT_TRUE(s->create_definition(definition("def-1", "flow", 1)));
  ASSERT_TRUE(s->create_definition(definition("def-2", "flow", 2)));
  auto highest = s->get_definition_by_name("flow", std::nullopt);
  ASSERT_TRUE(highest && *highest);
  EXPECT_EQ(**highest, definition("def-2", "flow", 2));
  auto first = s->get_definition_by_name("flow", 1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, "def-1");
  // The star opens the result and EXPECT_FALSE looks at the optional inside: an unknown version or
  // name is a successful call with no value, not an error.
  EXPECT_FALSE(*s->get_definition_by_name("flow", 9));
  EXPECT_FALSE(*s->get_definition_by_name("other", std::nullopt));
  auto by_id = s->get_definition("def-1");
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ(**by_id, definition("def-1", "flow", 1));

  // A second (name, version) is refused and the first stays as it was;
  // definitions belong to no namespace.
  auto again = wf("tenant-a")->create_definition(definition("def-3", "flow", 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Storage);
  // The kind alone is too broad. Callers need is_unique_violation to tell a name and version
  // already taken from other storage errors, as the racing test below does.
  EXPECT_TRUE(again.error().is_unique_violation()) << again.error().message();
  // def-1 was created without a namespace, refused a rival through tenant-a and is now read
  // through tenant-b, so all three share one set of definitions.
  EXPECT_EQ((**wf("tenant-b")->get_definition_by_name("flow", 1)).id, "def-1");
}

// One run has its optional fields filled so that comparing whole structs proves they survive
// storage. The setters are then applied in an order no guard would be asked about, each read back
// through get_run.
TEST_P(WorkflowStoreConformance, RunsAndTheirUnguardedSetters) {
  auto s = wf();
  WorkflowRun full = run(rid("run-1"), 5000);
  full.params = "{\"x\":1}";
  // run-0 is never created. The store here has no namespace, so the id is kept as given, and
  // list_child_runs below must find the child by it all the same.
  full.parent_run_id = rid("run-0");
  full.parent_node_name = "sub";
  full.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  full.tracestate = "k=v";
  put_run(*s, full);
  put_run(*s, run(rid("run-2"), 5001));
  auto got = s->get_run(rid("run-1"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, full);
  EXPECT_FALSE(*s->get_run(rid("run-9")));

  ASSERT_TRUE(s->set_run_state(rid("run-1"), WorkflowRunState::Failed, std::string("boom")));
  ASSERT_TRUE(s->set_run_completed_at(rid("run-1"), 6000));
  auto failed = **s->get_run(rid("run-1"));
  EXPECT_EQ(failed.state, WorkflowRunState::Failed);
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.completed_at, 6000);
  // The error is replaced on each call, not merged: passing nullopt here must wipe the "boom"
  // stored just before.
  ASSERT_TRUE(s->set_run_state(rid("run-1"), WorkflowRunState::CompletedWithFailures, std::nullopt));
  EXPECT_EQ((**s->get_run(rid("run-1"))).error, std::nullopt);
  // A run that does not exist: nothing changes, no error.
  EXPECT_TRUE(s->set_run_state(rid("run-9"), WorkflowRunState::Failed, std::nullopt));
  EXPECT_TRUE(s->set_run_completed_at(rid("run-9"), 1));

  // run-2 was given no parent, so exactly one child may come back.
  auto children = s->list_child_runs(rid("run-0"));
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().id, rid("run-1"));
}

// The parent exists, but only in tenant-b. For a store of tenant-a that must look the same as a
// parent that does not exist, down to the message.
TEST_P(WorkflowStoreConformance, AParentOutsideTheNamespaceIsRefused) {
  put_run(*wf("tenant-b"), run(rid("run-b"), 1));
  WorkflowRun child = run(rid("run-c"), 2);
  child.parent_run_id = rid("run-b");
  auto refused = wf("tenant-a")->create_run(child);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "parent workflow run not found: " + rid("run-b"));
  // Read without a namespace, which sees runs of every owner, so an empty answer means the refused
  // run was not stored anywhere.
  EXPECT_FALSE(*wf()->get_run(rid("run-c")));
  // Without a namespace any parent id is stored as given.
  child.parent_run_id = rid("run-missing");
  put_run(*wf(), child);
  EXPECT_EQ((**wf()->get_run(rid("run-c"))).parent_run_id, rid("run-missing"));
}

// Stores of namespace a, b and none against runs created by each.
TEST_P(WorkflowStoreConformance, VisibilityByNamespace) {
  // Each scope serves both as viewer and as owner, giving nine pairs. Five are visible: the store
  // without a namespace sees all three runs, while ns-a and ns-b each see only their own.
  const std::vector<Ns> scopes = {std::string("ns-a"), std::string("ns-b"), std::nullopt};
  auto run_of = [](const Ns& ns) { return rid("run-" + ns.value_or("none")); };
  // All runs and nodes are made before the first viewer looks, so each listing has foreign rows it
  // must leave out.
  for (const Ns& ns : scopes) {
    put_run(*wf(ns), run(run_of(ns), 10));
    put_node(*wf(ns), node(run_of(ns), "x"));
  }
  for (const Ns& viewer : scopes) {
    auto s = wf(viewer);
    for (const Ns& owner : scopes) {
      const std::string id = run_of(owner);
      // A run created without a namespace is not public: for viewer ns-a and owner none the
      // comparison is "ns-a" against an empty optional, which is false.
      const bool sees = !viewer || viewer == owner;
      SCOPED_TRACE("store " + viewer.value_or("none") + ", run " + id);
      EXPECT_EQ(s->get_run(id)->has_value(), sees);
      EXPECT_EQ(s->get_node(id, "x")->has_value(), sees);
      // Earlier rounds may have added nodes to a run this store sees.
      EXPECT_EQ(!s->list_run_nodes(id)->empty(), sees);
      EXPECT_EQ(!s->list_nodes_with_prefix(id, "x")->empty(), sees);
      bool listed = false;
      const auto page = s->list_runs({}, 100, 0);
      ASSERT_TRUE(page);
      // The page may hold other visible runs in any position, so the id is searched for rather
      // than expected at a fixed place.
      for (const WorkflowRun& r : *page) listed |= r.id == id;
      EXPECT_EQ(listed, sees);
      listed = false;
      const auto after = s->list_runs_after({}, 100, std::nullopt);
      ASSERT_TRUE(after);
      for (const WorkflowRun& r : *after) listed |= r.id == id;
      EXPECT_EQ(listed, sees);

      // Updates: a run not seen is left alone without error; a node of it
      // is not found; a node insert names its run not found.
      ASSERT_TRUE(s->set_run_state(id, WorkflowRunState::Paused, std::nullopt));
      // The result is read through a store without a namespace because the viewer itself may not
      // see the run. An unseen run must still be Running, as it was at the start of the round.
      EXPECT_EQ((**wf()->get_run(id)).state, sees ? WorkflowRunState::Paused : WorkflowRunState::Running);
      // Back to Running, since the finish_run below accepts that state only and would otherwise
      // return false for a visible run too.
      ASSERT_TRUE(wf()->set_run_state(id, WorkflowRunState::Running, std::nullopt));
      // A node setter reports what it cannot find as an error, unlike set_run_state above, which
      // succeeds silently on an unseen run.
      auto failed = s->fail_node(id, "x", "e");
      EXPECT_EQ(failed.has_value(), sees);
      if (!sees) {
        EXPECT_EQ(failed.error().message(), "node 'x' not found in workflow run " + id);
      }
      // Node x is Pending at the start of each round. For a visible run, false therefore shows
      // that fail_node took effect; for an unseen one the node is still Pending and only the
      // namespace can be the reason.
      EXPECT_EQ(*s->skip_pending_node(id, "x"), false);  // failed or never seen: not pending
      // The viewer is part of the node name so that two viewers of one run do not collide:
      // run-ns-a receives y-ns-a from its own store and y-none from the one without a namespace.
      auto inserted = s->insert_node(node(id, "y-" + viewer.value_or("none")));
      EXPECT_EQ(inserted.has_value(), sees);
      if (!sees) {
        EXPECT_EQ(inserted.error().message(), "workflow run not found: " + id);
      }
      // A guarded call answers false for a run it cannot see, the same answer as for a run in the
      // wrong state.
      EXPECT_EQ(*s->finish_run(id, WorkflowRunState::Completed, std::nullopt, 1, {WorkflowRunState::Running}), sees);
      // Run and node go back to their starting state, because the next viewer works on the same
      // rows and a run left Completed would refuse its finish_run.
      ASSERT_TRUE(wf()->set_run_state(id, WorkflowRunState::Running, std::nullopt));
      ASSERT_TRUE(wf()->set_node_status(id, "x", WorkflowNodeStatus::Pending));
    }
  }
}

// The names differ just where a pattern match would go astray: brackets open a class in GLOB,
// underscore and percent are wildcards in LIKE, and some LIKE matching ignores case.
TEST_P(WorkflowStoreConformance, PrefixMatchesCharactersAsWritten) {
  auto s = wf();
  put_run(*s, run(rid("run-p"), 1));
  for (const char* name : {"fan[0]", "fan[1]", "fanX0]", "Fan[2]", "fa_[3]", "f%n[4]", "fan"}) {
    put_node(*s, node(rid("run-p"), name));
  }
  struct Case {
    std::string prefix;
    std::set<std::string> want;
  };
  // Read as a LIKE pattern, "fa_[" would also take "fan[0]", and "f%n" would take every fan name
  // with a small f. "FAN[" must find nothing although "fan[0]" and "Fan[2]" exist, and a prefix
  // longer than the name matches nothing.
  const Case cases[] = {
      {"fan[", {"fan[0]", "fan[1]"}},
      {"fa_[", {"fa_[3]"}},
      {"f%n", {"f%n[4]"}},
      {"FAN[", {}},
      {"Fan[", {"Fan[2]"}},
      {"fan[0]x", {}},
  };
  for (const Case& c : cases) {
    auto got = s->list_nodes_with_prefix(rid("run-p"), c.prefix);
    ASSERT_TRUE(got) << got.error().message();
    // Collected into a set because only membership is tested here, not the order of the nodes.
    std::set<std::string> names;
    for (const WorkflowNode& n : *got) names.insert(n.node_name);
    EXPECT_EQ(names, c.want) << c.prefix;
  }
}

TEST_P(WorkflowStoreConformance, InsertNodesIsAllOrNothing) {
  auto s = wf("ns-a");
  put_run(*s, run(rid("run-i"), 1));
  put_node(*s, node(rid("run-i"), "taken"));
  // In each batch the first node could be stored on its own and the second cannot: a repeat within
  // the batch, a name already stored, a run that does not exist. An insert that worked row by row
  // would leave a, b or c behind.
  const std::vector<std::vector<WorkflowNode>> refused = {
      {node(rid("run-i"), "a"), node(rid("run-i"), "a")},
      {node(rid("run-i"), "b"), node(rid("run-i"), "taken")},
      {node(rid("run-i"), "c"), node(rid("run-missing"), "d")},
  };
  for (const auto& batch : refused) EXPECT_FALSE(s->insert_nodes(batch));
  auto missing = s->insert_nodes({node(rid("run-i"), "e"), node(rid("run-missing"), "f")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workflow run not found: " + rid("run-missing"));
  // After four refused batches only "taken" is left, so none of a, b, c and e was kept.
  EXPECT_EQ(s->list_run_nodes(rid("run-i"))->size(), 1u);
  // An empty batch is a success that changes nothing: the next count is 1 + 2 = 3.
  EXPECT_TRUE(s->insert_nodes({}));
  ASSERT_TRUE(s->insert_nodes({node(rid("run-i"), "g"), node(rid("run-i"), "h")}));
  EXPECT_EQ(s->list_run_nodes(rid("run-i"))->size(), 3u);
}

TEST_P(WorkflowStoreConformance, ListingsFilterAndPage) {
  auto s = wf();
  ASSERT_TRUE(s->create_definition(definition("def-1", "flow", 1)));
  ASSERT_TRUE(s->create_definition(definition("def-2", "flow", 2)));
  ASSERT_TRUE(s->create_definition(definition("def-o", "other", 1)));
  // Five runs share one created_at; ids decide their order.
  std::vector<std::string> want;
  // The labels go in out of order, so a listing that followed insertion order would not match the
  // expected one by accident.
  for (const char* label : {"run-c", "run-a", "run-e", "run-b", "run-d"}) put_run(*s, run(rid(label), 7000, "def-2"));
  put_run(*s, run(rid("run-new"), 9000, "def-1"));
  put_run(*s, run(rid("run-old"), 1000, "def-o"));
  ASSERT_TRUE(s->set_run_state(rid("run-old"), WorkflowRunState::Failed, std::nullopt));
  // Newest created_at first, and among equal times the larger id first: 9000, then e to a at 7000,
  // then 1000.
  want = {rid("run-new"), rid("run-e"), rid("run-d"), rid("run-c"), rid("run-b"), rid("run-a"), rid("run-old")};

  std::vector<std::string> paged;
  std::optional<WorkflowRunCursor> cursor;
  // Seven runs in pages of two take four pages (2, 2, 2, 1) and a fifth, empty one that ends the
  // loop. The bound of ten makes a cursor that does not advance fail the comparison instead of
  // looping for ever.
  for (int page = 0; page < 10; ++page) {
    auto got = s->list_runs_after({}, 2, cursor);
    ASSERT_TRUE(got) << got.error().message();
    if (got->empty()) break;
    for (const WorkflowRun& r : *got) paged.push_back(r.id);
    // The cursor needs both fields because pages end among equal times. After run-new and run-e it
    // is (7000, run-e), and the next page starts at run-d; the time alone could not say which of
    // the five were already returned.
    cursor = WorkflowRunCursor{got->back().created_at, got->back().id};
  }
  EXPECT_EQ(paged, want);

  std::vector<std::string> offset_paged;
  // Offsets 0, 3 and 6 give pages of 3, 3 and 1. The ends and the set of ids are compared, which
  // leaves the order among the five equal times open at this point.
  for (int64_t offset = 0; offset < 7; offset += 3) {
    const auto page = s->list_runs({}, 3, offset);
    ASSERT_TRUE(page);
    for (const WorkflowRun& r : *page) offset_paged.push_back(r.id);
  }
  EXPECT_EQ(offset_paged.front(), rid("run-new"));
  EXPECT_EQ(offset_paged.back(), rid("run-old"));
  EXPECT_EQ(std::set<std::string>(offset_paged.begin(), offset_paged.end()),
            std::set<std::string>(want.begin(), want.end()));

  auto ids = [](const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const WorkflowRun& r : runs) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(*s->list_runs({std::nullopt, WorkflowRunState::Failed}, 10, 0)), std::vector<std::string>{rid("run-old")});
  const auto flow = ids(*s->list_runs({std::string("flow"), std::nullopt}, 10, 0));
  // Both def-1 and def-2 are named flow. run-new belongs to version 1, so it appears only where
  // the name covers every version; the other stores list just the runs of version 2.
  if (differences().name_filter_takes_every_version) {
    EXPECT_EQ(flow, (std::vector<std::string>{rid("run-new"), rid("run-e"), rid("run-d"), rid("run-c"), rid("run-b"), rid("run-a")}));
  } else {
    EXPECT_EQ(flow, (std::vector<std::string>{rid("run-e"), rid("run-d"), rid("run-c"), rid("run-b"), rid("run-a")}));
  }
  // The one failed run belongs to "other", so this is empty only if name and state must both
  // match.
  EXPECT_TRUE(s->list_runs({std::string("flow"), WorkflowRunState::Failed}, 10, 0)->empty());
  EXPECT_EQ(ids(*s->list_runs_after({std::string("other"), WorkflowRunState::Failed}, 10, std::nullopt)),
            std::vector<std::string>{rid("run-old")});
  // Stores may treat a limit of zero differently, so the expectation follows the store's own flag.
  EXPECT_EQ(s->list_runs({}, 0, 0)->empty(), differences().limit_zero_is_empty);
}

// An offset past the last run answers an empty page, however far past:
// offsets that no store holds as many runs as, up to the largest an int64
// holds, with and without a namespace, a state or a name to filter by.
TEST_P(WorkflowStoreConformance, AnOffsetPastTheEndAnswersAnEmptyPage) {
  ASSERT_TRUE(wf()->create_definition(definition("def-1", "flow", 1)));
  // One run without a namespace and one in tenant: the plain store sees both, the tenant store
  // one, which is where the counts 2 and 1 below come from.
  for (const Ns& ns : {Ns(), Ns("tenant")}) {
    auto s = wf(ns);
    put_run(*s, run(rid(ns ? "run-ns" : "run-plain"), 7000, "def-1"));
  }
  // The offsets sit where narrower arithmetic breaks. 2^32 + 1 cut to 32 bits becomes 1, which
  // would return the second of two runs; 2^53 + 1 has no exact double.
  const std::vector<int64_t> offsets = {int64_t{1} << 31,        (int64_t{1} << 32) + 1,   1000000000000000,
                                        100000000000000000,      (int64_t{1} << 53) + 1,   1000000000000000000,
                                        int64_t{1} << 62,        INT64_MAX - 1,            INT64_MAX};
  const std::vector<WorkflowRunQuery> queries = {{std::nullopt, std::nullopt},
                                                 {std::nullopt, WorkflowRunState::Running},
                                                 {std::string("flow"), std::nullopt},
                                                 {std::string("flow"), WorkflowRunState::Running}};
  for (const Ns& ns : {Ns(), Ns("tenant")}) {
    auto s = wf(ns);
    for (const WorkflowRunQuery& q : queries) {
      // First shows that each filter does match rows from offset 0, so that the empty pages below
      // are due to the offset and not to a filter that finds nothing.
      ASSERT_EQ(s->list_runs(q, 10, 0)->size(), ns ? 1u : 2u);
      for (int64_t offset : offsets) {
        // With INT64_MAX as the limit, offset plus limit exceeds an int64 for every offset in the
        // list, so a store may not rely on that sum.
        for (int64_t limit : {int64_t{1}, int64_t{10}, INT64_MAX}) {
          SCOPED_TRACE(::testing::Message() << "namespace " << ns.value_or("none") << ", offset " << offset
                                          << ", limit " << limit << ", state " << q.state.has_value() << ", name "
                                          << q.definition_name.has_value());
          auto page = s->list_runs(q, limit, offset);
          ASSERT_TRUE(page) << page.error().message();
          EXPECT_TRUE(page->empty());
        }
      }
    }
  }
}

// A listing with a limit is one reading of the store: while another
// connection ends runs, newest first, a listing of one running run finds one
// every time, since the oldest run stays running throughout. (A page whose
// ids and runs were read apart came back empty whenever its one run ended in
// between.)
TEST_P(WorkflowStoreConformance, APageOfRunsInAStateIsReadInOneStep) {
  constexpr int kEnded = 300;
  auto s = wf();
  // Created at 1, before the others at 2 to 301, so in newest-first order this run surfaces only
  // once all the others have ended.
  put_run(*s, run(rid("stays"), 1));
  for (int i = 1; i <= kEnded; ++i) put_run(*s, run(rid("ends-" + std::to_string(i)), 1 + i));
  // A separate Storage, so that the runs are ended from outside the connection that does the
  // listing.
  std::optional<Storage> other = h().open_another();
  ASSERT_TRUE(other);
  auto ender_store = other->workflow_store(std::nullopt);
  ASSERT_TRUE(ender_store) << ender_store.error().message();
  std::atomic<bool> done{false};
  // The thread only counts its failures; the count is checked on the main thread after the join.
  std::atomic<int> failures{0};
  testing_support::JoinedThreads ender;
  ender.start([&] {
    // Counting down ends the run that currently heads the listing, the very row a page of one is
    // about to return.
    for (int i = kEnded; i >= 1; --i) {
      auto ended = (*ender_store)->finish_run(rid("ends-" + std::to_string(i)), WorkflowRunState::Completed,
                                              std::nullopt, 5, {WorkflowRunState::Running});
      if (!ended || !*ended) ++failures;
    }
    done = true;
  });
  int listings = 0;
  std::vector<std::string> empty_after;  // the last run seen before each empty listing
  std::string last_seen;
  for (bool last = false; !last;) {
    // The flag is read before the listing, so the last pass starts after every run has ended and
    // must find "stays". Read afterwards, it could end the loop on a listing taken too early. At
    // least one listing happens even if the thread finishes first.
    last = done.load();
    auto page = s->list_runs({std::nullopt, WorkflowRunState::Running}, 1, 0);
    ASSERT_TRUE(page) << page.error().message();
    ++listings;
    if (page->empty()) {
      empty_after.push_back(last_seen);
      continue;
    }
    ASSERT_EQ(page->size(), 1u);
    // The row must also still read as Running: choosing it by one state and reading it in a later
    // one would show up here as Completed.
    EXPECT_EQ(page->front().state, WorkflowRunState::Running) << page->front().id;
    last_seen = page->front().id;
  }
  ender.join_all();
  EXPECT_EQ(failures.load(), 0);
  // The streamed part runs only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(empty_after.empty()) << empty_after.size() << " of " << listings
                                   << " listings found no running run, the first after " << empty_after.front();
  EXPECT_EQ(last_seen, rid("stays"));
}

// A single node is led through the setters one after another, including steps that a guard would
// refuse, with the stored row read back after each.
TEST_P(WorkflowStoreConformance, NodeOperationsEachOnce) {
  auto s = wf();
  put_run(*s, run(rid("run-n"), 1));
  WorkflowNode full = node(rid("run-n"), "a");
  full.job_id = "job-a";
  full.status = WorkflowNodeStatus::CacheHit;
  full.result_hash = "h0";
  full.completed_at = 5;
  put_node(*s, full);
  EXPECT_EQ(stored_node(rid("run-n"), "a"), full);

  ASSERT_TRUE(s->set_node_job_id(rid("run-n"), "a", "job-b"));
  ASSERT_TRUE(s->set_node_status(rid("run-n"), "a", WorkflowNodeStatus::WaitingApproval));
  WorkflowNode n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.job_id, "job-b");
  EXPECT_EQ(n.status, WorkflowNodeStatus::WaitingApproval);
  ASSERT_TRUE(s->set_node_running(rid("run-n"), "a", 10));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Running);
  EXPECT_EQ(n.started_at, 10);
  // Set back to Pending so that the Running seen next can only come from set_node_fan_out_count,
  // which changes the status along with the count.
  ASSERT_TRUE(s->set_node_status(rid("run-n"), "a", WorkflowNodeStatus::Pending));
  ASSERT_TRUE(s->set_node_fan_out_count(rid("run-n"), "a", 3));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Running);
  EXPECT_EQ(n.fan_out_count, 3);
  ASSERT_TRUE(s->complete_node(rid("run-n"), "a", 20, std::string("h1")));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(n.completed_at, 20);
  EXPECT_EQ(n.result_hash, "h1");
  // Completing again without a hash is where stores differ: the earlier "h1" is either cleared or
  // kept.
  ASSERT_TRUE(s->complete_node(rid("run-n"), "a", 21, std::nullopt));
  EXPECT_EQ(stored_node(rid("run-n"), "a").result_hash,
            differences().completion_without_hash_clears ? std::nullopt : std::optional<std::string>("h1"));
  ASSERT_TRUE(s->fail_node(rid("run-n"), "a", "bad"));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Failed);
  EXPECT_EQ(n.error, "bad");
  ASSERT_TRUE(s->set_node_compensating(rid("run-n"), "a", "job-c", 30));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Compensating);
  EXPECT_EQ(n.compensation_job_id, "job-c");
  EXPECT_EQ(n.compensation_started_at, 30);
  ASSERT_TRUE(s->set_node_compensated(rid("run-n"), "a", 40));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Compensated);
  EXPECT_EQ(n.compensation_completed_at, 40);
  // Follows directly on Compensated, since this setter does not ask for a prior status. It
  // replaces the completion time, 40 becoming 50.
  ASSERT_TRUE(s->set_node_compensation_failed(rid("run-n"), "a", 50, "undo failed"));
  n = stored_node(rid("run-n"), "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::CompensationFailed);
  EXPECT_EQ(n.compensation_completed_at, 50);
  EXPECT_EQ(n.compensation_error, "undo failed");

  // An unknown node is an error for the setters, whereas the guarded calls such as link_node_job
  // answer false for it.
  auto missing = s->set_node_status(rid("run-n"), "zz", WorkflowNodeStatus::Running);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "node 'zz' not found in workflow run " + rid("run-n"));
}

TEST_P(WorkflowStoreConformance, FanOutChildOutcomes) {
  auto s = wf();
  put_run(*s, run(rid("run-f"), 1));
  for (const char* name : {"p[0]", "p[1]", "p[2]"}) put_node(*s, node(rid("run-f"), name));
  // fail_node leaves the error text and the next call restores only the status, giving a running
  // child with an old error. Whether success then clears that error depends on the store.
  ASSERT_TRUE(s->fail_node(rid("run-f"), "p[0]", "earlier"));
  ASSERT_TRUE(s->set_node_status(rid("run-f"), "p[0]", WorkflowNodeStatus::Running));
  EXPECT_TRUE(*s->record_fan_out_child_outcome(rid("run-f"), "p[0]", true, std::nullopt, 70));
  WorkflowNode n = stored_node(rid("run-f"), "p[0]");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(n.completed_at, 70);
  EXPECT_EQ(n.error, differences().fan_out_success_keeps_error ? std::optional<std::string>("earlier")
                                                               : std::nullopt);
  // The child is already Completed, so a later and contradicting outcome is refused; this is what
  // lets a repeated report do no harm.
  EXPECT_FALSE(*s->record_fan_out_child_outcome(rid("run-f"), "p[0]", false, std::nullopt, 71));

  // Leaves completed_at at 60 on a node that is then Running again. The failure reported at 72
  // must keep the 60, and without an error text it stores the default one.
  ASSERT_TRUE(s->complete_node(rid("run-f"), "p[1]", 60, std::nullopt));
  ASSERT_TRUE(s->set_node_status(rid("run-f"), "p[1]", WorkflowNodeStatus::Running));
  EXPECT_TRUE(*s->record_fan_out_child_outcome(rid("run-f"), "p[1]", false, std::nullopt, 72));
  n = stored_node(rid("run-f"), "p[1]");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Failed);
  EXPECT_EQ(n.error, "fan-out child failed");
  EXPECT_EQ(n.completed_at, 60);

  ASSERT_TRUE(s->set_node_status(rid("run-f"), "p[2]", WorkflowNodeStatus::Skipped));
  EXPECT_FALSE(*s->record_fan_out_child_outcome(rid("run-f"), "p[2]", true, std::nullopt, 73));
  EXPECT_EQ(stored_node(rid("run-f"), "p[2]").status, WorkflowNodeStatus::Skipped);
  // A child that does not exist gives false, not an error, just like the skipped one above.
  EXPECT_FALSE(*s->record_fan_out_child_outcome(rid("run-f"), "p[9]", true, std::nullopt, 74));
}

// Does not set succeeded and so relies on its default meaning success, which the settle_node case
// below confirms by expecting Completed.
NodeSettlement success_at(int64_t at, std::optional<std::string> hash = std::nullopt, bool end_run = false) {
  NodeSettlement s;
  s.completed_at = at;
  s.result_hash = std::move(hash);
  s.end_run = end_run;
  return s;
}

NodeSettlement failure(std::string error, bool end_run = false, std::optional<std::string> run_error = std::nullopt) {
  NodeSettlement s;
  s.succeeded = false;
  s.error = std::move(error);
  s.end_run = end_run;
  s.run_error = std::move(run_error);
  return s;
}

// One table per guarded transition: from each status, allowed or refused,
// and what a refusal leaves.
struct GuardCase {
  std::string name;
  // The statuses from which the call must return true; from every other status in kAllStatuses it
  // must return false and leave the row alone.
  std::set<WorkflowNodeStatus> allowed;
  // Brings transitions with different arguments and results to one form: an error means the call
  // failed, false means it was refused.
  std::function<Result<bool>(const WorkflowStore&, const std::string& node)> call;
  // Run only after an allowed call; a refusal is checked by comparing the whole node instead.
  std::function<void(const WorkflowNode& after)> check_changed;
};

TEST_P(WorkflowStoreConformance, GuardedNodeTransitionsFromEveryStatus) {
  put_run(*wf(), run(rid("run-g"), 1));
  const std::set<WorkflowNodeStatus> open = {WorkflowNodeStatus::Pending, WorkflowNodeStatus::Running,
                                             WorkflowNodeStatus::WaitingApproval};
  const std::vector<GuardCase> cases = {
      {"settle_node completed", open,
       [](const WorkflowStore& s, const std::string& n) {
         auto settled = s.settle_node(rid("run-g"), n, success_at(80, "hh"));
         // settle_node returns a struct, so its error is passed on and its settled flag becomes
         // the bool the table expects.
         if (!settled) return Result<bool>(fail(std::move(settled.error())));
         return Result<bool>(settled->settled);
       },
       [](const WorkflowNode& a) {
         EXPECT_EQ(a.status, WorkflowNodeStatus::Completed);
         EXPECT_EQ(a.completed_at, 80);
         EXPECT_EQ(a.result_hash, "hh");
       }},
      {"settle_node failed", open,
       [](const WorkflowStore& s, const std::string& n) {
         auto settled = s.settle_node(rid("run-g"), n, failure("bad"));
         if (!settled) return Result<bool>(fail(std::move(settled.error())));
         return Result<bool>(settled->settled);
       },
       [](const WorkflowNode& a) {
         EXPECT_EQ(a.status, WorkflowNodeStatus::Failed);
         EXPECT_EQ(a.error, "bad");
       }},
      {"skip_pending_node", {WorkflowNodeStatus::Pending},
       [](const WorkflowStore& s, const std::string& n) { return s.skip_pending_node(rid("run-g"), n); },
       [](const WorkflowNode& a) { EXPECT_EQ(a.status, WorkflowNodeStatus::Skipped); }},
      {"start_fan_out", open,
       [](const WorkflowStore& s, const std::string& n) {
         // The children are named after the parent so that the prefix count at the end of the loop
         // finds them.
         return s.start_fan_out(rid("run-g"), n, 2, {node(rid("run-g"), n + "[0]"), node(rid("run-g"), n + "[1]")});
       },
       [](const WorkflowNode& a) {
         EXPECT_EQ(a.status, WorkflowNodeStatus::Running);
         EXPECT_EQ(a.fan_out_count, 2);
       }},
      {"start_node_compensation", {WorkflowNodeStatus::Completed, WorkflowNodeStatus::CompensationFailed},
       [](const WorkflowStore& s, const std::string& n) { return s.start_node_compensation(rid("run-g"), n, "job-u", 90); },
       [](const WorkflowNode& a) {
         EXPECT_EQ(a.status, WorkflowNodeStatus::Compensating);
         EXPECT_EQ(a.compensation_job_id, "job-u");
         EXPECT_EQ(a.compensation_started_at, 90);
       }},
  };
  int round = 0;
  for (const GuardCase& c : cases) {
    for (WorkflowNodeStatus from : kAllStatuses) {
      // A fresh node for each case and status, so no earlier transition affects a later one. The
      // running number keeps names apart when two cases start from the same status.
      const std::string name = "r" + std::to_string(round++) + "-" + std::string(node_status_text(from));
      put_node(*wf(), node(rid("run-g"), name));
      // The unguarded setter can put the node into any status directly, without a valid path to
      // it.
      ASSERT_TRUE(wf()->set_node_status(rid("run-g"), name, from));
      const WorkflowNode before = stored_node(rid("run-g"), name);
      const bool allowed = c.allowed.contains(from);
      SCOPED_TRACE(c.name + " from " + std::string(node_status_text(from)));
      auto got = c.call(*wf(), name);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, allowed);
      const WorkflowNode after = stored_node(rid("run-g"), name);
      if (allowed) {
        c.check_changed(after);
        // Once done, the same transition is refused.
        EXPECT_FALSE(*c.call(*wf(), name));
      } else {
        EXPECT_EQ(after, before);
      }
      // Counted after the repeated call, so two also means that the repeat added no children; a
      // refused start must leave none.
      const size_t children = wf()->list_nodes_with_prefix(rid("run-g"), name + "[")->size();
      EXPECT_EQ(children, c.name == "start_fan_out" && allowed ? 2u : 0u);
    }
  }
}

TEST_P(WorkflowStoreConformance, FanOutStartsOnceAndNotOverAnExistingChild) {
  auto s = wf();
  put_run(*s, run(rid("run-s"), 1));
  put_node(*s, node(rid("run-s"), "p"));
  put_node(*s, node(rid("run-s"), "p[1]"));
  // p[0] is new but p[1] is taken, so the start is refused as a whole: no count, still Pending,
  // and no p[0] left from a half-done insert.
  EXPECT_FALSE(*s->start_fan_out(rid("run-s"), "p", 2, {node(rid("run-s"), "p[0]"), node(rid("run-s"), "p[1]")}));
  EXPECT_EQ(stored_node(rid("run-s"), "p").fan_out_count, std::nullopt);
  EXPECT_EQ(stored_node(rid("run-s"), "p").status, WorkflowNodeStatus::Pending);
  EXPECT_FALSE(*s->get_node(rid("run-s"), "p[0]"));
  // A parent that already has a count (set by the unguarded setter) is not started again.
  put_node(*s, node(rid("run-s"), "q"));
  ASSERT_TRUE(s->set_node_fan_out_count(rid("run-s"), "q", 1));
  // Setting the count also made q Running, which start_fan_out accepts by itself, so only the
  // existing count can cause this refusal.
  EXPECT_FALSE(*s->start_fan_out(rid("run-s"), "q", 1, {node(rid("run-s"), "q[0]")}));
  EXPECT_FALSE(*s->get_node(rid("run-s"), "q[0]"));
  EXPECT_FALSE(*s->start_fan_out(rid("run-s"), "missing", 1, {node(rid("run-s"), "missing[0]")}));
  EXPECT_FALSE(*s->get_node(rid("run-s"), "missing[0]"));
}

TEST_P(WorkflowStoreConformance, LinkNodeJobOnlyOnANodeWithoutOne) {
  auto s = wf();
  put_run(*s, run(rid("run-l"), 1));
  put_node(*s, node(rid("run-l"), "a"));
  EXPECT_TRUE(*s->link_node_job(rid("run-l"), "a", "job-1"));
  // The first job wins and the second link changes nothing, in contrast to set_node_job_id, which
  // replaces an existing job.
  EXPECT_FALSE(*s->link_node_job(rid("run-l"), "a", "job-2"));
  EXPECT_EQ(stored_node(rid("run-l"), "a").job_id, "job-1");
  EXPECT_FALSE(*s->link_node_job(rid("run-l"), "zz", "job-3"));
}

TEST_P(WorkflowStoreConformance, FinishRunFromEveryState) {
  auto s = wf();
  const std::vector<WorkflowRunState> from = {WorkflowRunState::Pending, WorkflowRunState::Running,
                                              WorkflowRunState::Paused};
  // Walks the enum by number, so the states must run from 0 without gaps. A newly added state is
  // expected to be refused unless it is also put into the list above.
  for (int i = 0; i < kWorkflowRunStateCount; ++i) {
    const auto state = static_cast<WorkflowRunState>(i);
    const std::string id = rid("finish-" + std::to_string(i));
    put_run(*s, run(id, 1));
    // The error text makes both outcomes visible: an allowed finish with nullopt must clear
    // "kept", a refused one must leave it.
    ASSERT_TRUE(s->set_run_state(id, state, std::string("kept")));
    const WorkflowRun before = **s->get_run(id);
    const bool allowed = std::find(from.begin(), from.end(), state) != from.end();
    SCOPED_TRACE(id);
    EXPECT_EQ(*s->finish_run(id, WorkflowRunState::Cancelled, std::nullopt, 99, from), allowed);
    const WorkflowRun after = **s->get_run(id);
    if (allowed) {
      EXPECT_EQ(after.state, WorkflowRunState::Cancelled);
      EXPECT_EQ(after.error, std::nullopt);
      EXPECT_EQ(after.completed_at, 99);
      // Cancelled is not in the list, so the second finish is refused even though it names another
      // target state and error.
      EXPECT_FALSE(*s->finish_run(id, WorkflowRunState::Failed, std::string("late"), 100, from));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Four processes call finish_run, settle_node for one node and start_fan_out
// for another on the same 200 runs at once, and each creates a definition
// of the same 20 (name, version) pairs: exactly one call per run, per node,
// per fan-out parent and per (name, version) succeeds.
TEST_P(WorkflowStoreConformance, RacingProcessesChangeEachRunAndNodeOnce) {
  constexpr int kRuns = 200;
  constexpr int kProcesses = 4;
  constexpr int kVersions = 20;
  auto s = wf();
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = rid("race-" + std::to_string(i));
    put_run(*s, run(id, i));
    put_node(*s, node(id, "n"));
    put_node(*s, node(id, "p"));
  }
  // Each process's own store, opened before the fork and never used by
  // this process, so that no connection is shared between two processes.
  std::vector<std::optional<Storage>> others;
  for (int p = 0; p < kProcesses; ++p) {
    others.push_back(h().open_another());
    ASSERT_TRUE(others.back().has_value());
  }
  // The body runs in the children, which hand back reported lines and an exit code: 3 if the start
  // never came, 2 after an error, 0 otherwise. The checks are made in this process.
  const testing_support::ChildRun race = testing_support::run_child_processes(
      kProcesses, [&](const testing_support::ChildProcess& child) {
        if (!child.await_start()) return 3;
        const int p = child.index();
        bool ok = true;
        // report comes before ok in the condition so that a line is sent even after a failure,
        // while ok, once false, stays false.
        auto say = [&](const std::string& line) { ok = child.report(line) && ok; };
        auto store = others[p]->workflow_store(std::nullopt);
        ok = store.has_value();
        for (int v = 1; ok && v <= kVersions; ++v) {
          // The process number keeps the ids distinct, so two processes can clash only on name and
          // version.
          const std::string def_id = "def-race-" + std::to_string(p) + "-" + std::to_string(v);
          auto created = (*store)->create_definition(definition(def_id, "raced", v));
          if (created) {
            // Only the winner reports. Losing with a unique violation is the expected outcome for
            // the others and passes silently; any other error stops the process.
            say("D " + std::to_string(v));
          } else if (!created.error().is_unique_violation()) {
            say("error " + created.error().message());
            ok = false;
          }
        }
        // Each process walks the runs from its own starting point so that
        // the calls meet on the same rows.
        for (int k = 0; ok && k < kRuns; ++k) {
          // The starting points are 0, 37, 74 and 111, wrapping at 200: process 3 at k = 100 works
          // on (100 + 111) % 200 = 11.
          const std::string id = rid("race-" + std::to_string((k + p * 37) % kRuns));
          auto settlement = (*store)->settle_node(id, "n", success_at(5));
          Result<bool> settled = settlement ? Result<bool>(settlement->settled)
                                            : Result<bool>(fail(std::move(settlement.error())));
          auto finished = (*store)->finish_run(id, WorkflowRunState::Completed, std::nullopt, 5,
                                               {WorkflowRunState::Pending, WorkflowRunState::Running});
          // Whoever gets here has already called finish_run, so the run is over by now. The
          // fan-out must still start once, which means it depends on its parent node and not on
          // the state of the run.
          auto fanned = (*store)->start_fan_out(id, "p", 1, {node(id, "p[0]")});
          // All three results are checked before any is opened below, and each error is reported,
          // not just the first.
          for (const Result<bool>* r : {&settled, &finished, &fanned}) {
            if (!*r) {
              say("error " + r->error().message());
              ok = false;
            }
          }
          if (!ok) break;
          // The line names the run but not the process, so wins by different processes add up
          // under one key.
          if (*settled) say("N " + id);
          if (*finished) say("R " + id);
          if (*fanned) say("F " + id);
        }
        return ok ? 0 : 2;
      });
  std::string text;
  for (const std::string& line : race.lines) text += line + "\n";
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(race.exits[static_cast<size_t>(p)], 0) << "process " << p << ": " << text;
  }
  std::map<std::string, int> wins;
  // Two winners for one change would produce the same line twice and show as a count of 2; no
  // winner shows as 0.
  for (const std::string& line : race.lines) ++wins[line];
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = rid("race-" + std::to_string(i));
    EXPECT_EQ(wins["R " + id], 1) << id;
    EXPECT_EQ(wins["N " + id], 1) << id;
    EXPECT_EQ(wins["F " + id], 1) << id;
    EXPECT_EQ(s->list_nodes_with_prefix(id, "p[")->size(), 1u) << id;
  }
  for (int v = 1; v <= kVersions; ++v) {
    EXPECT_EQ(wins["D " + std::to_string(v)], 1) << v;
    auto stored = s->get_definition_by_name("raced", v);
    ASSERT_TRUE(stored && *stored) << v;
  }
  // Three lines for each of 200 runs plus 20 versions make 620 distinct lines. Any extra line,
  // such as an error, or one for an unknown id would raise the number.
  EXPECT_EQ(wins.size(), static_cast<size_t>(3 * kRuns + kVersions));
}

}  // namespace
}  // namespace tarvon::conformance

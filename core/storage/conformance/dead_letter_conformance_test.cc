// Dead-lettering and the dependency cascade: the entry carries the job, its
// lineage and the note it was moved with, is written with or without the
// job's row, and the cascade cancels every pending dependent once, past
// archived jobs and round cycles, within the namespace; shed jobs are
// recorded all together or not at all: the same on every store.
#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/conformance/dead_letter_moves.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing_support::ids_of;
using testing_support::sorted;
using testing::running_job;

// Where the Redis store's dead-letter queue legitimately differs: its move
// is guarded by the job document alone, so a job whose document is gone is
// not moved at all (the job was finished by someone else), and it keeps the
// archive as one document per id, so a job archived before under the same
// id is replaced instead of refusing the move.
struct DeadLetterDifferences {
  bool missing_job_still_writes_entry = true;
  bool archive_refuses_a_stored_id = true;
};

DeadLetterDifferences dead_letter_differences_of(const std::string& store_name) {
  DeadLetterDifferences d;
  if (store_name == "redis") {
    d.missing_job_still_writes_entry = false;
    d.archive_refuses_a_stored_id = false;
  }
  return d;
}

// The only entry stored for a job.
DeadLetterRecord only_entry(const StoreHarness& h, const std::string& original_job_id) {
  auto rows = h.dead_letter_rows(original_job_id);
  EXPECT_EQ(rows.size(), 1u) << original_job_id;
  return rows.empty() ? DeadLetterRecord{} : rows.front();
}

TEST_P(DeadLetterConformance, DeadLetterEntryCarriesTheJobAndItsLineage) {
  Job job = running_job("a", 100, 2);
  job.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"first"})";
  job.notes = R"({"topic":"orders","subscription":"billing"})";
  job.ns = "n";
  job.enqueued_by = "svc";
  job.result_ttl_ms = 5000;
  h().put_job(job);
  h().put_claim({"a", "w", 1, 5, std::nullopt});
  h().put_step("a", "s1");
  EXPECT_TRUE(dead_letter(h(), "a", "gave up").empty());
  EXPECT_FALSE(h().live_row("a"));
  EXPECT_EQ(h().count_records(Records::Claims, "a"), 0);
  EXPECT_EQ(h().count_records(Records::Steps, "a"), 0);
  const Job archived = *h().archived_row("a");
  EXPECT_EQ(archived.status, JobStatus::Dead);
  EXPECT_EQ(archived.error, "gave up");
  EXPECT_TRUE(archived.completed_at);

  const DeadLetterRecord row = only_entry(h(), "a");
  const DeadJobEntry& e = row.entry;
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.original_job_id, "a");
  EXPECT_EQ(e.queue, job.queue);
  EXPECT_EQ(e.task_name, job.task_name);
  EXPECT_EQ(e.payload, job.payload);
  EXPECT_EQ(e.error, "gave up");
  EXPECT_EQ(e.retry_count, 2);
  EXPECT_EQ(e.failed_at, *archived.completed_at);
  // Without a note the entry's metadata is the job's own.
  EXPECT_EQ(e.metadata, job.metadata);
  EXPECT_FALSE(e.job_metadata);
  EXPECT_EQ(e.notes, job.notes);
  EXPECT_EQ(e.timeout_ms, job.timeout_ms);
  EXPECT_EQ(e.result_ttl_ms, job.result_ttl_ms);
  EXPECT_EQ(e.ns, job.ns);
  EXPECT_EQ(e.dlq_retry_count, 2);
  EXPECT_EQ(e.origin_job_id, "first");
  EXPECT_EQ(e.enqueued_by, "svc");
  EXPECT_FALSE(e.shed);
  EXPECT_EQ(row.topic, "orders");
  EXPECT_EQ(row.subscription_name, "billing");
}

// The topic origin comes from the notes only when they name both the topic
// and the subscription as texts; a job with no lineage starts its own.
TEST_P(DeadLetterConformance, DeadLetterTopicOriginNeedsBothNamesAndAFreshJobIsItsOwnOrigin) {
  struct Case {
    const char* id;
    std::optional<std::string> notes;
  };
  for (const Case& c : {Case{"topic-only", R"({"topic":"orders"})"}, Case{"not-text", R"({"topic":"orders","subscription":7})"},
                        Case{"array", R"(["orders","billing"])"}, Case{"none", std::nullopt}}) {
    Job job = running_job(c.id);
    job.notes = c.notes;
    h().put_job(job);
    dead_letter(h(), c.id);
    const DeadLetterRecord row = only_entry(h(), c.id);
    EXPECT_FALSE(row.topic) << c.id;
    EXPECT_FALSE(row.subscription_name) << c.id;
    EXPECT_EQ(row.entry.origin_job_id, c.id);
    EXPECT_EQ(row.entry.dlq_retry_count, 0) << c.id;
  }
}

// A note handed in with the move takes the metadata's place in the entry;
// the job's own metadata is kept beside it, and a retry gives the job its
// own metadata back with its lineage, not the note.
TEST_P(DeadLetterConformance, DeadLetterNoteReplacesTheMetadataAndTheRetryGetsTheJobsOwnBack) {
  const std::string note = R"({"shed":"rate_limit"})";
  struct Case {
    std::optional<std::string> metadata;
    int32_t counter;  // read from the metadata only when it is an integer
    std::string retried;
  };
  const std::vector<Case> cases = {
      {R"({"__dlq_retry_count":2})", 2, R"({"__dlq_retry_count":3,"__origin_job_id":"j0"})"},
      {R"({"__dlq_retry_count":2.5})", 0, R"({"__dlq_retry_count":1,"__origin_job_id":"j1"})"},
      {R"({"__dlq_retry_count":"2"})", 0, R"({"__dlq_retry_count":1,"__origin_job_id":"j2"})"},
      {R"({"other":1})", 0, R"({"__dlq_retry_count":1,"__origin_job_id":"j3","other":1})"},
      {"not json", 0, R"({"__dlq_retry_count":1,"__origin_job_id":"j4"})"},
      // Without metadata of its own the entry keeps only the note, and the
      // retry starts from that.
      {std::nullopt, 0, R"({"__dlq_retry_count":1,"__origin_job_id":"j5","shed":"rate_limit"})"},
      {R"({"__origin_job_id":"root","z":true,"a":[1]})", 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"root","a":[1],"z":true})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "j" + std::to_string(i);
    SCOPED_TRACE(c.metadata.value_or("(none)"));
    Job job = running_job(id);
    job.metadata = c.metadata;
    h().put_job(job);
    dead_letter(h(), id, "e", note, true);
    const DeadJobEntry e = only_entry(h(), id).entry;
    EXPECT_EQ(e.dlq_retry_count, c.counter);
    EXPECT_EQ(e.metadata, note);
    EXPECT_EQ(e.job_metadata, c.metadata);
    EXPECT_TRUE(e.shed);
    auto retried = store().retry_dead(e.id, std::nullopt);
    ASSERT_TRUE(retried) << retried.error().message();
    const auto fresh = h().live_row(*retried);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->metadata, c.retried);
    EXPECT_EQ(fresh->status, JobStatus::Pending);
  }
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 0);
}

// A job without metadata keeps the note as the entry's only metadata, and a
// retry starts from it; the lineage is the entry's own all the same, so a
// note cannot claim another origin for the job.
TEST_P(DeadLetterConformance, DeadLetterRetryTakesTheLineageFromTheEntryNotFromANote) {
  h().put_job(running_job("lone"));
  dead_letter(h(), "lone", "e", std::string(R"({"__origin_job_id":"someone-else","codel":true})"));
  const DeadJobEntry e = only_entry(h(), "lone").entry;
  EXPECT_FALSE(e.job_metadata);
  EXPECT_EQ(e.origin_job_id, "lone");
  auto retried = store().retry_dead(e.id, std::nullopt);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(h().live_row(*retried)->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":"lone","codel":true})");
}

TEST_P(DeadLetterConformance, DeadLetterShedJobsAreRecordedTogetherOrNotAtAll) {
  Job shed = pending_job("s1");
  shed.status = JobStatus::Dead;
  shed.error = "namespace quota exceeded";
  shed.unique_key = "u";
  shed.debounce_key = "d";
  shed.metadata = R"({"k":1})";
  shed.notes = R"({"topic":"t","subscription":"s"})";
  shed.ns = "acme";
  ASSERT_TRUE(store().record_shed_jobs({shed}, R"({"shed":"quota"})"));
  const DeadLetterRecord row = only_entry(h(), "s1");
  const DeadJobEntry& e = row.entry;
  EXPECT_TRUE(e.shed);
  EXPECT_EQ(e.error, "namespace quota exceeded");
  EXPECT_EQ(e.metadata, R"({"shed":"quota"})");
  EXPECT_EQ(e.job_metadata, R"({"k":1})");
  EXPECT_EQ(e.ns, "acme");
  EXPECT_EQ(e.origin_job_id, "s1");
  EXPECT_EQ(row.topic, "t");
  EXPECT_EQ(row.subscription_name, "s");
  const Job archived = *h().archived_row("s1");
  EXPECT_EQ(archived.status, JobStatus::Dead);
  EXPECT_EQ(archived.error, "namespace quota exceeded");
  EXPECT_TRUE(archived.completed_at);
  EXPECT_FALSE(archived.unique_key);
  EXPECT_FALSE(archived.debounce_key);
  EXPECT_FALSE(h().live_row("s1"));
  // The shed job never held its unique key: the next enqueue with it inserts.
  EnqueueRequest again;
  again.task_name = shed.task_name;
  again.unique_key = "u";
  again.ns = "acme";
  auto inserted = store().enqueue_unique({again});
  ASSERT_TRUE(inserted) << inserted.error().message();
  ASSERT_EQ(inserted->size(), 1u);
  EXPECT_FALSE(inserted->front().already_existed);

  Job clash = shed;
  clash.id = "s3";
  if (dead_letter_differences_of(GetParam().name).archive_refuses_a_stored_id) {
    // s1 is archived already: recording it again fails and takes s3 with it.
    auto failed = store().record_shed_jobs({clash, shed}, "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
    EXPECT_FALSE(h().archived_row("s3"));
    EXPECT_FALSE(h().live_row("s3"));
    EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 1);
  }

  Job no_reason = pending_job("s2");
  auto r = store().record_shed_jobs({clash, no_reason}, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shed job s2 carries no dead-letter reason");
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 1);
  EXPECT_FALSE(h().archived_row("s3"));
  EXPECT_TRUE(store().record_shed_jobs({}, "{}"));  // nothing to record is no error
}

// A job whose id the archive holds already cannot be archived again: the
// move fails as a whole, leaving the job live and no entry behind.
TEST_P(DeadLetterConformance, DeadLetterMoveThatCannotArchiveWritesNothing) {
  h().put_job(running_job("twice"));
  Job old = running_job("twice");
  old.status = JobStatus::Complete;
  old.completed_at = 1;
  h().put_archived(old);
  waiting(h(), "after", {"twice"});
  auto r = store().move_to_dead_letter(*h().live_row("twice"), "boom", std::nullopt, false);
  if (!dead_letter_differences_of(GetParam().name).archive_refuses_a_stored_id) {
    // The archived copy is replaced by the dead one, all in the one move.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sorted(ids_of(*r)), (std::vector<std::string>{"after"}));
    EXPECT_EQ(h().count_records(Records::DeadLetters, "twice"), 1);
    EXPECT_EQ(h().archived_row("twice")->status, JobStatus::Dead);
    EXPECT_FALSE(h().live_row("twice"));
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 0);
  EXPECT_EQ(h().live_row("twice")->status, JobStatus::Running);
  EXPECT_EQ(h().live_row("after")->status, JobStatus::Pending);
}

// The move and its cascade are one write: when it fails, the job is still
// running, no entry is kept and its dependent still waits, so the caller
// can try again.
TEST_P(DeadLetterConformance, DeadLetterMoveThatFailsLeavesTheJobAndItsDependents) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    h().fail_write_step(1, fault);
    auto r = store().move_to_dead_letter(*h().live_row("A"), "boom", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_store_failure(r.error())) << r.error().message();
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().live_row("A")->status, JobStatus::Running);
    EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 0);
    EXPECT_EQ(h().live_row("B")->status, JobStatus::Pending);
  }
  EXPECT_EQ(sorted(ids_of(dead_letter(h(), "A"))), (std::vector<std::string>{"B"}));
}

// The topic origin an enqueue takes from its notes (both names, or none)
// is the one the job's dead-letter entry keeps.
TEST_P(DeadLetterConformance, DeadLetterTopicOriginComesFromTheEnqueuedNotes) {
  struct Case {
    const char* notes;
    std::optional<std::string> topic;
    std::optional<std::string> subscription;
  };
  for (const Case& c : {Case{R"({"topic":"t","subscription":"s"})", "t", "s"},
                        Case{R"({"topic":"t"})", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.notes);
    EnqueueRequest r = testing::request();
    r.notes = c.notes;
    auto enqueued = store().enqueue({r});
    ASSERT_TRUE(enqueued) << enqueued.error().message();
    const std::string id = enqueued->front().id;
    dead_letter(h(), id);
    const DeadLetterRecord row = only_entry(h(), id);
    EXPECT_EQ(row.topic, c.topic);
    EXPECT_EQ(row.subscription_name, c.subscription);
  }
}

TEST_P(DeadLetterConformance, DeadLetterMissingJobRowStillWritesTheEntryExceptOnRedis) {
  const Job ghost = running_job("ghost");
  waiting(h(), "after", {"ghost"});
  auto r = store().move_to_dead_letter(ghost, "e", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  const bool writes = dead_letter_differences_of(GetParam().name).missing_job_still_writes_entry;
  EXPECT_EQ(h().count_records(Records::DeadLetters, "ghost"), writes ? 1 : 0);
  EXPECT_FALSE(h().archived_row("ghost"));
  // Dependents are cancelled only by a move that happened.
  EXPECT_EQ(r->size(), writes ? 1u : 0u);
  EXPECT_EQ(h().live_row("after").has_value(), !writes);
}

TEST_P(DeadLetterConformance, DeadLetterCascadeCancelsAWholeChain) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  waiting(h(), "C", {"B"});
  waiting(h(), "D", {"C"});
  EXPECT_EQ(sorted(ids_of(dead_letter(h(), "A"))), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(h().archived_row("D")->error, "dependency failed: A");  // named after the job that started it
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

TEST_P(DeadLetterConformance, DeadLetterCascadeFollowsAChainPastArchivedJobs) {
  h().put_job(running_job("A"));
  h().put_job(running_job("B"));
  h().put_dependency("B", "A");
  waiting(h(), "C", {"B"});
  auto completed = store().complete_job("B", std::nullopt, std::nullopt);  // B already archived
  ASSERT_TRUE(completed) << completed.error().message();
  const std::vector<Job> cancelled = dead_letter(h(), "A");
  ASSERT_EQ(sorted(ids_of(cancelled)), (std::vector<std::string>{"C"}));
  const Job c = *h().archived_row("C");
  EXPECT_EQ(c.status, JobStatus::Cancelled);  // cancelled, not failed
  EXPECT_EQ(c.error, "dependency failed: A");
  EXPECT_EQ(h().archived_row("B")->status, JobStatus::Complete);
}

TEST_P(DeadLetterConformance, DeadLetterCascadeOverADiamondCancelsEachDependentOnce) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  waiting(h(), "C", {"A"});
  waiting(h(), "D", {"B", "C"});
  Job running = running_job("R");
  h().put_job(running);
  h().put_dependency("R", "A");
  const std::vector<Job> cancelled = dead_letter(h(), "A");
  EXPECT_EQ(sorted(ids_of(cancelled)), (std::vector<std::string>{"B", "C", "D"}));
  for (const char* id : {"B", "C", "D"}) {
    EXPECT_EQ(h().archived_row(id)->status, JobStatus::Cancelled);
    EXPECT_EQ(h().archived_row(id)->error, "dependency failed: A");
  }
  EXPECT_EQ(h().live_row("R")->status, JobStatus::Running);  // a running dependent is left alone
}

TEST_P(DeadLetterConformance, DeadLetterCascadeWalksACycleWithoutLoopingAndNeverCancelsTheRoot) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  h().put_dependency("A", "B");
  auto r = store().backend().cascade_dependency_failure("A", "dependency failed", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(ids_of(*r)), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(h().live_row("A"));
}

TEST_P(DeadLetterConformance, DeadLetterCascadeRespectsTheNamespace) {
  Job a = running_job("A");
  a.ns = "n";
  h().put_job(a);
  Job b = pending_job("B");
  b.ns = "n";
  h().put_job(b);
  h().put_dependency("B", "A");
  Job d = pending_job("D");
  d.ns = "other";
  h().put_job(d);
  h().put_dependency("D", "A");
  EXPECT_EQ(sorted(ids_of(dead_letter(h(), "A"))), (std::vector<std::string>{"B"}));
  EXPECT_EQ(h().live_row("D")->status, JobStatus::Pending);
}

// More dependents than one id list may carry at once.
TEST_P(DeadLetterConformance, DeadLetterCascadeOverAThousandDependents) {
  h().put_job(running_job("root"));
  for (int i = 0; i < 1000; ++i) waiting(h(), "d" + std::to_string(i), {"root"});
  const std::vector<Job> cancelled = dead_letter(h(), "root");
  EXPECT_EQ(cancelled.size(), 1000u);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  EXPECT_EQ(h().archived_row("d999")->error, "dependency failed: root");
}

}  // namespace
}  // namespace tarvon::conformance

// Renders every statement of the job-side catalogue (jobs, archive, dead
// letters, step journal, claims and the side tables) in both dialects and
// every variant, and diffs the listing against
// testdata/statements_jobs.golden (see core/testing/golden_harness.h). Also
// checks the rendering invariants over every case.
#include <gtest/gtest.h>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_aux.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/catalog_steps.h"
#include "core/sql/catalog_jobs_golden_cases.h"
#include "core/testing/golden_harness.h"
#include "core/testing/source_dir.h"

namespace tarvon::sql {
namespace {

// Builds one list of named cases per catalogue area from a shared set of constant sample values.
// job_side_golden_cases joins those lists in a fixed order, and each test rebuilds the joined list
// and passes it to the harness. Catalogue builders run while a list is being made, but the SQL is
// rendered later, when the harness calls a case with a dialect. The path and the string samples
// are set during static initialisation, before main, so source_dir() cannot depend on anything
// main sets up.
const std::string kJobsGoldenPath = testing_support::source_dir() + "/core/sql/testdata/statements_jobs.golden";

// Distinctive sample values: texts of three or more characters and instants
// of four or more digits, so a value spliced into the text would be seen.
const std::string kQueue = "q-mail";
const std::string kNs = "ns-acme";
const std::string kTask = "task-send";
const std::string kId = "job-0001";
// Differs from kCutoff only in its last three digits, 456 against 123. In a listing that prints
// bind values, those digits tell which of the two instants a statement was given.
constexpr int64_t kJobsNow = 1700000000456;
constexpr int64_t kCutoff = 1700000000123;
// The variant labels for this value differ by statement: "no namespace", "all" or "default scope".
// The argument is the same empty optional each time, so read the rendered SQL to learn what a
// missing namespace does there.
const std::optional<std::string> kNoNs = std::nullopt;
// Neither entry equals kId, so a listed value shows whether it came from a single-id argument or
// from a list.
const IdList kIds = {"job-0002", "job-0003"};

// Supplies the "every filter" variants of the live and archived listings, both paged and keyset.
// Each text is different, so a filter bound to the wrong column shows up in the values. A field
// added to ListingFilters has to be set here too, or those variants stop living up to their label.
ListingFilters all_filters() {
  ListingFilters f;
  f.status = JobStatus::Failed;
  f.queue = kQueue;
  f.task_name = kTask;
  f.metadata_like = "meta-x";
  f.error_like = "boom-y";
  // The bounds end in 1 and 2 and enclose the cursor key: 1600000000001 < 1650000000777 <
  // 1800000000002. Swapped bounds, or a bound mixed up with the cursor, can therefore be
  // recognised by value.
  f.created_after = 1600000000001;
  f.created_before = 1800000000002;
  f.ns = kNs;
  return f;
}

// Stands for the last row of a previous page, as an instant plus an id. Keyset statements receive
// it whole, while dead_letter_keyset_before receives its two parts separately.
const KeysetCursor kCursor{1650000000777, "job-cursor"};

// Keeps the long lists below readable. It goes through statement_case, which sets no dialect
// restriction, and nothing in the job-side lists applies only_in, so these cases are meant for
// both dialects.
GoldenCase st(std::string name, std::string variant, Statement s) {
  return statement_case(std::move(name), std::move(variant), std::move(s));
}

// Entries for the same statement repeat its name and are told apart by the variant, so a new entry
// needs a pair that is not yet taken. The variant is left empty where a statement has a single
// case.
std::vector<GoldenCase> jobs_cases() {
  std::vector<GoldenCase> c;
  // Crosses both orders with a present and an absent namespace, giving four cases: "namespace,
  // fifo", "no namespace, fifo", then the same two for lifo.
  for (bool lifo : {false, true}) {
    const std::string order = lifo ? "lifo" : "fifo";
    c.push_back(st("jobs_due_select", "namespace, " + order, jobs_due_select(kQueue, kJobsNow, kNs, lifo, 28)));
    c.push_back(st("jobs_due_select", "no namespace, " + order, jobs_due_select(kQueue, kJobsNow, kNoNs, lifo, 28)));
  }
  // Six cases come out of this loop: the task select has four, two namespaces times two orders,
  // and the by-ids select has two, because it takes no namespace and varies by order alone.
  for (bool lifo : {false, true}) {
    const std::string order = lifo ? "lifo" : "fifo";
    c.push_back(st("jobs_task_due_select", "namespace, " + order,
                   jobs_task_due_select(kQueue, kTask, kJobsNow, kNs, lifo, 28)));
    c.push_back(st("jobs_task_due_select", "no namespace, " + order,
                   jobs_task_due_select(kQueue, kTask, kJobsNow, kNoNs, lifo, 28)));
    c.push_back(st("jobs_due_by_ids_select", order, jobs_due_by_ids_select(kIds, kJobsNow, lifo)));
  }
  // Two cases cover both optional arguments, each once present and once absent: a namespace
  // without a previous task here, then a previous task without a namespace. The other two
  // combinations are not listed.
  c.push_back(st("jobs_ready_task_after_select", "namespace, first", jobs_ready_task_after_select(kQueue, kNs, std::nullopt)));
  c.push_back(st("jobs_ready_task_after_select", "no namespace, after a task",
                 jobs_ready_task_after_select(kQueue, kNoNs, kTask)));
  c.push_back(st("jobs_debounce_target_select", "namespace", jobs_debounce_target_select("deb-key", kNs)));
  c.push_back(st("jobs_debounce_target_select", "no namespace", jobs_debounce_target_select("deb-key", kNoNs)));
  c.push_back(st("jobs_by_id_select", "", jobs_by_id_select(kId)));
  c.push_back(st("jobs_dependency_by_id_select", "", jobs_dependency_by_id_select(kId)));
  c.push_back(st("jobs_by_ids_select", "", jobs_by_ids_select(kIds)));
  c.push_back(st("jobs_claimed_by_ids_select", "", jobs_claimed_by_ids_select(kIds, kJobsNow)));
  c.push_back(st("jobs_expired_pending_select", "", jobs_expired_pending_select(kJobsNow)));
  c.push_back(st("jobs_by_id_and_status_select", "", jobs_by_id_and_status_select(kId)));
  c.push_back(st("jobs_pending_ids_by_queue_select", "", jobs_pending_ids_by_queue_select(kQueue)));
  c.push_back(st("jobs_pending_ids_by_task_select", "", jobs_pending_ids_by_task_select(kTask)));
  c.push_back(st("jobs_namespace_by_id_select", "", jobs_namespace_by_id_select(kId)));
  c.push_back(st("jobs_cancel_requested_by_id_select", "", jobs_cancel_requested_by_id_select(kId)));
  // The flag is all that differs between this case and the next, so comparing their two entries
  // shows exactly what passing true changes.
  c.push_back(st("jobs_fence_by_id_select", "plain", jobs_fence_by_id_select(kId, false)));
  c.push_back(st("jobs_fence_by_id_select", "lock", jobs_fence_by_id_select(kId, true)));
  c.push_back(st("jobs_by_queue_and_status_count_select", "", jobs_by_queue_and_status_count_select(kQueue)));
  // The one-id and two-id forms are both pinned, so a change that affects only how several ids are
  // rendered can be told from one that affects the whole statement.
  c.push_back(st("jobs_pending_locked_select", "one id", jobs_pending_locked_select({"job-0002"})));
  c.push_back(st("jobs_pending_locked_select", "two ids", jobs_pending_locked_select(kIds)));
  // A column list is no statement by itself, so it goes through list_case, which renders it with
  // render_fragment. A change to the columns then shows in an entry of its own.
  c.push_back(list_case("jobs_subscription_oldest_columns", "", jobs_subscription_oldest_columns()));
  c.push_back(st("jobs_subscription_oldest_select", "", jobs_subscription_oldest_select()));
  c.push_back(list_case("jobs_subscription_status_counts_columns", "", jobs_subscription_status_counts_columns()));
  c.push_back(st("jobs_subscription_status_counts_select", "", jobs_subscription_status_counts_select()));
  c.push_back(st("jobs_queue_status_counts_select", "namespace", jobs_queue_status_counts_select(kNs)));
  c.push_back(st("jobs_queue_status_counts_select", "all", jobs_queue_status_counts_select(kNoNs)));
  // The four cases form the full table of two optional filters: queue only, namespace only, both
  // and neither. The first argument is the queue and the second the namespace, so the order
  // matters when both are given.
  c.push_back(st("jobs_status_counts_select", "queue", jobs_status_counts_select(kQueue, kNoNs)));
  c.push_back(st("jobs_status_counts_select", "namespace", jobs_status_counts_select(std::nullopt, kNs)));
  c.push_back(st("jobs_status_counts_select", "queue and namespace", jobs_status_counts_select(kQueue, kNs)));
  c.push_back(st("jobs_status_counts_select", "all", jobs_status_counts_select(std::nullopt, kNoNs)));
  return c;
}

std::vector<GoldenCase> jobs_query_cases() {
  std::vector<GoldenCase> c;
  c.push_back(st("jobs_overdue_select", "namespace", jobs_overdue_select(kJobsNow, kNs)));
  c.push_back(st("jobs_overdue_select", "no namespace", jobs_overdue_select(kJobsNow, kNoNs)));
  c.push_back(st("jobs_orphaned_select", "namespace", jobs_orphaned_select(kIds, kNs)));
  c.push_back(st("jobs_orphaned_select", "no namespace", jobs_orphaned_select(kIds, kNoNs)));
  // Pins the form the statement takes when there are no ids at all, which the two-id cases above
  // cannot show.
  c.push_back(st("jobs_orphaned_select", "empty list", jobs_orphaned_select({}, kNoNs)));
  c.push_back(st("jobs_live_among_select", "", jobs_live_among_select(kIds)));
  c.push_back(st("jobs_claimless_running_select", "namespace", jobs_claimless_running_select(kNs)));
  c.push_back(st("jobs_claimless_running_select", "no namespace", jobs_claimless_running_select(kNoNs)));
  // Empty braces give a default ListingFilters, the counterpart of all_filters(). The two paging
  // numbers differ, 50 and 100, so exchanging them would alter the listing.
  c.push_back(st("jobs_page_select", "no filter", jobs_page_select({}, 50, 100)));
  c.push_back(st("jobs_page_select", "every filter", jobs_page_select(all_filters(), 50, 100)));
  // The three keyset cases add one thing at a time: neither cursor nor filters, then the cursor,
  // then the cursor with filters. The first two isolate what the cursor contributes, and the last
  // fixes the order of its binds relative to those of the filters.
  c.push_back(st("jobs_keyset_select", "no filter, first page", jobs_keyset_select({}, std::nullopt, 50)));
  c.push_back(st("jobs_keyset_select", "no filter, cursor", jobs_keyset_select({}, kCursor, 50)));
  c.push_back(st("jobs_keyset_select", "every filter, cursor", jobs_keyset_select(all_filters(), kCursor, 50)));
  c.push_back(st("jobs_by_unique_key_select", "namespace", jobs_by_unique_key_select("uniq-key", kNs)));
  c.push_back(st("jobs_by_unique_key_select", "no namespace", jobs_by_unique_key_select("uniq-key", kNoNs)));
  c.push_back(st("jobs_dependents_select", "namespace", jobs_dependents_select(kIds, kNs)));
  c.push_back(st("jobs_dependents_select", "no namespace", jobs_dependents_select(kIds, kNoNs)));
  c.push_back(st("jobs_by_id_status_select", "namespace", jobs_by_id_status_select(kId, kNs)));
  c.push_back(st("jobs_by_id_status_select", "no namespace", jobs_by_id_status_select(kId, kNoNs)));
  // Status and namespace change together between this case and the next, so a difference between
  // the two entries may come from either argument.
  c.push_back(st("jobs_status_count", "pending, namespace", jobs_status_count(JobStatus::Pending, kNs)));
  c.push_back(st("jobs_status_count", "running, default scope", jobs_status_count(JobStatus::Running, kNoNs)));
  c.push_back(st("jobs_task_status_count", "namespace", jobs_task_status_count(kTask, kNs)));
  c.push_back(st("jobs_task_status_count", "no namespace", jobs_task_status_count(kTask, kNoNs)));
  return c;
}

// Statements that look for rows before a point in time are given kCutoff, and those that test
// expiry are given kJobsNow. Keep to that split in new cases, since the printed value then tells
// which kind of instant a placeholder holds.
std::vector<GoldenCase> archive_cases() {
  std::vector<GoldenCase> c;
  c.push_back(list_case("archived_jobs_select_columns", "", archived_jobs_select_columns()));
  c.push_back(list_case("archived_jobs_summary_select_columns", "", archived_jobs_summary_select_columns()));
  c.push_back(list_case("archived_jobs_status_count_columns", "", archived_jobs_status_count_columns()));
  c.push_back(list_case("archived_jobs_queue_status_count_columns", "", archived_jobs_queue_status_count_columns()));
  c.push_back(list_case("archived_jobs_id_select_column", "", archived_jobs_id_select_column()));
  // The expiry expression and the condition built for a given instant are listed as bare
  // fragments. If a larger statement changes as well, these entries help show whether the
  // expression itself moved.
  c.push_back(fragment_case("archived_jobs_result_expiry", "", archived_jobs_result_expiry()));
  c.push_back(fragment_case("archived_jobs_result_expired", "", archived_jobs_result_expired(kJobsNow)));
  c.push_back(st("archived_jobs_by_id_select", "", archived_jobs_by_id_select(kId)));
  c.push_back(
      st("archived_jobs_queue_status_counts_select", "namespace", archived_jobs_queue_status_counts_select(kNs)));
  c.push_back(st("archived_jobs_queue_status_counts_select", "all", archived_jobs_queue_status_counts_select(kNoNs)));
  c.push_back(st("archived_jobs_status_counts_select", "queue", archived_jobs_status_counts_select(kQueue, kNoNs)));
  c.push_back(st("archived_jobs_status_counts_select", "queue and namespace",
                 archived_jobs_status_counts_select(kQueue, kNs)));
  c.push_back(
      st("archived_jobs_status_counts_select", "namespace", archived_jobs_status_counts_select(std::nullopt, kNs)));
  c.push_back(st("archived_jobs_status_counts_select", "all", archived_jobs_status_counts_select(std::nullopt, kNoNs)));
  // The ids form and the count form receive the same cutoff, so their conditions can be compared
  // entry against entry. The expiry pair below does the same with kJobsNow.
  c.push_back(st("archived_jobs_before_ids_select", "", archived_jobs_before_ids_select(kCutoff)));
  c.push_back(st("archived_jobs_before_count_select", "", archived_jobs_before_count_select(kCutoff)));
  c.push_back(st("archived_jobs_expired_ids_select", "", archived_jobs_expired_ids_select(kJobsNow)));
  c.push_back(st("archived_jobs_expired_count_select", "", archived_jobs_expired_count_select(kJobsNow)));
  c.push_back(st("archived_jobs_completed_before_ids_select", "", archived_jobs_completed_before_ids_select(kCutoff)));
  c.push_back(st("archived_jobs_page_select", "no filter", archived_jobs_page_select({}, 50, 100)));
  c.push_back(st("archived_jobs_page_select", "every filter", archived_jobs_page_select(all_filters(), 50, 100)));
  // There are only two keyset cases here, the barest and the fullest. Unlike the list for live
  // jobs, there is none with a cursor and no filters, so a change to the cursor condition shows
  // only in the fully filtered entry.
  c.push_back(
      st("archived_jobs_keyset_select", "no filter, first page", archived_jobs_keyset_select({}, std::nullopt, 50)));
  c.push_back(
      st("archived_jobs_keyset_select", "every filter, cursor",
         archived_jobs_keyset_select(all_filters(), kCursor, 50)));
  c.push_back(
      st("archived_jobs_completed_page_select", "namespace", archived_jobs_completed_page_select(kNs, 50, 100)));
  c.push_back(st("archived_jobs_completed_page_select", "all", archived_jobs_completed_page_select(kNoNs, 50, 100)));
  c.push_back(st("archived_jobs_completed_keyset_select", "no namespace, first page",
                 archived_jobs_completed_keyset_select(kNoNs, std::nullopt, 50)));
  c.push_back(st("archived_jobs_completed_keyset_select", "namespace, cursor",
                 archived_jobs_completed_keyset_select(kNs, kCursor, 50)));
  c.push_back(st("archived_jobs_namespace_count", "namespace", archived_jobs_namespace_count(kNs)));
  c.push_back(st("archived_jobs_namespace_count", "default scope", archived_jobs_namespace_count(kNoNs)));
  // 321 is unlike the 50 and 100 of the paging cases, which makes the trim argument easy to find
  // in the listing.
  c.push_back(st("archived_jobs_trim_ids_select", "namespace", archived_jobs_trim_ids_select(kNs, 321)));
  c.push_back(st("archived_jobs_trim_ids_select", "default scope", archived_jobs_trim_ids_select(kNoNs, 321)));
  c.push_back(st("archived_jobs_oldest_by_window_select", "", archived_jobs_oldest_by_window_select()));
  return c;
}

std::vector<GoldenCase> dead_letter_cases() {
  std::vector<GoldenCase> c;
  // This local is gone once the function returns, while rendering happens later. A catalogue
  // builder that kept a reference to it, rather than its own values, would read a destroyed list.
  const IdList queues = {"q-mail", "q-sms"};
  c.push_back(list_case("dead_letter_summary_select_columns", "", dead_letter_summary_select_columns()));
  c.push_back(list_case("dead_letter_select_columns", "", dead_letter_select_columns()));
  c.push_back(list_case("dead_letter_full_select_columns", "", dead_letter_full_select_columns()));
  c.push_back(list_case("dead_letter_subscription_counts_columns", "", dead_letter_subscription_counts_columns()));
  // Uses the parts of the same cursor that the "cursor, every filter" case below passes whole, so
  // both entries carry the same two values and can be compared.
  c.push_back(fragment_case("dead_letter_keyset_before", "", dead_letter_keyset_before(kCursor.key, kCursor.id)));
  c.push_back(
      fragment_case("dead_letter_auto_retry_due", "two queues", dead_letter_auto_retry_due(kCutoff, 3, queues)));
  // Empty braces mean an empty queue list here, not a missing argument. Together with the
  // two-queue case this pins both forms of the condition.
  c.push_back(fragment_case("dead_letter_auto_retry_due", "no queue", dead_letter_auto_retry_due(kCutoff, 3, {})));
  c.push_back(st("dead_letter_page_select", "namespace", dead_letter_page_select(kNs, 50, 100)));
  c.push_back(st("dead_letter_page_select", "all", dead_letter_page_select(kNoNs, 50, 100)));
  c.push_back(st("dead_letter_keyset_select", "first page, no filter", dead_letter_keyset_select({}, 50)));
  // The braces are positional: cursor, namespace, queue, task. The last three are all texts, so
  // exchanging two of them would still compile, and only the printed values, such as "q-mail"
  // where "ns-acme" belongs, would reveal it.
  c.push_back(st("dead_letter_keyset_select", "cursor, every filter",
                 dead_letter_keyset_select({kCursor, kNs, kQueue, kTask}, 50)));
  c.push_back(st("dead_letter_by_task_select", "namespace", dead_letter_by_task_select(kTask, kNs, 50, 100)));
  c.push_back(st("dead_letter_by_task_select", "all", dead_letter_by_task_select(kTask, kNoNs, 50, 100)));
  // Namespace and queue list vary together: both are filled here and both are empty in the next
  // case. The separate fragment cases above show the effect of the queue list alone.
  c.push_back(st("dead_letter_auto_retry_select", "namespace, two queues",
                 dead_letter_auto_retry_select(kCutoff, 3, queues, kNs, 50)));
  c.push_back(st("dead_letter_auto_retry_select", "default scope, no queue",
                 dead_letter_auto_retry_select(kCutoff, 3, {}, kNoNs, 50)));
  c.push_back(st("dead_letter_by_id_select", "", dead_letter_by_id_select("dlq-0001")));
  c.push_back(st("dead_letter_subscription_counts_select", "", dead_letter_subscription_counts_select()));
  c.push_back(list_case("dead_letter_id_selection", "", dead_letter_id_selection()));
  c.push_back(fragment_case("dead_letter_expiry", "", dead_letter_expiry()));
  c.push_back(st("dead_letter_purge_ids_select", "namespace", dead_letter_purge_ids_select(kCutoff, kNs)));
  c.push_back(st("dead_letter_purge_ids_select", "all", dead_letter_purge_ids_select(kCutoff, kNoNs)));
  c.push_back(st("dead_letter_trim_ids_select", "namespace", dead_letter_trim_ids_select(kNs, 321)));
  c.push_back(st("dead_letter_trim_ids_select", "default scope", dead_letter_trim_ids_select(kNoNs, 321)));
  c.push_back(st("dead_letter_purge_before_ids_select", "", dead_letter_purge_before_ids_select(kCutoff)));
  c.push_back(st("dead_letter_purge_expired_ids_select", "", dead_letter_purge_expired_ids_select(kJobsNow)));
  c.push_back(st("dead_letter_delete_by_ids", "two ids", dead_letter_delete_by_ids({"dlq-0001", "dlq-0002"})));
  c.push_back(st("dead_letter_delete_one", "namespace", dead_letter_delete_one("dlq-0001", kNs)));
  c.push_back(st("dead_letter_delete_one", "no namespace", dead_letter_delete_one("dlq-0001", kNoNs)));
  c.push_back(st("dead_letter_by_task_ids_select", "namespace", dead_letter_by_task_ids_select(kTask, kNs)));
  c.push_back(st("dead_letter_by_task_ids_select", "no namespace", dead_letter_by_task_ids_select(kTask, kNoNs)));
  c.push_back(st("dead_letter_delete_by_id", "", dead_letter_delete_by_id("dlq-0001")));
  c.push_back(st("dead_letter_count_select", "namespace", dead_letter_count_select(kNs)));
  c.push_back(st("dead_letter_count_select", "default scope", dead_letter_count_select(kNoNs)));
  c.push_back(st("dead_letter_count_before_select", "", dead_letter_count_before_select(kCutoff)));
  c.push_back(st("dead_letter_count_expired_select", "", dead_letter_count_expired_select(kJobsNow)));
  return c;
}

// Covers several areas in one list: the step journal, workers and claims, the inserts that move
// jobs into the archive, task metrics and job dependencies. Entries are grouped by area, and a new
// one belongs beside its relatives, because its place here is also its place in the joined list.
std::vector<GoldenCase> step_and_claim_cases() {
  std::vector<GoldenCase> c;
  c.push_back(list_case("job_steps_select_columns", "", job_steps_select_columns()));
  c.push_back(list_case("job_steps_run_step_columns", "", job_steps_run_step_columns()));
  c.push_back(list_case("job_steps_sleep_step_columns", "", job_steps_sleep_step_columns()));
  c.push_back(st("job_steps_load_select", "namespace", job_steps_load_select(kId, kNs)));
  c.push_back(st("job_steps_load_select", "no namespace", job_steps_load_select(kId, kNoNs)));
  c.push_back(st("job_steps_count_select", "", job_steps_count_select(kId)));
  c.push_back(st("job_steps_result_len_sum_select", "", job_steps_result_len_sum_select(kId)));
  c.push_back(st("job_steps_seq_by_key_select", "", job_steps_seq_by_key_select(kId, "step-fetch")));
  c.push_back(st("job_steps_run_step_select", "", job_steps_run_step_select(kId, 3)));
  c.push_back(st("job_steps_sleep_step_select", "", job_steps_sleep_step_select(kId, 3)));
  c.push_back(st("job_steps_delete_by_job", "", job_steps_delete_by_job(kId)));

  c.push_back(list_case("workers_select_columns", "", workers_select_columns()));
  c.push_back(list_case("execution_claims_job_deadline_columns", "", execution_claims_job_deadline_columns()));
  c.push_back(list_case("execution_claims_job_worker_columns", "", execution_claims_job_worker_columns()));
  c.push_back(list_case("execution_claims_worker_epoch_columns", "", execution_claims_worker_epoch_columns()));
  c.push_back(list_case("execution_claims_returning_job_epoch", "", execution_claims_returning_job_epoch()));
  // The worker cases use "ns-a", which is also the start of kNs, "ns-acme". A plain search of the
  // listing for the shorter text finds both.
  c.push_back(st("workers_status_by_id_select", "namespace", workers_status_by_id_select("wrk-0001", "ns-a")));
  c.push_back(st("workers_status_by_id_select", "no namespace", workers_status_by_id_select("wrk-0001", std::nullopt)));
  c.push_back(st("workers_process_by_id_select", "namespace", workers_process_by_id_select("wrk-0001", "ns-a")));
  c.push_back(
      st("workers_process_by_id_select", "no namespace", workers_process_by_id_select("wrk-0001", std::nullopt)));
  c.push_back(st("workers_beats_select", "", workers_beats_select()));
  c.push_back(st("execution_claims_overdue_select", "two ids", execution_claims_overdue_select(kIds)));
  // Fixes what an empty id list renders to, next to the two-id form above.
  c.push_back(st("execution_claims_overdue_select", "empty list", execution_claims_overdue_select({})));
  c.push_back(st("execution_claims_owned_select", "one worker", execution_claims_owned_select("wrk-0001")));
  // The result is dereferenced, unlike that of the neighbouring builders, so the arguments must be
  // ones for which a statement exists. Check that before changing this list of live workers.
  c.push_back(st("execution_claims_orphaned_select", "two live workers",
                 *execution_claims_orphaned_select({"wrk-0001", "wrk-0002"})));
  c.push_back(st("execution_claims_fence_select", "", execution_claims_fence_select(kId)));
  c.push_back(st("execution_claims_claimed_ids_select", "two ids", execution_claims_claimed_ids_select(kIds)));
  c.push_back(st("jobs_fence_by_ids_select", "two ids", jobs_fence_by_ids_select(kIds)));
  c.push_back(st("execution_claims_fence_by_job_ids_select", "two ids",
                 execution_claims_fence_by_job_ids_select(kIds)));
  // Three cases cover the mix of results: one present and one absent, then all present, then none.
  // In this one job-0002 carries "res-0002" and job-0003 has no result, which shows how a missing
  // result is bound beside a real one.
  c.push_back(st("archived_jobs_complete_from_jobs_insert", "one result, one none",
                 archived_jobs_complete_from_jobs_insert({{"job-0002", Bytes("res-0002")}, {"job-0003", std::nullopt}},
                                                         kJobsNow)));
  c.push_back(st("archived_jobs_complete_from_jobs_insert", "two results",
                 archived_jobs_complete_from_jobs_insert(
                     {{"job-0002", Bytes("res-0002")}, {"job-0003", Bytes("res-0003")}}, kJobsNow)));
  // Has a single row, whereas the two cases above have two, so its entry differs from theirs in
  // row count as well as in the absent result.
  c.push_back(st("archived_jobs_complete_from_jobs_insert", "no results",
                 archived_jobs_complete_from_jobs_insert({{"job-0002", std::nullopt}}, kJobsNow)));
  c.push_back(st("archived_jobs_cancelled_from_jobs_insert", "two ids",
                 archived_jobs_cancelled_from_jobs_insert(kIds, kJobsNow, "why-cancelled")));
  {
    // The fields are filled by position. The rows differ in id, job, the large number and
    // namespace, so each printed value can be traced to its row: 12345678 belongs to met-0001 and
    // 23456789 to met-0002. The second row has no namespace, which pins an absent value within a
    // multi-row insert.
    MetricEntry m{"met-0001", kTask, "job-0002", 12345678, 0, true, kJobsNow, kNs};
    MetricEntry other{"met-0002", kTask, "job-0003", 23456789, 0, true, kJobsNow, kNoNs};
    c.push_back(st("task_metrics_rows_insert", "two rows, one without namespace", task_metrics_rows_insert({m, other})));
  }
  c.push_back(st("job_dependencies_prerequisites_select", "", job_dependencies_prerequisites_select(kId)));
  c.push_back(st("job_dependencies_dependents_select", "", job_dependencies_dependents_select(kId)));
  c.push_back(st("job_dependencies_any_dependent_select", "two ids", job_dependencies_any_dependent_select(kIds)));
  c.push_back(st("job_dependencies_dependents_of_select", "two ids", job_dependencies_dependents_of_select(kIds)));
  c.push_back(st("job_dependencies_waiting_on_live_select", "two ids", job_dependencies_waiting_on_live_select(kIds)));
  c.push_back(
      st("job_dependencies_waiting_on_archived_select", "two ids", job_dependencies_waiting_on_archived_select(kIds)));
  return c;
}


std::vector<GoldenCase> aux_cases() {
  std::vector<GoldenCase> c;
  c.push_back(list_case("job_errors_select_columns", "", job_errors_select_columns()));
  c.push_back(list_case("rate_limits_select_columns", "", rate_limits_select_columns()));
  c.push_back(st("job_errors_by_job_select", "", job_errors_by_job_select(kId)));
  // Both the ids and the count statement get kCutoff, as do the two for task metrics below, so
  // each pair can be checked for selecting on the same condition.
  c.push_back(st("job_errors_before_ids_select", "", job_errors_before_ids_select(kCutoff)));
  c.push_back(st("job_errors_before_count_select", "", job_errors_before_count_select(kCutoff)));
  c.push_back(st("task_metrics_before_ids_select", "", task_metrics_before_ids_select(kCutoff)));
  c.push_back(st("task_metrics_before_count_select", "", task_metrics_before_count_select(kCutoff)));
  c.push_back(st("queue_state_paused_names_select", "namespace", queue_state_paused_names_select(kNs)));
  c.push_back(st("queue_state_paused_names_select", "default scope", queue_state_paused_names_select(kNoNs)));
  c.push_back(st("rate_limits_by_key_select", "", rate_limits_by_key_select("bucket-key")));
  return c;
}

}  // namespace

// Sits outside the unnamed namespace, so other translation units can call it while the area lists
// above stay private. It reads string constants that are initialised at run time, so it must not
// be called from another translation unit's static initialiser, where they might not exist yet.
std::vector<GoldenCase> job_side_golden_cases() {
  std::vector<GoldenCase> all;
  // An area function left out of this list has its cases neither rendered nor checked. The order
  // here is the order in which golden_listing receives the areas, so append rather than reorder to
  // keep differences in the listing small.
  for (auto area : {jobs_cases, jobs_query_cases, archive_cases, dead_letter_cases, step_and_claim_cases, aux_cases}) {
    // The temporary vector lives for the whole loop and its elements are not const, so each case,
    // closure included, is moved rather than copied.
    for (GoldenCase& g : area()) all.push_back(std::move(g));
  }
  return all;
}

namespace {

// Promises binds with type and sample value, which matches BindListing::TypesAndValues in the test
// below. Change the wording and the mode together.
constexpr const char* kJobsHeader =
    "# Every statement of the job-side catalogue, per dialect and variant: its SQL, its binds in\n"
    "# placeholder order (type and sample value) and whether it may be kept prepared.\n"
    "# Regenerate with TARVON_UPDATE_GOLDEN=1.\n";

// Listing values as well as types catches exchanged binds of the same type. For
// jobs_status_counts_select with queue and namespace, the types alone would read the same either
// way, while the values change from "q-mail", "ns-acme" to the reverse.
TEST(StatementsJobsGoldenTest, ListingMatchesTheGoldenFile) {
  expect_matches_golden_file(kJobsGoldenPath,
                             golden_listing(kJobsHeader, job_side_golden_cases(), BindListing::TypesAndValues));
}

// Names alone do repeat: jobs_due_select appears four times and is told apart only by variants
// such as "namespace, fifo" and "no namespace, lifo".
TEST(StatementsJobsGoldenTest, CaseNamesAreUnique) { expect_unique_case_names(job_side_golden_cases()); }

TEST(StatementsJobsGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  // The returned list stays alive for the whole loop, so the reference to each case remains valid.
  // It is built anew for this test, and the tests share nothing but constants, so they can run in
  // any order.
  for (const GoldenCase& c : job_side_golden_cases()) expect_rendering_invariants(c);
}

}  // namespace
}  // namespace tarvon::sql

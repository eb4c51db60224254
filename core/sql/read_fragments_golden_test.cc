// Golden cases of the read fragments: job row shapes, column references and
// predicates, orderings and grouping lists, LIKE filters, the filtered-select
// frame with the listing filter chain, conflict targets, list membership
// tests and aggregates.
#include "core/sql/catalog_claims.h"
#include "core/sql/conflict_targets.h"
#include "core/sql/filtered_select.h"
#include "core/sql/golden_cases.h"
#include "core/sql/job_rows.h"
#include "core/sql/list_predicates.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

// Every case added here has an empty variant label, since each builder is called once and takes no
// argument. Lists of expressions go through list_case and single expressions through
// fragment_case, because the renderer has separate overloads for the two: a list is written with
// ", " between its items.
void add_job_rows(std::vector<GoldenCase>& out) {
  out.push_back(list_case("jobs_dispatch_select_columns", "", jobs_dispatch_select_columns()));
  out.push_back(list_case("jobs_select_columns", "", jobs_select_columns()));
  out.push_back(list_case("jobs_full_select_columns", "", jobs_full_select_columns()));
  out.push_back(fragment_case("archived_jobs_created_at_column", "", archived_jobs_created_at_column()));
  out.push_back(fragment_case("archived_jobs_status_column", "", archived_jobs_status_column()));
  out.push_back(fragment_case("archived_jobs_priority_column", "", archived_jobs_priority_column()));
  out.push_back(fragment_case("archived_jobs_completed_at_column", "", archived_jobs_completed_at_column()));
  out.push_back(fragment_case("archived_jobs_scheduled_at_column", "", archived_jobs_scheduled_at_column()));
  out.push_back(fragment_case("archived_jobs_started_at_column", "", archived_jobs_started_at_column()));
  out.push_back(fragment_case("archived_jobs_result_column", "", archived_jobs_result_column()));
  out.push_back(list_case("archived_jobs_status_group_by", "", archived_jobs_status_group_by()));
  out.push_back(list_case("archived_jobs_queue_status_group_by", "", archived_jobs_queue_status_group_by()));
}

void add_predicates(std::vector<GoldenCase>& out) {
  out.push_back(fragment_case("jobs_id_column", "", jobs_id_column()));
  out.push_back(fragment_case("jobs_status_column", "", jobs_status_column()));
  out.push_back(fragment_case("jobs_created_at_column", "", jobs_created_at_column()));
  out.push_back(fragment_case("jobs_topic_column", "", jobs_topic_column()));
  out.push_back(fragment_case("jobs_subscription_name_column", "", jobs_subscription_name_column()));
  // Each namespace predicate gets two cases, one with a namespace and one with std::nullopt. The
  // builder is still called for std::nullopt, so the default scope has a golden of its own rather
  // than being skipped.
  out.push_back(fragment_case("jobs_namespace_scope_predicate", "namespace", jobs_namespace_scope_predicate("ns-a")));
  out.push_back(fragment_case("jobs_namespace_scope_predicate", "default scope",
                              jobs_namespace_scope_predicate(std::nullopt)));
  out.push_back(fragment_case("archived_jobs_namespace_scope_predicate", "namespace",
                              archived_jobs_namespace_scope_predicate("ns-a")));
  out.push_back(fragment_case("archived_jobs_namespace_scope_predicate", "default scope",
                              archived_jobs_namespace_scope_predicate(std::nullopt)));
  // The three keyset cases share one time and id pair, which add_listings uses again as its
  // cursor. Their goldens can therefore be compared with each other and with the full listings
  // that page after the same row.
  out.push_back(fragment_case("jobs_keyset_after_predicate", "", jobs_keyset_after_predicate(1700000000001, "id-b")));
  out.push_back(fragment_case("archived_jobs_keyset_after_predicate", "",
                              archived_jobs_keyset_after_predicate(1700000000001, "id-b")));
  out.push_back(fragment_case("archived_jobs_completed_keyset_after_predicate", "",
                              archived_jobs_completed_keyset_after_predicate(1700000000001, "id-b")));
}

// Orderings carry no binds and no variant label, but their text can depend on the dialect by more
// than quoting: a term marked claim_tiebreak is written as the table's rowid on SQLite and as the
// column with COLLATE "C" on Postgres.
void add_orderings(std::vector<GoldenCase>& out) {
  out.push_back(ordering_case("jobs_dispatch_fifo_order", jobs_dispatch_fifo_order()));
  out.push_back(ordering_case("jobs_dispatch_lifo_order", jobs_dispatch_lifo_order()));
  out.push_back(ordering_case("jobs_created_at_id_asc_order", jobs_created_at_id_asc_order()));
  out.push_back(ordering_case("jobs_created_at_id_desc_order", jobs_created_at_id_desc_order()));
  out.push_back(ordering_case("archived_jobs_created_at_id_desc_order", archived_jobs_created_at_id_desc_order()));
  out.push_back(ordering_case("archived_jobs_completed_at_desc_order", archived_jobs_completed_at_desc_order()));
  out.push_back(
      ordering_case("archived_jobs_completed_at_id_desc_order", archived_jobs_completed_at_id_desc_order()));
  out.push_back(ordering_case("archived_jobs_completed_at_id_asc_order", archived_jobs_completed_at_id_asc_order()));
  out.push_back(ordering_case("dead_letter_failed_at_id_asc_order", dead_letter_failed_at_id_asc_order()));
  out.push_back(ordering_case("dead_letter_failed_at_id_desc_order", dead_letter_failed_at_id_desc_order()));
  out.push_back(ordering_case("topic_messages_id_asc_order", topic_messages_id_asc_order()));
  out.push_back(ordering_case("task_logs_logged_at_id_asc_order", task_logs_logged_at_id_asc_order()));
  out.push_back(ordering_case("task_logs_logged_at_id_desc_order", task_logs_logged_at_id_desc_order()));
  out.push_back(ordering_case("task_metrics_recorded_at_id_desc_order", task_metrics_recorded_at_id_desc_order()));
  out.push_back(ordering_case("topic_subscriptions_created_at_name_asc_order",
                              topic_subscriptions_created_at_name_asc_order()));
  // From here on the cases are lists and predicates, not orderings, so they go through list_case
  // and fragment_case, which take a variant label.
  out.push_back(list_case("jobs_status_count_columns", "", jobs_status_count_columns()));
  out.push_back(list_case("jobs_queue_status_count_columns", "", jobs_queue_status_count_columns()));
  out.push_back(list_case("jobs_queue_status_group_by", "", jobs_queue_status_group_by()));
  out.push_back(list_case("jobs_topic_subscription_group_by", "", jobs_topic_subscription_group_by()));
  out.push_back(list_case("jobs_topic_subscription_status_group_by", "", jobs_topic_subscription_status_group_by()));
  out.push_back(list_case("jobs_cancel_requested_namespace_columns", "", jobs_cancel_requested_namespace_columns()));
  out.push_back(list_case("jobs_status_retry_namespace_columns", "", jobs_status_retry_namespace_columns()));
  // The LIKE builders are handed a finished pattern with its own "%" signs, whereas every_filter()
  // below supplies the bare words "meta-x" and "err-x" to the listing filters.
  out.push_back(fragment_case("jobs_metadata_like_predicate", "", jobs_metadata_like_predicate("%meta-x%")));
  out.push_back(fragment_case("jobs_error_like_predicate", "", jobs_error_like_predicate("%err-x%")));
  out.push_back(
      fragment_case("archived_jobs_metadata_like_predicate", "", archived_jobs_metadata_like_predicate("%meta-x%")));
  out.push_back(fragment_case("archived_jobs_error_like_predicate", "", archived_jobs_error_like_predicate("%err-x%")));
}

// Each value is distinct, so two binds that change places show up in the golden. The creation
// bounds end in 2 and 3 while the cursor time used elsewhere ends in 1, which keeps all three
// apart when read in a list of binds.
ListingFilters every_filter() {
  ListingFilters f;
  f.status = JobStatus::Failed;
  f.queue = "queue-a";
  f.task_name = "task-a";
  f.metadata_like = "meta-x";
  f.error_like = "err-x";
  f.created_after = 1700000000002;
  f.created_before = 1700000000003;
  f.ns = "ns-a";
  return f;
}

// Puts one listing together on the frame in a fixed way: filters, ordering, a limit of 5000, then
// an optional offset. The row, filters and ordering are taken by value and moved on, so a caller
// may pass temporaries or keep its own copy. The limit is set on every call, so a case without one
// cannot be built here.
Statement listing(Table table, std::vector<Expr> row, std::vector<Expr> filters, Ordering order,
                  std::optional<int64_t> offset) {
  FilteredSelect q(table, std::move(row));
  q.where_all(std::move(filters)).order_by(std::move(order)).limit(5000);
  // This tests whether an offset was given, not its value: an offset of 0 would still be passed on
  // and bound, while std::nullopt leaves the clause out.
  if (offset) q.offset(*offset);
  return q.statement();
}

// The listings assembled on the filtered-select frame.
void add_listings(std::vector<GoldenCase>& out) {
  const KeysetCursor cursor{1700000000001, "id-b"};
  // With no filters, and a select list that binds nothing, the page numbers are the only binds:
  // Postgres ends in LIMIT $1 OFFSET $2 and SQLite in LIMIT ? OFFSET ?, both with 5000 and then
  // 6000.
  out.push_back(statement_case(
      "jobs_dynamic_select", "live page, no filters",
      listing(Table::jobs, jobs_dispatch_select_columns(), {}, jobs_created_at_id_desc_order(), 6000)));
  // Filters are written before the limit, so their binds come first and the Postgres numbers of
  // LIMIT and OFFSET move up by the number of filter binds. The cursor is std::nullopt because
  // this page is reached by offset.
  out.push_back(statement_case("jobs_dynamic_select", "live page, every filter",
                               listing(Table::jobs, jobs_dispatch_select_columns(),
                                       jobs_listing_filters(every_filter(), std::nullopt),
                                       jobs_created_at_id_desc_order(), 6000)));
  // Only the queue and the namespace are assigned; the other filters keep their defaults. The page
  // starts after the cursor, so no offset is passed and the limit is the last bind.
  ListingFilters queue_ns;
  queue_ns.queue = "queue-a";
  queue_ns.ns = "ns-a";
  out.push_back(statement_case("jobs_dynamic_select", "live after cursor, queue and namespace",
                               listing(Table::jobs, jobs_dispatch_select_columns(),
                                       jobs_listing_filters(queue_ns, cursor), jobs_created_at_id_desc_order(),
                                       std::nullopt)));
  // Built directly on the frame because listing() would add a limit. An offset alone is the
  // special case of Writer::limit_offset: SQLite accepts no OFFSET without a LIMIT, so it gets the
  // literal LIMIT -1 and one bind, 6000, while Postgres gets just OFFSET $1.
  FilteredSelect count = jobs_dynamic_select();
  count.select({count_star()}).offset(6000);
  out.push_back(statement_case("jobs_dynamic_select", "count, offset without limit", count.statement()));
  // The archived listings select the id alone, which leaves the filters and the ordering as nearly
  // all of the text.
  out.push_back(statement_case("archived_jobs_dynamic_select", "page, every filter",
                               listing(Table::archived_jobs, {ref(col::archived_jobs::id)},
                                       archived_jobs_listing_filters(every_filter(), std::nullopt),
                                       archived_jobs_created_at_id_desc_order(), 6000)));
  out.push_back(statement_case("archived_jobs_dynamic_select", "after cursor, no filters",
                               listing(Table::archived_jobs, {ref(col::archived_jobs::id)},
                                       archived_jobs_listing_filters({}, cursor),
                                       archived_jobs_created_at_id_desc_order(), std::nullopt)));
  // The filters are listed by hand here instead of coming from archived_jobs_listing_filters. The
  // keyset predicate on the completion time is paired with the completion time ordering below; a
  // cursor over one column and an ordering over another would skip or repeat rows between pages.
  std::vector<Expr> completed_after;
  // The dereference needs namespace_filter to return a value, which this case relies on for a
  // named namespace.
  completed_after.push_back(*namespace_filter(col::archived_jobs::ns, "ns-a"));
  completed_after.push_back(archived_jobs_completed_keyset_after_predicate(1700000000001, "id-b"));
  out.push_back(statement_case("archived_jobs_dynamic_select", "completed after cursor, namespace",
                               listing(Table::archived_jobs, {ref(col::archived_jobs::id)}, completed_after,
                                       archived_jobs_completed_at_id_desc_order(), std::nullopt)));
}

// The target is looked up inside the callback because conflict_target depends on the dialect, so
// it cannot be fixed when the case is made. The table is captured by value, as the callback
// outlives this call.
GoldenCase target_case(std::string name, Table table) {
  return {std::move(name), "", [table](Dialect d) {
            const std::vector<Column> target = conflict_target(table, d);
            // An empty target would render as " ()", so a readable marker with no binds stands in
            // for it. A real target renders as bare, unqualified column names in parentheses with
            // a leading space, the form that follows ON CONFLICT.
            return target.empty() ? Rendered{"(none in this dialect)", {}, true} : render_conflict_target(target, d);
          },
          std::nullopt};
}

void add_conflict_targets(std::vector<GoldenCase>& out) {
  out.push_back(target_case("rate_limits_conflict_target", Table::rate_limits));
  out.push_back(target_case("circuit_breakers_conflict_target", Table::circuit_breakers));
  out.push_back(target_case("execution_claims_conflict_target", Table::execution_claims));
  out.push_back(target_case("distributed_locks_conflict_target", Table::distributed_locks));
  out.push_back(target_case("dashboard_settings_conflict_target", Table::dashboard_settings));
  out.push_back(target_case("topics_conflict_target", Table::topics));
  out.push_back(target_case("topic_subscriptions_conflict_target", Table::topic_subscriptions));
  out.push_back(target_case("topic_deliveries_conflict_target", Table::topic_deliveries));
}

// Takes a plain function pointer, so a builder fits only if its signature is exactly Expr(IdList).
void add_id_list(std::vector<GoldenCase>& out, const std::string& name, Expr (*member)(IdList)) {
  // An empty list is a branch of its own on SQLite: an IN test becomes (1=0), with no column and
  // no bind. Postgres keeps its usual text and binds an empty array.
  out.push_back(fragment_case(name, "empty", member({})));
  // Two ids give SQLite two placeholders and Postgres one array bind. Two is already a power of
  // two, so no padding appears; three ids would take four slots, the last value repeated.
  out.push_back(fragment_case(name, "two ids", member({"id-one", "id-two"})));
}

void add_list_predicates(std::vector<GoldenCase>& out) {
  add_id_list(out, "jobs_id_in_list_predicate", jobs_id_in_list_predicate);
  // Statuses are listed by number, not as text ids, so these two cases are written out instead of
  // going through add_id_list.
  out.push_back(fragment_case("jobs_status_in_list_predicate", "empty", jobs_status_in_list_predicate({})));
  out.push_back(fragment_case("jobs_status_in_list_predicate", "pending and running",
                              jobs_status_in_list_predicate({0, 1})));
  add_id_list(out, "archived_jobs_id_in_list_predicate", archived_jobs_id_in_list_predicate);
  add_id_list(out, "dead_letter_id_in_predicate", dead_letter_id_in_predicate);
  add_id_list(out, "dead_letter_queue_in_predicate", dead_letter_queue_in_predicate);
  add_id_list(out, "job_errors_id_in_predicate", job_errors_id_in_predicate);
  add_id_list(out, "job_errors_job_id_in_predicate", job_errors_job_id_in_predicate);
  add_id_list(out, "task_metrics_id_in_predicate", task_metrics_id_in_predicate);
  add_id_list(out, "task_metrics_job_id_in_predicate", task_metrics_job_id_in_predicate);
  add_id_list(out, "task_logs_id_in_predicate", task_logs_id_in_predicate);
  add_id_list(out, "task_logs_job_id_in_predicate", task_logs_job_id_in_predicate);
  add_id_list(out, "replay_history_original_job_id_in_predicate", replay_history_original_job_id_in_predicate);
  add_id_list(out, "job_dependencies_job_id_in_predicate", job_dependencies_job_id_in_predicate);
  add_id_list(out, "job_dependencies_depends_on_job_id_in_predicate",
              job_dependencies_depends_on_job_id_in_predicate);
  // This builder returns a whole statement rather than a predicate, hence statement_case.
  out.push_back(statement_case("job_dependencies_edges_of_select", "two ids",
                               job_dependencies_edges_of_select({"job-0451", "job-0452"})));
  add_id_list(out, "execution_claims_job_id_in_predicate", execution_claims_job_id_in_predicate);
  add_id_list(out, "execution_claims_worker_id_in_predicate", execution_claims_worker_id_in_predicate);
  add_id_list(out, "topic_messages_id_in_predicate", topic_messages_id_in_predicate);
  add_id_list(out, "topic_deliveries_message_id_in_predicate", topic_deliveries_message_id_in_predicate);
  add_id_list(out, "audit_log_id_in_predicate", audit_log_id_in_predicate);
  // The one negated test in this group. Its empty list means the opposite of the others: SQLite
  // writes (1=1), which keeps every row, and Postgres compares with != ALL over an empty array,
  // which is also true.
  add_id_list(out, "topic_subscriptions_owner_worker_id_not_in_predicate",
              topic_subscriptions_owner_worker_id_not_in_predicate);
  out.push_back(fragment_case("jobs_count_id", "", jobs_count_id()));
  out.push_back(fragment_case("archived_jobs_count_id", "", archived_jobs_count_id()));
  out.push_back(fragment_case("dead_letter_count_id", "", dead_letter_count_id()));
  out.push_back(fragment_case("topic_messages_min_created_at", "", topic_messages_min_created_at()));
  out.push_back(fragment_case("jobs_min_created_at", "", jobs_min_created_at()));
  out.push_back(fragment_case("job_steps_sum_result_len", "", job_steps_sum_result_len()));
  // The table name comes back as text for a dialect, not as an expression, so the result is
  // wrapped by hand as a rendering without binds that may be cached.
  out.push_back({"archived_jobs_table", "", [](Dialect d) { return Rendered{archived_jobs_table(d), {}, true}; },
                 std::nullopt});
}

}  // namespace

// The only function here visible outside the file. The helpers only append to the shared vector,
// so the order of these calls is the order of the returned cases.
std::vector<GoldenCase> read_fragment_golden_cases() {
  std::vector<GoldenCase> out;
  add_job_rows(out);
  add_predicates(out);
  add_orderings(out);
  add_listings(out);
  add_conflict_targets(out);
  add_list_predicates(out);
  return out;
}

}  // namespace tarvon::sql

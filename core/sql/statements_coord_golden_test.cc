// Renders every coordination and record statement in both dialects and
// diffs the listing against testdata/statements_coord.golden (see
// core/testing/golden_harness.h). Also checks the rendering invariants over
// every case and over the fixed PostgreSQL texts.
#include <gtest/gtest.h>

#include <set>

#include "core/sql/catalog_coord.h"
#include "core/sql/catalog_periodic.h"
#include "core/sql/catalog_records.h"
#include "core/sql/catalog_store.h"
#include "core/sql/catalog_topics.h"
#include "core/sql/catalog_coord_golden_cases.h"
#include "core/testing/golden_harness.h"
#include "core/testing/source_dir.h"

namespace tarvon::sql {
namespace {

// Built once during static initialisation, before any test runs. Only the listing test reads it.
const std::string kGoldenPath = testing_support::source_dir() + "/core/sql/testdata/statements_coord.golden";

// Stands for an argument that is left out, which differs from an empty string: that would be a
// value to match. What leaving it out means depends on the statement, as the variant labels show:
// periodic_tasks_list_select reads it as the default scope, periodic_tasks_due_select as every
// namespace.
const std::optional<std::string> kNone;

// Like the other add_ helpers, appends to the caller's vector and leaves earlier cases alone. A
// case pairs a function's name with a variant label; the label may be empty when the function has
// just one case.
void add_coord(std::vector<GoldenCase>& out) {
  out.push_back(list_case("distributed_locks_select_columns", "", distributed_locks_select_columns()));
  out.push_back(statement_case("distributed_locks_by_name_select", "",
                               distributed_locks_by_name_select("tarvon:reaper")));
  out.push_back(list_case("dashboard_settings_select_columns", "", dashboard_settings_select_columns()));
  out.push_back(statement_case("dashboard_settings_all_select", "", dashboard_settings_all_select()));
  out.push_back(statement_case("dashboard_settings_by_key_select", "", dashboard_settings_by_key_select("key-theme")));
  out.push_back(list_case("circuit_breakers_select_columns", "", circuit_breakers_select_columns()));
  out.push_back(statement_case("circuit_breakers_all_select", "", circuit_breakers_all_select()));
  out.push_back(statement_case("circuit_breakers_by_task_select", "", circuit_breakers_by_task_select("task-send")));
}

void add_topics(std::vector<GoldenCase>& out) {
  out.push_back(list_case("topic_subscriptions_select_columns", "", topic_subscriptions_select_columns()));
  out.push_back(list_case("topic_subscriptions_topic_name_columns", "", topic_subscriptions_topic_name_columns()));
  out.push_back(list_case("topic_subscriptions_topic_cursor_columns", "", topic_subscriptions_topic_cursor_columns()));
  out.push_back(list_case("topic_subscriptions_topic_name_cursor_columns", "",
                          topic_subscriptions_topic_name_cursor_columns()));
  out.push_back(list_case("topics_select_columns", "", topics_select_columns()));
  // A condition is not a statement, so it is recorded as a fragment. That pins its text by itself,
  // next to the statements for the same tables.
  out.push_back(fragment_case("log_subscription_match", "", log_subscription_match("topic-orders", "sub-audit")));
  out.push_back(statement_case("topic_subscriptions_list_select", "", topic_subscriptions_list_select()));
  out.push_back(statement_case("topic_subscriptions_active_select", "",
                               topic_subscriptions_active_select("topic-orders")));
  out.push_back(statement_case("topic_subscriptions_cursor_select", "",
                               topic_subscriptions_cursor_select("topic-orders", "sub-audit")));
  out.push_back(statement_case("topic_subscriptions_log_clock_select", "",
                               topic_subscriptions_log_clock_select("topic-orders", "sub-audit")));
  out.push_back(statement_case("topic_subscriptions_log_positions_select", "",
                               topic_subscriptions_log_positions_select()));
  out.push_back(statement_case("topic_subscriptions_log_names_select", "", topic_subscriptions_log_names_select()));
  out.push_back(statement_case("topic_subscriptions_log_cursors_select", "", topic_subscriptions_log_cursors_select()));
  out.push_back(statement_case("topics_list_select", "", topics_list_select()));
  out.push_back(statement_case("topics_by_name_select", "", topics_by_name_select("topic-orders")));
}

void add_messages(std::vector<GoldenCase>& out) {
  out.push_back(list_case("topic_messages_select_columns", "", topic_messages_select_columns()));
  out.push_back(list_case("topic_messages_backlog_columns", "", topic_messages_backlog_columns()));
  // The function returns a whole Join. Only its `on` expression is an Expr that can be rendered as
  // a fragment; the two tables beside it are plain enum values.
  out.push_back(fragment_case("topic_messages_join_deliveries_on", "ON condition",
                              topic_messages_join_deliveries_on("sub-audit").on));
  out.push_back(statement_case("topic_messages_lease_select", "",
                               topic_messages_lease_select("topic-orders", "sub-audit", 1700000000123, 25)));
  // Recorded with and without a cursor, because an optional condition can change both the SQL and
  // the number of binds. The same goes for the backlog select below.
  out.push_back(statement_case("topic_messages_after_cursor_select", "no cursor",
                               topic_messages_after_cursor_select("topic-orders", kNone, 25)));
  out.push_back(statement_case("topic_messages_after_cursor_select", "cursor",
                               topic_messages_after_cursor_select("topic-orders", "0190-msg-7", 25)));
  out.push_back(statement_case("topic_messages_backlog_select", "no cursor",
                               topic_messages_backlog_select("topic-orders", kNone)));
  out.push_back(statement_case("topic_messages_backlog_select", "cursor",
                               topic_messages_backlog_select("topic-orders", "0190-msg-7")));
  out.push_back(statement_case("topic_messages_oldest_ids_select", "",
                               topic_messages_oldest_ids_select("topic-orders", 9000)));
  out.push_back(statement_case("topic_messages_ids_upto_select", "",
                               topic_messages_ids_upto_select("topic-orders", "0190-msg-7", 9000)));
  out.push_back(statement_case("topic_messages_expired_ids_select", "",
                               topic_messages_expired_ids_select(1700000000123, 10000)));
  out.push_back(list_case("topic_deliveries_message_count_columns", "", topic_deliveries_message_count_columns()));
  out.push_back(list_case("topic_deliveries_subscription_columns", "", topic_deliveries_subscription_columns()));
  out.push_back(statement_case("topic_deliveries_acked_counts_select", "two ids",
                               topic_deliveries_acked_counts_select("topic-orders", {"msg-a01", "msg-b02"}, true)));
  // The empty list gets its own case, since the two-id case would not reveal a change in what the
  // statement writes when there are no ids.
  out.push_back(statement_case("topic_deliveries_acked_counts_select", "no ids",
                               topic_deliveries_acked_counts_select("topic-orders", {}, true)));
  out.push_back(statement_case("topic_deliveries_subscription_pairs_select", "",
                               topic_deliveries_subscription_pairs_select()));
}

void add_periodic(std::vector<GoldenCase>& out) {
  out.push_back(list_case("periodic_tasks_select_columns", "", periodic_tasks_select_columns()));
  out.push_back(list_case("task_metrics_select_columns", "", task_metrics_select_columns()));
  out.push_back(fragment_case("periodic_tasks_namespace_scope_predicate", "namespace",
                              periodic_tasks_namespace_scope_predicate("ns-blue")));
  out.push_back(fragment_case("periodic_tasks_namespace_scope_predicate", "default scope",
                              periodic_tasks_namespace_scope_predicate(kNone)));
  out.push_back(statement_case("periodic_tasks_list_select", "namespace", periodic_tasks_list_select("ns-blue")));
  out.push_back(statement_case("periodic_tasks_list_select", "default scope", periodic_tasks_list_select(kNone)));
  // Here kNone means every namespace, while in the list select just above it means the default
  // scope. Keep the labels in step with that difference when adding cases.
  out.push_back(statement_case("periodic_tasks_due_select", "every namespace",
                               periodic_tasks_due_select(1700000000123, kNone)));
  out.push_back(statement_case("periodic_tasks_due_select", "namespace",
                               periodic_tasks_due_select(1700000000123, "ns-blue")));
  // Two optional filters give 2 x 2 = 4 combinations, and all four are recorded: neither, task
  // only, namespace only and both.
  out.push_back(statement_case("task_metrics_recent_select", "window only",
                               task_metrics_recent_select(1700000000123, kNone, kNone)));
  out.push_back(statement_case("task_metrics_recent_select", "task",
                               task_metrics_recent_select(1700000000123, "task-send", kNone)));
  out.push_back(statement_case("task_metrics_recent_select", "namespace",
                               task_metrics_recent_select(1700000000123, kNone, "ns-blue")));
  out.push_back(statement_case("task_metrics_recent_select", "task and namespace",
                               task_metrics_recent_select(1700000000123, "task-send", "ns-blue")));
}

void add_records(std::vector<GoldenCase>& out) {
  out.push_back(list_case("replay_history_select_columns", "", replay_history_select_columns()));
  // An ordering is recorded on its own, without a variant label, so a changed sort shows up
  // separately from the select lists.
  out.push_back(ordering_case("replay_history_newest_first", replay_history_newest_first()));
  out.push_back(statement_case("replay_history_by_original_select", "", replay_history_by_original_select("job-orig")));
  out.push_back(list_case("task_logs_select_columns", "", task_logs_select_columns()));
  out.push_back(statement_case("task_logs_by_job_select", "every namespace",
                               task_logs_by_job_select("job-orig", kNone)));
  out.push_back(statement_case("task_logs_by_job_select", "namespace", task_logs_by_job_select("job-orig", "ns-blue")));
  // The braces fill an aggregate by position: the start time, then task, level and namespace, then
  // the number 50. An empty {} leaves a filter out. Task and level are both texts, so swapping
  // them would compile. Of the 8 filter combinations five are recorded: none, each one alone, and
  // all three; the pairs are not.
  out.push_back(statement_case("task_logs_recent_select", "since only",
                               task_logs_recent_select({1700000000123, {}, {}, {}, 50})));
  out.push_back(statement_case("task_logs_recent_select", "task",
                               task_logs_recent_select({1700000000123, "task-send", {}, {}, 50})));
  out.push_back(statement_case("task_logs_recent_select", "level",
                               task_logs_recent_select({1700000000123, {}, "warning", {}, 50})));
  out.push_back(statement_case("task_logs_recent_select", "namespace",
                               task_logs_recent_select({1700000000123, {}, {}, "ns-blue", 50})));
  out.push_back(statement_case("task_logs_recent_select", "task, level and namespace",
                               task_logs_recent_select({1700000000123, "task-send", "warning", "ns-blue", 50})));
  out.push_back(statement_case("task_logs_purge_ids_select", "", task_logs_purge_ids_select(1700000000123)));
  out.push_back(statement_case("task_logs_count_before", "", task_logs_count_before(1700000000123)));
  out.push_back(statement_case("workers_by_namespace_select", "namespace", workers_by_namespace_select("ns-blue")));
  out.push_back(statement_case("workers_by_namespace_select", "default scope", workers_by_namespace_select(kNone)));
  out.push_back(statement_case("audit_log_expired_ids_select", "every access",
                               audit_log_expired_ids_select("ns-blue", 1700000000123, kNone)));
  out.push_back(statement_case("audit_log_expired_ids_select", "one access",
                               audit_log_expired_ids_select("ns-blue", 1700000000123, "write")));
}

// A short name for the tests below. It can call coord_golden_cases() before that function's
// definition because the header catalog_coord_golden_cases.h is included above.
std::vector<GoldenCase> coord_cases() { return coord_golden_cases(); }

}  // namespace

// Defined outside the unnamed namespace, so other test files can link to it. Each call builds a
// new vector, which the caller may change or move from. A new add_ helper has no effect until it
// is called here.
std::vector<GoldenCase> coord_golden_cases() {
  std::vector<GoldenCase> out;
  add_coord(out);
  add_topics(out);
  add_messages(out);
  add_periodic(out);
  add_records(out);
  return out;
}

// Narrows the cases to complete SELECT statements, judged by their PostgreSQL text rather than by
// the helper that built them. A query that began with WITH would be left out.
std::vector<GoldenCase> coord_golden_statement_cases() {
  std::vector<GoldenCase> out;
  // The range-for keeps the returned vector alive until the loop ends, so binding a non-const
  // reference and moving elements out of it is valid.
  for (GoldenCase& c : coord_golden_cases()) {
    // The case is rendered before it is moved; the other way round, render would be called on a
    // moved-from object.
    if (c.render(Dialect::Postgres).sql.starts_with("SELECT ")) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// A PostgreSQL text that is already rendered. Unlike a GoldenCase it has no render step per
// dialect, so it gets one listing entry and its own marker test.
struct RawCase {
  std::string name;
  Rendered rendered;
};

// Holds only texts with at least one marker, because FixedPostgresTextsBindEveryMarker asserts
// that. Texts without values, such as kPgWakeListen, are added directly in coord_listing()
// instead.
std::vector<RawCase> raw_cases() {
  // The order of the time arguments differs between entries: the lock upsert takes 1700000000123
  // before 1700000030123, the delivery upsert takes the later one first. Both are plain numbers,
  // so a swap would compile.
  return {{"pg_rate_limits_ensure_bucket", pg_rate_limits_ensure_bucket("bucket-api", 10.0, 2.5, 1700000000123)},
          {"pg_rate_limits_lock_bucket", pg_rate_limits_lock_bucket("bucket-api")},
          {"pg_distributed_locks_lock_row", pg_distributed_locks_lock_row("tarvon:reaper")},
          {"pg_advisory_xact_lock", pg_advisory_xact_lock(1234567)},
          {"pg_distributed_locks_acquire_upsert",
           pg_distributed_locks_acquire_upsert("tarvon:reaper", "worker-a", 1700000000123, 1700000030123)},
          {"pg_topic_messages_lease_select",
           pg_topic_messages_lease_select("topic-orders", "sub-audit", 1700000000123, 25)},
          {"pg_topic_deliveries_lease_upsert",
           pg_topic_deliveries_lease_upsert("topic-orders", "sub-audit", "0190-msg-7", 1700000030123, 1700000000123)},
          {"pg_wake_notify", pg_wake_notify("schema_a")}};
}

// These lines are part of the compared text, so editing them also means regenerating the golden
// file.
constexpr const char* kHeader =
    "# Every coordination and record statement, per dialect and variant: its SQL, its bind types in\n"
    "# placeholder order and whether it may be kept prepared. Regenerate with TARVON_UPDATE_GOLDEN=1.\n";

// A fixed text without values.
Rendered fixed_text(std::string_view sql) {
  // binds is left empty, which fits texts that carry no marker.
  Rendered r;
  r.sql = std::string(sql);
  return r;
}

// Joins everything into one string: first the cases in both dialects, then the fixed PostgreSQL
// texts, then the texts that differ by dialect or exist for SQLite only. Entries follow the order
// of the code, so moving a block changes the listing even when no SQL has changed.
std::string coord_listing() {
  std::string out = golden_listing(kHeader, coord_cases(), BindListing::Types);
  out += "\n# Fixed PostgreSQL texts, sent as they stand.\n";
  for (const RawCase& c : raw_cases()) {
    out += "\n== " + c.name + "\n";
    append_rendered(out, "postgres: ", c.rendered, BindListing::Types);
  }
  out += "\n== kPgWakeListen\n";
  append_rendered(out, "postgres: ", fixed_text(kPgWakeListen), BindListing::Types);
  out += "\n== kPgJobsBelievedRows\n";
  append_rendered(out, "postgres: ", fixed_text(kPgJobsBelievedRows), BindListing::Types);
  out += "\n== kPgAnalyzeJobs\n";
  append_rendered(out, "postgres: ", fixed_text(kPgAnalyzeJobs), BindListing::Types);
  out += "\n# Fixed texts per dialect, sent as they stand.\n";
  out += "\n== schema_migrations_exists_select\n";
  // The label is padded to the ten characters of "postgres: ", so the two dialects' texts start in
  // the same column.
  append_rendered(out, "sqlite:   ", schema_migrations_exists_select(Dialect::Sqlite), BindListing::Types);
  append_rendered(out, "postgres: ", schema_migrations_exists_select(Dialect::Postgres), BindListing::Types);
  out += "\n== kSqliteDataVersion\n";
  append_rendered(out, "sqlite:   ", fixed_text(kSqliteDataVersion), BindListing::Types);
  out += "\n== store_clock_select\n";
  append_rendered(out, "sqlite:   ", store_clock_select(Dialect::Sqlite), BindListing::Types);
  append_rendered(out, "postgres: ", store_clock_select(Dialect::Postgres), BindListing::Types);
  return out;
}

TEST(StatementsCoordGoldenTest, ListingMatchesTheGoldenFile) { expect_matches_golden_file(kGoldenPath, coord_listing()); }

TEST(StatementsCoordGoldenTest, CaseNamesAreUnique) { expect_unique_case_names(coord_cases()); }

// Runs over the catalogue cases only. The fixed texts are checked by the next test and may carry
// row locks.
TEST(StatementsCoordGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  for (const GoldenCase& c : coord_cases()) {
    expect_rendering_invariants(c);
    const std::string pg = c.render(Dialect::Postgres).sql;
    // The search also catches FOR UPDATE SKIP LOCKED, which begins with the same words, but not
    // FOR KEY SHARE.
    EXPECT_EQ(pg.find("FOR UPDATE"), std::string::npos) << pg;
  }
}

// A fixed text may name a marker twice ($2 fills two columns of the bucket
// insert), but every bind has its marker and no marker lacks a bind.
TEST(StatementsCoordGoldenTest, FixedPostgresTextsBindEveryMarker) {
  for (const RawCase& c : raw_cases()) {
    // Adds the case name to each failure message; without it a failed number would not tell which
    // text it came from.
    SCOPED_TRACE(c.name);
    const std::vector<int> numbers = postgres_placeholders(c.rendered.sql);
    // The set drops repeats and sorts the numbers. Markers $1, $2, $2, $3 and $4 become {1, 2, 3,
    // 4}, which calls for four binds, not five.
    const std::set<int> distinct(numbers.begin(), numbers.end());
    // Must come before the next two checks, since reading begin() or rbegin() of an empty set is
    // undefined. ASSERT returns from the whole test, so the cases after a failing one are not
    // checked in that run.
    ASSERT_FALSE(distinct.empty());
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), static_cast<int>(c.rendered.binds.size()));
    // Together with the first and last number, this proves that there are no gaps. With markers $1
    // and $3 and three binds, the ends 1 and 3 look right, but the set has only two members, so
    // this check fails.
    EXPECT_EQ(distinct.size(), c.rendered.binds.size());
    // A question mark is SQLite's marker style. The check also rules out PostgreSQL operators
    // spelled with one.
    EXPECT_EQ(c.rendered.sql.find('?'), std::string::npos);
    expect_no_value_text(c.rendered);
  }
}

}  // namespace
}  // namespace tarvon::sql

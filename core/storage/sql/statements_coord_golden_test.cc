// Renders every coordination and record statement in both dialects and
// diffs the listing against testdata/statements_coord.golden, so a reviewer
// reads the SQL itself; TARVON_UPDATE_GOLDEN=1 rewrites the file instead.
// Also checks the rendering invariants over every case and over the fixed
// PostgreSQL texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/storage/sql/catalog_coord.h"
#include "core/storage/sql/catalog_periodic.h"
#include "core/storage/sql/catalog_records.h"
#include "core/storage/sql/catalog_topics.h"
#include "core/storage/sql/catalog_coord_golden_cases.h"

namespace tarvon::sql {
namespace {

// Turns a fixed set of builder calls with sample arguments into named cases, each able to render
// its SQL for a given dialect. The add_ functions append to one vector, coord_golden_cases joins
// them, and every call builds the list anew, so the tests share no state. One test writes the
// cases and the fixed PostgreSQL texts into a listing and compares it with the stored one; the
// others check names, placeholders and binds. Both dialects are rendered without a look at a
// case's only field, so a case added here must render in both.
constexpr const char* kGoldenPath = TARVON_SOURCE_DIR "/core/storage/sql/testdata/statements_coord.golden";

// An absent optional argument, whose meaning depends on the builder: the labels read "default
// scope" for periodic_tasks_list_select and workers_by_namespace_select, "every namespace" for
// periodic_tasks_due_select and task_logs_by_job_select, and "no cursor" for the message reads.
const std::optional<std::string> kNone;

// The order of the push_back calls is the order of the listing, so moving a line changes the
// golden text even when no SQL changed. A second case for a builder needs its own variant label,
// or CaseNamesAreUnique fails.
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

// The sample names topic-orders and sub-audit contain a hyphen, so expect_no_value_text can tell a
// spliced value from ordinary names such as topic or subscription_name.
void add_topics(std::vector<GoldenCase>& out) {
  out.push_back(list_case("topic_subscriptions_select_columns", "", topic_subscriptions_select_columns()));
  out.push_back(list_case("topic_subscriptions_topic_name_columns", "", topic_subscriptions_topic_name_columns()));
  out.push_back(list_case("topic_subscriptions_topic_cursor_columns", "", topic_subscriptions_topic_cursor_columns()));
  out.push_back(list_case("topic_subscriptions_topic_name_cursor_columns", "",
                          topic_subscriptions_topic_name_cursor_columns()));
  out.push_back(list_case("topics_select_columns", "", topics_select_columns()));
  out.push_back(fragment_case("log_subscription_match", "", log_subscription_match("topic-orders", "sub-audit")));
  out.push_back(statement_case("topic_subscriptions_list_select", "", topic_subscriptions_list_select()));
  out.push_back(statement_case("topic_subscriptions_active_select", "",
                               topic_subscriptions_active_select("topic-orders")));
  out.push_back(statement_case("topic_subscriptions_cursor_select", "",
                               topic_subscriptions_cursor_select("topic-orders", "sub-audit")));
  out.push_back(statement_case("topic_subscriptions_log_exists_select", "",
                               topic_subscriptions_log_exists_select("topic-orders", "sub-audit")));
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
  out.push_back(fragment_case("topic_messages_join_deliveries_on", "ON condition",
                              topic_messages_join_deliveries_on("sub-audit").on));
  out.push_back(statement_case("topic_messages_lease_select", "",
                               topic_messages_lease_select("topic-orders", "sub-audit", 1700000000123, 25)));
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
  // Two ids rather than one, so the listing shows how several values are bound in each dialect.
  // SQLite must not get them as one TextArray.
  out.push_back(statement_case("topic_deliveries_acked_counts_select", "two ids",
                               topic_deliveries_acked_counts_select("topic-orders", {"msg-a01", "msg-b02"}, true)));
  // With no ids the statement still has to render, and with exactly one bind per placeholder in
  // both dialects.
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
  out.push_back(statement_case("periodic_tasks_due_select", "every namespace",
                               periodic_tasks_due_select(1700000000123, kNone)));
  out.push_back(statement_case("periodic_tasks_due_select", "namespace",
                               periodic_tasks_due_select(1700000000123, "ns-blue")));
  // Two optional filters, task and namespace, give 2 x 2 = 4 shapes, and the four cases cover them
  // all. A bind lost or swapped in one shape need not show in another.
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
  out.push_back(ordering_case("replay_history_newest_first", replay_history_newest_first()));
  out.push_back(statement_case("replay_history_by_original_select", "", replay_history_by_original_select("job-orig")));
  out.push_back(list_case("task_logs_select_columns", "", task_logs_select_columns()));
  out.push_back(statement_case("task_logs_by_job_select", "every namespace",
                               task_logs_by_job_select("job-orig", kNone)));
  out.push_back(statement_case("task_logs_by_job_select", "namespace", task_logs_by_job_select("job-orig", "ns-blue")));
  // The braces hold, in order, the since instant, task, level, namespace and limit; an empty pair
  // leaves that filter off. Of the eight combinations of three filters, five are listed: none,
  // each one alone, and all three together, which also fixes the order of their binds.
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

// Forwards to a function defined below, outside the unnamed namespace, so that other translation
// units can link to it. The caller gets a fresh vector each time.
std::vector<GoldenCase> coord_cases() { return coord_golden_cases(); }

}  // namespace

std::vector<GoldenCase> coord_golden_cases() {
  std::vector<GoldenCase> out;
  add_coord(out);
  add_topics(out);
  add_messages(out);
  add_periodic(out);
  add_records(out);
  return out;
}

// Keeps complete statements by rendering each case for PostgreSQL and testing how the text begins,
// because the helpers do not record which of them made a case. The test comes before the move, as
// a moved-from case must not be rendered.
std::vector<GoldenCase> coord_golden_statement_cases() {
  std::vector<GoldenCase> out;
  for (GoldenCase& c : coord_golden_cases()) {
    if (c.render(Dialect::Postgres).sql.starts_with("SELECT ")) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// These texts exist for PostgreSQL alone, so they are held already rendered instead of as a
// GoldenCase, which the tests here render in both dialects.
struct RawCase {
  std::string name;
  Rendered rendered;
};

// Kept apart from the catalogue cases because a marker may repeat in these texts, which the strict
// numbering check in EveryCaseKeepsTheRenderingInvariants would reject.
// FixedPostgresTextsBindEveryMarker applies a looser rule to them.
std::vector<RawCase> raw_cases() {
  return {{"pg_rate_limits_ensure_bucket", pg_rate_limits_ensure_bucket("bucket-api", 10.0, 2.5, 1700000000123)},
          {"pg_rate_limits_lock_bucket", pg_rate_limits_lock_bucket("bucket-api")},
          {"pg_distributed_locks_lock_row", pg_distributed_locks_lock_row("tarvon:reaper")},
          {"pg_advisory_xact_lock", pg_advisory_xact_lock(1234567)}};
}

// Lists one type per bind in placeholder order. A null keeps its type and gains the word NULL,
// since PostgreSQL parameters are typed even when null. The values stay out of the listing, so it
// shows the shape of a call and not its samples.
std::string bind_types(const Rendered& r) {
  if (r.binds.empty()) return "(none)";
  std::string out;
  for (const Bind& b : r.binds) {
    if (!out.empty()) out += ", ";
    out += bind_type_name(b.type());
    if (b.is_null()) out += " NULL";
  }
  return out;
}

// The two labels that listing passes for catalogue cases are both ten characters wide, so the SQL
// of each dialect starts in the same column and is easy to compare.
void append(std::string& out, const char* label, const Rendered& r) {
  out += label + r.sql + "\n";
  out += "  binds: " + bind_types(r) + "\n";
  out += std::string("  cache: ") + (r.cacheable ? "yes" : "no") + "\n";
}

std::string listing() {
  std::string out =
      "# Every coordination and record statement, per dialect and variant: its SQL, its bind types in\n"
      "# placeholder order and whether it may be kept prepared. Regenerate with TARVON_UPDATE_GOLDEN=1.\n";
  for (const GoldenCase& c : coord_cases()) {
    out += "\n== " + c.name + (c.variant.empty() ? "" : " [" + c.variant + "]") + "\n";
    append(out, "sqlite:   ", c.render(Dialect::Sqlite));
    append(out, "postgres: ", c.render(Dialect::Postgres));
  }
  out += "\n# Fixed PostgreSQL texts, sent as they stand.\n";
  for (const RawCase& c : raw_cases()) {
    out += "\n== " + c.name + "\n";
    append(out, "postgres: ", c.rendered);
  }
  return out;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StatementsCoordGoldenTest, ListingMatchesTheGoldenFile) {
  const std::string now = listing();
  const char* update = std::getenv("TARVON_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites; unset, empty or true goes on to the comparison. The run is
  // marked as skipped so that a rewrite does not count as a passed check.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(kGoldenPath, std::ios::binary) << now;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  const std::string golden = read_file(kGoldenPath);
  if (golden == now) return;
  std::istringstream a(golden), b(now);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    // The flags are compared too, because a stream that has just ended leaves an empty string,
    // which would equal a blank line in the longer text. FAIL leaves the test, so only the first
    // difference is reported.
    if (la != lb || more_a != more_b) {
      FAIL() << "statements_coord.golden differs at line " << line << "\n  golden:   " << (more_a ? la : "<end>")
             << "\n  rendered: " << (more_b ? lb : "<end>")
             << "\nIf the change is intended, rerun with TARVON_UPDATE_GOLDEN=1 and review the diff.";
    }
  }
}

TEST(StatementsCoordGoldenTest, CaseNamesAreUnique) {
  std::set<std::string> seen;
  // The key joins name and variant, so one builder may appear under several labels. Equal keys
  // would give two identical headings in the listing and an ambiguous SCOPED_TRACE.
  for (const GoldenCase& c : coord_cases()) {
    EXPECT_TRUE(seen.insert(c.name + " [" + c.variant + "]").second) << c.name << " " << c.variant;
  }
}

// "?" placeholders outside quoted identifiers.
size_t sqlite_placeholders(const std::string& sql) {
  size_t n = 0;
  bool in_ident = false;
  for (char c : sql) {
    // A doubled backtick inside a name toggles the flag twice and leaves it as it was, so the rest
    // of that name is still skipped.
    if (c == '`') in_ident = !in_ident;
    if (!in_ident && c == '?') ++n;
  }
  return n;
}

// The $n numbers in text order, outside quoted identifiers.
std::vector<int> postgres_placeholders(const std::string& sql) {
  std::vector<int> out;
  bool in_ident = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '"') in_ident = !in_ident;
    if (in_ident || sql[i] != '$') continue;
    // Digits are gathered as a decimal number, so $12 gives 1 and then 1 * 10 + 2 = 12. A $
    // without digits gives 0, which both tests reject because their numbering starts at 1.
    int n = 0;
    size_t k = i + 1;
    while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) n = n * 10 + (sql[k++] - '0');
    out.push_back(n);
  }
  return out;
}

// Texts that would betray a value spliced into the SQL.
std::vector<std::string> value_texts(const Bind& b) {
  if (b.is_null()) return {};
  switch (b.type()) {
    case BindType::Text:
    case BindType::Bytes:
      // Texts of one or two characters are left out, since they could occur in ordinary SQL by
      // chance; id would match inside many words.
      return b.as_string().size() >= 3 ? std::vector<std::string>{b.as_string()} : std::vector<std::string>{};
    case BindType::Int64:
      // A number is searched for only when it has at least four digits, so 1700000000123 is and a
      // limit of 50 is not: short digit runs can turn up in markers or literals.
      return b.as_int64() >= 1000 || b.as_int64() <= -1000 ? std::vector<std::string>{std::to_string(b.as_int64())}
                                                          : std::vector<std::string>{};
    case BindType::TextArray: {
      std::vector<std::string> out;
      for (const auto& s : b.as_text_array()) {
        if (s.size() >= 3) out.push_back(s);
      }
      return out;
    }
    default:
      return {};
  }
}

// The search covers the whole SQL, quoted identifiers included. A sample value must therefore not
// be part of a table or column name: a text bind of status could fail here even though it was
// bound correctly.
void expect_no_value_text(const Rendered& r) {
  for (const Bind& b : r.binds) {
    for (const std::string& v : value_texts(b)) EXPECT_EQ(r.sql.find(v), std::string::npos) << v << " in " << r.sql;
  }
}

TEST(StatementsCoordGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  for (const GoldenCase& c : coord_cases()) {
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    const Rendered lite = c.render(Dialect::Sqlite);
    EXPECT_EQ(sqlite_placeholders(lite.sql), lite.binds.size()) << lite.sql;
    EXPECT_EQ(lite.sql.find('$'), std::string::npos) << lite.sql;
    for (const Bind& b : lite.binds) {
      // SQLite has no array type to bind, so a list has to reach it in another form.
      EXPECT_NE(b.type(), BindType::TextArray);
      EXPECT_NE(b.type(), BindType::Int32Array);
    }
    const Rendered pg = c.render(Dialect::Postgres);
    const std::vector<int> numbers = postgres_placeholders(pg.sql);
    ASSERT_EQ(numbers.size(), pg.binds.size()) << pg.sql;
    // Catalogue statements number their markers in text order without repeats, so the first must
    // be $1 and the second $2. Either $2 before $1 or $1 used twice fails, which keeps the binds
    // in the order the text names them.
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1)) << pg.sql;
    EXPECT_EQ(pg.sql.find('?'), std::string::npos) << pg.sql;
    // Catalogue reads must not take row locks with this clause. The fixed texts are not held to
    // the rule, as this loop does not visit them.
    EXPECT_EQ(pg.sql.find("FOR UPDATE"), std::string::npos) << pg.sql;
    expect_no_value_text(lite);
    expect_no_value_text(pg);
  }
}

// A fixed text may name a marker twice ($2 fills two columns of the bucket
// insert), but every bind has its marker and no marker lacks a bind.
TEST(StatementsCoordGoldenTest, FixedPostgresTextsBindEveryMarker) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<int> numbers = postgres_placeholders(c.rendered.sql);
    const std::set<int> distinct(numbers.begin(), numbers.end());
    // Must stop the test when there is no marker, because the lines below dereference begin and
    // rbegin, which an empty set does not allow.
    ASSERT_FALSE(distinct.empty());
    // Smallest 1, largest equal to the bind count and as many distinct numbers as binds together
    // rule out gaps. Markers 1, 2, 2, 3 reduce to three numbers and pass with three binds, while
    // 1, 3 with two binds fails on the largest.
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), static_cast<int>(c.rendered.binds.size()));
    EXPECT_EQ(distinct.size(), c.rendered.binds.size());
    EXPECT_EQ(c.rendered.sql.find('?'), std::string::npos);
    expect_no_value_text(c.rendered);
  }
}

}  // namespace
}  // namespace tarvon::sql

/*
 * Pins the SQL of the job store's migrations without opening a database. The tests take the list
 * from list_migrations(), build the statements for SQLite and PostgreSQL, and compare names,
 * counts, selected texts and finally the whole output with a golden file. One test also rewrites
 * PostgreSQL text into SQLite spelling to show that the two differ only where they are meant to. A
 * deliberate change to a migration therefore usually needs edits here as well as a new golden
 * file.
 */
#include "core/migrations/job_migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/testing/source_dir.h"

namespace tarvon {
namespace {

constexpr auto kSqliteDialect = SqlDialect::Sqlite;
constexpr auto kPgDialect = SqlDialect::Postgres;

// One row per migration, with the number of statements for each dialect; 0 means that the
// migration does nothing on that database.
struct Expected {
  const char* name;
  size_t sqlite_count;
  size_t pg_count;
};

// Rows stand in list order because the test pairs them with the migrations by position. The 81 of
// 0001 is 17 tables, 36 columns, 26 indexes, one update and one drop.
const Expected kExpected[] = {
    {"0001_initial", 81, 81},
    {"0002_scaling_indexes", 2, 2},
    {"0003_retention_indexes", 4, 4},
    {"0004_postgres_tuning", 0, 8},
    {"0005_topic_messages", 5, 5},
    {"0006_topics", 1, 1},
    {"0007_topic_deliveries", 2, 2},
    {"0008_observability_namespace", 4, 4},
    {"0009_worker_sdk", 2, 2},
    {"0010_debounce", 2, 2},
    {"0011_dlq_shed", 3, 3},
    {"0012_worker_registry_fingerprint", 1, 1},
    {"0013_job_steps", 4, 4},
    {"0014_dead_letter_origin", 1, 1},
    {"0015_dead_letter_job_metadata", 1, 1},
    {"0016_claim_epoch", 1, 1},
    {"0017_unique_key_namespace", 3, 3},
    {"0018_periodic_task_namespace", 5, 5},
    {"0019_claim_settle_deadline", 1, 1},
    {"0020_queue_state_namespace", 5, 5},
    {"0021_worker_namespace", 1, 1},
    {"0022_audit_log", 4, 4},
    {"0023_jobs_namespace_status", 1, 1},
    {"0024_namespace_row_trim", 2, 2},
    {"0025_job_enqueued_by", 3, 3},
    {"0026_audit_principal_kind", 1, 1},
    {"0027_audit_access", 2, 2},
    {"0028_jobs_due_order", 1, 1},
    {"0029_jobs_debounce_pending", 1, 1},
    {"0030_drop_prefix_indexes", 2, 2},
    {"0031_archive_newest_first", 0, 4},
    {"0032_jobs_blocked", 4, 4},
    {"0033_jobs_task_ready", 1, 1},
    {"0034_jobs_claim_scope", 0, 4},
    {"0035_worker_identity", 6, 7},
    {"0036_jobs_claim_tiebreak", 0, 4},
    {"0037_jobs_claim_pending", 0, 4},
    {"0038_worker_process_identity", 1, 1},
    {"0039_worker_run_token", 1, 1},
    {"0040_task_metrics_job_id", 1, 1},
    {"0041_jobs_status_running_first", 10, 0},
};

TEST(JobMigrationsTest, NamesAndStatementCountsInListOrder) {
  auto list = list_migrations();
  // Stops the test on a length mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(list.size(), std::size(kExpected));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name(), kExpected[i].name);
    EXPECT_EQ(list[i].up(kSqliteDialect).size(), kExpected[i].sqlite_count) << kExpected[i].name;
    EXPECT_EQ(list[i].up(kPgDialect).size(), kExpected[i].pg_count) << kExpected[i].name;
    if (i > 0) {
      // The strict comparison catches a repeated name as well as one out of order.
      EXPECT_LT(list[i - 1].name(), list[i].name());
    }
  }
}

// A migration whose claim index each database writes in its own shape:
// how many statements it has, and which one is that index.
struct ClaimIndexShape {
  std::string_view migration;
  // Checked before at is used as an index, so a shortened migration fails the test instead of
  // reading past the end.
  size_t statements;
  // Zero-based position of the index statement, the same in both dialects.
  size_t at;
  const char* sqlite;
  const char* postgres;
};

// In these three, SQLite has namespace third, ahead of the sort columns, while PostgreSQL puts it
// last, after an added id.
constexpr ClaimIndexShape kClaimIndexShapes[] = {
    {"0028_jobs_due_order", 1, 0,
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_due\" ON \"jobs\" (\"queue\", \"status\", \"namespace\", \"priority\" DESC, "
     "\"scheduled_at\")",
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_due\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, \"scheduled_at\", "
     "\"id\", \"namespace\")"},
    // The blocked mark among the equalities.
    {"0032_jobs_blocked", 4, 2,
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_ready\" ON \"jobs\" (\"queue\", \"status\", \"namespace\", \"blocked\", "
     "\"priority\" DESC, \"scheduled_at\")",
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_ready\" ON \"jobs\" (\"queue\", \"status\", \"blocked\", \"priority\" DESC, "
     "\"scheduled_at\", \"id\", \"namespace\")"},
    // The per-task index, as the claim's index has it.
    {"0033_jobs_task_ready", 1, 0,
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_task_ready\" ON \"jobs\" (\"queue\", \"status\", \"namespace\", \"blocked\", "
     "\"task_name\", \"priority\" DESC, \"scheduled_at\")",
     "CREATE INDEX IF NOT EXISTS \"idx_jobs_task_ready\" ON \"jobs\" (\"queue\", \"status\", \"blocked\", \"task_name\", "
     "\"priority\" DESC, \"scheduled_at\", \"id\", \"namespace\")"},
};

TEST(JobMigrationsTest, UpIsStableAndDialectsDifferOnlyInTypesAndAddColumn) {
  for (const auto& m : list_migrations()) {
    // Two separate calls must give equal lists, so an up step may not depend on state left by an
    // earlier call.
    EXPECT_EQ(m.up(kSqliteDialect), m.up(kSqliteDialect)) << m.name();
    EXPECT_EQ(m.up(kPgDialect), m.up(kPgDialect)) << m.name();
    // PostgreSQL-only statements: storage settings (0035 writes the
    // rebuilt workers table's again) and index shapes; SQLite-only: the
    // order of its status indexes (0041).
    if (m.name() == "0004_postgres_tuning" || m.name() == "0031_archive_newest_first" ||
        m.name() == "0034_jobs_claim_scope" || m.name() == "0035_worker_identity" ||
        m.name() == "0036_jobs_claim_tiebreak" || m.name() == "0037_jobs_claim_pending" ||
        m.name() == "0041_jobs_status_running_first") {
      // These lists differ in length or content, so a pairwise comparison can't hold; 0035, for
      // instance, has 6 statements against 7. The repeat check above has already covered them, and
      // the golden test still pins their text.
      continue;
    }
    auto lite = m.up(kSqliteDialect);
    auto pg = m.up(kPgDialect);
    // The claim's indexes: each database's own shape (its tie-break and
    // where the namespace test can stand); the other statements of these
    // migrations are written alike.
    const auto shape = std::ranges::find(kClaimIndexShapes, m.name(), &ClaimIndexShape::migration);
    // Migrations without an entry in the table skip this block and have their full lists compared.
    if (shape != std::ranges::end(kClaimIndexShapes)) {
      ASSERT_EQ(lite.size(), shape->statements) << m.name();
      ASSERT_EQ(pg.size(), shape->statements) << m.name();
      EXPECT_EQ(lite[shape->at].sql, shape->sqlite) << m.name();
      EXPECT_EQ(pg[shape->at].sql, shape->postgres) << m.name();
      // Taking the index out of both lists at the same place keeps the rest paired. For 0032,
      // position 2 goes and the old statement 3 becomes 2, so a failure below reports the
      // shortened position.
      lite.erase(lite.begin() + static_cast<std::ptrdiff_t>(shape->at));
      pg.erase(pg.begin() + static_cast<std::ptrdiff_t>(shape->at));
    }
    // The loop indexes pg by the length of lite, so the lengths must agree first.
    ASSERT_EQ(lite.size(), pg.size());
    for (size_t i = 0; i < lite.size(); ++i) {
      EXPECT_EQ(lite[i].kind, pg[i].kind);
      // Undo the PostgreSQL spellings; what remains must be the SQLite text.
      std::string text = pg[i].sql;
      // The leading space keeps a match to a type that follows a space, not to the start of a
      // quoted name. Only the first entry spells out std::pair; the other braces convert to that
      // type.
      for (auto [from, to] : {std::pair{"ADD COLUMN IF NOT EXISTS", "ADD COLUMN"}, {" bytea", " blob"},
                              {" bigint", " integer"}, {" double precision", " double"}, {" bool", " boolean"}}) {
        // The search resumes one character after the last match. Since " boolean" itself starts
        // with " bool", searching again from the same place would find the replacement and never
        // end.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
          text.replace(at, std::string_view(from).size(), to);
        }
      }
      // SQLite writes blob(1) for the result column where PostgreSQL has plain bytea, a difference
      // the type table above can't undo.
      if (lite[i].sql.find("blob(1)") != std::string::npos) {
        // 13 is the length of "result" blob: 8 characters with the quotes, a space and 4 more. If
        // the column isn't found, replace() throws and the test fails.
        text.replace(text.find("\"result\" blob"), 13, "\"result\" blob(1)");
      }
      EXPECT_EQ(lite[i].sql, text) << m.name() << " #" << i;
    }
  }
}

// Calls the three steps separately, which fixes where their statements fall in 0001: tables at 0
// to 16, columns at 17 to 52, indexes at 53 to 78.
TEST(JobMigrationsTest, InitialStepsHaveTheirSizesAndKinds) {
  std::vector<MigrationStatement> tables, columns, indexes;
  create_core_tables(kPgDialect, tables);
  add_missing_columns(kPgDialect, columns);
  create_initial_indexes(kPgDialect, indexes);
  EXPECT_EQ(tables.size(), 17u);
  EXPECT_EQ(columns.size(), 36u);
  EXPECT_EQ(indexes.size(), 26u);
  // Column additions carry their own kind because SQLite has no IF NOT EXISTS for them, so the
  // text alone can't say that an existing column is acceptable.
  for (const auto& s : columns) EXPECT_EQ(s.kind, StatementKind::AddColumn) << s.sql;
  for (const auto& s : tables) EXPECT_EQ(s.kind, StatementKind::Plain);
  for (const auto& s : indexes) EXPECT_EQ(s.kind, StatementKind::Plain);
}

// Returns one statement of a named migration by zero-based position. An unknown name or a position
// past the end throws std::out_of_range, which fails the calling test.
const MigrationStatement& statement(std::string_view name, SqlDialect d, size_t at) {
  // Holds the built lists so that the returned reference outlives the call. When this outer vector
  // grows, the inner vectors are moved and keep their elements in place, so earlier references
  // stay valid too.
  static std::vector<std::vector<MigrationStatement>> keep;
  for (const auto& m : list_migrations()) {
    if (m.name() == name) {
      keep.push_back(m.up(d));
      return keep.back().at(at);
    }
  }
  throw std::out_of_range("no such migration");
}

// Statements whose text the schema's readers depend on, written out in full.
TEST(JobMigrationsTest, KeyStatementsReadAsWritten) {
  // The index counts from 0 within one migration and dialect. In 0001, 17 + 36 + 2 skips the
  // tables and columns and lands on the third index, 79 is the has_deps update and 80 the final
  // drop.
  const struct {
    const char* migration;
    SqlDialect dialect;
    size_t index;
    const char* sql;
  } cases[] = {
      {"0001_initial", kPgDialect, 16,
       "CREATE TABLE IF NOT EXISTS \"topic_subscriptions\" ( \"topic\" text NOT NULL, \"subscription_name\" text "
       "NOT NULL, \"task_name\" text NOT NULL, \"queue\" text NOT NULL DEFAULT 'default', \"active\" bool NOT "
       "NULL DEFAULT TRUE, \"durable\" bool NOT NULL DEFAULT TRUE, \"owner_worker_id\" text, \"created_at\" "
       "bigint NOT NULL, \"priority\" integer, \"max_retries\" integer, \"timeout_ms\" bigint, PRIMARY KEY "
       "(\"topic\", \"subscription_name\") )"},
      {"0001_initial", kSqliteDialect, 17 + 36 + 2,
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON \"jobs\" (\"unique_key\") WHERE "
       "\"unique_key\" IS NOT NULL AND \"status\" IN (0, 1)"},
      {"0001_initial", kPgDialect, 79,
       "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\") WHERE "
       "\"status\" = 0 AND (\"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\")))"},
      {"0001_initial", kSqliteDialect, 80, "DROP TABLE IF EXISTS \"job_payloads\""},
      {"0004_postgres_tuning", kPgDialect, 0, "ALTER TABLE jobs SET (fillfactor = 85)"},
      {"0004_postgres_tuning", kPgDialect, 7,
       "ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = "
       "1000, autovacuum_analyze_scale_factor = 0.02)"},
      {"0011_dlq_shed", kSqliteDialect, 2,
       "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' "
       "ESCAPE '\\' OR \"error\" LIKE 'rate\\_limit:%' ESCAPE '\\')"},
      {"0017_unique_key_namespace", kPgDialect, 1, "DROP INDEX IF EXISTS \"idx_jobs_unique_key\""},
      {"0017_unique_key_namespace", kPgDialect, 2,
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
       "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"},
      {"0020_queue_state_namespace", kSqliteDialect, 1,
       "INSERT INTO \"queue_state_ns\" (\"queue_name\", \"paused\", \"paused_at\") SELECT \"queue_name\", "
       "\"paused\", \"paused_at\" FROM \"queue_state\""},
      {"0020_queue_state_namespace", kSqliteDialect, 3, "ALTER TABLE \"queue_state_ns\" RENAME TO \"queue_state\""},
      {"0027_audit_access", kPgDialect, 0,
       "ALTER TABLE \"audit_log\" ADD COLUMN IF NOT EXISTS \"access\" text NOT NULL DEFAULT 'write'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement(c.migration, c.dialect, c.index).sql, c.sql) << c.migration << " #" << c.index;
  }
  // Looks only for the column's type, leaving the rest of the statement to the golden test.
  EXPECT_EQ(statement("0013_job_steps", kSqliteDialect, 0).sql.find("\"result\" blob(1)") != std::string::npos, true);
}

// Every statement of every migration in both dialects, as a reviewer reads
// them. Regenerate with TARVON_UPDATE_GOLDEN=1 after a deliberate change.
TEST(JobMigrationsTest, GoldenTextOfEveryStatement) {
  std::ostringstream out;
  for (const auto& m : list_migrations()) {
    // Both dialects get a heading even when the migration has no statements for one of them, so an
    // empty list is visible in the file.
    for (auto [dialect, label] : {std::pair{kSqliteDialect, "sqlite"}, {kPgDialect, "postgres"}}) {
      out << "== " << m.name() << " " << label << "\n";
      for (const auto& s : m.up(dialect)) {
        // Any kind other than Plain and AddColumn is printed as drop, so a new kind needs its own
        // branch here.
        const char* kind = s.kind == StatementKind::Plain ? "plain" : s.kind == StatementKind::AddColumn ? "add" : "drop";
        out << kind << ": " << s.sql << "\n";
      }
    }
  }
  const std::string path = testing_support::source_dir() + "/core/migrations/testdata/job_migrations.golden";
  // Only the presence of the variable counts; setting it to 0 also rewrites the file.
  if (std::getenv("TARVON_UPDATE_GOLDEN")) {
    // The temporary stream is closed at the end of this line, so the text is on file before it is
    // read back below.
    std::ofstream(path) << out.str();
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  // Compares the whole text at once. In an update run the file was just written from the same
  // text, so a match then says nothing about the change itself.
  EXPECT_EQ(golden.str(), out.str());
}

}  // namespace
}  // namespace tarvon

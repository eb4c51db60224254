// Runs every coordination and record statement on a live PostgreSQL server
// with its typed parameters, so a text the server rejects, a parameter type
// that does not fit its column or an array bind that does not work fails
// here. The tables are the job store's, made by its migrations in a schema
// of the test's own. Needs TARVON_TEST_PG_URL; skips without it, except
// where servers are required (CI, scripts/test.sh).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/db/postgres/pg_session.h"
#include "core/testing/test_db.h"
#include "core/testing/test_support.h"
#include "core/sql/catalog_coord.h"
#include "core/sql/catalog_coord_golden_cases.h"
#include "core/sql/catalog_topics.h"

namespace tarvon::sql {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// PostgreSQL's text form of one parameter; the type travels as its OID.
std::string pg_text(const Bind& b) {
  // Each case writes the input syntax PostgreSQL parses for that type. A null has no text form
  // here, so run() tests for it before calling.
  switch (b.type()) {
    case BindType::Text:
      return b.as_string();
    case BindType::Bytes: {
      std::string out = "\\x";
      char hex[3];
      // Reading the bytes as unsigned keeps values from 0x80 up from turning negative when passed
      // to snprintf. Each byte gives two digits, and the third place in hex holds the terminator:
      // the bytes 00 ff become \x00ff.
      for (unsigned char c : b.as_string()) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
      }
      return out;
    }
    case BindType::Int64:
      return std::to_string(b.as_int64());
    case BindType::Int32:
      return std::to_string(b.as_int32());
    case BindType::Bool:
      return b.as_bool() ? "t" : "f";
    case BindType::Double: {
      char buf[64];
      // Seventeen significant digits are enough for any double to read back as the same value.
      std::snprintf(buf, sizeof buf, "%.17g", b.as_double());
      return buf;
    }
    case BindType::TextArray: {
      std::string out = "{";
      for (const std::string& s : b.as_text_array()) {
        // A length above 1 means an element already follows the opening brace, so the first
        // element gets no comma and an empty array stays {}.
        if (out.size() > 1) out += ",";
        out += '"';
        for (char c : s) {
          // Elements are always quoted, which keeps commas, braces, empty strings and the word
          // NULL literal. Inside the quotes only a quote or a backslash needs escaping: a"b is
          // written as "a\"b".
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      }
      return out + "}";
    }
    case BindType::Int32Array: {
      std::string out = "{";
      for (int32_t v : b.as_int32_array()) out += (out.size() > 1 ? "," : "") + std::to_string(v);
      return out + "}";
    }
  }
  return {};
}

// Sends rendered statements straight through libpq and returns the rows as text, so a test sees
// the server's own verdict on text and parameter types. conn_ is borrowed from the base fixture's
// connection and is not closed here.
class CatalogCoordPgTest : public testing_support::PgMigratedSchemaFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgMigratedSchemaFixture::SetUp());
    // A skip in the base SetUp is not a fatal failure, so the line above lets it through; without
    // this check the code would go on to use a connection that may not exist.
    if (IsSkipped()) return;
    conn_ = conn().raw();
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // no "drop cascades" chatter
  }

  void exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(res);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(res) << "\n" << sql;
    PQclear(res);
  }

  // Runs one statement with explicit parameter types, so the server does not infer them. An error
  // fails the test but does not stop it, and the result is then empty, as it is for a command that
  // returns no rows.
  Rows run(const Rendered& r) {
    std::vector<std::string> texts;
    std::vector<Oid> types;
    for (const Bind& b : r.binds) {
      texts.push_back(b.is_null() ? std::string() : pg_text(b));
      types.push_back(pg_type_oid(b.type()));
    }
    std::vector<const char*> values;
    // The pointers are taken only after texts is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling. A null bind is sent as a null pointer but
    // keeps its declared type.
    for (size_t i = 0; i < texts.size(); ++i) values.push_back(r.binds[i].is_null() ? nullptr : texts[i].c_str());
    PGresult* res = PQexecParams(conn_, r.sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                                 nullptr, nullptr, 0);
    Rows out;
    const ExecStatusType st = PQresultStatus(res);
    EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << PQresultErrorMessage(res) << "\n" << r.sql;
    for (int i = 0; st == PGRES_TUPLES_OK && i < PQntuples(res); ++i) {
      std::vector<std::string> row;
      // PQgetvalue gives an empty string for SQL NULL, so the null test is what tells the two
      // apart.
      for (int c = 0; c < PQnfields(res); ++c) row.push_back(PQgetisnull(res, i, c) ? "NULL" : PQgetvalue(res, i, c));
      out.push_back(std::move(row));
    }
    PQclear(res);
    return out;
  }

  Rows rows(const Statement& s) { return run(render(s, Dialect::Postgres)); }

  PGconn* conn_ = nullptr;
};

TEST_F(CatalogCoordPgTest, EveryStatementRunsWithItsTypedParameters) {
  const std::vector<GoldenCase> cases = coord_golden_statement_cases();
  // Guards against a listing that came back short or empty, which the loop would otherwise pass
  // without running much.
  ASSERT_GT(cases.size(), 40u);
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    // The rows are ignored; the check is the status expectation inside run(), and the trace above
    // names the case that failed.
    run(c.render(Dialect::Postgres));
  }
}

TEST_F(CatalogCoordPgTest, LeaseAndAckedCountsSelectTheSameRowsAsOnSqlite) {
  // Four messages on one topic. For audit, m1 is acked, m2 has a lease ending at 1000, m3 has one
  // ending at 1001, and m4 has no delivery at all, only one for mail.
  exec(
      "INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, expires_at) VALUES "
      "('m1', 'orders', '\\x00', NULL, NULL, 1, NULL), ('m2', 'orders', '\\x00', "
      "NULL, NULL, 1, NULL), ('m3', 'orders', '\\x00', NULL, NULL, 1, NULL), ('m4', 'orders', '\\x00', NULL, NULL, "
      "1, NULL);"
      "INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, lease_expires_at, "
      "delivered_at) VALUES ('orders', 'audit', 'm1', TRUE, 1, 0, 0), ('orders', 'audit', 'm2', "
      "FALSE, 1, 1000, 0), ('orders', 'audit', 'm3', FALSE, 1, 1001, 0), ('orders', 'mail', 'm4', TRUE, 1, 0, 0), "
      "('orders', 'mail', 'm1', TRUE, 1, 0, 0)");
  // At 1000 the lease on m2 has just run out and m4 was never delivered to audit, so both are
  // offered; m1 is acked and m3 is held for one more millisecond.
  Rows leased = rows(topic_messages_lease_select("orders", "audit", 1000, 10));
  ASSERT_EQ(leased.size(), 2u);
  EXPECT_EQ(leased[0][0], "m2");
  EXPECT_EQ(leased[1][0], "m4");
  // m1 is acked by audit and mail, m4 by mail alone. m9 has no deliveries and yields no row rather
  // than a zero.
  Rows counts = rows(topic_deliveries_acked_counts_select("orders", {"m1", "m4", "m9"}, true));
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (Rows{{"m1", "2"}, {"m4", "1"}}));
  // An empty id list must still be a statement the server accepts, matching nothing.
  EXPECT_TRUE(rows(topic_deliveries_acked_counts_select("orders", {}, true)).empty());
}

TEST_F(CatalogCoordPgTest, FixedTextsCreateAFullBucketAndLockRows) {
  // The row lock and the advisory lock last until the transaction ends, so the steps share one
  // explicit transaction.
  exec("BEGIN");
  run(pg_rate_limits_ensure_bucket("api", 10.0, 2.5, 1700000000000));
  run(pg_rate_limits_ensure_bucket("api", 99.0, 9.0, 1700000000999));  // an existing bucket stays
  // Still the first call's values: tokens and max_tokens both 10, with the second call's 99, 9 and
  // later instant discarded.
  EXPECT_EQ(run(pg_rate_limits_lock_bucket("api")), (Rows{{"api", "10", "10", "2.5", "1700000000000"}}));
  EXPECT_TRUE(run(pg_distributed_locks_lock_row("tarvon:reaper")).empty());
  // A negative key shows that the parameter is taken as a signed 64-bit integer.
  run(pg_advisory_xact_lock(-42));
  exec("COMMIT");
}

}  // namespace
}  // namespace tarvon::sql

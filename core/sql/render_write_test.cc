// Rendering rules of INSERT, UPDATE and DELETE: DEFAULT against omission,
// conflict clauses, multi-row inserts and the cache answers.
#include <gtest/gtest.h>

#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

namespace t = col::topics;

// The trailing true marks retention_ms as an optional slot, which is what allows it to have no
// value. The other three columns are always bound.
InsertRow topic_row(std::optional<int64_t> retention) {
  return {{t::name, Bind::text("topic-a")},
          {t::mode, Bind::text("log")},
          {t::retention_ms, retention ? std::optional<Bind>(Bind::int64(*retention)) : std::nullopt, true},
          {t::created_at, Bind::int64(1700000000000)}};
}

// A one-row insert without conflict clause or RETURNING; tests that need those add them to the
// result.
Insert topic_insert(std::optional<int64_t> retention) {
  Insert s;
  s.table = Table::topics;
  s.rows = {topic_row(retention)};
  return s;
}

TEST(RenderWriteTest, AbsentOptionalValueIsDefaultOnPostgresAndLeftOutOnSqlite) {
  const Rendered pg = render(topic_insert(std::nullopt), Dialect::Postgres);
  // DEFAULT uses no placeholder, so created_at moves up to $3 and three binds remain for four
  // columns.
  EXPECT_EQ(pg.sql,
            "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES "
            "($1, $2, DEFAULT, $3)");
  EXPECT_EQ(pg.binds.size(), 3u);
  EXPECT_FALSE(pg.cacheable);
  const Rendered lite = render(topic_insert(std::nullopt), Dialect::Sqlite);
  // SQLite has no DEFAULT keyword inside VALUES, so the column leaves both the column list and the
  // row, and the database fills it in.
  EXPECT_EQ(lite.sql, "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?)");
  EXPECT_EQ(lite.binds.size(), 3u);
  EXPECT_TRUE(lite.cacheable);
}

TEST(RenderWriteTest, PostgresInsertWithAnOptionalSlotIsNotCachedEvenWhenPresent) {
  // The cache answer follows the optional flag, not the value: 5000 is present and bound as $3,
  // yet the text would differ without it.
  const Rendered pg = render(topic_insert(5000), Dialect::Postgres);
  EXPECT_EQ(pg.sql,
            "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES ($1, $2, $3, $4)");
  EXPECT_FALSE(pg.cacheable);
  EXPECT_TRUE(render(topic_insert(5000), Dialect::Sqlite).cacheable);
}

TEST(RenderWriteTest, AbsentFirstAndLastSlotsLeaveNoStraySeparator) {
  Insert s;
  s.table = Table::topics;
  // Only the middle slot has a value, so a separator tied to a slot's position instead of to what
  // was already written would leave a stray comma on SQLite.
  s.rows = {{{t::name, std::nullopt, true}, {t::mode, Bind::text("log")}, {t::created_at, std::nullopt, true}}};
  EXPECT_EQ(render(s, Dialect::Sqlite).sql, "INSERT INTO `topics` (`mode`) VALUES (?)");
  EXPECT_EQ(render(s, Dialect::Postgres).sql,
            "INSERT INTO \"topics\" (\"name\", \"mode\", \"created_at\") VALUES (DEFAULT, $1, DEFAULT)");
}

TEST(RenderWriteTest, SqliteRowWithNoValueWritesDefaultValues) {
  Insert s;
  s.table = Table::topics;
  s.rows = {{{t::retention_ms, std::nullopt, true}}};
  // With every slot absent there is no column left to list, and SQLite does not accept empty
  // parentheses there.
  EXPECT_EQ(render(s, Dialect::Sqlite).sql, "INSERT INTO `topics` DEFAULT VALUES");
}

TEST(RenderWriteTest, MultiRowInsertNumbersOnAndIsNeverCached) {
  Insert s = topic_insert(std::nullopt);
  // The rows differ in retention: the first writes DEFAULT and binds three values, the second
  // binds four, so its numbers run from $4 to $7 under one shared column list.
  s.rows.push_back(topic_row(9000));
  s.conflict = OnConflict{{t::name}, false, {}};
  s.returning = {ref(t::name)};
  const Rendered pg = render(s, Dialect::Postgres);
  EXPECT_EQ(pg.sql,
            "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES ($1, $2, DEFAULT, "
            "$3), ($4, $5, $6, $7) ON CONFLICT (\"name\") DO NOTHING RETURNING \"topics\".\"name\"");
  EXPECT_EQ(pg.binds.size(), 7u);
  // Both the second row and the optional slot rule out caching here; the DO NOTHING clause by
  // itself would not.
  EXPECT_FALSE(pg.cacheable);
}

TEST(RenderWriteTest, ConflictClauses) {
  Insert s = topic_insert(1000);
  s.rows[0][2].optional = false;  // no DEFAULT possible: leaves only the conflict clause to decide
  // An empty target writes no parentheses after ON CONFLICT.
  s.conflict = OnConflict{{}, false, {}};
  Rendered r = render(s, Dialect::Sqlite);
  EXPECT_TRUE(r.sql.ends_with(" VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"));
  EXPECT_TRUE(r.cacheable);

  // The null is a real assignment: it takes placeholder $6 and keeps its Int64 type, unlike an
  // assignment without a value, which is left out.
  s.conflict = OnConflict{{t::name},
                          true,
                          {{t::mode, param(Bind::text("log"))}, {t::retention_ms, param(Bind::null(BindType::Int64))}}};
  r = render(s, Dialect::Postgres);
  EXPECT_TRUE(r.sql.ends_with(" VALUES ($1, $2, $3, $4) ON CONFLICT (\"name\") DO UPDATE SET \"mode\" = $5, "
                              "\"retention_ms\" = $6"))
      << r.sql;
  EXPECT_FALSE(r.cacheable);
  EXPECT_TRUE(r.binds[5].is_null());
  EXPECT_EQ(r.binds[5].type(), BindType::Int64);

  // An update action whose every assignment is left out renders DO NOTHING
  // and still refuses the cache.
  s.conflict = OnConflict{{t::name}, true, {{t::mode, std::nullopt, true}}};
  r = render(s, Dialect::Sqlite);
  EXPECT_TRUE(r.sql.ends_with(" ON CONFLICT (`name`) DO NOTHING")) << r.sql;
  // The answer comes from the requested action, not from the text, which here is the same kind of
  // DO NOTHING that was cacheable above.
  EXPECT_FALSE(r.cacheable);
}

TEST(RenderWriteTest, UpdateIsCachedAndSetBindsComeFirst) {
  namespace j = col::jobs;
  Update u;
  u.table = Table::jobs;
  // The empty progress assignment leaves neither a comma nor a gap in the numbers: retry_count
  // takes $2 and WHERE goes on at $3. The assigned column is written bare, while the same column
  // read on the right side is qualified.
  u.set = {{j::status, param(Bind::int32(0))},
           {j::progress, std::nullopt, true},
           {j::retry_count, add(ref(j::retry_count), param(Bind::int32(1)))}};
  u.where = and_(eq(j::id, Bind::text("job-a")), eq(j::status, Bind::int32(1)));
  const Rendered pg = render(u, Dialect::Postgres);
  EXPECT_EQ(pg.sql,
            "UPDATE \"jobs\" SET \"status\" = $1, \"retry_count\" = (\"jobs\".\"retry_count\" + $2) WHERE "
            "((\"jobs\".\"id\" = $3) AND (\"jobs\".\"status\" = $4))");
  EXPECT_TRUE(pg.cacheable);
  EXPECT_TRUE(render(u, Dialect::Sqlite).cacheable);
  // A long id list still varies the text with its length.
  std::vector<std::string> ids(65);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = "id-" + std::to_string(i);
  // 65 ids are one past the padded range, so the list alone turns the answer to no for an UPDATE
  // that was cacheable before.
  u.where = in_list(j::id, ids);
  EXPECT_FALSE(render(u, Dialect::Sqlite).cacheable);
}

TEST(RenderWriteTest, CaseExpression) {
  namespace p = col::periodic_tasks;
  // CASE puts parentheses around each of its parts in addition to those the OR and the comparison
  // bring, hence three in a row after WHEN.
  const Expr e = case_when(or_(ne(p::cron_expr, Bind::text("* * * * *")), is_not_null(p::timezone)),
                           param(Bind::int64(1700000000000)), ref(p::next_run));
  EXPECT_EQ(render_fragment(e, Dialect::Sqlite).sql,
            "CASE WHEN (((`periodic_tasks`.`cron_expr` != ?) OR (`periodic_tasks`.`timezone` IS NOT NULL))) THEN (?) "
            "ELSE (`periodic_tasks`.`next_run`) END");
}

TEST(RenderWriteTest, DeleteFrame) {
  Delete d;
  d.table = Table::dead_letter;
  d.where = in_list(col::dead_letter::id, std::vector<std::string>{"id-a", "id-b"});
  Rendered r = render(d, Dialect::Sqlite);
  EXPECT_EQ(r.sql, "DELETE FROM `dead_letter` WHERE (`dead_letter`.`id` IN (?, ?))");
  EXPECT_TRUE(r.cacheable);
  // An empty list must match no row. Leaving the condition out instead would delete the whole
  // table.
  d.where = in_list(col::dead_letter::id, std::vector<std::string>{});
  r = render(d, Dialect::Sqlite);
  EXPECT_EQ(r.sql, "DELETE FROM `dead_letter` WHERE (1=0)");
  EXPECT_TRUE(r.cacheable);
  r = render(d, Dialect::Postgres);
  // PostgreSQL keeps its usual text and binds an empty array, for which = ANY is false on every
  // row.
  EXPECT_EQ(r.sql, "DELETE FROM \"dead_letter\" WHERE (\"dead_letter\".\"id\" = ANY($1))");
  EXPECT_TRUE(r.cacheable);
}

TEST(RenderWriteTest, EmptinessTest) {
  const InsertValue absent{t::retention_ms, std::nullopt, true};
  const InsertValue present{t::retention_ms, Bind::int64(1), true};
  EXPECT_TRUE(is_empty(absent, Dialect::Sqlite));
  // The absent value still writes the word DEFAULT on PostgreSQL, so it counts as empty on SQLite
  // alone.
  EXPECT_FALSE(is_empty(absent, Dialect::Postgres));
  EXPECT_FALSE(is_empty(present, Dialect::Sqlite));
  EXPECT_TRUE(is_empty(Assignment{t::mode, std::nullopt, true}));
  // Setting a column to null writes an assignment, so a null bind is not empty; a missing value
  // is.
  EXPECT_FALSE(is_empty(Assignment{t::mode, param(Bind::null(BindType::Text))}));
}

}  // namespace
}  // namespace tarvon::sql

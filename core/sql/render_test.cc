/*
 * Builds statements and fragments from the predicate, ordering and list helpers, renders them for
 * SQLite and PostgreSQL, and compares the exact text, the binds and the cache answer. Nothing is
 * sent to a database, so a statement here has to render but need not run. Two helpers supply
 * ready-made Selects, and the other tests fill in a statement, a FilteredSelect or a bare
 * expression themselves. The tests share no state and may run in any order. Spaces, letter case
 * and parentheses count, because the expected strings are matched byte for byte.
 */
#include "core/sql/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sql/filtered_select.h"
#include "core/sql/job_rows.h"
#include "core/sql/list_predicates.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {
namespace {

namespace j = col::jobs;

// Reduces the binds to their types, in placeholder order, so that one expected list can serve both
// dialects. Values are lost here and need a check of their own.
std::vector<BindType> types(const Rendered& r) {
  std::vector<BindType> out;
  for (const Bind& b : r.binds) out.push_back(b.type());
  return out;
}

// The selected column is jobs.id whatever table is passed, so callers look only at the text from
// WHERE on.
Select where_only(Table t, Expr where) {
  Select s;
  s.columns = {ref(Column{Table::jobs, "id"})};
  s.from = t;
  s.where = std::move(where);
  return s;
}

// The due-job statement, namespace form, oldest first: the worked example.
Select due_jobs() {
  Select s;
  s.columns = {ref(j::id), ref(j::queue)};
  s.from = Table::jobs;
  // The chain nests to the left: four terms a, b, c, d become (((a AND b) AND c) AND d). With the
  // parentheses of the first comparison itself, that gives the four opening ones after WHERE in
  // the expected text.
  s.where = and_chain({eq(j::queue, Bind::text("q")), eq(j::status, Bind::int32(0)),
                       le(j::scheduled_at, Bind::int64(1000)), jobs_namespace_scope_predicate("ns")});
  // One ordering value gives two tie-breakers: id COLLATE "C" on PostgreSQL and rowid on SQLite.
  s.order_by = jobs_dispatch_fifo_order();
  s.limit = 10;
  // The lock is set for both dialects, and the SQLite text simply ends after its LIMIT.
  s.lock = RowLock::ForUpdateSkipLocked;
  return s;
}

TEST(RenderTest, WorkedExampleInBothDialects) {
  const Rendered pg = render(due_jobs(), Dialect::Postgres);
  EXPECT_EQ(pg.sql,
            "SELECT \"jobs\".\"id\", \"jobs\".\"queue\" FROM \"jobs\" WHERE (((("
            "\"jobs\".\"queue\" = $1) AND (\"jobs\".\"status\" = $2)) AND (\"jobs\".\"scheduled_at\" <= $3)) AND "
            "(\"jobs\".\"namespace\" = $4)) ORDER BY \"jobs\".\"priority\" DESC, \"jobs\".\"scheduled_at\" ASC, "
            "\"jobs\".\"id\" COLLATE \"C\" ASC LIMIT $5 FOR UPDATE SKIP LOCKED");
  const Rendered lite = render(due_jobs(), Dialect::Sqlite);
  EXPECT_EQ(lite.sql,
            "SELECT `jobs`.`id`, `jobs`.`queue` FROM `jobs` WHERE ((((`jobs`.`queue` = ?) AND (`jobs`.`status` = "
            "?)) AND (`jobs`.`scheduled_at` <= ?)) AND (`jobs`.`namespace` = ?)) ORDER BY `jobs`.`priority` DESC, "
            "`jobs`.`scheduled_at` ASC, `jobs`.`rowid` ASC LIMIT ?");
  // The last Int64 is the LIMIT, which travels as a bind behind the four WHERE values. The status
  // stays Int32 in both dialects.
  const std::vector<BindType> want = {BindType::Text, BindType::Int32, BindType::Int64, BindType::Text,
                                      BindType::Int64};
  EXPECT_EQ(types(pg), want);
  EXPECT_EQ(types(lite), want);
  EXPECT_EQ(pg.binds[4], Bind::int64(10));
  EXPECT_TRUE(pg.cacheable);
  EXPECT_TRUE(lite.cacheable);
}

TEST(RenderTest, QuoteCharacterIsDoubledOnlyInItsOwnDialect) {
  std::string pg, lite;
  // The name holds both quote characters, so each dialect has one to double and one to copy
  // unchanged. Doubling the foreign one would name a different column.
  write_identifier(pg, "a\"b`c", Dialect::Postgres);
  write_identifier(lite, "a\"b`c", Dialect::Sqlite);
  EXPECT_EQ(pg, "\"a\"\"b`c\"");
  EXPECT_EQ(lite, "`a\"b``c`");
  // The same check through a column reference, which shows that qualified names are escaped too
  // and not just names passed to write_identifier directly.
  constexpr Column odd{Table::jobs, "x\"y`z"};
  EXPECT_EQ(render_fragment(ref(odd), Dialect::Postgres).sql, "\"jobs\".\"x\"\"y`z\"");
  EXPECT_EQ(render_fragment(ref(odd), Dialect::Sqlite).sql, "`jobs`.`x\"y``z`");
}

TEST(RenderTest, PostgresNumbersRunAcrossClausesAndRestartPerRendering) {
  FilteredSelect q = jobs_dynamic_select();
  q.select(jobs_dispatch_select_columns());
  ListingFilters filters;
  filters.queue = "q";
  filters.ns = "n";
  // The cursor is a single term with three placeholders: created_at < 1000, or created_at = 1000
  // and id < "b". The id decides between rows created in the same millisecond, so a page can
  // resume in the middle of them.
  for (Expr& t : jobs_listing_filters(filters, KeysetCursor{1000, "b"})) q.where(t);
  q.order_by(jobs_created_at_id_desc_order()).limit(5);
  // Rendering the same query twice must give the same text. A counter that survived the first call
  // would start the second at $7.
  const Rendered first = q.render(Dialect::Postgres);
  const Rendered second = q.render(Dialect::Postgres);
  EXPECT_EQ(first.sql, second.sql);
  EXPECT_NE(first.sql.find("(\"jobs\".\"queue\" = $1)"), std::string::npos);
  EXPECT_NE(first.sql.find("(\"jobs\".\"namespace\" = $2)"), std::string::npos);
  EXPECT_NE(first.sql.find(" AND ((\"jobs\".\"created_at\" < $3) OR ((\"jobs\".\"created_at\" = $4) AND "
                           "(\"jobs\".\"id\" < $5)))) ORDER BY "),
            std::string::npos)
      << first.sql;
  EXPECT_NE(first.sql.find(" LIMIT $6"), std::string::npos);
  // Queue, namespace, the cursor time twice, the cursor id and the limit make six. A value used in
  // two places is bound twice, because each placeholder has its own bind.
  EXPECT_EQ(first.binds.size(), 6u);
  EXPECT_EQ(first.binds[2], Bind::int64(1000));
  EXPECT_EQ(first.binds[3], Bind::int64(1000));
  EXPECT_EQ(first.binds[4], Bind::text("b"));
}

// One row of the table below: the ids and direction of the list test, then the expected predicate
// text, number of binds and cache answer.
struct ListCase {
  std::vector<std::string> ids;
  bool negated;
  Dialect dialect;
  std::string sql;
  size_t binds;
  bool cacheable;
};

TEST(RenderTest, ListTestsInBothDialects) {
  // No value is in an empty list, so on SQLite IN becomes the false 1=0 and NOT IN the true 1=1,
  // both without binds. Three ids take four slots. PostgreSQL passes the whole list as one array,
  // so its text and bind count stay the same for any length, zero included.
  const ListCase cases[] = {
      {{}, false, Dialect::Sqlite, "(1=0)", 0, true},
      {{"a"}, false, Dialect::Sqlite, "(`jobs`.`id` IN (?))", 1, true},
      {{"a", "b"}, false, Dialect::Sqlite, "(`jobs`.`id` IN (?, ?))", 2, true},
      {{"a", "b", "c"}, false, Dialect::Sqlite, "(`jobs`.`id` IN (?, ?, ?, ?))", 4, true},
      {{}, true, Dialect::Sqlite, "(1=1)", 0, true},
      {{"a", "b"}, true, Dialect::Sqlite, "(`jobs`.`id` NOT IN (?, ?))", 2, true},
      {{"a", "b", "c"}, true, Dialect::Sqlite, "(`jobs`.`id` NOT IN (?, ?, ?, ?))", 4, true},
      {{}, false, Dialect::Postgres, "(\"jobs\".\"id\" = ANY($1))", 1, true},
      {{"a"}, false, Dialect::Postgres, "(\"jobs\".\"id\" = ANY($1))", 1, true},
      {{"a", "b"}, false, Dialect::Postgres, "(\"jobs\".\"id\" = ANY($1))", 1, true},
      {{}, true, Dialect::Postgres, "(\"jobs\".\"id\" != ALL($1))", 1, true},
      {{"a", "b"}, true, Dialect::Postgres, "(\"jobs\".\"id\" != ALL($1))", 1, true},
  };
  for (const ListCase& c : cases) {
    const Expr test = c.negated ? not_in_list(j::id, c.ids) : in_list(j::id, c.ids);
    const Rendered r = render(where_only(Table::jobs, test), c.dialect);
    // The 7 skips " WHERE " itself. where_only sets no ordering, limit or lock, so the rest of the
    // string is exactly the predicate.
    const std::string where = r.sql.substr(r.sql.find(" WHERE ") + 7);
    EXPECT_EQ(where, c.sql);
    EXPECT_EQ(r.binds.size(), c.binds) << c.sql;
    EXPECT_EQ(r.cacheable, c.cacheable) << c.sql;
    if (c.dialect == Dialect::Postgres) {
      EXPECT_EQ(r.binds[0], Bind::text_array(c.ids));
    } else {
      // The padding repeats the last value.
      for (size_t i = 0; i < r.binds.size(); ++i) {
        // For three ids in four slots, slot 3 maps to min(3, 2) = 2, the last id again. A repeated
        // value changes the result of neither IN nor NOT IN, which is what makes padding possible.
        // For an empty list there are no binds and the body does not run, so size() - 1 is not
        // evaluated.
        EXPECT_EQ(r.binds[i], Bind::text(c.ids[std::min(i, c.ids.size() - 1)])) << c.sql;
      }
    }
  }
}

// Up to 64 values a SQLite list takes the next power of two of slots and
// keeps one text per slot count; past 64 it is written as it is, and its
// text is not kept prepared.
TEST(RenderTest, SqliteListsArePaddedToFewShapes) {
  struct Case {
    size_t n, slots;
    bool cacheable;
  };
  // The cases sit around the limits: 5 rounds up to 8, 33 is the first count that needs 64, 64
  // fits without padding, and 65 is the first written at its own length and refused by the cache.
  for (const Case c : {Case{5, 8, true}, Case{33, 64, true}, Case{64, 64, true}, Case{65, 65, false}}) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.n; ++i) ids.push_back("id-" + std::to_string(i));
    const Rendered r = render(where_only(Table::jobs, in_list(j::id, ids)), Dialect::Sqlite);
    EXPECT_EQ(r.binds.size(), c.slots) << c.n;
    EXPECT_EQ(r.cacheable, c.cacheable) << c.n;
    // With padding the last bind is a copy of the last id (id-4 in slot 8), and without padding it
    // is that id itself.
    EXPECT_EQ(r.binds.back(), Bind::text(ids.back())) << c.n;
  }
}

TEST(RenderTest, StatusListsBindAsInt4) {
  const Expr test = jobs_status_in_list_predicate({0, 1});
  const Rendered pg = render_fragment(test, Dialect::Postgres);
  ASSERT_EQ(pg.binds.size(), 1u);
  EXPECT_EQ(pg.binds[0].type(), BindType::Int32Array);
  // 1007 is PostgreSQL's type OID for int4[], the array type that matches an int4 column.
  EXPECT_EQ(pg_type_oid(pg.binds[0].type()), 1007u);
  const Rendered lite = render_fragment(test, Dialect::Sqlite);
  // Two values already fill a slot count of two, so nothing is repeated.
  EXPECT_EQ(lite.binds, (std::vector<Bind>{Bind::int32(0), Bind::int32(1)}));
}

TEST(RenderTest, NegationAsWholePredicateLeavesTwoSpacesBeforeNot) {
  // NOT brings its own leading space, which follows the one after WHERE. The doubled space is part
  // of the expected text, so tidying it in the renderer would fail here.
  const Rendered pg = render(where_only(Table::jobs, not_(in_list(j::id, std::vector<std::string>{"a"}))),
                             Dialect::Postgres);
  EXPECT_NE(pg.sql.find(" WHERE  NOT (\"jobs\".\"id\" = ANY($1))"), std::string::npos) << pg.sql;
  const Rendered lite = render(where_only(Table::jobs, not_(in_list(j::id, std::vector<std::string>{}))),
                               Dialect::Sqlite);
  EXPECT_TRUE(lite.sql.ends_with(" WHERE  NOT (1=0)")) << lite.sql;
}

TEST(RenderTest, OffsetWithoutLimit) {
  FilteredSelect q(Table::jobs, {count_star()});
  q.offset(7);
  // SQLite's grammar takes OFFSET only after a LIMIT, and a negative limit there means no limit.
  // The -1 is written as a literal, so the offset stays the sole bind.
  EXPECT_EQ(q.render(Dialect::Sqlite).sql, "SELECT COUNT(*) FROM `jobs` LIMIT -1  OFFSET ?");
  EXPECT_EQ(q.render(Dialect::Postgres).sql, "SELECT COUNT(*) FROM \"jobs\" OFFSET $1");
  EXPECT_EQ(q.render(Dialect::Postgres).binds, (std::vector<Bind>{Bind::int64(7)}));
  q.limit(3);
  EXPECT_EQ(q.render(Dialect::Sqlite).sql, "SELECT COUNT(*) FROM `jobs` LIMIT ? OFFSET ?");
  // Once a limit is set it replaces the literal, and its bind goes before the offset's, as in the
  // text.
  EXPECT_EQ(q.render(Dialect::Sqlite).binds, (std::vector<Bind>{Bind::int64(3), Bind::int64(7)}));
}

TEST(RenderTest, SingleComparisonAndNullTestKeepTheirParentheses) {
  EXPECT_TRUE(render(where_only(Table::jobs, eq(j::id, Bind::text("x"))), Dialect::Sqlite)
                  .sql.ends_with(" WHERE (`jobs`.`id` = ?)"));
  // A missing namespace becomes IS NULL, since a comparison with NULL is not true for any row.
  EXPECT_TRUE(render(where_only(Table::jobs, jobs_namespace_scope_predicate(std::nullopt)), Dialect::Postgres)
                  .sql.ends_with(" WHERE (\"jobs\".\"namespace\" IS NULL)"));
}

TEST(RenderTest, ExplicitNestingChangesOnlyTheParentheses) {
  const Expr p = eq(j::id, Bind::text("a"));
  const Expr q = eq(j::queue, Bind::text("b"));
  const Expr r = eq(j::task_name, Bind::text("c"));
  EXPECT_EQ(render_fragment(and_chain({p, q, r}), Dialect::Sqlite).sql,
            "(((`jobs`.`id` = ?) AND (`jobs`.`queue` = ?)) AND (`jobs`.`task_name` = ?))");
  // Nesting by hand groups to the right where and_chain groups to the left. The condition is the
  // same but the text is not.
  EXPECT_EQ(render_fragment(and_(p, and_(q, r)), Dialect::Sqlite).sql,
            "((`jobs`.`id` = ?) AND ((`jobs`.`queue` = ?) AND (`jobs`.`task_name` = ?)))");
}

TEST(RenderTest, AggregatesCase) {
  // COUNT(*) is written in capitals and the other functions in lower case, and both dialects must
  // keep that.
  const std::vector<Expr> list = {count_star(), jobs_count_id(), jobs_min_created_at(), job_steps_sum_result_len()};
  EXPECT_EQ(render_fragment(list, Dialect::Sqlite).sql,
            "COUNT(*), count(`jobs`.`id`), min(`jobs`.`created_at`), sum(`job_steps`.`result_len`)");
  EXPECT_EQ(render_fragment(list, Dialect::Postgres).sql,
            "COUNT(*), count(\"jobs\".\"id\"), min(\"jobs\".\"created_at\"), sum(\"job_steps\".\"result_len\")");
}

TEST(RenderTest, RowLockOnlyOnPostgres) {
  Select s = where_only(Table::jobs, eq(j::id, Bind::text("a")));
  s.limit = 1;
  s.lock = RowLock::ForUpdate;
  EXPECT_TRUE(render(s, Dialect::Postgres).sql.ends_with(" LIMIT $2 FOR UPDATE"));
  EXPECT_TRUE(render(s, Dialect::Sqlite).sql.ends_with(" LIMIT ?"));
}

TEST(RenderTest, StoreClockIsReadByTheStatementInEachDialect) {
  Select s = where_only(Table::workers, compare(ref(Column{Table::workers, "last_heartbeat"}), CmpOp::Lt,
                                                store_now_ms()));
  const Rendered pg = render(s, Dialect::Postgres);
  const Rendered lite = render(s, Dialect::Sqlite);
  // statement_timestamp() stays fixed for the whole statement, so every row is compared with the
  // same instant.
  EXPECT_NE(pg.sql.find("< CAST(floor(extract(epoch FROM statement_timestamp()) * 1000) AS BIGINT))"), std::string::npos)
      << pg.sql;
  // 2440587.5 is the Julian day of the Unix epoch and 86400000 the milliseconds in a day, so a
  // moment one day after the epoch gives 86400000.
  EXPECT_NE(lite.sql.find("< CAST(round((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER))"),
            std::string::npos)
      << lite.sql;
  // Nothing of the sender's clock travels with the statement.
  EXPECT_TRUE(pg.binds.empty());
  EXPECT_TRUE(lite.binds.empty());
  EXPECT_TRUE(pg.cacheable);
}

TEST(RenderTest, JoinSourceStandsInOnePairOfParentheses) {
  namespace m = col::topic_messages;
  namespace d = col::topic_deliveries;
  Select s;
  s.columns = {ref(m::id)};
  // The subscription test belongs in ON: in WHERE it would drop the messages that have no delivery
  // row, which the left join keeps.
  s.join = Join{Table::topic_messages, Table::topic_deliveries,
                and_chain({eq(d::topic, m::topic), eq(d::subscription_name, Bind::text("sub")),
                           eq(d::message_id, m::id)})};
  s.where = eq(m::topic, Bind::text("t"));
  const Rendered r = render(s, Dialect::Postgres);
  EXPECT_EQ(r.sql,
            "SELECT \"topic_messages\".\"id\" FROM (\"topic_messages\" LEFT OUTER JOIN \"topic_deliveries\" ON "
            "(((\"topic_deliveries\".\"topic\" = \"topic_messages\".\"topic\") AND "
            "(\"topic_deliveries\".\"subscription_name\" = $1)) AND (\"topic_deliveries\".\"message_id\" = "
            "\"topic_messages\".\"id\"))) WHERE (\"topic_messages\".\"topic\" = $2)");
  // ON is written before WHERE, so its value takes $1 although both belong to one statement.
  EXPECT_EQ(r.binds, (std::vector<Bind>{Bind::text("sub"), Bind::text("t")}));
}

}  // namespace
}  // namespace tarvon::sql

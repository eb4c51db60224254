/*
 * Checks the SQL text and the binds that a FilteredSelect yields, together with the listing
 * filters, text predicates and dispatch orderings it is used with. The expected strings spell out
 * every parenthesis and placeholder, so a change in nesting, term order or quoting fails here.
 * Frames are mostly built by hand from a table and a short select list, which keeps the strings
 * readable.
 */
#include "core/sql/filtered_select.h"

#include <gtest/gtest.h>

#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {
namespace {

TEST(FilteredSelectTest, NoFilterWritesNoWhere) {
  FilteredSelect q(Table::jobs, {ref(col::jobs::id)});
  // With no filter set and no cursor the list of terms is empty, so the loop adds nothing. The
  // limit of 10 still appears as a placeholder, because limits are bound and not written into the
  // text.
  for (Expr& t : jobs_listing_filters(ListingFilters{}, std::nullopt)) q.where(t);
  q.where_if(namespace_filter(col::jobs::ns, std::nullopt)).order_by(jobs_created_at_id_desc_order()).limit(10);
  EXPECT_FALSE(q.has_where());
  EXPECT_EQ(q.render(Dialect::Sqlite).sql,
            "SELECT `jobs`.`id` FROM `jobs` ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ?");
}

TEST(FilteredSelectTest, TermsWrapTheClauseInTheOrderAdded) {
  FilteredSelect q(Table::workers, {count_star()});
  q.where(eq(col::workers::status, Bind::text("active")));
  EXPECT_EQ(q.render(Dialect::Sqlite).sql, "SELECT COUNT(*) FROM `workers` WHERE (`workers`.`status` = ?)");
  // The frame was already rendered once with a single term. Adding two more to it shows that
  // rendering leaves the frame usable, and that $1 to $3 number the binds from left to right.
  q.where(lt(col::workers::last_heartbeat, Bind::int64(5)));
  q.where_if(namespace_filter(col::workers::ns, std::string("ns-a")));
  const Rendered r = q.render(Dialect::Postgres);
  EXPECT_EQ(r.sql,
            "SELECT COUNT(*) FROM \"workers\" WHERE (((\"workers\".\"status\" = $1) AND "
            "(\"workers\".\"last_heartbeat\" < $2)) AND (\"workers\".\"namespace\" = $3))");
  EXPECT_EQ(r.binds, (std::vector<Bind>{Bind::text("active"), Bind::int64(5), Bind::text("ns-a")}));
}

TEST(FilteredSelectTest, DynamicJobSelectStartsFromTheFullRow) {
  FilteredSelect q = jobs_dynamic_select();
  // The count pins the width of jobs_full_select_columns, so a column added there must be counted
  // here too.
  EXPECT_EQ(q.statement().columns.size(), 28u);
  q.select({count_star()});
  EXPECT_EQ(q.render(Dialect::Sqlite).sql, "SELECT COUNT(*) FROM `jobs`");
}

TEST(FilteredSelectTest, ListingFiltersKeepTheirOrderAndPatterns) {
  ListingFilters f;
  // The fields are set in a different order from the expected text: status, error, created_at,
  // namespace and then the cursor is the order of the filter builder, not of these assignments.
  f.ns = "ns-a";
  f.error_like = "";
  f.status = JobStatus::Running;
  f.created_before = 7;
  const std::vector<Expr> terms = archived_jobs_listing_filters(f, KeysetCursor{9, "id-z"});
  FilteredSelect q(Table::archived_jobs, {ref(col::archived_jobs::id)});
  for (const Expr& t : terms) q.where(t);
  const Rendered r = q.render(Dialect::Sqlite);
  EXPECT_EQ(r.sql,
            "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE (((((`archived_jobs`.`status` = ?) AND "
            "(instr(`archived_jobs`.`error`, ?) > 0)) AND (`archived_jobs`.`created_at` <= ?)) AND "
            "(`archived_jobs`.`namespace` = ?)) AND ((`archived_jobs`.`created_at` < ?) OR "
            "((`archived_jobs`.`created_at` = ?) AND (`archived_jobs`.`id` < ?))))");
  // Seven placeholders take seven binds. The cursor {9, "id-z"} supplies three of them: 9 for the
  // older rows, 9 again for rows of the same instant, and the id that breaks the tie. A row
  // created at 9 with id "id-a" therefore passes, while "id-z" itself does not.
  EXPECT_EQ(r.binds, (std::vector<Bind>{Bind::int32(1), Bind::text(""), Bind::int64(7), Bind::text("ns-a"),
                                        Bind::int64(9), Bind::int64(9), Bind::text("id-z")}));
}

TEST(FilteredSelectTest, TextFilterBindsTheTextAsWrittenInBothDialects) {
  // In a LIKE pattern % and _ would be wildcards. instr and strpos search for the plain text, so
  // "50%_off" needs no escaping and matches only itself.
  const Expr e = jobs_metadata_like_predicate("50%_off");
  const Rendered lite = render_fragment(e, Dialect::Sqlite);
  EXPECT_EQ(lite.sql, "(instr(`jobs`.`metadata`, ?) > 0)");
  EXPECT_EQ(lite.binds, std::vector<Bind>{Bind::text("50%_off")});
  const Rendered pg = render_fragment(e, Dialect::Postgres);
  EXPECT_EQ(pg.sql, "(strpos(\"jobs\".\"metadata\", $1) > 0)");
  EXPECT_EQ(pg.binds, std::vector<Bind>{Bind::text("50%_off")});
}

TEST(FilteredSelectTest, DispatchOrderFollowsTheNewestFirstFlag) {
  // The flag turns scheduled_at and the tie-break together, while priority stays descending in
  // both forms.
  EXPECT_EQ(render_fragment(jobs_dispatch_order(false), Dialect::Sqlite).sql,
            "`jobs`.`priority` DESC, `jobs`.`scheduled_at` ASC, `jobs`.`rowid` ASC");
  EXPECT_EQ(render_fragment(jobs_dispatch_order(true), Dialect::Sqlite).sql,
            "`jobs`.`priority` DESC, `jobs`.`scheduled_at` DESC, `jobs`.`rowid` DESC");
  // PostgreSQL has no rowid, so the id breaks ties there; the "C" collation compares bytes and
  // keeps the order independent of the database locale.
  EXPECT_EQ(render_fragment(jobs_dispatch_order(false), Dialect::Postgres).sql,
            "\"jobs\".\"priority\" DESC, \"jobs\".\"scheduled_at\" ASC, \"jobs\".\"id\" COLLATE \"C\" ASC");
}

}  // namespace
}  // namespace tarvon::sql

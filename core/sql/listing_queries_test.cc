// The listing filter chain and the job predicates run on a migrated SQLite
// database: text filters, inclusive created bounds, keyset pages and the
// two namespace rules.
#include <gtest/gtest.h>

#include "core/sql/filtered_select.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_db.h"

namespace tarvon::sql {
namespace {

class ListingQueriesTest : public ::testing::Test {
 protected:
  // Uses the migrated schema instead of a hand-written table, so the statements run against the
  // columns and indexes the migrations create.
  testing_support::SqliteTestDb db_{testing_support::SqliteTestDb::Schema::Migrated};

  void add(const std::string& id, int64_t created_at, std::optional<std::string> metadata = {},
           std::optional<std::string> ns = {}) {
    Job r = testing::minimal_job(id, "q", "t", created_at);
    r.metadata = std::move(metadata);
    r.ns = std::move(ns);
    EXPECT_EQ(db_.run(jobs_insert(jobs_insert_row(r))), 0);
  }

  // The ids a live listing returns, newest first.
  std::string list(const ListingFilters& f, const std::optional<KeysetCursor>& after = std::nullopt) {
    // Runs the listing's own filters and ordering. Joining the ids into one string lets a single
    // comparison check both which rows match and their order; the limit of 100 lies well above the
    // rows any test adds.
    FilteredSelect q = jobs_dynamic_select();
    q.select(jobs_select_columns());
    for (const Expr& t : jobs_listing_filters(f, after)) q.where(t);
    q.order_by(jobs_created_at_id_desc_order()).limit(100);
    std::string out;
    for (const Job& j : db_.jobs(q.statement())) out += (out.empty() ? "" : ",") + j.id;
    return out;
  }

  // Applies one condition alone and sorts oldest first, the reverse of list().
  std::string matching(Expr where) {
    FilteredSelect q(Table::jobs, jobs_select_columns());
    q.where(std::move(where)).order_by(jobs_created_at_id_asc_order());
    std::string out;
    for (const Job& j : db_.jobs(q.statement())) out += (out.empty() ? "" : ",") + j.id;
    return out;
  }
};

// The falling created_at values 4 to 1 make the newest-first result follow the order of insertion.
// As LIKE patterns, "1_2" would also match "m-1x2", and "2%" would match all three texts that
// contain a 2.
TEST_F(ListingQueriesTest, SearchTextMatchesAsWritten) {
  add("digits", 4, "m-12-x");
  add("under", 3, "m-1x2");
  add("marks", 2, "m-1_2%");
  add("none", 1);
  ListingFilters f;
  f.metadata_like = "12";
  EXPECT_EQ(list(f), "digits");
  f.metadata_like = "1_2";  // no wildcard: only the text itself
  EXPECT_EQ(list(f), "marks");
  f.metadata_like = "2%";
  EXPECT_EQ(list(f), "marks");
  f.metadata_like = "M-1";  // case-sensitive
  EXPECT_EQ(list(f), "");
  f.metadata_like = "";  // still a filter: drops the NULL metadata
  EXPECT_EQ(list(f), "digits,under,marks");
  EXPECT_EQ(list(ListingFilters{}), "digits,under,marks,none");
}

// Both bounds are 20, so the row at 20 appears only if neither comparison is strict.
TEST_F(ListingQueriesTest, CreatedBoundsAreInclusive) {
  add("early", 10);
  add("exact", 20);
  add("late", 30);
  ListingFilters f;
  f.created_after = 20;
  f.created_before = 20;
  EXPECT_EQ(list(f), "exact");
}

// Newest first, the four rows run c, b, a, z. Behind the cursor (1000, "b") come a, which ties on
// the time and has a lower id, and z, whose time is lower although its id is higher.
TEST_F(ListingQueriesTest, KeysetPageContinuesBehindTheCursor) {
  add("a", 1000);
  add("b", 1000);
  add("c", 1000);
  add("z", 999);
  EXPECT_EQ(list(ListingFilters{}, KeysetCursor{1000, "b"}), "a,z");
}

// No namespace means two different things here: the scope predicate then matches only rows whose
// namespace is NULL, while the listing filter adds no condition and returns both rows.
TEST_F(ListingQueriesTest, ExactScopeAndOptionalFilter) {
  add("default", 1);
  add("tenant", 2, std::nullopt, "ns-a");
  EXPECT_EQ(matching(jobs_namespace_scope_predicate(std::nullopt)), "default");
  EXPECT_EQ(matching(jobs_namespace_scope_predicate("ns-a")), "tenant");
  ListingFilters f;
  EXPECT_EQ(list(f), "tenant,default");
  f.ns = "ns-a";
  EXPECT_EQ(list(f), "tenant");
}

// The apostrophe would end a literal if the value were pasted into the SQL. In the second lookup a
// percent sign read as a wildcard would find "its 100", so the empty result shows plain equality.
TEST_F(ListingQueriesTest, QuotesAndPercentInValuesCompareUnchanged) {
  add("it's \"100%\"", 1);
  add("its 100", 2);
  EXPECT_EQ(matching(eq(col::jobs::id, Bind::text("it's \"100%\""))), "it's \"100%\"");
  EXPECT_EQ(matching(eq(col::jobs::id, Bind::text("its 100%"))), "");
}

}  // namespace
}  // namespace tarvon::sql

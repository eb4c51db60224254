/*
 * Checks the archive statements in two ways: by the rendered SQL and binds, and by running them
 * against a SQLite test table whose columns come from archived_jobs_select_columns. Rows go in
 * through the fixture's job helper or a raw INSERT, and the selects are then judged by the ids,
 * counts or Job records they return. The cases concentrate on edges: equal cutoffs, NULL columns,
 * tied times and namespace scope.
 */
#include "core/sql/catalog_archive.h"

#include <gtest/gtest.h>

#include "core/sql/catalog_archive_listings.h"
#include "core/testing/test_db.h"
#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

TEST(CatalogArchiveTest, SelectListsAndExpiryFragment) {
  EXPECT_EQ(archived_jobs_select_columns().size(), 24u);
  EXPECT_EQ(archived_jobs_summary_select_columns().size(), 22u);
  const std::string summary = render_fragment(archived_jobs_summary_select_columns(), Dialect::Sqlite).sql;
  EXPECT_EQ(summary.find("payload"), std::string::npos);
  // The quotes matter: a bare search for result would also hit result_ttl_ms, which the summary
  // does keep.
  EXPECT_EQ(summary.find("`result`"), std::string::npos);
  // The lifetime is tested against a bound value before the sum is compared, and a row failing
  // that test gets 1 = 0, which is false.
  EXPECT_EQ(render_fragment(archived_jobs_result_expired(5), Dialect::Postgres).sql,
            "CASE WHEN ((\"archived_jobs\".\"result_ttl_ms\" < $1)) THEN (((\"archived_jobs\".\"completed_at\" + "
            "\"archived_jobs\".\"result_ttl_ms\") < $2)) ELSE ((1 = 0)) END");
  // The limit is a bind too, and comes after the id.
  EXPECT_EQ(render(archived_jobs_by_id_select("a1"), Dialect::Postgres).binds,
            (std::vector<Bind>{Bind::text("a1"), Bind::int64(1)}));
}

// Each row names only the seven columns given to the base class, so the value strings in the tests
// must follow that order.
class CatalogArchiveDbTest : public testing_support::CatalogTableTest {
 protected:
  CatalogArchiveDbTest()
      : CatalogTableTest(archived_jobs_select_columns(),
                         "id, status, created_at, completed_at, result_ttl_ms, namespace, queue") {}

  void job(const std::string& id, const std::string& values) { row(id, values); }
};

TEST_F(CatalogArchiveDbTest, RowsReadIntoJobsWithAndWithoutPayload) {
  // This INSERT has no column list, so its 24 values must follow the table order. The payload
  // holds two bytes and the result one, to show that both come back as raw bytes.
  EXPECT_TRUE(db_.exec("INSERT INTO archived_jobs VALUES ('a1', 'mail', 'send', X'0102', 2, 7, 10, 11, 12, 13, 1, 3, X'09', "
           "'oops', 500, 'u1', 100, '{}', 'n', 0, 99, 1000, 'acme', 'api')"));
  std::optional<Job> full, summary;
  db_.run(archived_jobs_by_id_select("a1"), [&](const RowView& row) {
    auto j = archived_job_from_select_row(row);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    full = *j;
  });
  // An ASSERT inside the lambda leaves only the lambda, and the lambda does not run at all without
  // a row; this check catches both before full is read.
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->payload, std::string("\x01\x02", 2));
  EXPECT_EQ(full->result, std::string("\x09"));
  EXPECT_EQ(full->status, JobStatus::Complete);
  EXPECT_EQ(full->max_retries, 3);
  EXPECT_EQ(full->timeout_ms, 500);
  EXPECT_EQ(full->ns, "acme");
  EXPECT_EQ(full->enqueued_by, "api");
  EXPECT_FALSE(full->has_deps);
  EXPECT_FALSE(full->debounce_key.has_value());

  db_.run(archived_jobs_page_select({}, 10, 0), [&](const RowView& row) {
    auto j = archived_job_from_summary_row(row);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    summary = *j;
  });
  // The same row read through the listing: payload and result are gone, while error and the other
  // columns remain.
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->payload.empty());
  EXPECT_FALSE(summary->result.has_value());
  EXPECT_EQ(summary->error, "oops");
  EXPECT_EQ(summary->result_ttl_ms, 1000);
  EXPECT_EQ(summary->enqueued_by, "api");
}

TEST_F(CatalogArchiveDbTest, RowOfTheWrongShapeIsAStorageError) {
  job("a1", "2, 1, 1, NULL, NULL, 'q'");
  // The trim select returns the id alone, so both readers get a row with too few columns and must
  // refuse it.
  const int rows = db_.run(archived_jobs_trim_ids_select(std::nullopt, 5), [](const RowView& row) {
    EXPECT_FALSE(archived_job_from_select_row(row).has_value());
    EXPECT_FALSE(archived_job_from_summary_row(row).has_value());
  });
  // Proves that the callback ran; with no rows its expectations would pass unseen.
  EXPECT_EQ(rows, 1);
}

TEST_F(CatalogArchiveDbTest, RetentionComparisonsAreStrict) {
  //                 status created completed ttl    ns     queue
  job("old", "2, 1, 999, NULL, NULL, 'q'");
  job("at-cutoff", "2, 1, 1000, NULL, NULL, 'q'");
  job("with-ttl", "2, 1, 10, 100, NULL, 'q'");      // lifetime ends at 110
  job("ttl-edge", "2, 1, 4900, 100, NULL, 'q'");    // lifetime ends exactly at now
  job("no-completion", "2, 1, NULL, 5, NULL, 'q'");
  job("failed-old", "3, 1, 10, NULL, 'acme', 'q'");
  // 999 and 10 lie below 1000, while at-cutoff equals it and stays. with-ttl is old enough too,
  // but its own lifetime takes it out of this pass. The namespace of failed-old makes no
  // difference.
  EXPECT_EQ(db_.column(archived_jobs_before_ids_select(1000)), (std::vector<std::string>{"old", "failed-old"}));
  EXPECT_EQ(db_.count(archived_jobs_before_count_select(1000)), 2);
  // 10 + 100 = 110 is below 5000, but 4900 + 100 = 5000 is not. no-completion has a lifetime but
  // no end to count it from.
  EXPECT_EQ(db_.column(archived_jobs_expired_ids_select(5000)), (std::vector<std::string>{"with-ttl"}));
  EXPECT_EQ(db_.count(archived_jobs_expired_count_select(5000)), 1);
  // with-ttl is taken here because this purge ignores lifetimes; failed-old is just as old but has
  // status 3.
  EXPECT_EQ(db_.column(archived_jobs_completed_before_ids_select(1000)),
            (std::vector<std::string>{"old", "with-ttl"}));
}

TEST_F(CatalogArchiveDbTest, Statistics) {
  job("done", "2, 1, 5, NULL, NULL, 'q'");
  job("dead", "4, 1, 5, NULL, NULL, 'q'");
  job("other", "5, 1, 5, NULL, 'acme', 'r'");
  // run gives the number of rows, here one per group, and not the sum of the counts.
  EXPECT_EQ(db_.run(archived_jobs_status_counts_select(std::nullopt, std::nullopt)), 3);
  EXPECT_EQ(db_.run(archived_jobs_status_counts_select(std::nullopt, std::string("acme"))), 1);
  EXPECT_EQ(db_.run(archived_jobs_queue_status_counts_select(std::nullopt)), 3);
  // The only acme job is in queue r, so no group forms and there is no row, not even one with a
  // zero count.
  EXPECT_EQ(db_.run(archived_jobs_status_counts_select(std::string("q"), std::string("acme"))), 0);
}

TEST_F(CatalogArchiveDbTest, RowCapCountsAndTrimsOnlyItsScopeOldestFirst) {
  job("b", "2, 1, 50, NULL, NULL, 'q'");
  job("a", "2, 1, 50, NULL, NULL, 'q'");
  job("c", "2, 1, 10, NULL, NULL, 'q'");
  job("named", "2, 1, 1, NULL, 'acme', 'q'");
  EXPECT_EQ(db_.count(archived_jobs_namespace_count(std::nullopt)), 3);
  EXPECT_EQ(db_.count(archived_jobs_namespace_count(std::string("acme"))), 1);
  // c ended first, at 10; a and b tie at 50 and a wins by id, although b was inserted first. named
  // is older than all three but lies in another scope.
  EXPECT_EQ(db_.column(archived_jobs_trim_ids_select(std::nullopt, 2)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(db_.column(archived_jobs_trim_ids_select(std::string("acme"), 5)), (std::vector<std::string>{"named"}));
}

TEST_F(CatalogArchiveDbTest, CompletedKeysetPagesKeepTiesAcrossPages) {
  for (const char* id : {"x1", "x2", "x3"}) job(id, "2, 1, 700, NULL, NULL, 'q'");
  job("x0", "2, 1, 600, NULL, 'acme', 'q'");
  std::vector<std::string> seen;
  std::optional<KeysetCursor> after;
  // Page one gives x3 and x2, and the cursor (700, x2) then leads to x1 and x0. The third page is
  // empty and ends the loop; the bound of four stops a cursor that fails to advance from looping
  // forever.
  for (int page = 0; page < 4; ++page) {
    std::vector<std::pair<int64_t, std::string>> rows;
    db_.run(archived_jobs_completed_keyset_select(std::nullopt, after, 2), [&rows](const RowView& row) {
      // Index 8 holds for the summary list only: payload comes earlier in the full list, so there
      // the column sits one place further on.
      rows.emplace_back(*row.int64_at(8), *row.text_at(0));  // completed_at is the 9th summary column
    });
    if (rows.empty()) break;
    for (const auto& r : rows) seen.push_back(r.second);
    after = KeysetCursor{rows.back().first, rows.back().second};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x3", "x2", "x1", "x0"}));
  EXPECT_EQ(db_.run(archived_jobs_completed_page_select(std::nullopt, 10, 0)), 4);  // every namespace
  EXPECT_EQ(db_.run(archived_jobs_completed_page_select(std::string("acme"), 10, 0)), 1);
}

}  // namespace
}  // namespace tarvon::sql

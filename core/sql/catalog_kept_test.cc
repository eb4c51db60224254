/*
 * Checks the kept statements against the catalogue by building each one both ways with the same
 * arguments, then comparing text, binds and the cacheable flag. No database is involved, since
 * equality of the two renders is the whole claim.
 */
#include "core/sql/catalog_kept.h"

#include <gtest/gtest.h>

#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// A kept statement says what a fresh render of the catalogue statement
// says, on both dialects and for values of every kind (the binds' order is
// written by hand, so a changed statement must show here).
TEST(CatalogKeptTest, KeptStatementsMatchAFreshRenderOfTheCatalogueStatement) {
  // One statement in both forms; the name only labels a failed expectation.
  struct Case {
    const char* name;
    KeptStatement kept;
    Rendered fresh;
  };
  for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
    // The four due cases cover each pairing of namespace and order. Values of one type differ
    // within a case, so swapped binds show: cutoff 1700000000999 against limit 28, for example.
    // The second claim case reuses the text kept by the first, which shows that no value of an
    // earlier call sticks to it.
    const std::vector<Case> cases = {
        {"due, default scope, oldest first", kept_jobs_due_select("mail", 1700000000999, std::nullopt, false, 28, d),
         render(jobs_due_select("mail", 1700000000999, std::nullopt, false, 28), d)},
        {"due, namespace, oldest first", kept_jobs_due_select("mail", 5, std::string("acme"), false, 1, d),
         render(jobs_due_select("mail", 5, std::string("acme"), false, 1), d)},
        {"due, default scope, newest first", kept_jobs_due_select("q", 7, std::nullopt, true, 100, d),
         render(jobs_due_select("q", 7, std::nullopt, true, 100), d)},
        {"due, empty namespace, newest first", kept_jobs_due_select("q", 7, std::string(""), true, 3, d),
         render(jobs_due_select("q", 7, std::string(""), true, 3), d)},
        {"claim", kept_jobs_claim_returning_update("job-1", 1700000000123, d),
         render(jobs_claim_returning_update("job-1", 1700000000123), d)},
        {"claim, other values", kept_jobs_claim_returning_update("", -5, d), render(jobs_claim_returning_update("", -5), d)},
        {"execution claim", kept_execution_claims_insert("job-2", "worker-a", 1700000000456, 77, d),
         render(execution_claims_insert({"job-2", "worker-a", 1700000000456, int64_t{77}}), d)},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.kept.sql, c.fresh.sql) << c.name;
      // Compares the order as well as the values, which equal SQL text alone would not reveal.
      EXPECT_EQ(c.kept.binds, c.fresh.binds) << c.name;
      EXPECT_EQ(c.kept.cacheable, c.fresh.cacheable) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvon::sql

// Renders every catalogue case in both dialects and diffs the listing
// against testdata/statements.golden (see core/testing/golden_harness.h).
// Also checks invariants over the whole catalogue.
#include <gtest/gtest.h>

#include "core/sql/golden_cases.h"
#include "core/testing/golden_harness.h"
#include "core/testing/source_dir.h"

namespace tarvon::sql {

// Turns catalogue statements, expressions, lists and orderings into golden cases of one shape: a
// name, a variant and a closure that renders for the dialect it is given. The closure owns the
// moved-in object, so a case can be rendered repeatedly, once per dialect, after its builder has
// returned. all_golden_cases joins the four areas into one list, which each test builds afresh and
// hands to the harness.
GoldenCase statement_case(std::string name, std::string variant, Statement statement) {
  return {std::move(name), std::move(variant), [s = std::move(statement)](Dialect d) { return render(s, d); },
          std::nullopt};
}

GoldenCase fragment_case(std::string name, std::string variant, Expr fragment) {
  return {std::move(name), std::move(variant),
          [e = std::move(fragment)](Dialect d) { return render_fragment(e, d); }, std::nullopt};
}

GoldenCase list_case(std::string name, std::string variant, std::vector<Expr> list) {
  return {std::move(name), std::move(variant), [l = std::move(list)](Dialect d) { return render_fragment(l, d); },
          std::nullopt};
}

GoldenCase ordering_case(std::string name, Ordering ordering) {
  return {std::move(name), "", [o = std::move(ordering)](Dialect d) { return render_fragment(o, d); }, std::nullopt};
}

// Takes the case by value, so the restriction lands on this copy. The factories above leave the
// field empty, tying a case to no single dialect.
GoldenCase only_in(Dialect dialect, GoldenCase c) {
  c.only = dialect;
  return c;
}

std::vector<GoldenCase> all_golden_cases() {
  std::vector<GoldenCase> all;
  // A new area must be added here to reach the tests. The vector returned by area() lives until
  // the inner loop ends, so its elements can be moved out.
  for (auto area : {read_fragment_golden_cases, insert_golden_cases, update_golden_cases, delete_golden_cases}) {
    for (GoldenCase& c : area()) all.push_back(std::move(c));
  }
  return all;
}

namespace {

const std::string kStatementsGoldenPath = testing_support::source_dir() + "/core/sql/testdata/statements.golden";

constexpr const char* kGoldenHeader =
    "# Every catalogue statement and fragment, per dialect and variant: its SQL, its bind types in\n"
    "# placeholder order and whether it may be kept prepared. Regenerate with TARVON_UPDATE_GOLDEN=1.\n";

TEST(StatementsGoldenTest, ListingMatchesTheGoldenFile) {
  expect_matches_golden_file(kStatementsGoldenPath, golden_listing(kGoldenHeader, all_golden_cases(), BindListing::Types));
}

TEST(StatementsGoldenTest, CaseNamesAreUnique) { expect_unique_case_names(all_golden_cases()); }

TEST(StatementsGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  for (const GoldenCase& c : all_golden_cases()) expect_rendering_invariants(c);
}

}  // namespace
}  // namespace tarvon::sql

// The cases of the statement golden listing (testdata/statements.golden).
//
// Each case is one catalogue statement or fragment under one variant; the
// golden test renders every case in both dialects and diffs the listing, and
// the invariant test checks every case. Each area of the catalogue keeps its
// cases in its own *_golden_test.cc and adds its list to all_golden_cases()
// in statements_golden_test.cc. Use distinctive sample values (texts of three
// or more characters, instants of four or more digits) so the invariant test
// can tell that no value leaked into the text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/render.h"

namespace tarvon::sql {

struct GoldenCase {
  std::string name;
  std::string variant;  // empty when the statement has one form
  std::function<Rendered(Dialect)> render;
  std::optional<Dialect> only;  // set for a statement that exists in one dialect
};

// Marks a case as existing in one dialect only.
GoldenCase only_in(Dialect dialect, GoldenCase c);

GoldenCase statement_case(std::string name, std::string variant, Statement statement);
GoldenCase fragment_case(std::string name, std::string variant, Expr fragment);
GoldenCase list_case(std::string name, std::string variant, std::vector<Expr> list);
GoldenCase ordering_case(std::string name, Ordering ordering);

// The areas, in listing order.
std::vector<GoldenCase> read_fragment_golden_cases();
std::vector<GoldenCase> insert_golden_cases();
std::vector<GoldenCase> update_golden_cases();
std::vector<GoldenCase> delete_golden_cases();

std::vector<GoldenCase> all_golden_cases();

}  // namespace tarvon::sql

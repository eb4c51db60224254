// The cases of the coordination and record golden listing
// (testdata/statements_coord.golden): every catalogue statement and fragment
// of catalog_coord*, catalog_topics*, catalog_periodic* and catalog_records*
// under each of its variants. Defined in statements_coord_golden_test.cc;
// the PostgreSQL test runs every case against a live server.
#pragma once

#include <vector>

#include "core/sql/golden_cases.h"

namespace tarvon::sql {

std::vector<GoldenCase> coord_golden_cases();

// Only the cases that are whole statements (not fragments), which can run.
std::vector<GoldenCase> coord_golden_statement_cases();

}  // namespace tarvon::sql

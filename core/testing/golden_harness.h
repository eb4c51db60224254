// The shared harness of the statement golden listings: each listing renders
// its cases in both dialects, writes the SQL, the binds and the cache answer,
// and is diffed against a file under core/sql/testdata/ so a reviewer
// reads the SQL itself (TARVON_UPDATE_GOLDEN=1 rewrites the file instead).
// The invariant checks hold for every case of every listing.
#pragma once

#include <string>
#include <vector>

#include "core/db/postgres/pg_conn.h"
#include "core/sql/golden_cases.h"

namespace tarvon::sql {

// How a listing writes the binds of a case.
enum class BindListing {
  Types,           // "text, int64 NULL"
  TypesAndValues,  // each bind described with its sample value
};

// Appends one rendering: `label` and the SQL, then its binds and cache answer.
void append_rendered(std::string& out, const char* label, const Rendered& r, BindListing binds);

// `header` followed by every case under its "== name [variant]" title, in
// both dialects (a one-dialect case says so for the other).
std::string golden_listing(const std::string& header, const std::vector<GoldenCase>& cases, BindListing binds);

// Diffs `listing` against the golden file at `path` and fails at the first
// differing line; with TARVON_UPDATE_GOLDEN=1 rewrites the file and skips.
void expect_matches_golden_file(const std::string& path, const std::string& listing);

void expect_unique_case_names(const std::vector<GoldenCase>& cases);

// The $n numbers of a PostgreSQL text in text order, outside quoted identifiers.
std::vector<int> postgres_placeholders(const std::string& sql);

// No bind's value (texts of three or more characters, numbers of four or
// more digits) appears in the SQL outside its quoted identifiers, which
// would betray a value spliced in.
void expect_no_value_text(const Rendered& r);

// Each dialect of the case: as many placeholders as binds, SQLite's "?"
// only and within its bind limit, with no arrays and no row locks,
// PostgreSQL's $1..$n in order; and no value text in either.
void expect_rendering_invariants(const GoldenCase& c);

// Prepares `r` on `conn` under `name` with its binds' types, which checks
// the text, the names and the types against the schema without running
// anything, then lets the prepared statement go.
Result<void> prepare_on_postgres(PgConn& conn, const std::string& name, const Rendered& r);

}  // namespace tarvon::sql

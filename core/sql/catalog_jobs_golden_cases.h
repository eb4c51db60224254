// The cases of the job-side golden listing (testdata/statements_jobs.golden):
// every statement and fragment of the job-side catalogue under each variant,
// with distinctive sample values. Defined in statements_jobs_golden_test.cc;
// tests only.
#pragma once

#include <vector>

#include "core/sql/golden_cases.h"

namespace tarvon::sql {

std::vector<GoldenCase> job_side_golden_cases();

}  // namespace tarvon::sql

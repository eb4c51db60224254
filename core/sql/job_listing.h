// Which tables a job listing reads, and how the live and archived halves of
// a listing without a status filter are merged. Pure functions over rows the
// backend has already read with the listing queries (jobs_listing_filters /
// archived_jobs_listing_filters on the filtered-select frame).
//
//   status pending or running    -> live jobs only
//   status complete .. cancelled -> archived jobs only
//   no status                    -> both, merged here
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/job.h"

namespace tarvon::sql {

enum class ListingSource : uint8_t { Live, Archived, Both };

ListingSource listing_source(std::optional<JobStatus> status);

// Page form over both tables: each table is read with this limit and offset
// 0. It is offset + limit, saturating at the largest 64-bit value, and 0
// when negative.
int64_t merged_page_fetch_limit(int64_t offset, int64_t limit);

// Live and archived rows sorted by created_at, newest first, then id,
// greatest first (the order of each table's page); then the rows from `offset`
// (0 when negative, at most the row count), at most `limit` of them (none
// when the limit is 0 or negative).
std::vector<Job> merge_listing_page(std::vector<Job> live, std::vector<Job> archived, int64_t offset, int64_t limit);

// After form over both tables (each read with the caller's limit and
// cursor): sorted the same way, cut to `limit`. A limit of 0 or less gives no rows; the
// caller runs no query in that case.
std::vector<Job> merge_listing_after(std::vector<Job> live, std::vector<Job> archived, int64_t limit);

}  // namespace tarvon::sql

#include "core/sql/job_listing.h"

#include <algorithm>
#include <limits>

namespace tarvon::sql {

namespace {

// created_at, newest first, then id, greatest first: the one order of every
// job listing, so that jobs of one instant (a batch) page the same way by
// offset and by cursor, on both tables and merged.
bool listed_before(const Job& a, const Job& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

std::vector<Job> concat(std::vector<Job> live, std::vector<Job> archived) {
  live.reserve(live.size() + archived.size());
  for (Job& j : archived) live.push_back(std::move(j));
  return live;
}

}  // namespace

ListingSource listing_source(std::optional<JobStatus> status) {
  if (!status) return ListingSource::Both;
  return *status == JobStatus::Pending || *status == JobStatus::Running ? ListingSource::Live
                                                                          : ListingSource::Archived;
}

int64_t merged_page_fetch_limit(int64_t offset, int64_t limit) {
  int64_t sum = 0;
  if (__builtin_add_overflow(offset, limit, &sum)) {
    sum = offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum < 0 ? 0 : sum;
}

std::vector<Job> merge_listing_page(std::vector<Job> live, std::vector<Job> archived, int64_t offset, int64_t limit) {
  if (limit <= 0) return {};
  std::vector<Job> rows = concat(std::move(live), std::move(archived));
  std::sort(rows.begin(), rows.end(), listed_before);
  const size_t from = offset <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(offset), rows.size());
  const size_t count = std::min<uint64_t>(static_cast<uint64_t>(limit), rows.size() - from);
  return {std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.begin() + from + count)};
}

std::vector<Job> merge_listing_after(std::vector<Job> live, std::vector<Job> archived, int64_t limit) {
  if (limit <= 0) return {};
  std::vector<Job> rows = concat(std::move(live), std::move(archived));
  std::sort(rows.begin(), rows.end(), listed_before);
  if (rows.size() > static_cast<uint64_t>(limit)) rows.resize(static_cast<size_t>(limit));
  return rows;
}

}  // namespace tarvon::sql

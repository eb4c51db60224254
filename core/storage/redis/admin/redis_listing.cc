// Job listings on Redis. The offset and keyset listings over live and
// archived jobs gather every candidate document (one status set under a
// status filter, else "jobs:all" then "archived:all"), read them with MGET in
// chunks (redis_job_reads.h), and filter, sort and cut the page in memory:
// their cost grows with the candidates, not with the page. A status filter
// reads only where the status can be: pending and running among the live
// jobs, the four finished statuses in the archive.
//
// Both pagings sort by created_at, then id, both descending (jobs of one
// instant, as a batch writes them, in one order whatever the page size);
// keyset pages start strictly after the cursor, which marks a position and
// need not name a job.
//
// The archive by completion time pages on the server over "archived:all"
// (score: completed_at; a job without one at the lowest score, so it counts
// as the oldest). With a namespace it reads the index in chunks until the
// page is full.
//
// No listing is a snapshot: a job that moves between the index read and its
// document read is skipped, or, without a status filter, may show twice.
#include <algorithm>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/admin/redis_keyset.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using Jobs = std::vector<Job>;
using OptNs = std::optional<std::string>;

enum class ListingShelves : uint8_t { Live, Archived, Both };

bool is_live_status(JobStatus s) { return s == JobStatus::Pending || s == JobStatus::Running; }

bool holds_text(const std::optional<std::string>& field, const std::optional<std::string>& text) {
  if (!text) return true;
  return field && field->find(*text) != std::string::npos;
}

bool passes_filters(const Job& j, const JobFilters& f) {
  if (f.status && j.status != *f.status) return false;
  if (f.queue && j.queue != *f.queue) return false;
  if (f.task_name && j.task_name != *f.task_name) return false;
  if (!holds_text(j.metadata, f.metadata_like) || !holds_text(j.error, f.error_like)) return false;
  if (f.created_after && j.created_at < *f.created_after) return false;
  if (f.created_before && j.created_at > *f.created_before) return false;
  if (f.ns && j.ns != f.ns) return false;
  return true;
}

// The candidates of a job listing in gathering order, already filtered, read
// on one pooled connection; both pagings cut their page from them.
Result<Jobs> collect_listing_jobs(const RedisStorage& store, const JobFilters& filters, ListingShelves shelves) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const RedisKeys& k = store.keys();
  Jobs out;
  auto gather = [&](const RedisCommand& index, JobShelf shelf) -> Result<void> {
    auto ids = read_members(*conn, index);
    if (!ids) return fail(std::move(ids.error()));
    auto jobs = read_jobs(*conn, k, *ids, shelf, true);
    if (!jobs) return fail(std::move(jobs.error()));
    for (Job& j : *jobs) {
      if (passes_filters(j, filters)) out.push_back(std::move(j));
    }
    return {};
  };
  const bool live = shelves != ListingShelves::Archived;
  const bool archived = shelves != ListingShelves::Live;
  if (filters.status) {
    const bool in_live = shelves == ListingShelves::Both ? is_live_status(*filters.status) : live;
    const auto done = in_live ? gather({"SMEMBERS", k.status_set(*filters.status)}, JobShelf::Live)
                              : gather({"SMEMBERS", k.archived_status_set(*filters.status)}, JobShelf::Archived);
    if (!done) return fail(std::move(done.error()));
    return out;
  }
  if (live) {
    if (auto r = gather({"ZRANGE", k.jobs_all(), "0", "-1"}, JobShelf::Live); !r) return fail(std::move(r.error()));
  }
  if (archived) {
    if (auto r = gather({"ZRANGE", k.archived_all(), "0", "-1"}, JobShelf::Archived); !r) {
      return fail(std::move(r.error()));
    }
  }
  return out;
}

// created_at, then id, both descending.
bool listed_before(const Job& a, const Job& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

Jobs cut_offset_page(Jobs jobs, int64_t limit, int64_t offset) {
  std::sort(jobs.begin(), jobs.end(), listed_before);
  const size_t n = jobs.size();
  const size_t start = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(offset, 0)), n);
  const size_t take = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(limit, 0)), n - start);
  return Jobs(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(start)),
              std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(start + take)));
}

Jobs sort_and_page_jobs(Jobs jobs, const std::optional<JobCursor>& after, int64_t limit) {
  if (limit <= 0) return {};
  if (after) {
    std::erase_if(jobs, [&](const Job& j) {
      return !(j.created_at < after->created_at || (j.created_at == after->created_at && j.id < after->id));
    });
  }
  const size_t take = std::min<uint64_t>(static_cast<uint64_t>(limit), jobs.size());
  std::partial_sort(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(take), jobs.end(), listed_before);
  jobs.resize(take);
  return jobs;
}

Result<Jobs> offset_listing(const RedisStorage& store, const JobFilters& filters, int64_t limit, int64_t offset,
                            ListingShelves shelves) {
  if (limit <= 0) return Jobs();
  auto jobs = collect_listing_jobs(store, filters, shelves);
  if (!jobs) return jobs;
  return cut_offset_page(std::move(*jobs), limit, offset);
}

Result<Jobs> keyset_listing(const RedisStorage& store, const JobFilters& filters, int64_t limit,
                            const std::optional<JobCursor>& after, ListingShelves shelves) {
  if (limit <= 0) return Jobs();
  auto jobs = collect_listing_jobs(store, filters, shelves);
  if (!jobs) return jobs;
  return sort_and_page_jobs(std::move(*jobs), after, limit);
}

}  // namespace

Result<Jobs> RedisStorage::list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return offset_listing(*this, filters, limit, offset, ListingShelves::Both);
}

Result<Jobs> RedisStorage::list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return offset_listing(*this, filters, limit, offset, ListingShelves::Live);
}

Result<Jobs> RedisStorage::list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return offset_listing(*this, filters, limit, offset, ListingShelves::Archived);
}

Result<Jobs> RedisStorage::list_jobs_after(const JobFilters& filters, int64_t limit,
                                           const std::optional<JobCursor>& after) const {
  return keyset_listing(*this, filters, limit, after, ListingShelves::Both);
}

Result<Jobs> RedisStorage::list_live_jobs_after(const JobFilters& filters, int64_t limit,
                                                const std::optional<JobCursor>& after) const {
  return keyset_listing(*this, filters, limit, after, ListingShelves::Live);
}

Result<Jobs> RedisStorage::list_archived_jobs_after(const JobFilters& filters, int64_t limit,
                                                    const std::optional<JobCursor>& after) const {
  return keyset_listing(*this, filters, limit, after, ListingShelves::Archived);
}

Result<Jobs> RedisStorage::list_archived(int64_t limit, int64_t offset, const OptNs& ns) const {
  if (limit <= 0) return Jobs();
  const int64_t skip = std::max<int64_t>(offset, 0);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (!ns) {
    auto ids = read_members(*conn, {"ZREVRANGEBYSCORE", keys_.archived_all(), "+inf", "-inf", "LIMIT",
                                    format_i64_decimal(skip), format_i64_decimal(limit)});
    if (!ids) return fail(std::move(ids.error()));
    return read_jobs(*conn, keys_, *ids, JobShelf::Archived, true);
  }
  // The namespace's jobs among all archived ones, newest first, read a
  // chunk of the index at a time until offset + limit of them are found.
  const int64_t wanted = sat_add(skip, limit);
  Jobs kept;
  for (int64_t start = 0;; start += static_cast<int64_t>(kRedisReadChunk)) {
    auto ids = read_members(*conn, {"ZREVRANGE", keys_.archived_all(), format_i64_decimal(start),
                                    format_i64_decimal(start + static_cast<int64_t>(kRedisReadChunk) - 1)});
    if (!ids) return fail(std::move(ids.error()));
    auto jobs = read_jobs(*conn, keys_, *ids, JobShelf::Archived, true);
    if (!jobs) return jobs;
    for (Job& j : *jobs) {
      if (j.ns != ns) continue;
      kept.push_back(std::move(j));
      if (static_cast<int64_t>(kept.size()) >= wanted) break;
    }
    if (static_cast<int64_t>(kept.size()) >= wanted || ids->size() < kRedisReadChunk) break;
  }
  if (static_cast<int64_t>(kept.size()) <= skip) return Jobs();
  return Jobs(std::make_move_iterator(kept.begin() + skip), std::make_move_iterator(kept.end()));
}

// A job without a completion time sits at the lowest score: it comes last
// on a first page and has no position after any cursor, so a page that
// starts after a cursor leaves it out.
Result<Jobs> RedisStorage::list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                               const OptNs& ns) const {
  if (limit <= 0) return Jobs();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::optional<SortedSetCursor> cursor;
  if (after) cursor = SortedSetCursor{after->completed_at, after->id};
  return keep_sorted_set_after<Job>(*conn, keys_.archived_all(), cursor, limit, ns.has_value(),
                                    [&](const std::vector<std::string>& ids, Jobs& kept) -> Result<void> {
                                      auto jobs = read_jobs(*conn, keys_, ids, JobShelf::Archived, true);
                                      if (!jobs) return fail(std::move(jobs.error()));
                                      for (Job& j : *jobs) {
                                        if (after && !j.completed_at) continue;
                                        if (ns && j.ns != ns) continue;
                                        kept.push_back(std::move(j));
                                      }
                                      return {};
                                    });
}

}  // namespace tarvon

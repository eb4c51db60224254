// Job statistics on Redis: counts per status over the live and the
// archived jobs. For each status the archive's count stands when it has any,
// else the live jobs' count (a finished job normally lives in the archive;
// one still live in a finished status shows only while the archive holds
// none of that status), the rule every store keeps.
//
// Without a namespace the counts come from the index sets on the server, in
// one pipeline: SCARD of the status sets (stats), SINTERCARD of a queue's
// index with each status set (stats_by_queue, and stats_all_queues for every
// queue found by SCAN of the queue indexes; a name may hold ":", it is the
// rest of the key). With a namespace every live and archived document is
// read (MGET in chunks) and counted in memory. Nothing is written; the
// counts of one call are not taken at one instant.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;
using StatusCountRow = std::array<int64_t, 6>;

constexpr JobStatus kCountedStatuses[] = {JobStatus::Pending,  JobStatus::Running, JobStatus::Complete,
                                          JobStatus::Failed,   JobStatus::Dead,    JobStatus::Cancelled};

// Live and archived counts per status, combined by the archive-first rule.
struct ShelfCounts {
  StatusCountRow live{};
  StatusCountRow archived{};

  StatusCounts combined() const {
    StatusCounts out;
    for (int s = 0; s < 6; ++s) out.set(s, archived[s] > 0 ? archived[s] : live[s]);
    return out;
  }
  void count(const Job& j, JobShelf shelf) {
    const int s = static_cast<int>(j.status);
    if (s < 0 || s > 5) return;
    ++(shelf == JobShelf::Live ? live : archived)[s];
  }
};

// Twelve counting commands in one pipeline: the live index intersected with
// each live status set, then the archived one with each archived status set
// (SCARD of the status sets alone when no index is given).
Result<ShelfCounts> count_by_index(const RedisKeys& k, RedisLease& conn, const std::optional<std::string>& live_index,
                                   const std::optional<std::string>& archived_index) {
  std::vector<RedisCommand> cmds;
  for (JobStatus s : kCountedStatuses) {
    cmds.push_back(live_index ? RedisCommand{"SINTERCARD", "2", *live_index, k.status_set(s)}
                              : RedisCommand{"SCARD", k.status_set(s)});
  }
  for (JobStatus s : kCountedStatuses) {
    cmds.push_back(archived_index ? RedisCommand{"SINTERCARD", "2", *archived_index, k.archived_status_set(s)}
                                  : RedisCommand{"SCARD", k.archived_status_set(s)});
  }
  auto replies = conn.pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  ShelfCounts out;
  for (size_t i = 0; i < replies->size(); ++i) {
    if (auto refused = (*replies)[i].check(); !refused) return fail(redis_core_error(refused.error()));
    auto n = (*replies)[i].as_int();
    if (!n) return fail(redis_core_error(n.error()));
    (i < 6 ? out.live : out.archived)[i % 6] = *n;
  }
  return out;
}

Result<ShelfCounts> queue_counts(const RedisKeys& k, RedisLease& conn, const std::string& queue) {
  return count_by_index(k, conn, k.jobs_by_queue(queue), k.archived_by_queue(queue));
}

// Every live and archived job of namespace `ns`, with its shelf.
Result<void> each_namespace_job(const RedisKeys& k, RedisLease& conn, const std::string& ns,
                                const std::function<void(const Job&, JobShelf)>& visit) {
  for (const auto& [index, shelf] : {std::pair{k.jobs_all(), JobShelf::Live},
                                     std::pair{k.archived_all(), JobShelf::Archived}}) {
    auto ids = read_members(conn, {"ZRANGE", index, "0", "-1"});
    if (!ids) return fail(std::move(ids.error()));
    auto jobs = read_jobs(conn, k, *ids, shelf, true);
    if (!jobs) return fail(std::move(jobs.error()));
    for (const Job& j : *jobs) {
      if (j.ns == ns) visit(j, shelf);
    }
  }
  return {};
}

// The queue names of one index family ("<prefix>jobs:by_queue:"), by SCAN.
Result<void> scan_queue_names(RedisLease& conn, const std::string& family, std::set<std::string>& names) {
  const std::string pattern = literal_scan_pattern(family);
  return scan_pages(conn, {"SCAN", "", "MATCH", pattern, "COUNT", "100"},
                    [&](std::vector<std::string> keys) -> Result<void> {
                      for (const std::string& key : keys) {
                        if (key.starts_with(family)) names.insert(key.substr(family.size()));
                      }
                      return {};
                    });
}

}  // namespace

Result<StatusCounts> RedisStorage::stats(const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (!ns) {
    auto counts = count_by_index(keys_, *conn, std::nullopt, std::nullopt);
    if (!counts) return fail(std::move(counts.error()));
    return counts->combined();
  }
  ShelfCounts counts;
  auto done = each_namespace_job(keys_, *conn, *ns, [&](const Job& j, JobShelf shelf) { counts.count(j, shelf); });
  if (!done) return fail(std::move(done.error()));
  return counts.combined();
}

Result<StatusCounts> RedisStorage::stats_by_queue(const std::string& queue, const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (!ns) {
    auto counts = queue_counts(keys_, *conn, queue);
    if (!counts) return fail(std::move(counts.error()));
    return counts->combined();
  }
  ShelfCounts counts;
  auto done = each_namespace_job(keys_, *conn, *ns, [&](const Job& j, JobShelf shelf) {
    if (j.queue == queue) counts.count(j, shelf);
  });
  if (!done) return fail(std::move(done.error()));
  return counts.combined();
}

Result<std::map<std::string, StatusCounts>> RedisStorage::stats_all_queues(const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::map<std::string, StatusCounts> out;
  if (!ns) {
    std::set<std::string> names;
    for (const std::string& family : {keys_.jobs_by_queue(""), keys_.archived_by_queue("")}) {
      if (auto r = scan_queue_names(*conn, family, names); !r) return fail(std::move(r.error()));
    }
    for (const std::string& queue : names) {
      auto counts = queue_counts(keys_, *conn, queue);
      if (!counts) return fail(std::move(counts.error()));
      out.emplace(queue, counts->combined());
    }
    return out;
  }
  std::map<std::string, ShelfCounts> by_queue;
  auto done = each_namespace_job(keys_, *conn, *ns,
                                 [&](const Job& j, JobShelf shelf) { by_queue[j.queue].count(j, shelf); });
  if (!done) return fail(std::move(done.error()));
  for (const auto& [queue, counts] : by_queue) out.emplace(queue, counts.combined());
  return out;
}

Result<int64_t> RedisStorage::count_pending_by_queue(const std::string& queue) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return read_integer(*conn, {"SINTERCARD", "2", keys_.jobs_by_queue(queue), keys_.status_set(JobStatus::Pending)});
}

}  // namespace tarvon

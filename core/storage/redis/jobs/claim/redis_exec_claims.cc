// Execution claims on Redis: one string per job, "exec_claim:<id>", holding
// "<owner>:<claimed_at>.<epoch>" (redis_claim_guard.h reads it back), and
// the time index "exec_claims:by_time"; the result fence; the maintenance
// reads of overdue and orphaned jobs.
//
// Claims carry no expiry: a job without a timeout whose worker died after a
// day would otherwise lose its claim, never count as an orphan and stay
// running forever. Stale claims go through purge_execution_claims, which
// keeps the claims of jobs still running.
//
// A batch of claims is one script run: each claim and its time-index entry
// are written together, so no claim is left without its entry.
#include <algorithm>
#include <limits>
#include <random>
#include <unordered_set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"
#include "core/storage/redis/jobs/claim/redis_exec_claim_scripts.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {
namespace {

// Ids per script run of a batch claim or a purge: bounded so that no
// single call blocks the server long.
constexpr size_t kExecClaimChunk = 4096;

int64_t fresh_claim_epoch() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<int64_t>(gen() >> 1);
}

Result<std::vector<std::string>> running_ids(RedisLease& conn, const RedisKeys& k) {
  auto members = conn.command({"SMEMBERS", k.status_set(JobStatus::Running)});
  if (!members) return fail(redis_core_error(members.error()));
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (size_t i = 0; i < members->size(); ++i) ids.emplace_back(members->at(i).text());
  return ids;
}

// The documents of `ids` decoded; ids without a document are dropped.
Result<std::vector<Job>> running_jobs(RedisLease& conn, const RedisKeys& k, const std::vector<std::string>& ids) {
  auto docs = read_documents(conn, k.job_keys(ids));
  if (!docs) return fail(std::move(docs.error()));
  std::vector<Job> jobs;
  for (const auto& doc : *docs) {
    if (!doc) continue;
    auto job = read_record<Job>(*doc);
    if (!job) return fail(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

bool in_scope(const Job& job, const std::optional<std::string>& ns) { return !ns || job.ns == ns; }

// The running jobs' ids, each with the owner of its execution claim (none:
// running with no claim).
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> running_claim_owners(RedisLease& conn,
                                                                                              const RedisKeys& k) {
  auto ids = running_ids(conn, k);
  if (!ids) return fail(std::move(ids.error()));
  std::vector<std::string> claim_keys;
  for (const std::string& id : *ids) claim_keys.push_back(k.exec_claim(id));
  auto claims = read_documents(conn, claim_keys);
  if (!claims) return fail(std::move(claims.error()));
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (size_t i = 0; i < ids->size(); ++i) {
    std::optional<std::string> owner;
    if ((*claims)[i]) owner = read_claim_value(*(*claims)[i]).owner;
    out.emplace_back(std::move((*ids)[i]), std::move(owner));
  }
  return out;
}

// The jobs of `ids` still running (of `ns` when given), each with its
// place in `ids`.
Result<std::vector<std::pair<size_t, Job>>> running_jobs_among(RedisLease& conn, const RedisKeys& k,
                                                               const std::vector<std::string>& ids,
                                                               const std::optional<std::string>& ns) {
  std::vector<std::pair<size_t, Job>> out;
  if (ids.empty()) return out;
  auto docs = read_documents(conn, k.job_keys(ids));
  if (!docs) return fail(std::move(docs.error()));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!(*docs)[i]) continue;
    auto job = read_record<Job>(*(*docs)[i]);
    if (!job) return fail(std::move(job.error()));
    if (job->status != JobStatus::Running || !in_scope(*job, ns)) continue;
    out.emplace_back(i, std::move(*job));
  }
  return out;
}

// started_at + timeout_ms < now, the sum saturating: a huge timeout never
// runs out. A job without a timeout (0 or below) is never overdue.
bool past_timeout(const Job& job, int64_t now) {
  if (!job.started_at || job.timeout_ms <= 0) return false;
  return sat_add(*job.started_at, job.timeout_ms) < now;
}

}  // namespace

Result<std::optional<int64_t>> RedisStorage::claim_execution(const std::string& id, const std::string& owner) const {
  auto many = claim_executions({id}, owner);
  if (!many) return fail(std::move(many.error()));
  if (many->empty()) return std::optional<int64_t>();
  return many->front();
}

Result<std::vector<std::optional<int64_t>>> RedisStorage::claim_executions(const std::vector<std::string>& ids,
                                                                           const std::string& owner) const {
  std::vector<std::optional<int64_t>> out;
  if (ids.empty()) return out;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  out.reserve(ids.size());
  const std::string now = format_i64_decimal(now_unix_ms());
  for (size_t at = 0; at < ids.size(); at += kExecClaimChunk) {
    const size_t end = std::min(ids.size(), at + kExecClaimChunk);
    ExecClaimsCall call{.claims_by_time = keys_.exec_claims_by_time(),
                        .claim_prefix = keys_.make_key({"exec_claim", ""}),
                        .owner = owner,
                        .now = now,
                        .ids = {}};
    std::vector<int64_t> epochs;
    call.ids.reserve(2 * (end - at));
    for (size_t i = at; i < end; ++i) {
      epochs.push_back(fresh_claim_epoch());
      call.ids.push_back(ids[i]);
      call.ids.push_back(format_i64_decimal(epochs.back()));
    }
    auto reply = eval_write(*this, *conn, call);
    if (!reply) return fail(std::move(reply.error()));
    if (!reply->is_array() || reply->size() != epochs.size()) {
      return fail(CoreError::redis("unexpected reply: the claim script answered no flag per job"));
    }
    for (size_t i = 0; i < epochs.size(); ++i) {
      out.push_back(reply->at(i).integer() == 1 ? std::optional<int64_t>(epochs[i]) : std::nullopt);
    }
  }
  return out;
}

Result<void> RedisStorage::clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const {
  // Only a job visible in the namespace has its claim cleared.
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return {};
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const RedisCommand cmds[] = {{"DEL", keys_.exec_claim(id)}, {"ZREM", keys_.exec_claims_by_time(), id}};
  auto replies = conn->pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (const RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

Result<std::optional<int64_t>> RedisStorage::reclaim_execution(const std::string& id, const std::string& old_owner,
                                                               const std::string& new_owner) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const int64_t epoch = fresh_claim_epoch();
  const ExecReclaimCall call{.exec_claim = keys_.exec_claim(id),
                             .claims_by_time = keys_.exec_claims_by_time(),
                             .id = id,
                             .old_owner = old_owner,
                             .new_owner = new_owner,
                             .now = now_unix_ms(),
                             .epoch = epoch};
  auto n = eval_write_int(*this, *conn, call);
  if (n) {
    if (*n != 1) return std::optional<int64_t>();
    return std::optional<int64_t>(epoch);
  }
  // The answer may have been lost after the server made the hand-over (a
  // dropped connection). A claim the caller holds without knowing it would
  // strand the job: the caller never runs it, and no one else counts it as
  // an orphan while the caller lives. The epoch drawn here tells whether
  // the hand-over landed.
  conn->release();
  auto again = acquire_connection();
  if (!again) return fail(std::move(n.error()));
  auto held = again->command({"GET", keys_.exec_claim(id)});
  if (!held) return fail(std::move(n.error()));
  auto text = held->as_opt_string();
  if (!text || !*text) return fail(std::move(n.error()));
  const ClaimValue claim = read_claim_value(**text);
  if (claim.owner == new_owner && claim.epoch == epoch) return std::optional<int64_t>(epoch);
  return fail(std::move(n.error()));
}

Result<bool> RedisStorage::settle_claim(const std::string& id, SettleGuard guard,
                                        const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::string lease;
  std::string deadline_now;
  if (guard.kind == SettleGuard::Kind::Epoch) lease = format_i64_decimal(guard.value);
  if (guard.kind == SettleGuard::Kind::DeadlinePassed) deadline_now = format_i64_decimal(guard.value);
  const ExecSettleCall call{.job = keys_.job(id),
                            .exec_claim = keys_.exec_claim(id),
                            .claim_settle = keys_.claim_settle(id),
                            .ns = ns,
                            .epoch = lease,
                            .now = deadline_now};
  auto n = eval_write_int(*this, *conn, call);
  if (!n) return fail(std::move(n.error()));
  return *n != 1;
}

Result<uint64_t> RedisStorage::purge_execution_claims(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto stale = conn->command({"ZRANGEBYSCORE", keys_.exec_claims_by_time(), "-inf", "(" + format_i64_decimal(cutoff)});
  if (!stale) return fail(redis_core_error(stale.error()));
  if (!stale->is_array()) return fail(CoreError::redis("unexpected reply: ZRANGEBYSCORE answered no list"));
  uint64_t removed = 0;
  for (size_t at = 0; at < stale->size(); at += kExecClaimChunk) {
    ExecPurgeCall call{.claims_by_time = keys_.exec_claims_by_time(),
                       .running = keys_.status_set(JobStatus::Running),
                       .claim_prefix = keys_.make_key({"exec_claim", ""}),
                       .settle_prefix = keys_.make_key({"claim_settle", ""}),
                       .cutoff = cutoff,
                       .now = now_unix_ms(),
                       .ids = {}};
    for (size_t i = at; i < std::min(stale->size(), at + kExecClaimChunk); ++i) {
      call.ids.emplace_back(stale->at(i).text());
    }
    auto n = eval_write_int(*this, *conn, call);
    if (!n) return fail(std::move(n.error()));
    removed += static_cast<uint64_t>(*n);
  }
  return removed;
}

Result<std::vector<OverdueJob>> RedisStorage::list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ids = running_ids(*conn, keys_);
  if (!ids) return fail(std::move(ids.error()));
  auto jobs = running_jobs(*conn, keys_, *ids);
  if (!jobs) return fail(std::move(jobs.error()));
  std::vector<Job> late;
  for (Job& job : *jobs) {
    if (in_scope(job, ns) && past_timeout(job, now)) late.push_back(std::move(job));
  }
  std::vector<OverdueJob> out;
  if (late.empty()) return out;
  std::vector<std::string> late_ids;
  for (const Job& j : late) late_ids.push_back(j.id);
  auto markers = read_documents(*conn, keys_.claim_settle_keys(late_ids));
  if (!markers) return fail(std::move(markers.error()));
  for (size_t i = 0; i < late.size(); ++i) {
    const auto& marker = (*markers)[i];
    if (!marker) {
      out.push_back({std::move(late[i]), false});
      continue;
    }
    auto deadline = redis_ops::parse_i64(*marker);
    if (!deadline) return fail(CoreError::redis("settle deadline of job " + late[i].id + " is not an integer"));
    // A deadline still ahead: the party that accepted the job has time.
    if (*deadline > now) continue;
    out.push_back({std::move(late[i]), true});
  }
  return out;
}

Result<std::vector<OrphanedJob>> RedisStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                     const std::optional<std::string>& ns) const {
  std::vector<OrphanedJob> out;
  if (live_owners.empty()) return out;
  const std::unordered_set<std::string> live(live_owners.begin(), live_owners.end());
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto held = running_claim_owners(*conn, keys_);
  if (!held) return fail(std::move(held.error()));
  std::vector<std::string> orphan_ids;
  std::vector<std::string> owners;
  for (auto& [id, owner] : *held) {
    // Running with no claim: no owner to name.
    if (owner && live.contains(*owner)) continue;
    orphan_ids.push_back(std::move(id));
    owners.push_back(owner.value_or(std::string()));
  }
  auto jobs = running_jobs_among(*conn, keys_, orphan_ids, ns);
  if (!jobs) return fail(std::move(jobs.error()));
  for (auto& [i, job] : *jobs) out.push_back({std::move(job), std::move(owners[i])});
  return out;
}

Result<std::vector<Job>> RedisStorage::jobs_claimed_by(const std::string& owner,
                                                       const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto held = running_claim_owners(*conn, keys_);
  if (!held) return fail(std::move(held.error()));
  std::vector<std::string> ids;
  for (auto& [id, by] : *held) {
    if (by == owner) ids.push_back(std::move(id));
  }
  auto jobs = running_jobs_among(*conn, keys_, ids, ns);
  if (!jobs) return fail(std::move(jobs.error()));
  std::vector<Job> out;
  for (auto& [i, job] : *jobs) out.push_back(std::move(job));
  return out;
}

Result<bool> RedisStorage::check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                              std::optional<int64_t> epoch,
                                              const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = eval_call(*conn, ExecFenceCall{.job = keys_.job(id),
                                              .exec_claim = keys_.exec_claim(id),
                                              .owner = owner,
                                              .attempt = attempt,
                                              .want_status = "Running",
                                              .ns = ns,
                                              .epoch = epoch});
  if (!reply) return fail(redis_core_error(reply.error()));
  if (!reply->is_array()) return fail(CoreError::redis("unexpected reply: the fence answered no list"));
  return !(reply->size() > 0 && reply->at(0).text() == "ok");
}

}  // namespace tarvon

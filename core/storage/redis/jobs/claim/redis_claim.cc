// Claiming due jobs on Redis: one claim script run per queue (the loop
// across queues and the put-back are claim_loop's), then what the script
// hands back finished on the client: expired jobs archived as cancelled,
// and documents the script could not patch in place claimed one by one.
//
// The put-back and the expiry archive are guarded moves: they change a job
// only while it is still in the status set the caller saw it in, so a job
// another worker claimed in between is never archived or reset under it.
#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/claim_loop.h"
#include "core/storage/redis/jobs/claim/redis_scripts_claim.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/topics/redis_backlog.h"

namespace tarvon {
namespace {


Result<void> put_back_claims(const RedisStorage& store, const ClaimedJobs& claimed);

// A fresh epoch: a uniformly random 64-bit value shifted right by one.
int64_t draw_epoch() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<int64_t>(gen() >> 1);
}

// The candidates one queue visit looks at: four per job still wanted,
// 100..400. Expired candidates do not count: at most kClaimExpiredPerStep
// of them are handed back per visit to be ended.
int64_t scan_limit(int64_t budget) {
  int64_t four = 0;
  if (__builtin_mul_overflow(budget, int64_t{4}, &four)) four = INT64_MAX;
  return std::clamp<int64_t>(four, 100, 400);
}

// The most jobs one visit moves from the schedule to the ready index: it
// bounds the work of one script run; what is left waits for the next
// visit, which takes the earliest due first.
constexpr int64_t kPromotedPerClaim = 1000;
// The expired jobs a visit hands back are ended this many per script run,
// so that no run holds the server long.
constexpr size_t kExpiredPerEndStep = 500;

std::optional<int64_t> epoch_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return std::stoll(text);
}

// Claims one document the script could not patch in place. None when
// another caller took the job first.
Result<std::optional<std::pair<Job, std::optional<int64_t>>>> claim_deferred(const RedisStorage& store,
                                                                             RedisLease& conn, const std::string& doc,
                                                                             const std::string& queue, int64_t now,
                                                                             const std::optional<std::string>& owner,
                                                                             const std::string& epoch) {
  const RedisKeys& k = store.keys();
  auto job = read_record<Job>(doc);
  if (!job) return fail(std::move(job.error()));
  job->status = JobStatus::Running;
  job->started_at = now;
  const JobClaimCall call{.job = k.job(job->id),
                          .pending = k.status_set(JobStatus::Pending),
                          .running = k.status_set(JobStatus::Running),
                          .ready = k.claim_ready(job->ns, queue, job->task_name),
                          .debounce = k.job_debounce_key(*job),
                          .id = job->id,
                          .new_document = write_job_fields(*job),
                          .owner = owner,
                          .exec_claim = k.exec_claim(job->id),
                          .claims_by_time = k.exec_claims_by_time(),
                          .now = now,
                          .epoch = epoch};
  auto reply = eval_write(store, conn, call);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->is_array() || reply->size() != 2) {
    return fail(CoreError::redis("unexpected reply: the job claim script answered no pair"));
  }
  if (reply->at(0).integer() != 1) return std::optional<std::pair<Job, std::optional<int64_t>>>();
  return std::optional(std::make_pair(std::move(*job), epoch_of(std::string(reply->at(1).text()))));
}

// A claimed document the reader refused: its claim undone on the text the
// script wrote (status and started_at patched back), so the job is pending
// again at `place` where the next poll finds it, and the refusal can be
// reported.
void put_back_text(const RedisStorage& store, RedisLease& conn, const std::string& id, std::string doc,
                   const PendingPlace& place, int64_t now, bool had_claim) {
  const RedisKeys& k = store.keys();
  auto swap = [&doc](const std::string& from, const std::string& to) {
    if (auto at = doc.find(from); at != std::string::npos) doc.replace(at, from.size(), to);
  };
  swap("\"status\":\"Running\"", "\"status\":\"Pending\"");
  swap("\"started_at\":" + format_i64_decimal(now), "\"started_at\":null");
  std::vector<RedisCommand> cmds = {{"SET", k.job(id), doc},
                                    {"SREM", k.status_set(JobStatus::Running), id},
                                    {"SADD", k.status_set(JobStatus::Pending), id}};
  if (had_claim) {
    cmds.push_back({"DEL", k.exec_claim(id)});
    cmds.push_back({"ZREM", k.exec_claims_by_time(), id});
  }
  auto moved = guarded_pending_move(store, conn, id, place, k.status_set(JobStatus::Running), std::nullopt, cmds, now);
  if (!moved) {
    log_warn(kRedisStoreLogTarget, "a claimed job whose document does not decode could not be put back: " +
                             moved.error().message());
  }
}

// The claims of a call whose answer never came: the connection dropped
// after the server may have run the claim. Each claim the call could have
// written is the exact value owner ":" now "." epoch, with one of the
// epochs it drew, entered in the time index at `now`; the jobs holding one
// are put back to pending. Otherwise they would stay running under an owner
// that is alive (so never an orphan) and never dispatched them.
Result<void> put_back_unanswered(const RedisStorage& store, const RedisStorage::LostClaimCall& call) {
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string at = format_i64_decimal(call.now);
  auto ids = read_members(*conn, {"ZRANGEBYSCORE", k.exec_claims_by_time(), at, at});
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) return {};
  std::vector<std::string> claim_keys;
  for (const std::string& id : *ids) claim_keys.push_back(k.exec_claim(id));
  auto claims = read_documents(*conn, claim_keys);
  if (!claims) return fail(std::move(claims.error()));
  std::map<std::string, int64_t> ours;  // the claim values this call could have written
  for (const std::string& e : call.epochs) ours.emplace(call.owner + ":" + at + "." + e, std::stoll(e));
  std::vector<std::string> lost;
  ClaimedJobs back;
  for (size_t i = 0; i < ids->size(); ++i) {
    const auto& value = (*claims)[i];
    if (!value) continue;
    auto it = ours.find(*value);
    if (it == ours.end()) continue;
    lost.push_back((*ids)[i]);
    back.epochs.push_back(it->second);
  }
  if (lost.empty()) return {};
  auto docs = read_documents(*conn, k.job_keys(lost));
  if (!docs) return fail(std::move(docs.error()));
  std::vector<std::optional<int64_t>> epochs_of_found;
  for (size_t i = 0; i < lost.size(); ++i) {
    if (!(*docs)[i]) continue;
    auto job = read_record<Job>(*(*docs)[i]);
    if (!job) return fail(std::move(job.error()));
    if (job->status != JobStatus::Running) continue;
    back.claimed.push_back(std::move(*job));
    epochs_of_found.push_back(back.epochs[i]);
  }
  back.epochs = std::move(epochs_of_found);
  conn->release();
  return put_back_claims(store, back);
}

// put_back_unanswered now, or, when the store cannot be reached for it
// either, before the next claims (UnansweredClaims).
void put_back_or_keep(const RedisStorage& store, RedisStorage::LostClaimCall call) {
  if (call.epochs.empty()) return;
  if (auto put = put_back_unanswered(store, call); !put) {
    store.unanswered_claims().keep(std::move(call), put.error(), kRedisStoreLogTarget);
  }
}

void retry_lost_calls(const RedisStorage& store) {
  store.unanswered_claims().retry(
      [&](const RedisStorage::LostClaimCall& call) { return put_back_unanswered(store, call); }, kRedisStoreLogTarget);
}

// The claim script's call for one queue visit. Every epoch it hands out is
// drawn here, so that claims whose answer is lost can be found again.
ClaimDueCall claim_due_call(const RedisKeys& k, const QueueClaim& ask, int64_t now, const std::optional<std::string>& ns,
                            const std::optional<std::string>& owner, const std::vector<std::string>& excluded_tasks) {
  const int64_t budget = ask.wanted;
  ClaimDueCall call{.pending = k.status_set(JobStatus::Pending),
                    .running = k.status_set(JobStatus::Running),
                    .job_prefix = k.make_key({"job", ""}),
                    .debounce_prefix = k.make_key({"jobs", "debounce", ""}),
                    .now = now,
                    .ns = ns,
                    .budget = budget,
                    .scan = scan_limit(budget),
                    .lifo = ask.newest_first,
                    .owner = owner,
                    .claim_prefix = k.make_key({"exec_claim", ""}),
                    .claims_by_time = k.exec_claims_by_time(),
                    .promote_cap = kPromotedPerClaim,
                    .expire_cap = kClaimExpiredPerStep,
                    .prefix = k.prefix(),
                    .queue = ask.queue,
                    .excluded = excluded_tasks,
                    .epochs = {}};
  if (owner) {
    for (int64_t i = 0; i < budget; ++i) call.epochs.push_back(format_i64_decimal(draw_epoch()));
  }
  return call;
}

// The claim script's answer, its lists read (claim_due.lua says what each
// holds; claim_queue fills in the epochs the script leaves out).
struct ClaimReply {
  std::vector<std::string> claimed, expired, deferred, epochs, ids, places, expired_docs;
};

Result<ClaimReply> read_claim_reply(const ReplyView& reply) {
  if (!reply.is_array()) return fail(CoreError::redis("unexpected reply: the claim script answered no list"));
  ClaimReply out;
  std::vector<std::string>* lists[] = {&out.claimed, &out.expired, &out.deferred,    &out.epochs,
                                       &out.ids,     &out.places,  &out.expired_docs};
  // Each list as its length and then its values.
  size_t at = 0;
  for (std::vector<std::string>* list : lists) {
    if (at >= reply.size()) return fail(CoreError::redis("unexpected reply: the claim script answered no seven lists"));
    auto n = reply.at(at).as_int();
    if (!n) return fail(redis_core_error(n.error()));
    if (*n < 0 || static_cast<size_t>(*n) > reply.size() - at - 1) {
      return fail(CoreError::redis("unexpected reply: a claim list longer than the reply"));
    }
    list->reserve(static_cast<size_t>(*n));
    for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
      auto t = reply.at(at + 1 + i).as_string();
      if (!t) return fail(redis_core_error(t.error()));
      list->push_back(std::move(*t));
    }
    at += 1 + static_cast<size_t>(*n);
  }
  if (at != reply.size()) return fail(CoreError::redis("unexpected reply: the claim script answered more than seven lists"));
  if (out.places.size() != 3 * out.ids.size()) {
    return fail(CoreError::redis("unexpected reply: the claim script answered no place per claimed job"));
  }
  return out;
}

// A long document the script claimed in place and answered as "" (its
// payload never passes through the script): read here with one GET, the
// copy the server makes for any reply. None when it is gone meanwhile.
Result<void> read_long_claimed(const RedisStorage& store, RedisLease& conn, ClaimReply& r) {
  for (size_t i = 0; i < r.claimed.size(); ++i) {
    if (!r.claimed[i].empty()) continue;
    auto reply = conn.command({"GET", store.keys().job(r.ids[i])});
    if (!reply) return fail(redis_core_error(reply.error()));
    auto text = reply->as_opt_string();
    if (!text) return fail(redis_core_error(text.error()));
    if (*text) r.claimed[i] = std::move(**text);
  }
  return {};
}

// The claimed documents as jobs. At the first that does not read, it and
// every one after it (all running now) go back to pending by their text,
// and the reader's error is returned.
Result<void> decode_claimed(const RedisStorage& store, RedisLease& conn, const ClaimReply& r, const QueueClaim& ask,
                            int64_t now, const std::optional<std::string>& ns, bool owned, ClaimedJobs& out) {
  for (size_t i = 0; i < r.claimed.size(); ++i) {
    auto job = read_record<Job>(r.claimed[i]);
    if (!job) {
      for (size_t j = i; j < r.claimed.size(); ++j) {
        const PendingPlace place{.ns = ns,
                                 .queue = ask.queue,
                                 .task = r.places[3 * j],
                                 .priority = static_cast<int32_t>(std::stol(r.places[3 * j + 1])),
                                 .scheduled_at = std::stoll(r.places[3 * j + 2])};
        put_back_text(store, conn, r.ids[j], r.claimed[j], place, now, owned && !r.epochs[j].empty());
      }
      return fail(std::move(job.error()));
    }
    out.claimed.push_back(std::move(*job));
    if (owned) out.epochs.push_back(epoch_of(r.epochs[i]));
  }
  return {};
}

// The expired jobs the script handed back, ended kExpiredPerEndStep per
// script run.
Result<void> end_expired(const RedisStorage& store, RedisLease& conn, const ClaimReply& r, int64_t now,
                         ClaimedJobs& out) {
  for (size_t from = 0; from < r.expired.size(); from += kExpiredPerEndStep) {
    const auto first = static_cast<std::ptrdiff_t>(from);
    const auto last = static_cast<std::ptrdiff_t>(std::min(r.expired.size(), from + kExpiredPerEndStep));
    const std::vector<std::string> ids(r.expired.begin() + first, r.expired.begin() + last);
    const std::vector<std::string> docs(r.expired_docs.begin() + first, r.expired_docs.begin() + last);
    auto ended = end_expired_jobs(store, conn, ids, docs, now, kExpiredBeforeExecution);
    if (!ended) return fail(std::move(ended.error()));
    for (Job& job : *ended) out.expired.push_back(std::move(job));
  }
  return {};
}

// The documents the script could not patch in place, claimed one by one
// while the budget lasts; each epoch drawn is added to `drawn`.
Result<void> claim_deferred_docs(const RedisStorage& store, RedisLease& conn, const ClaimReply& r,
                                 const QueueClaim& ask, int64_t now, const std::optional<std::string>& owner,
                                 std::vector<std::string>& drawn, ClaimedJobs& out) {
  for (const std::string& doc : r.deferred) {
    if (static_cast<int64_t>(out.claimed.size()) >= ask.wanted) break;
    drawn.push_back(format_i64_decimal(draw_epoch()));
    auto got = claim_deferred(store, conn, doc, ask.queue, now, owner, drawn.back());
    if (!got) {
      if (owner && conn.broken()) put_back_or_keep(store, {*owner, now, {drawn.back()}});
      return fail(std::move(got.error()));
    }
    if (!*got) continue;
    out.claimed.push_back(std::move((*got)->first));
    if (owner) out.epochs.push_back((*got)->second);
  }
  return {};
}

// One queue visit: the claim script, then what it handed back finished on
// the client (the claimed documents read, the expired jobs ended, the
// deferred ones claimed one by one).
Result<ClaimedJobs> claim_queue(const RedisStorage& store, const QueueClaim& ask, int64_t now,
                                const std::optional<std::string>& ns, const std::optional<std::string>& owner,
                                const std::vector<std::string>& excluded_tasks) {
  ClaimedJobs out;
  if (ask.wanted <= 0) return out;
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  ClaimDueCall call = claim_due_call(k, ask, now, ns, owner, excluded_tasks);
  std::vector<std::string>& drawn = call.epochs;
  auto reply = eval_write(store, *conn, call);
  if (!reply) {
    if (owner && conn->broken()) put_back_or_keep(store, {*owner, now, drawn});
    return fail(std::move(reply.error()));
  }
  auto read = read_claim_reply(*reply);
  if (!read) return fail(std::move(read.error()));
  // No epochs: every claimed job's claim was written with the epoch drawn
  // for its place.
  if (owner && read->epochs.empty()) {
    if (read->claimed.size() > drawn.size()) {
      return fail(CoreError::redis("unexpected reply: the claim script claimed more jobs than it was given epochs"));
    }
    read->epochs.assign(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(read->claimed.size()));
  }
  if (auto long_docs = read_long_claimed(store, *conn, *read); !long_docs) {
    if (owner && conn->broken()) put_back_or_keep(store, {*owner, now, drawn});
    return fail(std::move(long_docs.error()));
  }

  // From here on jobs are running: a failure hands them back before it
  // is returned, so none is left running without a dispatcher. When they
  // cannot be handed back, they are returned instead of the error: still
  // running under the caller's claims, behind the error no one would run
  // them.
  auto give_back = [&](CoreError e) -> Result<ClaimedJobs> {
    if (!out.claimed.empty()) {
      if (auto back = put_back_claims(store, out); !back) {
        log_warn(kRedisStoreLogTarget, "claimed jobs could not be put back after a failed claim (" + e.message() +
                                           "): " + back.error().message() + "; they are dispatched instead");
        for (const Job& job : out.claimed) reindex_subscription_backlog_logged(*conn, k, job, JobStatus::Running);
        return std::move(out);
      }
    }
    return fail(std::move(e));
  };
  if (auto ok = decode_claimed(store, *conn, *read, ask, now, ns, owner.has_value(), out); !ok) {
    return give_back(std::move(ok.error()));
  }
  if (auto ok = end_expired(store, *conn, *read, now, out); !ok) return give_back(std::move(ok.error()));
  if (auto ok = claim_deferred_docs(store, *conn, *read, ask, now, owner, drawn, out); !ok) {
    return give_back(std::move(ok.error()));
  }
  // The backlog sets serve statistics only: their moves follow the claim
  // and a failure there is logged, never the claim's.
  for (const Job& job : out.claimed) reindex_subscription_backlog_logged(*conn, k, job, JobStatus::Running);
  return out;
}

Result<void> put_back_claims(const RedisStorage& store, const ClaimedJobs& claimed) {
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  Result<void> first_error;
  const int64_t now = now_unix_ms();
  for (size_t i = 0; i < claimed.claimed.size(); ++i) {
    Job job = claimed.claimed[i];
    job.status = JobStatus::Pending;
    job.started_at.reset();
    std::vector<RedisCommand> cmds = {
        {"SET", k.job(job.id), write_job_fields(job)},
        {"SREM", k.status_set(JobStatus::Running), job.id},
        {"SADD", k.status_set(JobStatus::Pending), job.id},
    };
    if (auto d = k.job_debounce_key(job)) cmds.push_back({"ZADD", *d, format_i64_decimal(job.created_at), job.id});
    reindex_subscription_backlog(k, job, JobStatus::Pending, cmds);
    // Only a claim this call created goes with the job.
    if (i < claimed.epochs.size() && claimed.epochs[i]) {
      cmds.push_back({"DEL", k.exec_claim(job.id)});
      cmds.push_back({"ZREM", k.exec_claims_by_time(), job.id});
    }
    auto moved = guarded_pending_move(store, *conn, job, k.status_set(JobStatus::Running), std::nullopt, cmds, now);
    if (!moved && first_error) first_error = fail(std::move(moved.error()));
  }
  return first_error;
}

}  // namespace

Result<ClaimedJobs> RedisStorage::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                                 const std::optional<std::string>& ns, uint32_t batch,
                                                 const ClaimOptions& options,
                                                 const std::optional<std::string>& owner) const {
  retry_lost_calls(*this);
  const std::vector<std::string> excluded = sorted_excluded_tasks(options);
  return claim_across_queues(
      queues, batch, options.lifo_queues,
      [&](const QueueClaim& ask) { return claim_queue(*this, ask, now, ns, owner, excluded); },
      [&](const ClaimedJobs& claimed) { return put_back_claims(*this, claimed); }, kRedisStoreLogTarget);
}

Result<ClaimedJob> RedisStorage::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                       const std::optional<std::string>& ns,
                                                       const ClaimOptions& options,
                                                       const std::optional<std::string>& owner) const {
  retry_lost_calls(*this);
  const std::vector<std::string> excluded = sorted_excluded_tasks(options);
  return claim_first_across_queues(queues, options.lifo_queues, [&](const QueueClaim& ask) {
    return claim_queue(*this, ask, now, ns, owner, excluded);
  });
}

}  // namespace tarvon

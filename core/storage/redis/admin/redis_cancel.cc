// Cancellation, the cooperative cancel flag, progress and dependency reads
// of one job on Redis.
//
// The writes that change a live document in place (the cancel flag, the
// progress) patch that one member of the stored text in a script, so that a
// concurrent write of another member (a retry putting the job back to
// pending) is never undone by a whole document read before it. The ends
// (cancel_job, mark_job_cancelled, the cascade) are guarded moves
// (jobs/redis_job_ends.h). A failure after the job itself is archived (the
// cascade of its dependents) is logged, not returned: the job is cancelled.
// A list cancellation first holds the listed jobs a worker could take out
// of the claim's reach (hold_ready.lua: those ready to be claimed, those
// due later, which could come due meanwhile, and those waiting on a
// dependency, should it complete meanwhile), so that workers claiming from
// the same jobs do not take them while it works, nor a job whose
// dependents it ended first; a cancellation still running when half its
// hold has passed renews it on the jobs it has left. It
// then reads its plan in bounded batches, the jobs without their payloads,
// and ends its jobs in scripts bounded in jobs and in bytes, each all or
// none of the jobs still pending when it runs, sent one while the one
// before runs; no script carries a job's document (cancel_jobs.lua patches
// it in place).
#include <algorithm>
#include <deque>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/doc_writer.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/cancel_plan.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/redis/admin/redis_cancel_moves.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"

namespace tarvon {

CoreError unpatchable_document(const std::string& id) {
  return CoreError::json("the stored document of job " + id + " has no member to patch");
}

namespace {

using OptNs = std::optional<std::string>;

bool cancel_in_scope(const Job& j, const OptNs& ns) { return !ns || j.ns == ns; }

// The live job, none when missing or outside `ns`.
Result<std::optional<Job>> live_job_in(RedisLease& conn, const RedisKeys& k, const std::string& id, const OptNs& ns) {
  auto job = load_job(conn, k, id);
  if (!job || !*job) return job;
  if (!cancel_in_scope(**job, ns)) return std::optional<Job>();
  return job;
}

void log_cascade_failure(const std::string& id, const CoreError& e) {
  log_warn(kRedisStoreLogTarget,
           "job " + id + " is cancelled, but cancelling the jobs waiting on it failed: " + e.message());
}

// A document's text with its payload left out, read as the scripts read a
// long one (job_text.lua): its first and last bytes, so that the read costs
// the members a cancellation needs, not what the job carries. A document
// that fits the last read comes whole.
constexpr int64_t kHeadBytes = 32768;
constexpr int64_t kTailBytes = 65536;

// The text from head and tail (the document itself when the tail holds it
// all): the head up to the payload's "[" and the tail from the "]" that
// ends it; none for another layout.
std::optional<std::string> joined_without_payload(const std::string& head, std::string tail) {
  if (tail.size() < static_cast<size_t>(kTailBytes)) return tail;
  constexpr std::string_view kOpen = "\"payload\":[";
  const size_t open = head.find(kOpen);
  const size_t close = tail.find("],\"status\":");
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  return head.substr(0, open + kOpen.size()) + tail.substr(close);
}

// What a list cancellation reads before it writes: the edges reached from
// the listed jobs (whatever the status of the jobs on the way), and the
// reached jobs it may end (pending, of `ns` when given) as read without
// their payloads.
struct PendingRead {
  Job job;
  size_t document_bytes = 0;
};
struct CancelRead {
  CancelEdges edges;
  std::unordered_map<std::string, PendingRead> pending;
};

// The jobs of `ids` that are pending (and of `ns`), a batch of
// kCancelReadJobs per round trip, each read as joined_without_payload
// reads it (a document of another layout read whole, once), its payload
// dropped: the caller's memory follows a batch, not the run. A document
// that fits the tail's read is read once; the head of a longer one is read
// in a second round trip of its batch.
Result<void> read_pending(RedisLease& conn, const RedisKeys& k, const std::vector<std::string>& ids, const OptNs& ns,
                          std::unordered_map<std::string, PendingRead>& out) {
  for (size_t from = 0; from < ids.size(); from += kCancelReadJobs) {
    const size_t to = std::min(ids.size(), from + kCancelReadJobs);
    std::vector<RedisCommand> cmds;
    cmds.reserve(2 * (to - from));
    for (size_t i = from; i < to; ++i) {
      cmds.push_back({"GETRANGE", k.job(ids[i]), std::to_string(-kTailBytes), "-1"});
      cmds.push_back({"STRLEN", k.job(ids[i])});
    }
    auto replies = conn.pipeline(cmds);
    if (!replies) return fail(redis_core_error(replies.error()));
    std::vector<size_t> long_ones;
    for (size_t i = from; i < to; ++i) {
      if (auto refused = (*replies)[2 * (i - from) + 1].check(); !refused) return fail(redis_core_error(refused.error()));
      auto tail = (*replies)[2 * (i - from)].as_opt_string();
      if (!tail) return fail(redis_core_error(tail.error()));
      if (*tail && (*tail)->size() >= static_cast<size_t>(kTailBytes)) long_ones.push_back(i);
    }
    std::vector<RedisCommand> head_cmds;
    for (size_t i : long_ones) head_cmds.push_back({"GETRANGE", k.job(ids[i]), "0", std::to_string(kHeadBytes - 1)});
    std::vector<RedisReply> heads;
    if (!head_cmds.empty()) {
      auto got = conn.pipeline(head_cmds);
      if (!got) return fail(redis_core_error(got.error()));
      heads = std::move(*got);
    }
    size_t next_head = 0;
    for (size_t i = from; i < to; ++i) {
      auto tail = (*replies)[2 * (i - from)].as_opt_string();
      if (!tail) return fail(redis_core_error(tail.error()));
      const RedisReply& length = (*replies)[2 * (i - from) + 1];
      if (!*tail || (*tail)->empty()) continue;
      std::optional<std::string> head;
      if (next_head < long_ones.size() && long_ones[next_head] == i) {
        auto h = heads[next_head++].as_opt_string();
        if (!h) return fail(redis_core_error(h.error()));
        head = std::move(*h);
      }
      std::optional<std::string> text = joined_without_payload(head.value_or(""), std::move(**tail));
      if (!text) {
        auto whole = read_document(conn, k.job(ids[i]));
        if (!whole) return fail(std::move(whole.error()));
        if (!*whole) continue;
        text = std::move(*whole);
      }
      auto job = read_record<Job>(*text);
      if (!job) return fail(std::move(job.error()));
      if (job->status != JobStatus::Pending || !cancel_in_scope(*job, ns)) continue;
      job->payload = Bytes();
      out.emplace(ids[i], PendingRead{std::move(*job), static_cast<size_t>(std::max(0LL, length.integer()))});
    }
  }
  return {};
}

// Walked breadth first, a frontier's chunk per pipeline, so that a list
// holding every job of a chain (a workflow run's) costs a round trip per
// chunk of its edges, not one per link.
Result<CancelRead> read_cancellation(RedisLease& conn, const RedisKeys& k, const std::vector<std::string>& roots,
                                     const OptNs& ns) {
  CancelRead out;
  std::unordered_set<std::string> seen(roots.begin(), roots.end());
  std::vector<std::string> reached = roots;
  for (std::vector<std::string> frontier = roots; !frontier.empty();) {
    std::vector<std::string> next;
    for (size_t from = 0; from < frontier.size(); from += kRedisReadChunk) {
      const size_t to = std::min(frontier.size(), from + kRedisReadChunk);
      std::vector<RedisCommand> cmds;
      cmds.reserve(to - from);
      for (size_t i = from; i < to; ++i) cmds.push_back({"SMEMBERS", k.job_dependents(frontier[i])});
      auto replies = conn.pipeline(cmds);
      if (!replies) return fail(redis_core_error(replies.error()));
      for (size_t i = from; i < to; ++i) {
        RedisReply& r = (*replies)[i - from];
        if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
        std::vector<std::string> dependents = reply_members(r);
        if (dependents.empty()) continue;
        std::sort(dependents.begin(), dependents.end());
        for (const std::string& d : dependents) {
          if (seen.insert(d).second) next.push_back(d);
        }
        out.edges.emplace(frontier[i], std::move(dependents));
      }
    }
    reached.insert(reached.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  if (auto r = read_pending(conn, k, reached, ns, out.pending); !r) return fail(std::move(r.error()));
  return out;
}

// The listed ids one hold script (hold_ready.lua) reads at most.
constexpr size_t kCancelHoldJobs = 2000;

// Holds the jobs of `ids` (of `ns`, when given) that a worker could take
// before the cancellation ends them until `until`, a script per
// kCancelHoldJobs ids, each whole on its own.
Result<void> hold_ready(const RedisStorage& store, RedisLease& conn, std::span<const std::string> ids, const OptNs& ns,
                        int64_t now, int64_t until) {
  for (size_t from = 0; from < ids.size(); from += kCancelHoldJobs) {
    const HoldReadyCall call{.prefix = store.keys().prefix(),
                             .now = now,
                             .hold_until = until,
                             .ns = ns,
                             .ids = ids.subspan(from, std::min(kCancelHoldJobs, ids.size() - from))};
    if (auto held = eval_write_int(store, conn, call); !held) return fail(std::move(held.error()));
  }
  return {};
}

}  // namespace

// The arguments one job adds to a cancel script, about.
size_t move_bytes(const CancelMove& m) {
  size_t n = 3 * m.id.size() + m.error_json.size() + 64;
  for (const std::string& w : m.waiting) n += w.size() + 4;
  for (const RedisCommand& c : m.commands) {
    for (const std::string& part : c) n += part.size() + 4;
  }
  return n;
}

// The script's end of job `end` as read in `job`: its status, completion
// time and error (the request's reason, else the plan's for a cascade's
// dependent, else its own) as they will be stored, and its index moves.
CancelMove cancel_move(const RedisKeys& k, Job job, const PlannedEnd& end, const std::optional<std::string>& reason,
                       int64_t now) {
  CancelMove move{.id = end.id, .error_json = {}, .waiting = {}, .commands = {}};
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  if (const std::optional<std::string>& error = reason ? reason : end.error) {
    job.error = *error;
    append_json_string(move.error_json, *error);
  }
  move.commands = archive_index_commands(k, job, JobStatus::Pending);
  return move;
}

// The flags of one script's reply to `moves`: the ids it ended go into
// `ended`.
Result<void> take_cancel_reply(const RedisReply& reply, const std::vector<CancelMove>& moves,
                               std::unordered_set<std::string>& ended) {
  if (!reply.is_array()) {
    const long long at = reply.integer();
    if (at < 0 && static_cast<size_t>(-at) <= moves.size()) {
      return fail(unpatchable_document(moves[static_cast<size_t>(-at) - 1].id));
    }
  }
  if (!reply.is_array() || reply.size() != moves.size()) {
    return fail(CoreError::redis("unexpected reply: the cancellation answered no flag per job"));
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    if (reply.at(i).integer() == 1) ended.insert(moves[i].id);
  }
  return {};
}

namespace {

// The scripts of one list cancellation, sent while the one before still
// runs (kCancelStepsInFlight at most): the server goes from one to the
// next without waiting on this caller, which builds the next meanwhile,
// so workers claiming from the same jobs get a turn between two scripts,
// not the caller's whole round trip. Each script guards the order itself
// (cancel_jobs.lua leaves a job while a job waiting on it that the call
// ends first is still pending), so a script that failed leaves no job of a
// later one cancelled ahead of the jobs waiting on it. After a failure
// nothing more is sent; the replies owed are read, and the first failure
// is the call's.
class CancelPipeline {
 public:
  // `unanswered` becomes true once a script was sent whose answer never
  // came (it may have run).
  CancelPipeline(const RedisStorage& store, RedisLease& conn, int64_t now, std::unordered_set<std::string>& ended,
                 bool& unanswered)
      : store_(store), conn_(conn), now_(now), ended_(ended), unanswered_(unanswered) {}

  // Sends one script of `moves` (nothing once a script failed).
  void send(std::vector<CancelMove> moves) {
    if (failure_) return;
    if (!loaded_) {
      if (auto loaded = conn_.load_script(CancelJobsCall::script()); !loaded) {
        failure_ = redis_core_error(loaded.error());
        return;
      }
      auto client = pipeline_client_id(store_, conn_);
      if (!client) {
        failure_ = std::move(client.error());
        return;
      }
      client_ = *client;
      loaded_ = true;
    }
    if (auto sent = send_write(store_, conn_, client_, call(moves)); !sent) {
      // Part of it may have reached the server.
      unanswered_ = true;
      failure_ = std::move(sent.error());
      return;
    }
    owed_.push_back(std::move(moves));
    if (owed_.size() >= kCancelStepsInFlight) receive_one();
  }

  // Reads every reply owed, so that the connection is free for a command
  // of its own; a failure among them stays the call's.
  void drain() {
    while (!owed_.empty()) receive_one();
  }

  bool failed() const { return failure_.has_value(); }

  // Reads every reply owed: the first failure, if any.
  Result<void> finish() {
    while (!owed_.empty()) receive_one();
    if (failure_) return fail(std::move(*failure_));
    return {};
  }

 private:
  CancelJobsCall call(const std::vector<CancelMove>& moves) const {
    const RedisKeys& k = store_.keys();
    return CancelJobsCall{
        .keys = &k, .pending = k.status_set(JobStatus::Pending), .now = now_, .held = k.jobs_held(), .moves = moves};
  }

  // A reply that is no reply (the script failed, or the server flushed its
  // scripts since the load: NOSCRIPT) cuts the call; a second call loads
  // the script again and ends the rest.
  void receive_one() {
    const std::vector<CancelMove> moves = std::move(owed_.front());
    owed_.pop_front();
    auto reply = receive_write(conn_, CancelJobsCall::script());
    if (!reply) {
      // A script whose answer was lost may have run: the jobs it ended are
      // not known.
      if (reply.error().kind != RedisError::Kind::Reply) unanswered_ = true;
      if (!failure_) failure_ = redis_core_error(reply.error());
      return;
    }
    if (auto taken = take_cancel_reply(*reply, moves, ended_); !taken && !failure_) failure_ = std::move(taken.error());
  }

  const RedisStorage& store_;
  RedisLease& conn_;
  const int64_t now_;
  std::unordered_set<std::string>& ended_;
  std::deque<std::vector<CancelMove>> owed_;
  std::optional<CoreError> failure_;
  std::optional<int64_t> client_;
  bool loaded_ = false;
  bool& unanswered_;
};

// The hold of one list cancellation: until when its jobs are held, renewed
// while the cancellation still runs once half of it has passed, so that a
// job it has not reached yet never comes due before it does.
struct CancelHold {
  const OptNs& ns;
  int64_t until = 0;

  bool due(int64_t at) const { return at >= until - cancel_hold_ms() / 2; }

  // Holds `ids`, the jobs the cancellation has left, anew from `at`.
  Result<void> renew(const RedisStorage& store, RedisLease& conn, std::span<const std::string> ids, int64_t at) {
    const int64_t next = at + cancel_hold_ms();
    if (auto held = hold_ready(store, conn, ids, ns, at, next); !held) return held;
    until = next;
    return {};
  }
};

// Ends `ends` in order, in scripts of at most kCancelStepJobs jobs, about
// kCancelStepBytes of arguments and kCancelStepDocumentBytes of the
// documents they patch each (a job larger than that alone): a document
// patched in place may be copied once as it grows, so a script costs the
// server what its documents weigh. The ids ended go into `ended`. Before a
// script, a hold half gone is renewed on the jobs from that script on.
Result<void> end_in_steps(const RedisStorage& store, RedisLease& conn, const CancelRead& read,
                          const std::vector<PlannedEnd>& ends, const std::optional<std::string>& reason, int64_t now,
                          std::unordered_set<std::string>& ended, CancelHold& hold, bool& unanswered) {
  CancelPipeline pipeline(store, conn, now, ended, unanswered);
  size_t first_unsent = 0;
  const auto send = [&](std::vector<CancelMove> batch) -> Result<void> {
    if (hold.due(now_unix_ms())) {
      pipeline.drain();
      if (!pipeline.failed()) {
        std::vector<std::string> left;
        left.reserve(ends.size() - first_unsent);
        for (size_t i = first_unsent; i < ends.size(); ++i) left.push_back(ends[i].id);
        // From when it is written, after the scripts in flight answered
        // (which may take a while): a whole hold from there.
        if (auto renewed = hold.renew(store, conn, left, now_unix_ms()); !renewed) return renewed;
      }
    }
    first_unsent += batch.size();
    pipeline.send(std::move(batch));
    return {};
  };
  std::unordered_set<std::string_view> planned;
  for (const PlannedEnd& end : ends) planned.insert(end.id);
  std::vector<CancelMove> moves;
  size_t bytes = 0;
  size_t documents = 0;
  for (const PlannedEnd& end : ends) {
    const PendingRead& pending = read.pending.at(end.id);
    CancelMove move = cancel_move(store.keys(), pending.job, end, reason, now);
    if (auto dependents = read.edges.find(end.id); dependents != read.edges.end()) {
      for (const std::string& d : dependents->second) {
        if (planned.contains(d)) move.waiting.push_back(d);
      }
    }
    const size_t size = move_bytes(move);
    if (!moves.empty() && (moves.size() == kCancelStepJobs || bytes + size > kCancelStepBytes ||
                           documents + pending.document_bytes > kCancelStepDocumentBytes)) {
      if (auto sent = send(std::move(moves)); !sent) {
        (void)pipeline.finish();
        return sent;
      }
      moves.clear();
      bytes = 0;
      documents = 0;
    }
    moves.push_back(std::move(move));
    bytes += size;
    documents += pending.document_bytes;
  }
  if (!moves.empty()) {
    if (auto sent = send(std::move(moves)); !sent) {
      (void)pipeline.finish();
      return sent;
    }
  }
  return pipeline.finish();
}

}  // namespace

Result<std::vector<std::string>> RedisStorage::get_dependents(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return std::vector<std::string>();
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return std::vector<std::string>();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ids = read_members(*conn, {"SMEMBERS", keys_.job_dependents(id)});
  if (!ids) return ids;
  std::sort(ids->begin(), ids->end());
  return ids;
}

// Read from the live job only: the flag of a job that has left the live
// keys, however it left, reads as not requested.
Result<bool> RedisStorage::is_cancel_requested(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const RedisCommand cmds[] = {{"SISMEMBER", keys_.cancel_requested(), id}, {"GET", keys_.job(id)}};
  auto replies = conn->pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  auto flagged = (*replies)[0].as_int();
  if (!flagged) return fail(redis_core_error(flagged.error()));
  auto doc = (*replies)[1].as_opt_string();
  if (!doc) return fail(redis_core_error(doc.error()));
  if (*flagged == 0 || !*doc) return false;
  if (!ns) return true;
  auto job = read_record<Job>(**doc);
  if (!job) return fail(std::move(job.error()));
  return job->ns == ns;
}

Result<bool> RedisStorage::request_cancel(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto job = live_job_in(*conn, keys_, id, ns);
  if (!job) return fail(std::move(job.error()));
  if (!*job || (*job)->status != JobStatus::Running) return false;
  const CancelFlagCall call{.job = keys_.job(id),
                            .running = keys_.status_set(JobStatus::Running),
                            .cancel_requested = keys_.cancel_requested(),
                            .id = id};
  auto n = eval_write_int(*this, *conn, call);
  if (!n) return fail(std::move(n.error()));
  if (*n < 0) return fail(unpatchable_document(id));
  return *n == 1;
}

Result<void> RedisStorage::update_progress(const std::string& id, uint32_t progress, const OptNs& ns) const {
  if (progress > 100) return fail(CoreError::other("progress must be between 0 and 100"));
  if (!names_a_job(id)) return fail(CoreError::job_not_found(id));
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto job = live_job_in(*conn, keys_, id, ns);
  if (!job) return fail(std::move(job.error()));
  if (!*job) return fail(CoreError::job_not_found(id));
  auto n = eval_write_int(*this, *conn, ProgressPatchCall{.job = keys_.job(id), .progress = progress});
  if (!n) return fail(std::move(n.error()));
  if (*n < 0) return fail(unpatchable_document(id));
  if (*n == 0) return fail(CoreError::job_not_found(id));
  return {};
}

Result<void> RedisStorage::mark_job_cancelled(const std::string& id, const OptNs& ns) const {
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ended = end_live_job(*this, *conn, id, std::nullopt, [&](Job& j) {
    if (!cancel_in_scope(j, ns)) return false;
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = "cancelled by request";
    return true;
  });
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return {};
  auto cascaded = cancel_dependents(*this, *conn, id, std::string(kDependencyCancelledReason), (*ended)->ns, now);
  if (!cascaded) log_cascade_failure(id, cascaded.error());
  return {};
}

Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(const std::string& id, const OptNs& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  if (!names_a_job(id)) return Out{false, {}};
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ended = end_live_job(*this, *conn, id, std::nullopt, [&](Job& j) {
    if (j.status != JobStatus::Pending || !cancel_in_scope(j, ns)) return false;
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    return true;
  });
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return Out{false, {}};
  auto cascaded = cancel_dependents(*this, *conn, id, std::string(kDependencyCancelledReason), ns, now);
  if (!cascaded) {
    log_cascade_failure(id, cascaded.error());
    return Out{true, {}};
  }
  return Out{true, std::move(*cascaded)};
}

// Dependents first (ends_dependents_first): a failure between two scripts
// leaves the jobs of the scripts that ran cancelled and every job they
// waited on as it was, so no pending job is left waiting on a job this call
// cancelled, and the same call again ends the rest. A job the plan ends
// that a worker claimed since the read is left to run (its script ends the
// others) and answers false.
Result<std::vector<bool>> RedisStorage::cancel_jobs(const JobsCancel& request) const {
  const std::vector<std::string>& ids = request.ids;
  if (ids.empty()) return std::vector<bool>();
  const int64_t now = now_unix_ms();
  std::vector<std::string> roots;
  std::unordered_set<std::string> listed;
  for (const std::string& id : ids) {
    if (names_a_job(id) && listed.insert(id).second) roots.push_back(id);
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  CancelHold hold{.ns = request.ns, .until = now + cancel_hold_ms()};
  std::unordered_set<std::string> ended;
  // A failure after a hold was stored leaves jobs held: the caller is told
  // until when, and how many listed jobs it knows ended before it (at
  // least that many, when a script's answer was lost). A hold that itself
  // failed is told as none.
  bool held = false;
  bool unanswered = false;
  const auto cut = [&](CoreError e) {
    if (request.cut) {
      request.cut->ended = static_cast<size_t>(
          std::count_if(roots.begin(), roots.end(), [&](const std::string& id) { return ended.contains(id); }));
      request.cut->at_least = unanswered;
      request.cut->held_until = held ? std::optional<int64_t>(hold.until) : std::nullopt;
    }
    return fail(std::move(e));
  };
  if (auto stored = hold_ready(*this, *conn, roots, request.ns, now, hold.until); !stored) {
    return cut(std::move(stored.error()));
  }
  held = true;
  auto read = read_cancellation(*conn, keys_, roots, request.ns);
  if (!read) return cut(std::move(read.error()));
  std::unordered_set<std::string> pending;
  for (const auto& [id, job] : read->pending) pending.insert(id);
  const CancelPlan plan = plan_cancellation(ids, pending, read->edges);
  const std::vector<PlannedEnd> ends = ends_dependents_first(plan, read->edges, std::string(kDependencyCancelledReason));
  if (auto done = end_in_steps(*this, *conn, *read, ends, request.reason, now, ended, hold, unanswered); !done) {
    return cut(std::move(done.error()));
  }
  std::vector<bool> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(ended.contains(id));
  return out;
}

Result<std::vector<Job>> RedisStorage::cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                                  const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return cancel_dependents(*this, *conn, id, reason, ns, now_unix_ms());
}

}  // namespace tarvon

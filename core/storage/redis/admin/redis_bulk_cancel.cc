// Bulk cancellations on Redis: a revoked task's and a purged queue's pending
// jobs (every namespace), and the pending jobs past their expiry.
//
// A revoke or purge walks its index set with SSCAN, about 500 members a
// step (never the whole set in one reply), gathers its members and ends
// them in id order, a page at a time: it reads the page's documents with
// one MGET, and ends the page's pending jobs in one end_pending.lua script
// (a few when their arguments or documents pass a script's bounds,
// redis_cancel_limits.h): each job ends only while it is still pending as
// the script runs, so a job a worker claimed after it was read is never
// archived as cancelled while the worker runs it. A short document goes to
// the script as read and as it ends, made here, and is written so only
// while it stands as read; any other the script patches as it stands. The
// script names the keys its jobs share once and each job by its id and the
// few moves only it makes, so it costs the server about what its jobs
// change, bounded, and other clients wait at most one script. The next
// page's documents are read in the write that sends a page's scripts and
// built while the server runs them. The expiry reads only
// the jobs past their expiry, from jobs:expiring, 500 at a time, and ends
// each page with the same script, so its cost follows the expired jobs, not
// the pending ones. An expired job's pending dependents are cancelled with
// it ("dependency cancelled: <id>"); the dependents of a revoked or purged
// job stay as they are. The first failure ends the call; the jobs ended
// before it stay ended.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/topics/redis_backlog.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/redis/admin/redis_cancel_moves.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"

namespace tarvon {
namespace {

// How many expired jobs go to the caller's callback at once.
constexpr size_t kExpiredHandOver = 500;

using ExpiredBatchSink = std::function<void(const std::vector<Job>&)>;

// The moves of ending `job` (as it will be archived) that only it makes:
// the others change the keys its page shares (end_pending.lua), named once.
// Together they are what archive_index_commands answers for the job (its
// leaving jobs:cancel_requested made once for the page by the script).
std::vector<RedisCommand> own_end_moves(const RedisKeys& k, const Job& job) {
  std::vector<RedisCommand> out;
  int64_t expiry = 0;
  if (job.completed_at && job.result_ttl_ms &&
      !__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &expiry)) {
    out.push_back({"ZADD", k.archived_expiry(), format_i64_decimal(expiry), job.id});
  }
  if (job.expires_at) out.push_back({"ZREM", k.jobs_expiring(), job.id});
  if (auto d = k.job_debounce_key(job)) out.push_back({"ZREM", *d, job.id});
  reindex_subscription_backlog(k, job, job.status, out);
  append_unique_release(k, job, JobStatus::Pending, out);
  return out;
}

// `doc` (a pending job's short document, as read) as it ends at `now_text`
// with the error `error_json`, made as end_pending.lua patches it (only the
// status's, completed_at's and error's values change), for the plain form a
// pending job's document has until it has failed once: "Pending", null, null
// after the payload in that order. Empty for any other form, which the
// script patches itself.
std::string ended_document(std::string_view doc, std::string_view now_text, std::string_view error_json) {
  constexpr std::string_view kPayload = "\"payload\":[";
  const size_t open = doc.find(kPayload);
  if (open == std::string_view::npos) return {};
  const size_t close = doc.find(']', open + kPayload.size());
  if (close == std::string_view::npos) return {};
  // Where member `name`'s value starts (its first occurrence after the
  // payload: a name appears in the text only as that member), and its
  // length when it is `value` followed by the next member or the end.
  const auto value_at = [&](std::string_view name, std::string_view value) -> size_t {
    const size_t at = doc.find(name, close);
    if (at == std::string_view::npos) return std::string_view::npos;
    const size_t first = at + name.size();
    if (doc.substr(first, value.size()) != value) return std::string_view::npos;
    const size_t after = first + value.size();
    if (after >= doc.size() || (doc[after] != ',' && doc[after] != '}')) return std::string_view::npos;
    return first;
  };
  const std::string pending_text = "\"" + std::string(job_status_document_word(JobStatus::Pending)) + "\"";
  const std::string cancelled_text = "\"" + std::string(job_status_document_word(JobStatus::Cancelled)) + "\"";
  const size_t s = value_at(",\"status\":", pending_text);
  const size_t c = value_at(",\"completed_at\":", "null");
  const size_t e = value_at(",\"error\":", "null");
  if (s == std::string_view::npos || c == std::string_view::npos || e == std::string_view::npos || !(s < c && c < e)) {
    return {};
  }
  std::string out;
  out.reserve(doc.size() + cancelled_text.size() + now_text.size() + error_json.size());
  out.append(doc.substr(0, s)).append(cancelled_text);
  out.append(doc.substr(s + pending_text.size(), c - s - pending_text.size())).append(now_text);
  out.append(doc.substr(c + 4, e - c - 4)).append(error_json);
  out.append(doc.substr(e + 4));
  return out;
}

// One script's worth of a page: its groups and jobs, and the jobs as they
// will be archived (kept only for a caller that asks for them).
struct EndBatch {
  std::vector<EndPendingGroup> groups;
  std::map<std::tuple<std::string, std::string, std::optional<std::string>>, int64_t> group_of;
  std::vector<EndPendingJob> jobs;
  std::vector<Job> records;
  int64_t now = 0;  // when its jobs end
  size_t bytes = 0;
  size_t documents = 0;
};

// One bulk end's pages: each page's pending jobs end as cancelled at `now`
// with `error`, in as few end_pending.lua scripts as the bounds of one allow
// (redis_cancel_limits.h). The jobs ended are counted, and handed to
// `ended` as archived when it is given.
class PageEnd {
 public:
  PageEnd(const RedisStorage& store, RedisLease& conn, int64_t now, const std::string& error,
          std::vector<Job>* ended)
      : store_(store), conn_(conn), now_(now), error_(error), ended_jobs_(ended) {
    append_json_string(error_json_, error);
    now_text_ = format_i64_decimal(now);
  }

  uint64_t count() const { return count_; }

  // The jobs of the scripts built from now on end at `now`.
  void end_at(int64_t now) {
    now_ = now;
    now_text_ = format_i64_decimal(now);
  }

  // The scripts that end the pending jobs among `ids`, `docs` their
  // documents as read (none for a job gone).
  Result<std::vector<EndBatch>> build(const std::vector<std::string>& ids,
                                      std::vector<std::optional<std::string>>& docs) const {
    const RedisKeys& k = store_.keys();
    std::vector<EndBatch> out(1);
    out.back().now = now_;
    for (size_t i = 0; i < ids.size() && i < docs.size(); ++i) {
      const std::optional<std::string>& doc = docs[i];
      if (!doc) continue;
      auto job = read_record<Job>(*doc);
      if (!job) return fail(std::move(job.error()));
      if (job->status != JobStatus::Pending) continue;
      if (!ended_jobs_) job->payload = Bytes();
      job->status = JobStatus::Cancelled;
      job->completed_at = now_;
      job->error = error_;
      std::vector<RedisCommand> own = own_end_moves(k, *job);
      // A short document goes as read and as it ends (ended_document), so
      // that the script writes it as given while it stands as read.
      std::string ended;
      if (doc->size() <= kEndGivenDocumentBytes) ended = ended_document(*doc, now_text_, error_json_);
      size_t size = ids[i].size() + 16 + (ended.empty() ? 0 : doc->size() + ended.size() + 8);
      for (const RedisCommand& c : own) {
        for (const std::string& part : c) size += part.size() + 4;
      }
      if (out.back().jobs.size() == kCancelStepJobs || out.back().bytes + size > kCancelStepBytes ||
          out.back().documents + doc->size() > kCancelStepDocumentBytes) {
        if (!out.back().jobs.empty()) out.emplace_back().now = now_;
      }
      EndBatch& b = out.back();
      auto [at, added] = b.group_of.try_emplace(std::make_tuple(job->queue, job->task_name, job->ns),
                                                static_cast<int64_t>(b.groups.size()) + 1);
      if (added) {
        b.groups.push_back(EndPendingGroup{.by_queue = k.jobs_by_queue(job->queue),
                                           .by_task = k.jobs_by_task(job->task_name),
                                           .by_ns = k.namespace_index_key(job->ns),
                                           .archived_by_queue = k.archived_by_queue(job->queue),
                                           .archived_by_ns = k.archived_namespace_key(job->ns),
                                           .claim_ready = k.claim_ready(job->ns, job->queue, job->task_name),
                                           .claim_scheduled = k.claim_scheduled(job->ns, job->queue)});
        size += 7 * (b.groups.back().claim_ready.size() + 4);
      }
      b.bytes += size;
      b.documents += doc->size();
      std::string expected = ended.empty() ? std::string() : std::move(*docs[i]);
      b.jobs.push_back(EndPendingJob{.id = ids[i],
                                     .group = at->second,
                                     .expected = std::move(expected),
                                     .ended = std::move(ended),
                                     .commands = std::move(own)});
      if (ended_jobs_) b.records.push_back(std::move(*job));
    }
    if (out.back().jobs.empty()) out.pop_back();
    return out;
  }

  // Loads the script on the connection (once): each load waits for its
  // reply, so a caller with replies owed loads first.
  Result<void> prepare() {
    if (loaded_) return {};
    if (auto loaded = conn_.load_script(EndPendingCall::script()); !loaded) {
      return fail(redis_core_error(loaded.error()));
    }
    auto client = pipeline_client_id(store_, conn_);
    if (!client) return fail(std::move(client.error()));
    client_ = *client;
    loaded_ = true;
    return {};
  }

  // Sends the scripts of `batches` without reading their replies.
  Result<void> send(const std::vector<EndBatch>& batches) {
    for (const EndBatch& b : batches) {
      if (auto ready = prepare(); !ready) return ready;
      const EndPendingCall call{
          .keys = &store_.keys(), .now = b.now, .error_text = error_json_, .groups = b.groups, .jobs = b.jobs};
      if (auto sent = send_write(store_, conn_, client_, call); !sent) return sent;
      ++owed_;
    }
    return {};
  }

  // Reads the replies to the scripts of `batches` (sent in that order),
  // every one owed even after a failure: the first failure is the answer.
  Result<void> receive(std::vector<EndBatch>& batches) {
    std::optional<CoreError> failure;
    for (EndBatch& b : batches) {
      if (owed_ == 0) break;
      --owed_;
      auto reply = receive_write(conn_, EndPendingCall::script());
      if (failure) continue;
      if (!reply) {
        failure = redis_core_error(reply.error());
        continue;
      }
      if (auto taken = take(*reply, b); !taken) failure = std::move(taken.error());
    }
    if (failure) return fail(std::move(*failure));
    return {};
  }

  // Ends the pending jobs among `ids` (their documents `docs`) before it
  // answers.
  Result<void> end(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& docs) {
    auto batches = build(ids, docs);
    if (!batches) return fail(std::move(batches.error()));
    auto sent = send(*batches);
    auto received = receive(*batches);
    if (!sent) return sent;
    return received;
  }

 private:
  Result<void> take(const RedisReply& reply, EndBatch& b) {
    if (!reply.is_array()) {
      const long long at = reply.integer();
      if (at < 0 && static_cast<size_t>(-at) <= b.jobs.size()) {
        return fail(unpatchable_document(b.jobs[static_cast<size_t>(-at) - 1].id));
      }
    }
    if (!reply.is_array() || reply.size() != b.jobs.size()) {
      return fail(CoreError::redis("unexpected reply: the bulk end answered no flag per job"));
    }
    for (size_t i = 0; i < b.jobs.size(); ++i) {
      if (reply.at(i).integer() != 1) continue;
      ++count_;
      if (ended_jobs_) ended_jobs_->push_back(std::move(b.records[i]));
    }
    return {};
  }

  const RedisStorage& store_;
  RedisLease& conn_;
  int64_t now_;
  const std::string error_;
  std::string error_json_;
  std::string now_text_;
  std::vector<Job>* ended_jobs_;
  uint64_t count_ = 0;
  size_t owed_ = 0;
  std::optional<int64_t> client_;
  bool loaded_ = false;
};

// How many of an index's members a bulk end gathers before it ends them in
// id order: bounded, so that a large index is not held whole by the caller
// (about 100 bytes a member).
constexpr size_t kEndGatherIds = 100000;
// How many gathered ids a page reads and ends at once.
constexpr size_t kEndPageIds = 360;

// The pending jobs of index set `index` (a queue's or a task's), ended as
// cancelled with `reason`. The set is walked with SSCAN (about 500 members
// a step, never the whole set in one reply) and its members gathered, up to
// kEndGatherIds at a time, then sorted and ended in pages of consecutive ids:
// ids grow with their enqueue time, so consecutive ids stand side by side in
// every index ordered by time (the live store's, a ready index, the
// archive's, which take each page's entries at their end) and the server
// walks the same few nodes from job to job, not a cold path of its own per
// job through a large index, as the scan's scattered order would make it.
// Each page's documents are read a step ahead, with the scripts of the
// page before: one write sends the documents' MGET and then the scripts, so
// the server reads, then runs the scripts while the caller builds the next
// page's from the reads' replies, which come first. A page may name a job
// ended before (the scan may name a member twice): it is no longer pending
// when its own script runs, and is left and not counted again.
Result<uint64_t> end_pending_of(const RedisStorage& store, const std::string& index, const std::string& reason) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const RedisKeys& k = store.keys();
  PageEnd end(store, *conn, now_unix_ms(), reason, nullptr);
  // Loaded before any read goes ahead of a script: a load waits for its
  // own reply.
  if (auto ready = end.prepare(); !ready) return fail(std::move(ready.error()));
  std::string cursor = "0";
  bool scanned = false;
  std::vector<std::string> gathered;
  size_t taken = 0;
  // The next page of gathered ids, gathering more once they are all taken
  // (with no reply owed: the scan's steps wait for theirs).
  const auto next_page = [&]() -> Result<std::vector<std::string>> {
    if (taken == gathered.size() && !scanned) {
      gathered.clear();
      taken = 0;
      do {
        auto page = sscan_page(*conn, index, cursor);
        if (!page) return fail(std::move(page.error()));
        for (std::string& id : *page) gathered.push_back(std::move(id));
      } while (cursor != "0" && gathered.size() < kEndGatherIds);
      scanned = cursor == "0";
      std::sort(gathered.begin(), gathered.end());
      gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
    }
    const size_t n = std::min(kEndPageIds, gathered.size() - taken);
    std::vector<std::string> page(std::make_move_iterator(gathered.begin() + static_cast<std::ptrdiff_t>(taken)),
                                  std::make_move_iterator(gathered.begin() + static_cast<std::ptrdiff_t>(taken + n)));
    taken += n;
    return page;
  };
  auto first = next_page();
  if (!first) return fail(std::move(first.error()));
  std::vector<std::string> ids = std::move(*first);
  std::vector<EndBatch> current;
  while (!ids.empty() || !current.empty()) {
    std::vector<RedisCommand> reads = document_reads(k.job_keys(ids));
    Result<void> wrote = {};
    if (!reads.empty()) {
      if (auto w = conn->write_in_place(reads); !w) wrote = fail(redis_core_error(w.error()));
    }
    auto sent = wrote ? end.send(current) : Result<void>(fail(CoreError::redis("not sent")));
    // What the reads answered; a read the server refused (busy with
    // another client's script) is made again once the scripts' replies
    // are in.
    std::vector<std::optional<std::string>> docs;
    bool docs_read = reads.empty();
    if (wrote && !reads.empty()) {
      auto replies = conn->read_owed(0, {});
      if (!replies) return fail(redis_core_error(replies.error()));
      if (auto d = take_documents(reads, *replies); d) {
        docs = std::move(*d);
        docs_read = true;
      }
    }
    Result<std::vector<EndBatch>> next = std::vector<EndBatch>();
    // Each page's jobs end when it is built: the archive's sorted sets
    // (scored by that time) then take each page's entries after every
    // entry before, at their end, not among the entries of one score.
    end.end_at(now_unix_ms());
    if (sent && docs_read) next = end.build(ids, docs);
    auto received = end.receive(current);
    if (!wrote) return fail(std::move(wrote.error()));
    if (!sent) return fail(std::move(sent.error()));
    if (!received) return fail(std::move(received.error()));
    if (!docs_read) {
      auto read = read_documents(*conn, k.job_keys(ids));
      if (!read) return fail(std::move(read.error()));
      docs = std::move(*read);
      next = end.build(ids, docs);
    }
    if (!next) return fail(std::move(next.error()));
    current = std::move(*next);
    auto after = next_page();
    if (!after) return fail(std::move(after.error()));
    ids = std::move(*after);
  }
  return end.count();
}

// The members of jobs:expiring that expired before `now`, a page at a time:
// the pending ones are ended; the others (running, or past their expiry
// only by a stale entry) are stepped over by the offset of the next page,
// entries whose job is gone dropped.
Result<uint64_t> expire_pending(const RedisStorage& store, int64_t now, const ExpiredBatchSink* sink) {
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::vector<Job> batch;
  uint64_t ended = 0;
  int64_t kept = 0;
  auto swept = purge_in_batches([&]() -> Result<uint64_t> {
    auto ids = read_members(*conn, {"ZRANGEBYSCORE", k.jobs_expiring(), "-inf", "(" + format_i64_decimal(now), "LIMIT",
                                    format_i64_decimal(kept), format_i64_decimal(kPurgeBatchRows)});
    if (!ids) return fail(std::move(ids.error()));
    auto docs = read_documents(*conn, k.job_keys(*ids));
    if (!docs) return fail(std::move(docs.error()));
    RedisCommand stale = {"ZREM", k.jobs_expiring()};
    std::vector<std::string> due_ids;
    std::vector<std::optional<std::string>> due_docs;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (!(*docs)[i]) {
        stale.push_back((*ids)[i]);
        continue;
      }
      auto job = read_record<Job>(*(*docs)[i]);
      if (!job) return fail(std::move(job.error()));
      if (job->status != JobStatus::Pending || !job->expires_at || *job->expires_at >= now) {
        ++kept;
        continue;
      }
      due_ids.push_back((*ids)[i]);
      due_docs.push_back(std::move((*docs)[i]));
    }
    if (stale.size() > 2) {
      auto dropped = conn->command(stale);
      if (!dropped) return fail(redis_core_error(dropped.error()));
    }
    std::vector<Job> done;
    PageEnd end(store, *conn, now, "expired", &done);
    if (auto ended_page = end.end(due_ids, due_docs); !ended_page) return fail(std::move(ended_page.error()));
    // A job another caller moved in between is stepped over: the next page
    // must not read it again.
    kept += static_cast<int64_t>(due_ids.size() - done.size());
    ended += done.size();
    for (Job& job : done) job.debounce_key.reset();
    cancel_dependents_of_expired(store, *conn, done, now);
    if (sink) {
      for (Job& job : done) {
        job.has_deps = false;
        batch.push_back(std::move(job));
        if (batch.size() == kExpiredHandOver) {
          (*sink)(batch);
          batch.clear();
        }
      }
    }
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
  conn->release();
  if (sink && !batch.empty()) (*sink)(batch);
  return ended;
}

}  // namespace

Result<uint64_t> RedisStorage::revoke_task(const std::string& task_name) const {
  return end_pending_of(*this, keys_.jobs_by_task(task_name), "revoked");
}

Result<uint64_t> RedisStorage::purge_queue(const std::string& queue) const {
  return end_pending_of(*this, keys_.jobs_by_queue(queue), "purged");
}

Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t now) const { return expire_pending(*this, now, nullptr); }

Result<uint64_t> RedisStorage::expire_pending_jobs_with_callback(int64_t now, const ExpiredBatchSink& on_batch) const {
  return expire_pending(*this, now, &on_batch);
}

}  // namespace tarvon

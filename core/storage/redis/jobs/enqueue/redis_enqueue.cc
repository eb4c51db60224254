// Enqueue on Redis: plain and batch jobs, unique keys, debounced groups.
//
// A single job that names no unique key, dependency or debounce group
// takes a step of its own, one short script and its wake
// (redis_enqueue_one.h); so does a batch of one such job. Every other
// enqueue is written as below.
//
// Plain and batch enqueues (and the unique batch) are one MULTI/EXEC under
// WATCH of the dependencies' live and archived documents they judged.
// Between the reads and EXEC nothing those reads saw can change unnoticed
// (a dependency dead-lettered in between aborts EXEC, and the whole step
// is judged again, a bounded number of times), so a child never waits for
// a parent that died while it was being written. The wake PUBLISH commands
// follow EXEC in the same round trip (redis_write_step.h).
//
// The unique-key entries are not watched (a batch may take hundreds of
// thousands): the check slices test each entry as the caller judged it
// (store_batch.lua), inside the transaction that writes the jobs. The
// plain batch judges every entry free without reading it: an entry held
// by a live job refuses the batch from its check (an expired holder, which
// the enqueue ends, makes it judge again with the entries read). The
// unique batch, which answers the holders, reads the entries and their
// holders ahead, plainly, and its checks refuse when one changed since:
// the step is then judged again, as after a watched key changed.
//
// The transaction holds the batch cut into slices of a bounded number of
// jobs, command arguments and bytes (store_batch.lua): first every slice's
// checks (no id the caller chose names a stored job, every staged document
// is there, every write fits its key), then every slice's writes, which
// write nothing once a check refused. No one script runs longer than a
// slice takes, so the server never answers BUSY to other clients while a
// batch is written: they wait for the transaction, which holds the server
// about as long per job as a transaction of the plain commands would. The
// ids are not WATCHed, since the server's cost of a WATCH grows with the
// square of the keys one client watches. The slices are made and sent one
// at a time, the checks' pass and then the writes' (run_sliced_multi): the
// caller holds the batch's jobs and one slice, never the step's commands,
// and waits for EXEC's reply as long as the work it sent allows.
// A long document is written ahead, in bounded pipelines, under a staged
// key with a time to live (redis_staged_documents.h), and the script
// renames it into place: the caller holds a bounded slice of documents at
// a time, never the batch's, and no one server step carries them. A batch
// cut before its script ran leaves only staged keys, which expire.
//
// A single unique enqueue and the debounced enqueue are scripts that test
// the dependencies themselves before their first write.
//
// A long dependency list (more than kWatchedDependencyLimit outside the
// batch) is neither watched nor passed to those scripts: it is linked ahead
// in bounded slices, the job stored after it, and what ended in between
// settled after (redis_dependency_links.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/storage/build_job.h"
#include "core/storage/redis/jobs/enqueue/batch_slices.h"
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
#include "core/storage/redis/jobs/enqueue/redis_enqueue_one.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/jobs/redis_staged_documents.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/unique_key_held.h"
#include "core/storage/validate_debounce.h"

namespace tarvon {
namespace {

using redis_batch::Answers;
using redis_batch::Batch;
using redis_batch::BatchSlices;
using redis_batch::Judged;
using redis_batch::JudgedDependencies;
using redis_batch::Planned;
using redis_batch::SliceLimits;
using redis_batch::UniqueCheck;

// How often a watched step is judged again after a WATCHed key changed.
constexpr int kWatchAttempts = 8;
// The debounced enqueue gives up after losing its slide target this often.
// A slide lost to another call's slide of the same job does not count: that
// call made progress, and the job is still the target (a burst of callers
// would otherwise fail each other), up to kDebounceTries in all.
constexpr int kDebounceAttempts = 3;
constexpr int kDebounceTries = 64;

// Staged keys left by a failed batch are removed this many at a time.
constexpr size_t kUnstageSlice = 1000;

// What a unique key held by a live job means to the caller: the plain
// enqueue refuses the batch; the unique batch answers the holder.
enum class HeldKey { Refuse, AnswerHolder };

bool live_status(JobStatus s) { return s == JobStatus::Pending || s == JobStatus::Running; }

// The decoded document at `key`, none when absent.
Result<std::optional<Job>> decode(const std::optional<std::string>& raw) {
  if (!raw) return std::optional<Job>();
  auto job = read_record<Job>(*raw);
  if (!job) return fail(std::move(job.error()));
  return std::optional<Job>(std::move(*job));
}

// Reads `keys` in one MULTI-free round trip after WATCHing them.
Result<std::vector<std::optional<std::string>>> watch_and_read(RedisLease& conn, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  if (keys.empty()) return out;
  RedisCommand watch = {"WATCH"};
  watch.insert(watch.end(), keys.begin(), keys.end());
  RedisCommand mget = {"MGET"};
  mget.insert(mget.end(), keys.begin(), keys.end());
  const RedisCommand both[] = {watch, mget};
  auto replies = conn.pipeline(both);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  const RedisReply& values = (*replies)[1];
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = values.at(i).as_opt_string();
    if (!v) return fail(redis_core_error(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// What a dependency outside the batch is to a new job.
enum class DependencyState : uint8_t { Refused, Complete, WaitedFor };

// A dependency outside the batch is accepted when live, of the namespace,
// and neither dead nor cancelled (waited for until it completes), or
// archived complete in the namespace.
Result<DependencyState> dependency_state(const std::optional<std::string>& live,
                                         const std::optional<std::string>& archived,
                                         const std::optional<std::string>& ns) {
  auto l = decode(live);
  if (!l) return fail(std::move(l.error()));
  if (*l) {
    const JobStatus st = (*l)->status;
    if (st == JobStatus::Dead || st == JobStatus::Cancelled || (*l)->ns != ns) return DependencyState::Refused;
    return st == JobStatus::Complete ? DependencyState::Complete : DependencyState::WaitedFor;
  }
  auto a = decode(archived);
  if (!a) return fail(std::move(a.error()));
  if (*a && (*a)->status == JobStatus::Complete && (*a)->ns == ns) return DependencyState::Complete;
  return DependencyState::Refused;
}

// What the batch enqueue stored: every job, and beside it the attempt's
// answers (a job answered by a holder was not stored).
struct Stored {
  std::vector<Job> jobs;
  Answers answers;
};

// What one attempt came to: the answers; or, with none, a watched key
// changed before EXEC (`gone`: a staged document was gone; `reread`: a
// unique-key entry was not as judged, and the entries are read for the
// next judgement), and the step is judged again.
struct Attempted {
  std::optional<Answers> answers;
  bool gone = false;
  bool reread = false;
};

// The dependencies outside the batch linked ahead of its write step, by
// job id, kept across the step's attempts: a long list is linked, not
// watched.
struct AheadLinks {
  bool sliced = false;
  std::map<std::string, std::vector<std::string>> linked;
};

// Links `job`'s dependencies outside the batch ahead of the write step.
Result<void> link_ahead(const RedisStorage& store, RedisLease& conn, const Job& job,
                        const std::vector<std::string>& ahead, AheadLinks& links) {
  auto refusal = link_dependencies(store, conn, job, ahead);
  if (!refusal) return fail(std::move(refusal.error()));
  if (*refusal) {
    if ((*refusal)->refused) return fail(refused_dependency(*(*refusal)->refused));
    return fail(CoreError::redis("job " + job.id + " is stored already"));
  }
  links.linked[job.id] = ahead;
  return {};
}

// What one attempt watched and read: the batch's own ids (when a job
// names a dependency or a unique key), the documents of the dependencies
// outside it (unless those are linked ahead), and, when asked, the unique
// entries it takes and the live holders of those entries (their documents
// as read beside them).
struct BatchRead {
  std::map<std::string_view, const Job*> in_batch;
  std::vector<std::string> watched;
  std::map<std::string, std::optional<std::string>> read;
  bool entries_read = false;
  std::map<std::string, std::optional<std::string>> entries;
  std::map<std::string, std::pair<Job, std::string>> holders;
};

// Reads the unique entries `entries` and the live holders they name
// outside the batch, plainly: the check slices test what was read.
Result<void> read_entries(const RedisKeys& k, RedisLease& conn, const std::set<std::string>& entries, BatchRead& b) {
  b.entries_read = true;
  const std::vector<std::string> keys(entries.begin(), entries.end());
  auto ids = read_documents(conn, keys);
  if (!ids) return fail(std::move(ids.error()));
  std::vector<std::string> holder_keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<std::string>& id = (*ids)[i];
    if (id && !b.in_batch.contains(*id)) holder_keys.push_back(k.job(*id));
    b.entries.emplace(keys[i], std::move((*ids)[i]));
  }
  auto docs = read_documents(conn, holder_keys);
  if (!docs) return fail(std::move(docs.error()));
  for (size_t i = 0; i < holder_keys.size(); ++i) {
    auto h = decode((*docs)[i]);
    if (!h) return fail(std::move(h.error()));
    if (*h && live_status((*h)->status)) {
      b.holders.emplace(holder_keys[i], std::make_pair(std::move(**h), std::move(*(*docs)[i])));
    }
  }
  return {};
}

// Watches and reads the dependencies the batch names (WATCH stays on: the
// write step runs under it), and its unique entries when `entries` asks.
Result<BatchRead> read_batch(const RedisKeys& k, RedisLease& conn, const Batch& batch, const AheadLinks& links,
                             bool entries) {
  BatchRead b;
  if (!batch.any_dependency && !batch.any_unique) return b;
  for (const Job& job : batch.jobs) b.in_batch.emplace(job.id, &job);
  std::set<std::string> outside;
  std::set<std::string> unique_entries;
  for (size_t i = 0; i < batch.jobs.size(); ++i) {
    const Job& job = batch.jobs[i];
    if (entries && job.unique_key) unique_entries.insert(k.unique_key(job.ns, *job.unique_key));
    for (const std::string& d : *batch.planned[i].depends_on) {
      if (!b.in_batch.contains(d)) outside.insert(d);
    }
  }
  if (!links.sliced) {
    for (const std::string& d : outside) {
      b.watched.push_back(k.job(d));
      b.watched.push_back(k.archived(d));
    }
  }
  auto values = watch_and_read(conn, b.watched);
  if (!values) return fail(std::move(values.error()));
  for (size_t i = 0; i < b.watched.size(); ++i) b.read.emplace(b.watched[i], (*values)[i]);
  if (entries) {
    if (auto read = read_entries(k, conn, unique_entries, b); !read) {
      if (!b.watched.empty()) unwatch_after_error(conn);
      return fail(std::move(read.error()));
    }
  }
  return b;
}

Result<JudgedDependencies> judge_dependencies(const RedisKeys& k, BatchRead& b, const Job& job,
                                              const std::vector<std::string>& depends_on, const AheadLinks& links) {
  JudgedDependencies out;
  for (const std::string& d : depends_on) {
    DependencyState state = DependencyState::Refused;
    if (auto in = b.in_batch.find(d); in != b.in_batch.end()) {
      if (in->second->ns == job.ns) state = DependencyState::WaitedFor;
    } else if (links.sliced) {
      out.ahead.push_back(d);
      continue;
    } else {
      auto judged = dependency_state(b.read[k.job(d)], b.read[k.archived(d)], job.ns);
      if (!judged) return fail(std::move(judged.error()));
      state = *judged;
    }
    if (state == DependencyState::Refused) return fail(refused_dependency(d));
    if (state == DependencyState::WaitedFor) out.waits_for.push_back(d);
    out.edges.push_back(d);
  }
  return out;
}

// The job that holds `job`'s unique entry for this step: one of the batch
// that took it first, or a live holder that has not expired. An expired
// holder is ended by this step's writes instead (once), before job `at`.
// Entries not read count as free: the check slice tests that they are.
// The check of job `at`'s entry is set: "held" when an outside holder
// answers it, "ends" when it ends the expired holder, "free" otherwise.
const Job* unique_holder_of(const RedisKeys& k, BatchRead& b, const Job& job, size_t at, const std::string& entry,
                            const std::map<std::string, const Job*>& taken, std::set<std::string>& ending,
                            int64_t now, Judged& j) {
  if (auto t = taken.find(entry); t != taken.end()) return t->second;
  j.unique_checks[at] = {entry, "free", ""};
  if (!b.entries_read) return nullptr;
  const auto& id = b.entries[entry];
  if (!id) return nullptr;
  auto h = b.holders.find(k.job(*id));
  if (h == b.holders.end()) return nullptr;
  const Job& holder = h->second.first;
  if (!unique_holder_expired(holder, job.created_at)) {
    j.unique_checks[at] = {entry, "held", holder.id};
    return &holder;
  }
  if (ending.insert(holder.id).second) {
    std::vector<RedisCommand>& ends = j.holder_ends[at];
    for (RedisCommand& c : expired_holder_end(k, holder, now)) ends.push_back(std::move(c));
    j.ended_holders.push_back(holder);
    j.unique_checks[at] = {entry, "ends", h->second.second};
  }
  return nullptr;
}

// The wake PUBLISH commands of the jobs this step writes.
std::vector<RedisCommand> wakes(const RedisKeys& k, const std::vector<Job>& jobs, const Answers& answers,
                                int64_t now) {
  std::map<QueueOfNamespace, std::vector<int64_t>> due;
  if (std::none_of(answers.begin(), answers.end(), [](const auto& a) { return a != nullptr; })) {
    due = collect_due_times(jobs, now);
  } else {
    std::vector<Job> written;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (answers[i]) continue;
      Job w;
      w.ns = jobs[i].ns;
      w.queue = jobs[i].queue;
      w.scheduled_at = jobs[i].scheduled_at;
      written.push_back(std::move(w));
    }
    due = collect_due_times(written, now);
  }
  std::vector<RedisCommand> publishes;
  for (const auto& [where, times] : due) {
    for (int64_t at : times) {
      publishes.push_back({"PUBLISH", k.notify_channel(where.first, where.second), format_i64_decimal(at)});
    }
  }
  return publishes;
}

// What a check slice that refused asks of the caller: nothing (written,
// or refused for good: the error), judge again after staging the
// documents again (`gone`) or after reading the unique entries (`reread`).
struct SliceVerdict {
  bool gone = false;
  bool reread = false;
};

// The job of `batch` that takes the unique entry `entry`.
const Job* job_of_entry(const RedisKeys& k, const Batch& batch, std::string_view entry) {
  for (const Job& job : batch.jobs) {
    if (job.unique_key && k.unique_key(job.ns, *job.unique_key) == entry) return &job;
  }
  return nullptr;
}

// The batch script's reply inside EXEC: written, or a check that refused
// (nothing written). An entry held by a live job refuses the plain batch
// with the holder's id, unless the holder expired before the job was made
// (the enqueue ends it: judged again with the entries read); the unique
// batch judges again with the entries read.
Result<SliceVerdict> read_batch_reply(const RedisKeys& k, const Batch& batch, HeldKey mode, const ReplyView& reply) {
  if (reply.type() == ReplyView::Type::Integer) return SliceVerdict{};
  const std::string_view word = reply.is_array() && reply.size() >= 2 ? reply.at(0).text() : std::string_view();
  if (word == "stored" && reply.size() == 2) {
    return fail(CoreError::redis("job " + std::string(reply.at(1).text()) + " is stored already"));
  }
  if (word == "gone" && reply.size() == 2) return SliceVerdict{.gone = true, .reread = false};
  if (word == "changed" && reply.size() == 2) return SliceVerdict{.gone = false, .reread = true};
  if (word == "held" && reply.size() == 3) {
    const Job* job = job_of_entry(k, batch, reply.at(1).text());
    if (job == nullptr) {
      return fail(CoreError::redis("unexpected reply: the batch enqueue script named an entry of no job"));
    }
    auto holder = read_record<Job>(reply.at(2).text());
    if (!holder) return fail(std::move(holder.error()));
    if (mode == HeldKey::Refuse && !unique_holder_expired(*holder, job->created_at)) {
      return fail(unique_key_held(*job->unique_key, holder->id, false));
    }
    return SliceVerdict{.gone = false, .reread = true};
  }
  return fail(CoreError::redis("unexpected reply: the batch enqueue script answered " +
                               std::string(ReplyView::type_name(reply.type()))));
}

// Judges each job of the batch against what `b` read: the holder a unique
// key answers (or the refusal), the dependencies (linking a long list
// ahead). The error refuses the batch.
Result<void> judge_batch(const RedisStorage& store, RedisLease& conn, const Batch& batch, HeldKey mode,
                         BatchRead& b, AheadLinks& links, int64_t now, Judged& j) {
  const RedisKeys& k = store.keys();
  j.answers.resize(batch.jobs.size());
  std::set<std::string> ending;             // expired holders this step ends
  std::map<std::string, const Job*> taken;  // entry -> the batch job that takes it
  for (size_t i = 0; i < batch.jobs.size(); ++i) {
    const Job& job = batch.jobs[i];
    if (job.unique_key) {
      const std::string e = k.unique_key(job.ns, *job.unique_key);
      if (const Job* holder = unique_holder_of(k, b, job, i, e, taken, ending, now, j); holder != nullptr) {
        if (mode == HeldKey::Refuse) return fail(unique_key_held(*job.unique_key, holder->id, taken.contains(e)));
        j.answers[i] = std::make_unique<Job>(*holder);
        continue;
      }
      taken.emplace(e, &job);
    }
    ++j.written;
    const std::vector<std::string>& depends_on = *batch.planned[i].depends_on;
    if (depends_on.empty()) continue;
    auto deps = judge_dependencies(k, b, job, depends_on, links);
    if (!deps) return fail(std::move(deps.error()));
    if (!deps->ahead.empty()) {
      if (auto linked = link_ahead(store, conn, job, distinct_dependencies(deps->ahead), links); !linked) {
        return linked;
      }
    }
    j.deps.emplace(i, std::move(*deps));
  }
  return {};
}

// One attempt: watch and read what the batch depends on (and its unique
// entries when `entries` asks), judge each job, and write them. No answers
// when a watched key changed before EXEC, or an entry was not as judged.
Result<Attempted> attempt(const RedisStorage& store, RedisLease& conn, const Batch& batch, HeldKey mode,
                          std::vector<Job>& ended_holders, AheadLinks& links, bool entries) {
  const RedisKeys& k = store.keys();
  const int64_t now = now_unix_ms();
  auto read = read_batch(k, conn, batch, links, entries);
  if (!read) return fail(std::move(read.error()));
  Judged j;
  if (auto judged = judge_batch(store, conn, batch, mode, *read, links, now, j); !judged) {
    unwatch_after_error(conn);
    return fail(std::move(judged.error()));
  }
  if (j.written == 0 && j.holder_ends.empty()) {
    if (!read->watched.empty() || !links.linked.empty()) unwatch_after_error(conn);
    return Attempted{.answers = std::move(j.answers)};
  }
  // Every slice's checks, every slice's writes, and the DEL of the verdict
  // a refused check left; a batch of one slice checks and writes in one
  // call, which leaves no verdict. The slices are made and sent one at a
  // time (run_sliced_multi): the caller never holds the step's commands.
  const std::string verdict = k.make_key({"batch", new_uuid7()});
  BatchSlices slices(k, batch, j,
                     {.verdict = verdict,
                      .prefix = k.prefix(),
                      .job_prefix = k.make_key({"job", ""}),
                      .archived_prefix = k.make_key({"archived", ""}),
                      .now = now});
  const SentWrite sent = batch.jobs.size() == 1 ? SentWrite{.noun = "the job", .job_id = batch.jobs[0].id}
                                               : SentWrite{.noun = "the batch", .job_id = std::nullopt, .job_ids = [&] {
                                                   std::vector<std::string> ids;
                                                   ids.reserve(batch.jobs.size());
                                                   for (const auto& job : batch.jobs) ids.push_back(job.id);
                                                   return ids;
                                                 }};
  auto exec = run_sliced_multi(store, conn, slices, StoreBatchCall::script(), verdict,
                               wakes(k, batch.jobs, j.answers, now), sent);
  if (!exec) return fail(std::move(exec.error()));
  if (!exec->exec) return Attempted{};
  for (size_t i = 0; i < exec->slices; ++i) {
    auto verdict = read_batch_reply(k, batch, mode, exec->reply(i));
    if (!verdict) return fail(std::move(verdict.error()));
    if (verdict->gone || verdict->reread) {
      return Attempted{.answers = std::nullopt, .gone = verdict->gone, .reread = verdict->reread};
    }
  }
  ended_holders = std::move(j.ended_holders);
  return Attempted{.answers = std::move(j.answers)};
}

// Writes each long document of the batch ahead of its step under a staged
// key of its own (Planned::staged), in pipelines of bounded bytes; a short
// one goes with the step, written into its slice's call (again: the
// caller holds no batch of documents), its length kept.
Result<void> stage_documents(const RedisStorage& store, RedisLease& conn, Batch& batch) {
  StagedDocuments staging;
  auto send = [&]() -> Result<void> {
    if (auto sent = staging.send(conn); !sent) return fail(redis_core_error(sent.error()));
    return {};
  };
  const bool keep = batch.jobs.size() <= SliceLimits{}.jobs;
  for (size_t i = 0; i < batch.jobs.size(); ++i) {
    Planned& p = batch.planned[i];
    p.staged.clear();
    p.document.clear();
    std::string document = write_job_fields(batch.jobs[i]);
    p.document_bytes = static_cast<uint32_t>(std::min<size_t>(document.size(), UINT32_MAX));
    if (document.size() <= kStagedDocumentBytes) {
      if (keep) p.document = std::move(document);
      continue;
    }
    p.staged = staging.add(store.keys(), batch.jobs[i].id, std::move(document));
    if (staging.full()) {
      if (auto sent = send(); !sent) return sent;
    }
  }
  if (staging.empty()) return {};
  return send();
}

// Removes the staged documents of the jobs a batch did not store: with
// `answers`, those answered by a unique key's holder, else all (best
// effort: what is left expires; one renamed into place is gone already).
void unstage_documents(RedisLease& conn, const std::vector<Planned>& planned, const Answers* answers = nullptr) {
  RedisCommand del = {"UNLINK"};
  auto send = [&]() {
    if (del.size() > 1 && !conn.broken()) {
      if (auto r = conn.command(del); !r) {
        log_debug(kRedisStoreLogTarget, "redis UNLINK of staged documents: " + r.error().text);
      }
    }
    del.resize(1);
  };
  for (size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].staged.empty() || (answers != nullptr && !(*answers)[i])) continue;
    del.push_back(planned[i].staged);
    if (del.size() > kUnstageSlice) send();
  }
  send();
}

// A dependency that would address another key family names no job: it is
// refused as any unknown dependency is, before a key is built from it.
Result<void> check_dependency_ids(const std::vector<std::string>& depends_on) {
  for (const std::string& d : depends_on) {
    if (RedisKeys::addresses_another_key(d)) return fail(refused_dependency(d));
  }
  return {};
}

// How many distinct dependencies the batch names outside itself.
size_t count_outside_dependencies(const Batch& batch) {
  if (!batch.any_dependency) return 0;
  std::set<std::string_view> in_batch;
  for (const Job& job : batch.jobs) in_batch.insert(job.id);
  std::set<std::string_view> outside;
  for (const Planned& p : batch.planned) {
    for (const std::string& d : *p.depends_on) {
      if (!in_batch.contains(d)) outside.insert(d);
    }
  }
  return outside.size();
}

Result<Stored> store_jobs(const RedisStorage& store, const std::vector<EnqueueRequest>& requests, HeldKey mode) {
  for (const EnqueueRequest& r : requests) {
    if (auto ok = check_dependency_ids(r.depends_on); !ok) return fail(std::move(ok.error()));
  }
  Batch batch;
  batch.jobs.reserve(requests.size());
  batch.planned.reserve(requests.size());
  const int64_t created_at = now_unix_ms();
  for (const EnqueueRequest& r : requests) {
    batch.jobs.push_back(build_job_at(r, created_at));
    batch.planned.push_back({.depends_on = &r.depends_on,
                             .preset_id = r.id.has_value(),
                             .document_bytes = 0,
                             .staged = {},
                             .document = {}});
    batch.any_dependency = batch.any_dependency || !r.depends_on.empty();
    batch.any_unique = batch.any_unique || r.unique_key.has_value();
  }
  if (batch.jobs.empty()) return Stored{};
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  AheadLinks links;
  links.sliced = count_outside_dependencies(batch) > kWatchedDependencyLimit;
  // The links of jobs this call did not store are taken back, and its
  // staged documents with them.
  auto unlink_unstored = [&](const Answers* answers) {
    unstage_documents(*conn, batch.planned, answers);
    if (links.linked.empty()) return;
    std::set<std::string_view> stored;
    if (answers != nullptr) {
      for (size_t i = 0; i < batch.jobs.size(); ++i) {
        if (!(*answers)[i]) stored.insert(batch.jobs[i].id);
      }
    }
    for (const auto& [id, deps] : links.linked) {
      if (!stored.contains(id)) unlink_dependencies(store, *conn, id, deps);
    }
  };
  bool stage = true;
  // The unique batch answers the holders: it reads the entries from the
  // first attempt on. The plain batch takes them all or is refused.
  bool entries = mode == HeldKey::AnswerHolder;
  for (int i = 0; i < kWatchAttempts; ++i) {
    if (stage) {
      if (auto staged = stage_documents(store, *conn, batch); !staged) {
        unlink_unstored(nullptr);
        return fail(std::move(staged.error()));
      }
      stage = false;
    }
    std::vector<Job> ended_holders;
    auto done = attempt(store, *conn, batch, mode, ended_holders, links, entries);
    if (!done) {
      unlink_unstored(nullptr);
      return fail(std::move(done.error()));
    }
    if (done->gone) {
      unstage_documents(*conn, batch.planned);
      stage = true;
      continue;
    }
    if (done->reread) {
      entries = true;
      continue;
    }
    if (done->answers) {
      Answers& answers = *done->answers;
      unlink_unstored(&answers);
      for (size_t a = 0; a < batch.jobs.size(); ++a) {
        if (answers[a]) continue;
        if (auto l = links.linked.find(batch.jobs[a].id); l != links.linked.end()) {
          settle_linked_dependencies(store, *conn, batch.jobs[a], l->second);
        }
      }
      cancel_dependents_of_expired(store, *conn, ended_holders, now_unix_ms());
      return Stored{.jobs = std::move(batch.jobs), .answers = std::move(answers)};
    }
  }
  unlink_unstored(nullptr);
  return fail(CoreError::redis("enqueue gave up: the jobs it depends on kept changing while it wrote (" +
                               std::to_string(kWatchAttempts) + " attempts)"));
}

// ---- Single unique enqueue: the enqueue script, which tests the key itself. ----

// What the scripts that store a new job share after the job's own
// arguments: the wake, the dependency test's inputs, and the linking mark
// when the job's dependencies were linked ahead.
NewJobArgs new_job_args(const RedisKeys& k, const Job& job, int64_t now, bool linked_ahead) {
  auto backlog = backlog_keys(k, job);
  return {.wake_channel = k.notify_channel(job.ns, job.queue),
          .wake_payload = job.scheduled_at,
          .archived_prefix = k.make_key({"archived", ""}),
          .ns = job.ns,
          .running_backlog = backlog ? backlog->second : "",
          .now = now,
          .expires_at = job.expires_at,
          .prefix = k.prefix(),
          .linking_mark = linked_ahead ? std::string(kLinkingMark) : std::string()};
}

Result<UniqueEnqueueResult> decode_holder(const ReplyView& reply) {
  auto job = read_record<Job>(reply.text());
  if (!job) return fail(std::move(job.error()));
  return UniqueEnqueueResult{std::move(*job), true};
}

// Links a long dependency list ahead of the script that stores `job`
// (redis_dependency_links.h): the refusal's error when linking refused.
Result<void> link_before_script(const RedisStorage& store, RedisLease& conn, const Job& job,
                                const std::vector<std::string>& deps) {
  auto refusal = link_dependencies(store, conn, job, deps);
  if (!refusal) return fail(std::move(refusal.error()));
  if (!*refusal) return {};
  if ((*refusal)->refused) return fail(refused_dependency(*(*refusal)->refused));
  return fail(CoreError::redis("job " + job.id + " is stored already"));
}

// {"refused", id}: the refused dependency's error.
std::optional<CoreError> refusal_of(const ReplyView& reply) {
  if (!reply.is_array() || reply.size() != 2 || reply.at(0).text() != "refused") return std::nullopt;
  return refused_dependency(std::string(reply.at(1).text()));
}

// The enqueue script alone, which tests the key before it writes: a free
// key stores the job in one round trip, a held one answers its holder with
// nothing written. A holder that expired before it ran is ended by the
// script called again with the holder's document as it answered it and
// the writes that end it, which run only while the key is still held by
// exactly that document; one that changed in between is looked at again, a
// bounded number of times. A long dependency list is linked ahead of the
// script only once the key was found free (the lookup script, which writes
// nothing): a held key then costs no links made and taken back.
Result<UniqueEnqueueResult> enqueue_one_unique(const RedisStorage& store, const EnqueueRequest& request) {
  if (auto ok = check_dependency_ids(request.depends_on); !ok) return fail(std::move(ok.error()));
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string entry = k.unique_key(request.ns, *request.unique_key);
  Job job = build_job(request);
  const std::vector<std::string> deps = distinct_dependencies(request.depends_on);
  const bool ahead = deps.size() > kWatchedDependencyLimit;
  // The holder the last answer named, expired: the next call ends it.
  std::optional<Job> expired_holder;
  std::string holder_doc;
  for (int attempt = 0; attempt < kWatchAttempts; ++attempt) {
    const int64_t now = now_unix_ms();
    if (ahead && attempt == 0) {
      auto held = eval_call(*conn, UniqueLookupCall{.unique_entry = entry, .job_prefix = k.make_key({"job", ""})});
      if (!held) return fail(redis_core_error(held.error()));
      if (!held->is_nil()) {
        auto holder = decode_holder(*held);
        if (!holder) return holder;
        if (!unique_holder_expired(holder->job, job.created_at)) return holder;
        expired_holder = std::move(holder->job);
        holder_doc = std::string(held->text());
      }
    }
    if (ahead) {
      if (auto linked = link_before_script(store, *conn, job, deps); !linked) return fail(std::move(linked.error()));
    }
    EnqueueCall call{.unique_entry = entry,
                     .job_keys = new_job_keys(k, job),
                     .debounce = k.job_debounce_key(job),
                     .id = job.id,
                     .document = write_job_fields(job),
                     .created_at = job.created_at,
                     .job_prefix = k.make_key({"job", ""}),
                     .new_job = new_job_args(k, job, now, ahead),
                     .holder_doc = holder_doc,
                     .deps = dependency_triples(k, job, ahead ? std::vector<std::string>() : request.depends_on),
                     .holder_commands = {}};
    if (expired_holder) call.holder_commands = expired_holder_end(k, *expired_holder, now);
    // Sent as the single plain job's step is: an answer lost after the call
    // was written says the job may have been stored, and names it.
    const StoreScript& script = EnqueueCall::script();
    auto reply = run_one_script_call(store, *conn, evalsha_call(script, packed(call)), script, {},
                                     SentWrite{.noun = "the job", .job_id = job.id});
    if (ahead && (!reply || !reply->is_nil())) unlink_dependencies(store, *conn, job.id, deps);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->is_nil()) {
      if (ahead) settle_linked_dependencies(store, *conn, job, deps);
      if (expired_holder) cancel_dependents_of_expired(store, *conn, {*expired_holder}, now);
      return UniqueEnqueueResult{std::move(job), false};
    }
    if (auto refused = refusal_of(*reply)) return fail(std::move(*refused));
    if (reply->type() != ReplyView::Type::String) {
      return fail(CoreError::redis("unexpected reply: the enqueue script answered " +
                                   std::string(ReplyView::type_name(reply->type()))));
    }
    auto holder = decode_holder(*reply);
    if (!holder || !unique_holder_expired(holder->job, job.created_at)) return holder;
    // An expired holder (another one than the call named, if it named one):
    // the next call ends it.
    expired_holder = std::move(holder->job);
    holder_doc = std::string(reply->text());
  }
  return fail(CoreError::redis("unique enqueue gave up: the key's holder kept changing while it wrote (" +
                               std::to_string(kWatchAttempts) + " attempts)"));
}

// ---- Debounced enqueue. ----

// Slides `target_doc`'s job: due at now + window, never past created_at +
// max_wait; the payload replaced when asked. None when the target was lost.
Result<std::optional<Job>> slide(const RedisStorage& store, RedisLease& conn, const std::string& target_doc,
                                 const EnqueueRequest& request, const DebounceOptions& o, int64_t now) {
  auto target = read_record<Job>(target_doc);
  if (!target) return fail(std::move(target.error()));
  const RedisKeys& k = store.keys();
  target->scheduled_at = std::min(sat_add(target->created_at, o.max_wait_ms), sat_add(now, o.window_ms));
  if (o.replace_payload) target->payload = request.payload;
  auto n = eval_write_int(store, conn,
                          DebounceSlideCall{.job = k.job(target->id),
                                            .exec_claim = k.exec_claim(target->id),
                                            .id = target->id,
                                            .read_document = target_doc,
                                            .new_document = write_job_fields(*target),
                                            .wake_channel = k.notify_channel(target->ns, target->queue),
                                            .scheduled_at = target->scheduled_at,
                                            .now = now,
                                            .prefix = k.prefix()});
  if (!n) return fail(std::move(n.error()));
  if (*n != 1) return std::optional<Job>();
  return std::optional<Job>(std::move(*target));
}

Result<Job> enqueue_debounced_one(const RedisStorage& store, const EnqueueRequest& request, const DebounceOptions& o) {
  auto key = validate_debounce(request, o);
  if (!key) return fail(std::move(key.error()));
  if (auto ok = check_dependency_ids(request.depends_on); !ok) return fail(std::move(ok.error()));
  Job job = build_job(request);
  const int64_t now = now_unix_ms();
  job.created_at = now;
  job.scheduled_at = sat_add(now, o.window_ms);
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string index = k.debounce_key(job.ns, *key);
  const std::vector<std::string> deps = distinct_dependencies(request.depends_on);
  const bool ahead = deps.size() > kWatchedDependencyLimit;
  int lost = 0;
  std::string lost_id;
  for (int tries = 0; lost < kDebounceAttempts && tries < kDebounceTries; ++tries) {
    auto found = eval_write(store, *conn, DebounceLookupCall{.index = index, .scan = debounce_scan(k)});
    if (!found) return fail(std::move(found.error()));
    std::optional<std::string> target;
    if (!found->is_nil()) target = std::string(found->text());
    if (!target) {
      if (ahead) {
        if (auto linked = link_before_script(store, *conn, job, deps); !linked) return fail(std::move(linked.error()));
      }
      const std::vector<std::string> deps_here = ahead ? std::vector<std::string>() : request.depends_on;
      const DebounceInsertCall call{.index = index,
                                    .job_keys = new_job_keys(k, job),
                                    .scan = debounce_scan(k),
                                    .id = job.id,
                                    .document = write_job_fields(job),
                                    .created_at = job.created_at,
                                    .max_pending = o.max_pending,
                                    .new_job = new_job_args(k, job, now, ahead),
                                    .deps = dependency_triples(k, job, deps_here)};
      auto reply = eval_write(store, *conn, call);
      if (ahead && (!reply || !reply->is_nil())) unlink_dependencies(store, *conn, job.id, deps);
      if (!reply) return fail(std::move(reply.error()));
      if (reply->is_nil()) {
        if (ahead) settle_linked_dependencies(store, *conn, job, deps);
        return job;
      }
      if (auto refused = refusal_of(*reply)) return fail(std::move(*refused));
      if (reply->is_array()) {
        if (reply->size() != 1 || reply->at(0).type() != ReplyView::Type::Integer) {
          return fail(CoreError::other("unreadable debounced cap refusal: array of " + std::to_string(reply->size())));
        }
        return fail(CoreError::queue_full(job.queue, reply->at(0).integer(), *o.max_pending));
      }
      if (reply->type() != ReplyView::Type::String) {
        return fail(CoreError::other("unreadable debounced insert reply: " +
                                     std::string(ReplyView::type_name(reply->type()))));
      }
      target = std::string(reply->text());
    }
    auto target_job = read_record<Job>(*target);
    if (!target_job) return fail(std::move(target_job.error()));
    if (lost > 0 && target_job->id == lost_id) --lost;
    auto slid = slide(store, *conn, *target, request, o, now);
    if (!slid) return fail(std::move(slid.error()));
    if (*slid) return std::move(**slid);
    ++lost;
    lost_id = target_job->id;
  }
  return fail(CoreError::other("debounced enqueue for " + *key + " lost its slide target " +
                               std::to_string(kDebounceAttempts) + " times"));
}

}  // namespace

Result<Job> RedisStorage::enqueue(const EnqueueRequest& request) const {
  if (enqueues_alone(request)) {
    auto alone = enqueue_alone(*this, request);
    if (!alone) return fail(std::move(alone.error()));
    if (*alone) return std::move(**alone);
  }
  auto out = store_jobs(*this, {request}, HeldKey::Refuse);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->jobs.front());
}

Result<std::vector<Job>> RedisStorage::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  if (requests.size() == 1 && enqueues_alone(requests.front())) {
    auto job = enqueue(requests.front());
    if (!job) return fail(std::move(job.error()));
    std::vector<Job> one;
    one.push_back(std::move(*job));
    return one;
  }
  auto out = store_jobs(*this, requests, HeldKey::Refuse);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->jobs);
}

Result<UniqueEnqueueResult> RedisStorage::enqueue_unique(const EnqueueRequest& request) const {
  if (!request.unique_key) {
    auto job = enqueue(request);
    if (!job) return fail(std::move(job.error()));
    return UniqueEnqueueResult{std::move(*job), false};
  }
  return enqueue_one_unique(*this, request);
}

Result<std::vector<UniqueEnqueueResult>> RedisStorage::enqueue_unique_batch(
    const std::vector<EnqueueRequest>& requests) const {
  auto out = store_jobs(*this, requests, HeldKey::AnswerHolder);
  if (!out) return fail(std::move(out.error()));
  std::vector<UniqueEnqueueResult> results;
  results.reserve(out->jobs.size());
  for (size_t i = 0; i < out->jobs.size(); ++i) {
    if (out->answers[i]) {
      results.push_back({std::move(*out->answers[i]), true});
    } else {
      results.push_back({std::move(out->jobs[i]), false});
    }
  }
  return results;
}

Result<Job> RedisStorage::enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const {
  return enqueue_debounced_one(*this, request, options);
}

}  // namespace tarvon

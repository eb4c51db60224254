// Enqueue on Redis: plain and batch jobs, unique keys, debounced groups.
//
// Plain and batch enqueues (and the unique batch) are one MULTI/EXEC under
// WATCH of every document they judged: the dependencies' live and archived
// documents, the unique entries and their holders. Between the reads and
// EXEC nothing those reads saw can change unnoticed (a dependency
// dead-lettered in between aborts EXEC, and the whole step is judged
// again, a bounded number of times), so a child never waits for a parent
// that died while it was being written. The wake PUBLISH commands follow
// EXEC in the same round trip (redis_write_step.h).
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
// square of the keys one client watches.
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
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/jobs/redis_staged_documents.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/unique_key_held.h"
#include "core/storage/validate_debounce.h"

namespace tarvon {
namespace {

// How often a watched step is judged again after a WATCHed key changed.
constexpr int kWatchAttempts = 8;
// The debounced enqueue gives up after losing its slide target this often.
// A slide lost to another call's slide of the same job does not count: that
// call made progress, and the job is still the target (a burst of callers
// would otherwise fail each other), up to kDebounceTries in all.
constexpr int kDebounceAttempts = 3;
constexpr int kDebounceTries = 64;

// A slice of the batch's transaction (one script call for its checks, one
// for its writes) holds at most this many jobs, command arguments and
// bytes of arguments: a slice's script ends in tens of milliseconds, far
// below a server's busy threshold (5 s by default), even on a loaded host.
constexpr size_t kSliceJobs = 1000;
constexpr size_t kSliceWords = 20000;
constexpr size_t kSliceBytes = 1024 * 1024;

// A document longer than this is staged ahead of the batch's step.
constexpr size_t kStagedDocumentBytes = 16 * 1024;
// Staged keys left by a failed batch are removed this many at a time.
constexpr size_t kUnstageSlice = 1000;

// One job of a batch with the dependencies its request named.
struct Planned {
  Job job;
  std::vector<std::string> depends_on;
  // The caller chose the id: it must not name a stored job.
  bool preset_id = false;
  // The job's document, when short; a long one is staged (`staged`).
  std::string document;
  std::string staged;
};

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

// A unique key's holder that expired before it ran (before the new job's
// creation) counts as free: the enqueue that finds it ends it, in the step
// that gives its key away.
bool holder_expired(const Job& holder, int64_t created_at) {
  return holder.status == JobStatus::Pending && holder.expires_at && *holder.expires_at < created_at;
}

// The archive of an expired holder, guarded by the step that carries it.
std::vector<RedisCommand> end_expired_holder(const RedisKeys& k, const Job& holder, int64_t now) {
  const Job ended = expired_before_execution(holder, now);
  return archive_commands(k, ended, JobStatus::Pending, write_job_fields(ended));
}

// Cancels the jobs waiting on holders this enqueue ended as expired, as a
// claim that expires a job does; a failure is logged, the enqueue stands.
void cascade_ended_holders(const RedisStorage& store, RedisLease& conn, const std::vector<Job>& ended, int64_t now) {
  for (const Job& holder : ended) {
    auto cascaded = cancel_dependents(store, conn, holder.id, std::string(kDependencyCancelledReason), holder.ns, now);
    if (!cascaded) {
      log_warn(kRedisStoreLogTarget, "job " + holder.id + " expired before execution, but cancelling the jobs " +
                                         "waiting on it failed: " + cascaded.error().message());
    }
  }
}

// One attempt's verdict on each job of the batch, in order: none when
// this call stores it, else the holder of its unique key it answers (held
// apart: a batch of thousands stores most of its jobs, and an empty
// verdict costs a pointer, not a job).
using Answers = std::vector<std::unique_ptr<Job>>;

// One slice of the batch's writes: its call, and its jobs' entries, merged
// into the call's commands at the end (after an expired holder's archive).
struct Slice {
  StoreBatchCall call;
  std::vector<RedisCommand> entries;
  size_t jobs = 0, words = 0, bytes = 0;
  bool full() const { return words >= kSliceWords || bytes >= kSliceBytes; }
  void add(RedisCommand c, bool entry) {
    words += c.size();
    for (const std::string& w : c) bytes += w.size();
    (entry ? entries : call.commands).push_back(std::move(c));
  }
};

struct Judged {
  Answers answers;
  std::vector<Slice> slices;
  // The queue and due time of the jobs written, for the wakes; a job of
  // the queue and due time of the one before adds none.
  std::vector<Job> due;
  std::vector<Job> ended_holders;
};

// What one attempt came to: the answers; or, with none, a watched key
// changed before EXEC (`gone`: a staged document was gone), and the step
// is judged again.
struct Attempted {
  std::optional<Answers> answers;
  bool gone = false;
};

// The dependencies outside the batch linked ahead of its write step, by
// job id, kept across the step's attempts: a long list is linked, not
// watched.
struct AheadLinks {
  bool sliced = false;
  std::map<std::string, std::vector<std::string>> linked;
};

// Links `p`'s dependencies outside the batch ahead of the write step.
Result<void> link_ahead(const RedisStorage& store, RedisLease& conn, const Planned& p,
                        const std::vector<std::string>& ahead, AheadLinks& links) {
  auto refusal = link_dependencies(store, conn, p.job, ahead);
  if (!refusal) return fail(std::move(refusal.error()));
  if (*refusal) {
    if ((*refusal)->refused) return fail(refused_dependency(*(*refusal)->refused));
    return fail(CoreError::redis("job " + p.job.id + " is stored already"));
  }
  links.linked[p.job.id] = ahead;
  return {};
}

// What one attempt watched and read: the batch's own ids, the documents
// of its preset ids and of the dependencies outside it (unless those are
// linked ahead), the unique entries it takes, and the live holders of
// those entries.
struct BatchRead {
  std::map<std::string, const Job*> in_batch;
  std::vector<std::string> watched;
  std::vector<std::string> holder_keys;
  std::map<std::string, std::optional<std::string>> read;
  std::map<std::string, Job> holders;
};

// Watches and reads what the batch depends on (WATCH stays on: the write
// step runs under it).
Result<BatchRead> read_batch(const RedisKeys& k, RedisLease& conn, const std::vector<Planned>& planned,
                             const AheadLinks& links) {
  BatchRead b;
  for (const Planned& p : planned) b.in_batch.emplace(p.job.id, &p.job);
  std::set<std::string> outside;
  std::set<std::string> entries;
  for (const Planned& p : planned) {
    if (p.job.unique_key) entries.insert(k.unique_key(p.job.ns, *p.job.unique_key));
    for (const std::string& d : p.depends_on) {
      if (!b.in_batch.contains(d)) outside.insert(d);
    }
  }
  if (!links.sliced) {
    for (const std::string& d : outside) {
      b.watched.push_back(k.job(d));
      b.watched.push_back(k.archived(d));
    }
  }
  b.watched.insert(b.watched.end(), entries.begin(), entries.end());
  auto values = watch_and_read(conn, b.watched);
  if (!values) return fail(std::move(values.error()));
  for (size_t i = 0; i < b.watched.size(); ++i) b.read.emplace(b.watched[i], (*values)[i]);

  // The live holders of the unique entries, watched as well.
  for (const std::string& e : entries) {
    const auto& id = b.read[e];
    if (id && !b.in_batch.contains(*id)) b.holder_keys.push_back(k.job(*id));
  }
  auto holder_docs = watch_and_read(conn, b.holder_keys);
  if (!holder_docs) return fail(std::move(holder_docs.error()));
  for (size_t i = 0; i < b.holder_keys.size(); ++i) {
    auto h = decode((*holder_docs)[i]);
    if (!h) {
      unwatch_after_error(conn);
      return fail(std::move(h.error()));
    }
    if (*h && live_status((*h)->status)) b.holders.emplace(b.holder_keys[i], std::move(**h));
  }
  return b;
}

// What `p`'s dependencies are at the read: the links this step writes,
// those waited for, and those made ahead of it (a sliced batch). A
// dependency refused is the error.
struct JudgedDependencies {
  std::vector<std::string> edges, waits_for, ahead;
};

Result<JudgedDependencies> judge_dependencies(const RedisKeys& k, BatchRead& b, const Planned& p,
                                              const AheadLinks& links) {
  JudgedDependencies out;
  for (const std::string& d : p.depends_on) {
    DependencyState state = DependencyState::Refused;
    if (auto in = b.in_batch.find(d); in != b.in_batch.end()) {
      if (in->second->ns == p.job.ns) state = DependencyState::WaitedFor;
    } else if (links.sliced) {
      out.ahead.push_back(d);
      continue;
    } else {
      auto judged = dependency_state(b.read[k.job(d)], b.read[k.archived(d)], p.job.ns);
      if (!judged) return fail(std::move(judged.error()));
      state = *judged;
    }
    if (state == DependencyState::Refused) return fail(refused_dependency(d));
    if (state == DependencyState::WaitedFor) out.waits_for.push_back(d);
    out.edges.push_back(d);
  }
  return out;
}

// The slice that takes the next writes: the last one, or a new one when it
// is full (or, for a new job, holds kSliceJobs jobs).
Slice& open_slice(Judged& j, bool new_job) {
  if (j.slices.empty() || j.slices.back().full() || (new_job && j.slices.back().jobs >= kSliceJobs)) {
    j.slices.emplace_back();
  }
  return j.slices.back();
}

// The job that holds `p`'s unique entry for this step: one of the batch
// that took it first, or a live holder that has not expired. An expired
// holder is ended by this step's writes instead (once).
const Job* unique_holder_of(const RedisKeys& k, BatchRead& b, const Planned& p, const std::string& entry,
                            const std::map<std::string, const Job*>& taken, std::set<std::string>& ending,
                            int64_t now, Judged& j) {
  if (auto t = taken.find(entry); t != taken.end()) return t->second;
  const auto& id = b.read[entry];
  if (!id) return nullptr;
  auto h = b.holders.find(k.job(*id));
  if (h == b.holders.end()) return nullptr;
  if (!holder_expired(h->second, p.job.created_at)) return &h->second;
  if (ending.insert(h->second.id).second) {
    for (RedisCommand& c : end_expired_holder(k, h->second, now)) open_slice(j, false).add(std::move(c), false);
    j.ended_holders.push_back(h->second);
  }
  return nullptr;
}

// A merged add carries at most this many arguments after its key, so
// that the script that runs it stays within Lua's stack.
constexpr size_t kMergedAddArgs = 1000;

// Appends `entries` to `out` with the single-member SADD and ZADD commands
// of one key merged into one command (kMergedAddArgs at most), and the
// plain SET commands into one MSET: every job of a batch enters the same
// indexes, and one add per index instead of one per job spares the server
// most of its calls. New members' adds commute with each other and with
// what else the new jobs write, and each key a SET names (a new job's
// document, the unique entry it takes) is written by nothing else of the
// batch's entries, so only the command count changes.
void append_merged_adds(std::vector<RedisCommand> entries, std::vector<RedisCommand>& out) {
  std::optional<size_t> mset;  // the MSET in `out` the SETs go to
  std::map<std::pair<std::string, std::string>, size_t> filling;  // (command, key) -> its merged add in `out`
  for (RedisCommand& c : entries) {
    if (c.size() == 3 && c[0] == "SET") {
      if (!mset || out[*mset].size() - 1 + 2 > kMergedAddArgs) {
        mset = out.size();
        out.push_back({"MSET"});
      }
      std::move(c.begin() + 1, c.end(), std::back_inserter(out[*mset]));
      continue;
    }
    const bool add = (c.size() == 3 && c[0] == "SADD") || (c.size() == 4 && c[0] == "ZADD");
    if (!add) {
      out.push_back(std::move(c));
      continue;
    }
    auto [at, first] = filling.try_emplace({c[0], c[1]}, out.size());
    if (!first && out[at->second].size() - 2 + (c.size() - 2) <= kMergedAddArgs) {
      RedisCommand& merged = out[at->second];
      std::move(c.begin() + 2, c.end(), std::back_inserter(merged));
      continue;
    }
    at->second = out.size();
    out.push_back(std::move(c));
  }
}

// The queue and due time of `job`, all its wake needs.
Job due_of(const Job& job) {
  Job due;
  due.ns = job.ns;
  due.queue = job.queue;
  due.scheduled_at = job.scheduled_at;
  return due;
}

// The wake PUBLISH commands of the jobs `due`.
std::vector<RedisCommand> wakes(const RedisKeys& k, const std::vector<Job>& due, int64_t now) {
  std::vector<RedisCommand> publishes;
  for (const auto& [where, times] : collect_due_times(due, now)) {
    for (int64_t at : times) {
      publishes.push_back({"PUBLISH", k.notify_channel(where.first, where.second), format_i64_decimal(at)});
    }
  }
  return publishes;
}

// The batch script's reply inside EXEC: written, or a check that refused
// (nothing written). `gone` is set for a staged document found gone.
Result<void> read_batch_reply(const ReplyView& reply, bool& gone) {
  if (reply.type() == ReplyView::Type::Integer) return {};
  if (reply.is_array() && reply.size() == 2 && reply.at(0).text() == "stored") {
    return fail(CoreError::redis("job " + std::string(reply.at(1).text()) + " is stored already"));
  }
  if (reply.is_array() && reply.size() == 2 && reply.at(0).text() == "gone") {
    gone = true;
    return {};
  }
  return fail(CoreError::redis("unexpected reply: the batch enqueue script answered " +
                               std::string(ReplyView::type_name(reply.type()))));
}

// One attempt: watch and read what the batch depends on, judge each job,
// and write them. No answers when a watched key changed before EXEC.
Result<Attempted> attempt(const RedisStorage& store, RedisLease& conn, const std::vector<Planned>& planned,
                          HeldKey mode, std::vector<Job>& ended_holders, AheadLinks& links) {
  const RedisKeys& k = store.keys();
  const int64_t now = now_unix_ms();
  auto batch = read_batch(k, conn, planned, links);
  if (!batch) return fail(std::move(batch.error()));
  BatchRead& b = *batch;
  auto refuse = [&conn](CoreError e) -> Result<Attempted> {
    unwatch_after_error(conn);
    return fail(std::move(e));
  };
  Judged j;
  j.answers.reserve(planned.size());
  std::set<std::string> ending;             // expired holders this step ends
  std::map<std::string, const Job*> taken;  // entry -> the batch job that takes it
  std::vector<RedisCommand> mine;           // one job's entries
  for (const Planned& p : planned) {
    if (p.job.unique_key) {
      const std::string e = k.unique_key(p.job.ns, *p.job.unique_key);
      if (const Job* holder = unique_holder_of(k, b, p, e, taken, ending, now, j); holder != nullptr) {
        if (mode == HeldKey::Refuse) return refuse(unique_key_held(*p.job.unique_key, holder->id, taken.contains(e)));
        j.answers.push_back(std::make_unique<Job>(*holder));
        continue;
      }
      taken.emplace(e, &p.job);
    }
    auto deps = judge_dependencies(k, b, p, links);
    if (!deps) return refuse(std::move(deps.error()));
    if (!deps->ahead.empty()) {
      if (auto linked = link_ahead(store, conn, p, distinct_dependencies(deps->ahead), links); !linked) {
        return refuse(std::move(linked.error()));
      }
    }
    // The job's rename goes with its first slice and its place with its
    // last: a job of many links may run over several slices.
    Slice* s = &open_slice(j, true);
    ++s->jobs;
    if (p.preset_id) s->call.fresh.push_back(p.job.id);
    if (!p.staged.empty()) {
      s->call.staged.push_back(p.staged);
      s->call.staged.push_back(k.job(p.job.id));
    }
    mine.clear();
    append_new_job_entries(k, p.job, p.staged.empty() ? &p.document : nullptr, deps->edges, mine,
                           !deps->ahead.empty());
    for (RedisCommand& c : mine) {
      if (s->full()) s = &open_slice(j, false);
      s->add(std::move(c), true);
    }
    s->call.places.push_back({.id = p.job.id, .place = pending_place(p.job), .waits = std::move(deps->waits_for)});
    if (j.due.empty() || j.due.back().ns != p.job.ns || j.due.back().queue != p.job.queue ||
        j.due.back().scheduled_at != p.job.scheduled_at) {
      j.due.push_back(due_of(p.job));
    }
    j.answers.emplace_back();
  }

  const bool writes_any = std::any_of(j.slices.begin(), j.slices.end(), [](const Slice& s) {
    return !s.call.commands.empty() || !s.entries.empty() || !s.call.places.empty();
  });
  if (!writes_any) {
    if (!b.watched.empty() || !b.holder_keys.empty() || !links.linked.empty()) unwatch_after_error(conn);
    return Attempted{.answers = std::move(j.answers)};
  }
  // Every slice's checks, every slice's writes, and the DEL of the verdict
  // a refused check left; a batch of one slice checks and writes in one
  // call, which leaves no verdict. The script's text goes to the server
  // only when it lacks the script (run_multi loads it and the step is read
  // and tried again): hashing it anew in each transaction cost the server
  // more than a small job's writes.
  const std::string verdict = k.make_key({"batch", new_uuid7()});
  const size_t n = j.slices.size();
  const bool alone = n == 1;
  std::vector<RedisCommand> writes;
  writes.reserve(2 * n + 1);
  for (Slice& s : j.slices) {
    append_merged_adds(std::move(s.entries), s.call.commands);
    s.entries = {};
    s.call.verdict = verdict;
    s.call.prefix = k.prefix();
    s.call.now = now;
    s.call.job_prefix = k.make_key({"job", ""});
    s.call.archived_prefix = k.make_key({"archived", ""});
    if (!alone) writes.push_back(s.call.check_evalsha());
  }
  for (Slice& s : j.slices) {
    writes.push_back(std::move(s.call).take_evalsha(alone));
    s.call = StoreBatchCall{};
  }
  if (!alone) writes.push_back({"DEL", verdict});
  j.slices = {};
  auto exec = run_multi(store, conn, std::move(writes), wakes(k, j.due, now), &StoreBatchCall::script());
  if (!exec) return fail(std::move(exec.error()));
  if (!*exec) return Attempted{};
  bool gone = false;
  for (size_t i = 0; i < n; ++i) {
    if (auto ok = read_batch_reply((*exec)->at(i), gone); !ok) return fail(std::move(ok.error()));
    if (gone) return Attempted{.answers = std::nullopt, .gone = true};
  }
  ended_holders = std::move(j.ended_holders);
  return Attempted{.answers = std::move(j.answers)};
}

// Writes each long document of `planned` ahead of the batch's step under a
// staged key of its own (Planned::staged), in pipelines of bounded bytes;
// a short one is kept to go with the step (Planned::document).
Result<void> stage_documents(const RedisStorage& store, RedisLease& conn, std::vector<Planned>& planned) {
  StagedDocuments staging;
  auto send = [&]() -> Result<void> {
    if (auto sent = staging.send(conn); !sent) return fail(redis_core_error(sent.error()));
    return {};
  };
  for (Planned& p : planned) {
    p.staged.clear();
    std::string document = write_job_fields(p.job);
    if (document.size() <= kStagedDocumentBytes) {
      p.document = std::move(document);
      continue;
    }
    p.document.clear();
    p.staged = staging.add(store.keys(), p.job.id, std::move(document));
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
size_t count_outside_dependencies(const std::vector<Planned>& planned) {
  std::set<std::string_view> in_batch;
  for (const Planned& p : planned) in_batch.insert(p.job.id);
  std::set<std::string_view> outside;
  for (const Planned& p : planned) {
    for (const std::string& d : p.depends_on) {
      if (!in_batch.contains(d)) outside.insert(d);
    }
  }
  return outside.size();
}

Result<std::vector<UniqueEnqueueResult>> store_jobs(const RedisStorage& store, const std::vector<EnqueueRequest>& requests,
                                                    HeldKey mode) {
  for (const EnqueueRequest& r : requests) {
    if (auto ok = check_dependency_ids(r.depends_on); !ok) return fail(std::move(ok.error()));
  }
  std::vector<Planned> planned;
  planned.reserve(requests.size());
  const int64_t created_at = now_unix_ms();
  for (const EnqueueRequest& r : requests) {
    planned.push_back({.job = build_job_at(r, created_at),
                       .depends_on = r.depends_on,
                       .preset_id = r.id.has_value(),
                       .document = {},
                       .staged = {}});
  }
  if (planned.empty()) return std::vector<UniqueEnqueueResult>();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  AheadLinks links;
  links.sliced = count_outside_dependencies(planned) > kWatchedDependencyLimit;
  // The links of jobs this call did not store are taken back, and its
  // staged documents with them.
  auto unlink_unstored = [&](const Answers* answers) {
    std::set<std::string> stored;
    if (answers != nullptr) {
      for (size_t i = 0; i < planned.size(); ++i) {
        if (!(*answers)[i]) stored.insert(planned[i].job.id);
      }
    }
    unstage_documents(*conn, planned, answers);
    for (const auto& [id, deps] : links.linked) {
      if (!stored.contains(id)) unlink_dependencies(store, *conn, id, deps);
    }
  };
  bool stage = true;
  for (int i = 0; i < kWatchAttempts; ++i) {
    if (stage) {
      if (auto staged = stage_documents(store, *conn, planned); !staged) {
        unlink_unstored(nullptr);
        return fail(std::move(staged.error()));
      }
      stage = false;
    }
    std::vector<Job> ended_holders;
    auto done = attempt(store, *conn, planned, mode, ended_holders, links);
    if (!done) {
      unlink_unstored(nullptr);
      return fail(std::move(done.error()));
    }
    if (done->gone) {
      unstage_documents(*conn, planned);
      stage = true;
      continue;
    }
    if (done->answers) {
      Answers& answers = *done->answers;
      unlink_unstored(&answers);
      std::vector<UniqueEnqueueResult> out;
      out.reserve(planned.size());
      for (size_t a = 0; a < planned.size(); ++a) {
        Planned& p = planned[a];
        if (answers[a]) {
          out.push_back({std::move(*answers[a]), true});
          continue;
        }
        if (auto l = links.linked.find(p.job.id); l != links.linked.end()) {
          settle_linked_dependencies(store, *conn, p.job, l->second);
        }
        out.push_back({std::move(p.job), false});
      }
      cascade_ended_holders(store, *conn, ended_holders, now_unix_ms());
      return out;
    }
  }
  unlink_unstored(nullptr);
  return fail(CoreError::redis("enqueue gave up: the jobs it depends on kept changing while it wrote (" +
                               std::to_string(kWatchAttempts) + " attempts)"));
}

// ---- Single unique enqueue: the lookup script, then ENQUEUE_SCRIPT. ----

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

// The lookup script first (a held key answers without a write),
// then ENQUEUE_SCRIPT. A holder that expired before it ran is ended by the
// enqueue script itself, guarded by its document as read here; one that
// changed in between is looked at again, a bounded number of times.
Result<UniqueEnqueueResult> enqueue_one_unique(const RedisStorage& store, const EnqueueRequest& request) {
  if (auto ok = check_dependency_ids(request.depends_on); !ok) return fail(std::move(ok.error()));
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string entry = k.unique_key(request.ns, *request.unique_key);
  Job job = build_job(request);
  const std::vector<std::string> deps = distinct_dependencies(request.depends_on);
  const bool ahead = deps.size() > kWatchedDependencyLimit;
  for (int attempt = 0; attempt < kWatchAttempts; ++attempt) {
    const int64_t now = now_unix_ms();
    std::optional<Job> expired_holder;
    std::string holder_doc;
    {
      auto held = eval_call(*conn, UniqueLookupCall{.unique_entry = entry, .job_prefix = k.make_key({"job", ""})});
      if (!held) return fail(redis_core_error(held.error()));
      if (!held->is_nil()) {
        auto holder = decode_holder(*held);
        if (!holder) return holder;
        if (!holder_expired(holder->job, job.created_at)) return holder;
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
    if (expired_holder) call.holder_commands = end_expired_holder(k, *expired_holder, now);
    auto reply = eval_write(store, *conn, call);
    if (ahead && (!reply || !reply->is_nil())) unlink_dependencies(store, *conn, job.id, deps);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->is_nil()) {
      if (ahead) settle_linked_dependencies(store, *conn, job, deps);
      if (expired_holder) cascade_ended_holders(store, *conn, {*expired_holder}, now);
      return UniqueEnqueueResult{std::move(job), false};
    }
    if (auto refused = refusal_of(*reply)) return fail(std::move(*refused));
    if (reply->type() != ReplyView::Type::String) {
      return fail(CoreError::redis("unexpected reply: the enqueue script answered " +
                                   std::string(ReplyView::type_name(reply->type()))));
    }
    auto holder = decode_holder(*reply);
    if (!holder || !holder_expired(holder->job, job.created_at)) return holder;
    // Another expired holder took the key in between: looked at again.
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
  auto out = store_jobs(*this, {request}, HeldKey::Refuse);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->front().job);
}

Result<std::vector<Job>> RedisStorage::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  auto out = store_jobs(*this, requests, HeldKey::Refuse);
  if (!out) return fail(std::move(out.error()));
  std::vector<Job> jobs;
  jobs.reserve(out->size());
  for (UniqueEnqueueResult& r : *out) jobs.push_back(std::move(r.job));
  return jobs;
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
  return store_jobs(*this, requests, HeldKey::AnswerHolder);
}

Result<Job> RedisStorage::enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const {
  return enqueue_debounced_one(*this, request, options);
}

}  // namespace tarvon

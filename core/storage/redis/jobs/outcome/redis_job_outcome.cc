// The outcome of a run on Redis: completion (one job, a batch, a fenced
// batch), the dependents wake, the return to pending (reschedule, retry,
// requeue), and the error history.
//
// Completion checks and writes in one script: the client reads the job
// documents (one MGET per batch), builds each completed document and its
// archive move, and the script applies an element only while the job's
// document is still exactly the text read (so still running, not requeued,
// taken over or cancelled in between) and, for a fenced element, while the
// claim guard (redis_claim_guard.h) passes. An element whose document
// changed meanwhile is read and tried again (bounded). A batch costs one
// script call, not one per job. The unique-key release is in the script
// too; the dependents wake after it is a side path, only logged.
//
// The return to pending is a guarded move of the same kind: the document
// written is derived from the text read, and it lands only while the job is
// still in the status set and that text is unchanged; otherwise it is read
// again. So a job archived between the read and the write never comes back
// as a live pending job.
#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"
#include "core/storage/redis/jobs/claim/redis_scripts_claim.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/jobs/outcome/redis_step_end.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/jobs/redis_staged_documents.h"
#include "core/storage/redis/records/record_documents.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/topics/redis_backlog.h"

namespace tarvon {
namespace {

constexpr std::string_view kDependentsWakeTarget = "tarvon_core::storage::redis_backend::jobs::dependents_wake";

// One element of a completion script run.
struct CompletionElement {
  size_t index = 0;  // in the caller's batch
  Job job;           // as completed
  std::string raw;   // the document read
  std::optional<ResultFence> fence;
  std::optional<TaskRunMetric> metric;
  bool sketched = false;  // job read without its payload (a long document)
};

enum class ElementOutcome : uint8_t { Done, Lost, Gone, Changed };

struct ElementResult {
  ElementOutcome outcome = ElementOutcome::Changed;
  std::vector<std::string> dependents;
};

// A document longer than this is completed in place: the script compares
// and the archive move rewrites only its text after the payload.
constexpr size_t kInPlaceDocumentBytes = 64 * 1024;

// The text from the "]" that ends the payload of a job document (the
// members in fixed order, the payload an array of digits and commas; see
// job_text.lua): its position, npos when there is none.
size_t payload_end(std::string_view doc) { return doc.find("],\"status\":"); }

// The completion of a long document moved in place: the job's key renamed
// to its archive key and the text after the payload rewritten there, so
// the payload's bytes neither travel nor pass through the script; the
// element then carries the read text from that point on (read_at). None
// when the document is short or the new text after the payload is shorter
// than the old (a string cannot shrink in place): the whole document then.
struct InPlace {
  size_t at = 0;
  std::string tail;
};

// A long document read for its members alone: the text with an empty
// payload, so that neither the read nor the archived text built from it
// decodes or encodes the payload. None for a short document or another
// layout.
std::optional<std::string> without_payload(const std::string& raw) {
  if (raw.size() <= kInPlaceDocumentBytes) return std::nullopt;
  constexpr std::string_view kOpen = "\"payload\":[";
  size_t open = raw.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  open += kOpen.size();
  const size_t close = raw.find(']', open);
  if (close == std::string::npos) return std::nullopt;
  return raw.substr(0, open) + raw.substr(close);
}

// What the completion writes for an element: the whole archived document,
// or for a long one whose text after the payload does not shrink, that text
// alone (place).
struct ArchiveText {
  std::string doc;
  std::optional<InPlace> place;
};

Result<ArchiveText> archive_text(const CompletionElement& el) {
  std::string doc = write_job_fields(el.job);
  if (el.raw.size() > kInPlaceDocumentBytes) {
    const size_t at = payload_end(el.raw);
    const size_t new_at = payload_end(doc);
    if (at != std::string::npos && new_at != std::string::npos && doc.size() - new_at >= el.raw.size() - at) {
      std::string tail = doc.substr(new_at);
      return ArchiveText{std::move(doc), InPlace{at, std::move(tail)}};
    }
  }
  if (!el.sketched) return ArchiveText{std::move(doc), std::nullopt};
  auto full = read_record<Job>(el.raw);
  if (!full) return fail(std::move(full.error()));
  full->status = el.job.status;
  full->completed_at = el.job.completed_at;
  full->result = el.job.result;
  return ArchiveText{write_job_fields(*full), std::nullopt};
}

// A completion whose text would carry more than this through the script
// (a long result) stages the whole archived document first
// (redis_staged_documents.h), and the script only renames it into place (a
// 4 MiB result, about 16 MB of text: ~50 ms through the script against ~1
// for the SET). A staged document gone before the script ran makes its
// element "changed" before the script writes anything, and the element is
// read and staged again.
constexpr size_t kStagedTextBytes = kInPlaceDocumentBytes;

// The whole archived document, payload included, of an element whose
// archive text is `text` (text.doc lacks the payload when the element was
// read without it and completes in place).
Result<std::string> whole_archive_text(const CompletionElement& el, const ArchiveText& text) {
  if (!text.place || !el.sketched) return text.doc;
  auto full = read_record<Job>(el.raw);
  if (!full) return fail(std::move(full.error()));
  full->status = el.job.status;
  full->completed_at = el.job.completed_at;
  full->result = el.job.result;
  return write_job_fields(*full);
}

// The script element of `el`. `staging`: each staged document, sent before
// the script.
Result<CompletionElementArgs> completion_element_args(const RedisStorage& store, const CompletionElement& el,
                                                      const std::optional<std::string>& ns, int64_t now,
                                                      StagedDocuments& staging) {
  const RedisKeys& k = store.keys();
  const Job& job = el.job;
  auto text = archive_text(el);
  if (!text) return fail(std::move(text.error()));
  std::optional<InPlace> place = text->place;
  std::optional<std::string> staged;
  if ((place ? place->tail.size() : text->doc.size()) > kStagedTextBytes) {
    auto whole = whole_archive_text(el, *text);
    if (!whole) return fail(std::move(whole.error()));
    staged = staging.add(k, job.id, std::move(*whole));
    place.reset();
  }
  ArchiveWrite write{.document = std::string(), .staged = staged, .in_place_at = std::nullopt};
  if (place) {
    write.document = std::move(place->tail);
    write.in_place_at = static_cast<int64_t>(place->at);
  } else if (!staged) {
    write.document = std::move(text->doc);
  }
  std::vector<RedisCommand> cmds = archive_commands(k, job, JobStatus::Running, std::move(write));
  if (el.metric) {
    const MetricEntry entry{new_uuid7(),          el.metric->task_name, el.metric->job_id, el.metric->wall_time_ns,
                            el.metric->memory_bytes, el.metric->succeeded, now,              el.metric->ns};
    const std::string score = format_i64_decimal(now);
    cmds.push_back({"SET", k.make_key({"metric", entry.id}), write_record(entry)});
    cmds.push_back({"ZADD", k.make_key({"metrics", "all"}), score, entry.id});
    cmds.push_back({"ZADD", k.make_key({"metrics", "by_task", entry.task_name}), score, entry.id});
  }
  return CompletionElementArgs{
      .id = job.id,
      .job = k.job(job.id),
      .claim = k.exec_claim(job.id),
      .read = place ? el.raw.substr(place->at) : el.raw,
      .read_at = place ? std::optional<int64_t>(static_cast<int64_t>(place->at)) : std::nullopt,
      .fenced = el.fence.has_value(),
      .owner = el.fence ? el.fence->owner : std::string(),
      .attempt = el.fence ? el.fence->attempt : 0,
      .ns = ns,
      .epoch = el.fence ? el.fence->epoch : std::nullopt,
      .dependents = k.job_dependents(job.id),
      .staged = staged,
      .commands = std::move(cmds)};
}

// Runs the script over `elements`. "all" mode: none when one was refused
// (nothing written), else one result per element.
Result<std::optional<std::vector<ElementResult>>> run_completion(const RedisStorage& store, RedisLease& conn,
                                                                 const std::vector<CompletionElement>& elements,
                                                                 const std::optional<std::string>& ns, bool all) {
  CompletionCall call{.all = all,
                      .element_count = static_cast<int64_t>(elements.size()),
                      .prefix = store.keys().prefix(),
                      .now = now_unix_ms(),
                      .elements = {}};
  StagedDocuments staging;
  for (const CompletionElement& el : elements) {
    auto added = completion_element_args(store, el, ns, call.now, staging);
    if (!added) return fail(std::move(added.error()));
    call.elements.push_back(std::move(*added));
  }
  if (!staging.empty()) {
    if (auto sent = staging.send(conn); !sent) {
      const RedisError& e = sent.error();
      if (e.kind != RedisError::Kind::Reply) return fail(redis_core_error(e));
      return fail(CoreError::redis("staging a completed document failed: " + e.text));
    }
  }
  auto reply = eval_write(store, conn, call);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->is_array()) return fail(CoreError::redis("unexpected reply: the completion script answered no list"));
  if (all && reply->size() == 2 && reply->at(0).text() == "refused") {
    return std::optional<std::vector<ElementResult>>();
  }
  // A letter per element, then each element that released dependents: its
  // number and their ids.
  const std::string_view letters = reply->size() > 0 ? reply->at(0).text() : std::string_view();
  if (letters.size() != elements.size() || reply->size() % 2 != 1) {
    return fail(CoreError::redis("unexpected reply: the completion script answered no verdict per job"));
  }
  std::vector<ElementResult> out(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    switch (letters[i]) {
      case 'd': out[i].outcome = ElementOutcome::Done; break;
      case 'l': out[i].outcome = ElementOutcome::Lost; break;
      case 'g': out[i].outcome = ElementOutcome::Gone; break;
      case 'c': out[i].outcome = ElementOutcome::Changed; break;
      default: return fail(CoreError::redis("unexpected reply: a completion verdict"));
    }
  }
  for (size_t r = 1; r + 1 < reply->size(); r += 2) {
    const int64_t e = reply->at(r).integer();
    const ReplyView ids = reply->at(r + 1);
    if (e < 1 || static_cast<size_t>(e) > elements.size() || !ids.is_array()) {
      return fail(CoreError::redis("unexpected reply: the dependents a completion released"));
    }
    for (size_t d = 0; d < ids.size(); ++d) out[static_cast<size_t>(e) - 1].dependents.emplace_back(ids.at(d).text());
  }
  return std::optional<std::vector<ElementResult>>(std::move(out));
}

// What a read of a job's document says about completing it.
enum class ReadState : uint8_t { Running, NotRunning };

struct ReadJob {
  ReadState state = ReadState::NotRunning;
  std::optional<Job> job;  // without its payload when sketched
  std::string raw;
  bool sketched = false;
};

Result<std::vector<ReadJob>> read_for_completion(RedisLease& conn, const RedisKeys& k,
                                                 const std::vector<std::string>& ids,
                                                 const std::optional<std::string>& ns) {
  std::vector<ReadJob> out(ids.size());
  if (ids.empty()) return out;
  RedisCommand mget = {"MGET"};
  for (const std::string& id : ids) mget.push_back(k.job(id));
  auto reply = conn.command(mget);
  if (!reply) return fail(redis_core_error(reply.error()));
  if (!reply->is_array() || reply->size() != ids.size()) {
    return fail(CoreError::redis("unexpected reply: MGET answered no document per job"));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto text = reply->at(i).as_opt_string();
    if (!text) return fail(redis_core_error(text.error()));
    if (!*text) continue;
    const std::optional<std::string> sketch = without_payload(**text);
    auto job = read_record<Job>(sketch ? *sketch : **text);
    if (!job) return fail(std::move(job.error()));
    if (job->status == JobStatus::Running && (!ns || job->ns == ns)) out[i].state = ReadState::Running;
    out[i].sketched = sketch.has_value();
    out[i].raw = std::move(**text);
    out[i].job = std::move(*job);
  }
  return out;
}

Job completed(Job job, const std::optional<Bytes>& result, int64_t now) {
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  return job;
}

// Wakes the pollers of the queues holding the dependents completed jobs
// released: one PUBLISH per (namespace, queue) with the earliest due time.
// Failures are logged only: the completion has committed. A server that is
// away is the worker's store health's to tell, once for the whole outage:
// the line is DEBUG then.
LogLevel wake_failure_level(const RedisError& error) {
  return error.store_condition().unavailable ? LogLevel::Debug : LogLevel::Warn;
}

void wake_dependents(const RedisStorage& store, RedisLease& conn, const std::vector<std::string>& dependents) {
  if (dependents.empty()) return;
  RedisCommand mget = {"MGET"};
  for (const std::string& id : dependents) mget.push_back(store.keys().job(id));
  auto reply = conn.command(mget);
  if (!reply || !reply->is_array()) {
    log(reply ? LogLevel::Warn : wake_failure_level(reply.error()), kDependentsWakeTarget,
        "push-dispatch: reading dependents to wake failed: " +
            (reply ? std::string("unexpected reply") : reply.error().text));
    return;
  }
  std::map<std::pair<std::optional<std::string>, std::string>, int64_t> wake;
  for (size_t i = 0; i < reply->size(); ++i) {
    if (reply->at(i).is_nil()) continue;
    auto job = read_record<Job>(reply->at(i).text());
    if (!job) {
      log_warn(kDependentsWakeTarget, "push-dispatch: undecodable dependent skipped for wake: " + job.error().message());
      continue;
    }
    if (job->status != JobStatus::Pending) continue;
    auto key = std::make_pair(job->ns, job->queue);
    auto it = wake.find(key);
    if (it == wake.end() || job->scheduled_at < it->second) wake[key] = job->scheduled_at;
  }
  std::vector<RedisCommand> publishes;
  for (const auto& [key, at] : wake) {
    publishes.push_back({"PUBLISH", store.keys().notify_channel(key.first, key.second), std::to_string(at)});
  }
  if (publishes.empty()) return;
  auto sent = conn.pipeline(publishes);
  if (!sent) {
    log(wake_failure_level(sent.error()), kDependentsWakeTarget,
        "push-dispatch: dependent wake PUBLISH failed: " + sent.error().text);
    return;
  }
  for (const RedisReply& r : *sent) {
    if (r.is_error()) log_wake_refusal(store, std::string(r.text()));
  }
}

// The elements of one completion step over the jobs of `open` as read:
// each running job completed at `now`; the others get their verdict here
// (in the `all` form the first of them is the batch's error).
Result<std::vector<CompletionElement>> completion_elements(const std::vector<FencedCompletion>& batch,
                                                           const std::vector<size_t>& open, std::vector<ReadJob>& read,
                                                           bool all, bool with_metrics, int64_t now,
                                                           std::vector<CompletionVerdict>& verdicts) {
  std::vector<CompletionElement> elements;
  for (size_t r = 0; r < open.size(); ++r) {
    const FencedCompletion& item = batch[open[r]];
    ReadJob& got = read[r];
    if (got.state != ReadState::Running) {
      if (all) return fail(CoreError::job_not_found(item.job_id));
      // A fenced result whose job is gone or moved on lost its claim.
      verdicts[open[r]] = item.fence ? CompletionVerdict::ClaimLost : CompletionVerdict::NotFound;
      continue;
    }
    if (item.fence && got.job->retry_count != item.fence->attempt) {
      verdicts[open[r]] = CompletionVerdict::ClaimLost;
      continue;
    }
    CompletionElement el{open[r], completed(std::move(*got.job), item.result, now), std::move(got.raw), item.fence,
                         std::nullopt, got.sketched};
    if (with_metrics) el.metric = TaskRunMetric{item.task_name, item.job_id, item.wall_time_ns, 0, true, el.job.ns};
    elements.push_back(std::move(el));
  }
  return elements;
}

// The completion step's answer may have been lost after the script ran (a
// dropped connection). Reported as a failure, completions that landed would
// be settled again one by one, found no longer running and dropped as
// superseded: the completion never reported. The archived document is the
// exact text this call wrote (its completion instant, its result) only when
// it landed; the elements that did not land are read again. Answers the
// results read back on a fresh connection (which replaces `conn`), or none
// when nothing landed or they could not be read.
std::optional<std::vector<ElementResult>> landed_after_lost_answer(const RedisStorage& store,
                                                                   std::optional<RedisLease>& conn,
                                                                   const std::vector<CompletionElement>& elements) {
  conn->release();
  auto fresh = store.acquire_connection();
  if (!fresh) return std::nullopt;
  RedisCommand mget = {"MGET"};
  for (const CompletionElement& el : elements) mget.push_back(store.keys().archived(el.job.id));
  auto archived = fresh->command(mget);
  if (!archived || !archived->is_array() || archived->size() != elements.size()) return std::nullopt;
  std::vector<ElementResult> landed(elements.size());
  bool any = false;
  for (size_t e = 0; e < elements.size(); ++e) {
    auto text = archived->at(e).as_opt_string();
    auto wrote = archive_text(elements[e]);
    if (!text || !*text || !wrote) continue;
    if (wrote->place ? std::string_view(**text).substr(std::min(wrote->place->at, (*text)->size())) != wrote->place->tail
                     : **text != wrote->doc) {
      continue;
    }
    landed[e].outcome = ElementOutcome::Done;
    any = true;
  }
  if (!any) return std::nullopt;
  conn.reset();
  conn.emplace(std::move(*fresh));
  return landed;
}

// Each element's result as its verdict; the released dependents gathered,
// the changed elements put back in `open` to be read again.
void settle_results(const std::vector<CompletionElement>& elements, std::vector<ElementResult>& results,
                    std::vector<CompletionVerdict>& verdicts, std::vector<std::string>& dependents,
                    std::vector<size_t>& open) {
  for (size_t e = 0; e < elements.size(); ++e) {
    ElementResult& res = results[e];
    switch (res.outcome) {
      case ElementOutcome::Done:
        verdicts[elements[e].index] = CompletionVerdict::Completed;
        dependents.insert(dependents.end(), res.dependents.begin(), res.dependents.end());
        break;
      case ElementOutcome::Lost:
        verdicts[elements[e].index] = CompletionVerdict::ClaimLost;
        break;
      case ElementOutcome::Gone:
        verdicts[elements[e].index] = CompletionVerdict::NotFound;
        break;
      case ElementOutcome::Changed:
        open.push_back(elements[e].index);
        break;
    }
  }
}

// The batch completion of both contract forms. `all`: every job completes
// or none (JobNotFound naming the first that is not running); otherwise
// one verdict per element.
Result<std::vector<CompletionVerdict>> complete_batch(const RedisStorage& store,
                                                      const std::vector<FencedCompletion>& batch,
                                                      const std::optional<std::string>& ns, bool all,
                                                      bool with_metrics) {
  std::vector<CompletionVerdict> verdicts(batch.size(), CompletionVerdict::NotFound);
  if (batch.empty()) return verdicts;
  if (all) {
    // All or nothing: a job named twice cannot complete twice.
    std::unordered_set<std::string> named;
    for (const FencedCompletion& item : batch) {
      if (!named.insert(item.job_id).second) return fail(CoreError::job_not_found(item.job_id));
    }
  }
  auto first = store.acquire_connection();
  if (!first) return fail(std::move(first.error()));
  std::optional<RedisLease> conn(std::move(*first));
  std::vector<size_t> open(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) open[i] = i;
  std::vector<std::string> dependents;
  for (int attempt = 0; !open.empty(); ++attempt) {
    if (attempt >= redis_ops::kMaxWatchAttempts) {
      return fail(CoreError::redis("completion gave up: the jobs kept changing under it"));
    }
    redis_ops::back_off_before_watch(attempt);
    std::vector<std::string> ids;
    for (size_t i : open) ids.push_back(batch[i].job_id);
    auto read = read_for_completion(*conn, store.keys(), ids, ns);
    if (!read) return fail(std::move(read.error()));
    auto elements = completion_elements(batch, open, *read, all, with_metrics, now_unix_ms(), verdicts);
    if (!elements) return fail(std::move(elements.error()));
    open.clear();
    if (elements->empty()) break;
    auto ran = run_completion(store, *conn, *elements, ns, all);
    if (!ran && conn->broken()) {
      auto landed = landed_after_lost_answer(store, conn, *elements);
      if (!landed) return fail(std::move(ran.error()));
      ran = std::optional<std::vector<ElementResult>>(std::move(*landed));
    }
    if (!ran) return fail(std::move(ran.error()));
    if (!*ran) {  // refused: something changed; read the whole batch again
      for (const CompletionElement& el : *elements) open.push_back(el.index);
      continue;
    }
    settle_results(*elements, **ran, verdicts, dependents, open);
  }
  wake_dependents(store, *conn, dependents);
  return verdicts;
}

// ---- Back to pending. ----

// What a return to pending changes besides the document.
struct PendingAgain {
  bool count_retry = false;   // retry_count + 1, saturating
  bool clear_claim = false;   // the execution claim goes
  bool forget_cancel = false; // requeue: a pending cancellation request is dropped
};

std::vector<RedisCommand> pending_again_commands(const RedisKeys& k, const Job& job, JobStatus previous,
                                                 const PendingAgain& how) {
  const std::string& id = job.id;
  std::vector<RedisCommand> cmds = {{"SET", k.job(id), write_job_fields(job)}};
  if (previous != JobStatus::Pending) {
    cmds.push_back({"SREM", k.status_set(previous), id});
    cmds.push_back({"SADD", k.status_set(JobStatus::Pending), id});
  }
  if (auto d = k.job_debounce_key(job)) cmds.push_back({"ZADD", *d, format_i64_decimal(job.created_at), id});
  if (how.clear_claim) {
    cmds.push_back({"DEL", k.exec_claim(id)});
    cmds.push_back({"ZREM", k.exec_claims_by_time(), id});
  }
  if (how.forget_cancel) cmds.push_back({"SREM", k.cancel_requested(), id});
  reindex_subscription_backlog(k, job, JobStatus::Pending, cmds);
  return cmds;
}

// The read-and-write loop, written once, of a change to one live job that
// a workflow step's ended run overrides. Each round reads the job's
// document; `take(job)` (none: not found) answers at once for a job the
// change does not take, and must answer for a missing one. With `steps`, a
// workflow step's run is read with the job: a run that has ended ends the
// step instead (redis_step_end.h; answer `ended`), and another
// step's change is guarded on its run's state as read. `write(conn, job,
// document read, run guard)` then makes the change: its answer, or none
// when the job or its run changed since the read (read again). A job that
// keeps changing fails the call, naming `what` it was changing.
template <class T, class Take, class Write>
Result<T> change_live_job(const RedisStorage& store, const std::string& id, bool steps, T ended, const Take& take,
                          const Write& write, std::string_view what) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    auto raw = read_document(*conn, store.keys().job(id));
    if (!raw) return fail(std::move(raw.error()));
    std::optional<Job> job;
    if (*raw) {
      auto read = read_record<Job>(**raw);
      if (!read) return fail(std::move(read.error()));
      job = std::move(*read);
    }
    if (std::optional<Result<T>> answer = take(job)) return std::move(*answer);
    std::optional<RunStateGuard> run;
    if (steps) {
      auto step = read_step_run(store, *conn, *job);
      if (!step) return fail(std::move(step.error()));
      if (*step && step_run_ended(**step)) {
        auto done = end_step_of_ended_run(store, *conn, std::move(*job), **raw, **step, now_unix_ms());
        if (!done) return fail(std::move(done.error()));
        if (*done) return ended;
        continue;
      }
      if (*step) run = RunStateGuard{(*step)->run_key, (*step)->state};
    }
    Result<std::optional<T>> wrote = write(*conn, std::move(*job), **raw, run);
    if (!wrote) return fail(std::move(wrote.error()));
    if (*wrote) return std::move(**wrote);
  }
  return fail(CoreError::redis("job " + id + " kept changing while " + std::string(what)));
}

constexpr std::string_view kPutBackWhat = "it was put back to pending";

// What a return to pending did.
enum class PendingTaken : uint8_t {
  Missing,   // no live job (or one of another namespace)
  Refused,   // the caller's test refused the job as read
  Moved,     // pending again
  RunEnded,  // a workflow step of an ended run, ended instead
};

// Reads the live job and puts it back to pending at `at`, guarded on the
// status set and the text read, in its queue's claim indexes unless it
// waits for a dependency; read again when it changed in between.
// `accept` decides from the job read whether to go on. With `steps`, a
// retry: a workflow step's run is read with the job and the move made only
// while its state is still the one read; a run that has ended ends the
// step instead.
Result<PendingTaken> store_pending_again(const RedisStorage& store, const std::string& id, int64_t at,
                                         const std::optional<std::string>& ns, const PendingAgain& how,
                                         bool (*accept)(const Job&), bool steps) {
  using Answer = std::optional<Result<PendingTaken>>;
  const auto take = [&](const std::optional<Job>& job) -> Answer {
    if (!job || (ns && job->ns != ns)) return PendingTaken::Missing;
    if (!accept(*job)) return PendingTaken::Refused;
    return std::nullopt;
  };
  const auto write = [&](RedisLease& conn, Job job, const std::string& raw,
                         const std::optional<RunStateGuard>& run) -> Result<std::optional<PendingTaken>> {
    const RedisKeys& k = store.keys();
    const JobStatus previous = job.status;
    job.status = JobStatus::Pending;
    job.scheduled_at = at;
    job.started_at.reset();
    job.completed_at.reset();
    job.error.reset();
    if (how.count_retry && job.retry_count < INT32_MAX) ++job.retry_count;
    if (how.forget_cancel) job.cancel_requested = false;
    auto moved = guarded_pending_move(store, conn, job, k.status_set(previous), raw,
                                      pending_again_commands(k, job, previous, how), now_unix_ms(), run);
    if (!moved) return fail(std::move(moved.error()));
    if (!*moved) return std::optional<PendingTaken>();
    return std::optional<PendingTaken>(PendingTaken::Moved);
  };
  return change_live_job(store, id, steps, PendingTaken::RunEnded, take, write, kPutBackWhat);
}

// What the put-back script answered.
enum class PutBack : uint8_t { Done, Lost, Changed };

Result<PutBack> run_put_back(const RedisStorage& store, RedisLease& conn, const Job& job, const std::string& raw,
                             const ResultFence& fence, const std::optional<std::string>& ns,
                             const std::vector<RedisCommand>& commands, const std::optional<RunStateGuard>& run) {
  const RedisKeys& k = store.keys();
  const PutBackClaimedCall call{.job = k.job(job.id),
                                .exec_claim = k.exec_claim(job.id),
                                .id = job.id,
                                .read_document = raw,
                                .owner = fence.owner,
                                .attempt = fence.attempt,
                                .epoch = fence.epoch,
                                .scope = ns,
                                .prefix = k.prefix(),
                                .now = now_unix_ms(),
                                .run = run ? run->run : std::string(),
                                .run_state = run ? run->state : std::string(),
                                .place = pending_place(job),
                                .commands = commands};
  auto reply = eval_write(store, conn, call);
  if (!reply) return fail(std::move(reply.error()));
  const std::string_view word = reply->text();
  if (word == "done") return PutBack::Done;
  if (word == "lost") return PutBack::Lost;
  if (word == "changed") return PutBack::Changed;
  return fail(CoreError::redis("unexpected reply: the put-back script answered " + std::string(word)));
}

bool any_status(const Job&) { return true; }
bool only_running(const Job& job) { return job.status == JobStatus::Running; }

// ---- Error history. ----


}  // namespace

Result<bool> RedisStorage::has_dependents(const std::vector<std::string>& completed_ids) const {
  if (completed_ids.empty()) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  RedisCommand exists = {"EXISTS"};
  for (const std::string& id : completed_ids) exists.push_back(keys_.job_dependents(id));
  auto n = conn->command(exists);
  if (!n) return fail(redis_core_error(n.error()));
  return n->integer() > 0;
}

Result<void> RedisStorage::complete_job(const std::string& id, const std::optional<Bytes>& result,
                                        const std::optional<std::string>& ns) const {
  auto done = complete_batch(*this, {FencedCompletion{id, "", result, 0, std::nullopt}}, ns, true, false);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<void> RedisStorage::complete_jobs(const std::vector<JobCompletion>& completions,
                                         const std::optional<std::string>& ns) const {
  std::vector<FencedCompletion> batch;
  batch.reserve(completions.size());
  for (const JobCompletion& c : completions) batch.push_back({c.id, c.task_name, c.result, c.wall_time_ns, std::nullopt});
  auto done = complete_batch(*this, batch, ns, true, true);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<std::vector<CompletionVerdict>> RedisStorage::complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                                          const std::optional<std::string>& ns) const {
  return complete_batch(*this, batch, ns, false, true);
}

Result<void> RedisStorage::reschedule_job(const std::string& id, int64_t scheduled_at,
                                          const std::optional<std::string>& ns) const {
  auto moved = store_pending_again(*this, id, scheduled_at, ns, PendingAgain{}, any_status, false);
  if (!moved) return fail(std::move(moved.error()));
  if (*moved == PendingTaken::Missing) return fail(CoreError::job_not_found(id));
  return {};
}

// A workflow step of an ended run is not handed back for another worker to
// run: it ends there as its retry would (redis_step_end.h); the
// return to pending of any other step is made only while its run's state
// is still the one read.
Result<void> RedisStorage::put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                            const std::optional<std::string>& ns) const {
  // The script tests the fence itself; a job read as not running has lost it already.
  const auto take = [&](const std::optional<Job>& job) -> std::optional<Result<bool>> {
    if (!job || job->status != JobStatus::Running || (ns && job->ns != ns)) return fail(CoreError::claim_lost(id));
    return std::nullopt;
  };
  const auto write = [&](RedisLease& conn, Job job, const std::string& raw,
                         const std::optional<RunStateGuard>& run) -> Result<std::optional<bool>> {
    job.status = JobStatus::Pending;
    job.scheduled_at = scheduled_at;
    job.started_at.reset();
    job.completed_at.reset();
    job.error.reset();
    const PendingAgain how{.count_retry = false, .clear_claim = true, .forget_cancel = false};
    auto back = run_put_back(*this, conn, job, raw, fence, ns,
                             pending_again_commands(keys_, job, JobStatus::Running, how), run);
    if (!back) return fail(std::move(back.error()));
    if (*back == PutBack::Lost) return fail(CoreError::claim_lost(id));
    if (*back == PutBack::Changed) return std::optional<bool>();
    return std::optional<bool>(true);
  };
  auto done = change_live_job(*this, id, true, true, take, write, kPutBackWhat);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<bool> RedisStorage::end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const {
  // An archived job is ended already; a job that is no step, or whose run
  // is open, is the caller's to dead-letter.
  const auto take = [&](const std::optional<Job>& job) -> std::optional<Result<bool>> {
    if (!job || (ns && job->ns != ns)) return false;
    if (job->status == JobStatus::Complete || job->status == JobStatus::Dead || job->status == JobStatus::Cancelled) {
      return false;
    }
    return std::nullopt;
  };
  const auto write = [](RedisLease&, Job, const std::string&, const std::optional<RunStateGuard>&) {
    return Result<std::optional<bool>>(std::optional<bool>(false));
  };
  return change_live_job(*this, id, true, true, take, write, "its end with its workflow run was written");
}

// A step's run is read with the job, and the move back to pending is made
// only while the run's state is still that one; a run that has ended ends
// the step instead (redis_step_end.h).
Result<RetryTaken> RedisStorage::schedule_retry(const std::string& id, int64_t retry_at,
                                                const std::optional<std::string>& ns) const {
  auto moved = store_pending_again(*this, id, retry_at, ns, PendingAgain{true, true, false}, any_status, true);
  if (!moved) return fail(std::move(moved.error()));
  if (*moved == PendingTaken::Missing) return fail(CoreError::job_not_found(id));
  return *moved == PendingTaken::RunEnded ? RetryTaken::RunEnded : RetryTaken::Retrying;
}

Result<bool> RedisStorage::requeue_job(const std::string& id, int64_t at) const {
  if (!names_a_job(id)) return false;
  auto moved = store_pending_again(*this, id, at, std::nullopt, PendingAgain{false, true, true}, only_running, false);
  if (!moved) return fail(std::move(moved.error()));
  return *moved == PendingTaken::Moved;
}

Result<void> RedisStorage::record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                            const std::optional<std::string>& ns) const {
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return {};
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const JobError entry{new_uuid7(), id, attempt, error, now_unix_ms()};
  // The index keeps the oldest failure of each history (LT), so that the
  // purge reads only the histories holding something old.
  const RedisCommand tx[] = {{"RPUSH", keys_.job_errors(id), write_record(entry)},
                             {"ZADD", keys_.jobs_with_errors(), "LT", format_i64_decimal(entry.failed_at), id}};
  auto pushed = conn->transaction(tx);
  if (!pushed) return fail(redis_core_error(pushed.error()));
  for (size_t i = 0; i < pushed->size(); ++i) {
    if (auto ok = pushed->at(i).check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

Result<std::vector<JobError>> RedisStorage::get_job_errors(const std::string& id,
                                                           const std::optional<std::string>& ns) const {
  std::vector<JobError> out;
  if (!names_a_job(id)) return out;
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return out;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto list = conn->command({"LRANGE", keys_.job_errors(id), "0", "-1"});
  if (!list) return fail(redis_core_error(list.error()));
  if (!list->is_array()) return fail(CoreError::redis("unexpected reply: LRANGE answered no list"));
  for (size_t i = 0; i < list->size(); ++i) {
    auto entry = read_record<JobError>(list->at(i).text());
    if (!entry) return fail(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
  return out;
}

// The histories come from jobs:with_errors, those whose oldest entry
// failed before the cutoff, a page at a time: each page leaves that range
// (a history keeps its newer entries under a newer score, or leaves the
// index with its last entry), so the pass reads what is old, never every
// key of the store.
Result<uint64_t> RedisStorage::purge_job_errors(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t dropped = 0;
  const std::string args_cutoff = format_i64_decimal(cutoff);
  auto swept = purge_in_batches([&]() -> Result<uint64_t> {
    auto ids = read_members(*conn, {"ZRANGEBYSCORE", keys_.jobs_with_errors(), "-inf", "(" + args_cutoff, "LIMIT", "0",
                                    format_i64_decimal(kPurgeBatchRows)});
    if (!ids) return fail(std::move(ids.error()));
    for (const std::string& id : *ids) {
      const JobErrorsPurgeCall call{.job_errors = keys_.job_errors(id),
                                    .jobs_with_errors = keys_.jobs_with_errors(),
                                    .cutoff = cutoff,
                                    .id = id};
      auto count = eval_write_int(*this, *conn, call);
      if (!count) return fail(std::move(count.error()));
      dropped += static_cast<uint64_t>(*count);
    }
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
  return dropped;
}

}  // namespace tarvon

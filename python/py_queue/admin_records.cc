// VeZadad methods over what the store keeps beside jobs: a job's error
// history (get_job_errors), replays and their history (replay_job,
// get_replay_history), task metrics (get_metrics) and task logs
// (write_task_log, get_task_logs, query_task_logs).
//
// Every call is scoped to the queue's namespace except get_replay_history,
// which reads a job's replays wherever they were made.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/quota/quota_gate.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/record_dict.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Exposes the records kept around jobs: errors, replays, metrics and task logs. The reading
// methods share one path, a store query whose rows are turned into dicts through field
// descriptions, with some fields left out. write_task_log fills one line and stores it. replay_job
// is the only method with several steps: it looks the job up, enqueues a copy and then records the
// link that get_replay_history later reads. The text constant here is the target under which that
// method logs a failed history write.
constexpr const char* kLogTarget = "_tarvon::py_queue::admin";

// Used by four signatures: job errors, replay, replay history and the logs of one job.
constexpr const char* kRecordJobIdNames[] = {"job_id"};
const Signature kGetJobErrors{"VeZadad.get_job_errors()", kRecordJobIdNames, 1};
const Signature kReplayJob{"VeZadad.replay_job()", kRecordJobIdNames, 1};
const Signature kGetReplayHistory{"VeZadad.get_replay_history()", kRecordJobIdNames, 1};
constexpr const char* kMetricsNames[] = {"task_name", "since_seconds"};
const Signature kGetMetrics{"VeZadad.get_metrics()", kMetricsNames, 0};
constexpr const char* kWriteLogNames[] = {"job_id", "task_name", "level", "message", "extra"};
// Four of the five names are required; `extra`, the last, may be left out.
const Signature kWriteTaskLog{"VeZadad.write_task_log()", kWriteLogNames, 4};
const Signature kGetTaskLogs{"VeZadad.get_task_logs()", kRecordJobIdNames, 1};
constexpr const char* kQueryLogsNames[] = {"task_name", "level", "since_seconds", "limit"};
const Signature kQueryTaskLogs{"VeZadad.query_task_logs()", kQueryLogsNames, 0};

// No field is excluded, so whatever the description of JobError lists reaches Python, including
// fields added to it later.
PyObject* error_dict(const JobError& e) { return described_dict(e, job_error_fields); }

// The results stay in the store.
PyObject* replay_dict(const ReplayHistoryEntry& r) {
  return described_dict(r, replay_entry_fields, {"original_result", "replay_result"});
}

// The namespace is left out because get_metrics only asks for rows of the queue's own, so it would
// be the same in every dict.
PyObject* metric_dict(const MetricEntry& m) { return described_dict(m, metric_entry_fields, {"namespace"}); }

PyObject* log_dict(const LogEntry& l) { return described_dict(l, log_entry_fields, {"namespace"}); }

PyObject* get_job_errors(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.get_job_errors(id, q.config.ns); },
      [](const std::vector<JobError>& errors) { return py_list(errors, error_dict); });
}

// The replay of `job`: same task, payload and settings, due now, with only
// the link to the replayed id as metadata (a JSON string, escaped, so that
// no id can break the document).
EnqueueRequest replay_request(const Job& job, const std::string& replayed_id, int64_t now) {
  // Members not set below keep the defaults of EnqueueRequest. A setting added to jobs later must
  // be copied here too, or replays would silently lose it.
  EnqueueRequest r;
  r.task_name = job.task_name;
  r.payload = job.payload;
  r.queue = job.queue;
  r.priority = job.priority;
  r.max_retries = job.max_retries;
  r.timeout_ms = job.timeout_ms;
  r.result_ttl_ms = job.result_ttl_ms;
  r.notes = job.notes;
  // Taken from the job, but the same as the queue's own, since replay_job looks the job up in that
  // namespace.
  r.ns = job.ns;
  // For the id "abc" this gives {"replayed_from":"abc"}. The metadata of the original job is not
  // carried over.
  r.metadata = nlohmann::json{{"replayed_from", replayed_id}}.dump();
  // The original's own schedule is ignored; a job once planned for a later time is replayed at
  // once.
  r.scheduled_at = now;
  return r;
}

// Lookup, enqueue through the quota gate, then the history row. They are
// not one transaction: a failed history write leaves the new job enqueued,
// and is logged rather than reported.
PyObject* replay_job(Queue& q, BoundArgs& a) {
  std::string id;
  if (!a.extract(0, id)) return nullptr;
  // The result has two layers: the outer one tells whether the store answered, the inner optional
  // whether the job exists. They are tested in that order below.
  auto job = with_store(q, [&](const Storage& s) { return s.get_job(id, q.config.ns); });
  if (!job) return raise_core_error(job.error());
  // get_job answers None for a missing id, but here there is nothing to replay, so it becomes a
  // ValueError.
  if (!*job) return raise_value_error("Job not found: " + named_text(id));
  // Refers into `job`, which must therefore stay alive and unmoved until the history record has
  // been filled.
  const Job& original = **job;
  auto replayed = with_store(q, [&](const Storage& s) {
    return gate_enqueue(s, replay_request(original, id, now_unix_ms()));
  });
  // A refusal or failure ends the call here, so no history row is written for a replay that was
  // not enqueued.
  if (!replayed) return raise_core_error(replayed.error());
  ReplayRecord record;
  record.original_job_id = id;
  // This id exists only after the enqueue, which is why the history row comes last.
  record.replay_job_id = replayed->id;
  // Result and error are those seen by the lookup, so the row keeps the outcome that led to the
  // replay.
  record.original_result = original.result;
  record.original_error = original.error;
  auto recorded = with_store(q, [&](const Storage& s) { return s.record_replay(record); });
  // Raising here would make the call look failed although the new job is already queued, and a
  // caller who tried again would run the task twice.
  if (!recorded) {
    log_warn(kLogTarget, "replay of job " + id + " enqueued " + replayed->id +
                             " but its history row was not written: " + recorded.error().message());
  }
  return py_str(replayed->id);
}

PyObject* get_replay_history(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [](const Storage& s, const std::string& id) { return s.get_replay_history(id); },
      [](const std::vector<ReplayHistoryEntry>& rows) { return py_list(rows, replay_dict); });
}

// Without a task name the filter stays empty and the store returns the metrics of every task in
// the namespace.
PyObject* get_metrics(Queue& q, BoundArgs& a) {
  std::optional<std::string> task;
  int64_t since_seconds = 3600;
  if (!a.extract(0, task) || !a.extract(1, since_seconds)) return nullptr;
  // Turns the age into an absolute time: the default of 3600 selects rows from the last hour.
  const int64_t since = cutoff_seconds_ago(since_seconds);
  return record_list(with_store(q, [&](const Storage& s) { return s.get_metrics(task, since, q.config.ns); }),
                     metric_dict);
}

PyObject* write_task_log(Queue& q, BoundArgs& a) {
  TaskLogLine line;
  // Levels are free words, but a word all the same: not empty, bounded.
  if (!extract_name(a, 0, line.job_id) || !extract_name(a, 1, line.task_name) || !extract_name(a, 2, line.level) ||
      !a.extract(3, line.message) || !a.extract(4, line.extra)) {
    return nullptr;
  }
  // Set from the queue and not taken as an argument, so a caller cannot write into another
  // namespace through this method.
  line.ns = q.config.ns;
  auto written = with_store(q, [&](const Storage& s) { return s.write_task_log(line); });
  if (!written) return raise_core_error(written.error());
  return py_none();
}

// Returns the lines of one job with no time window or limit, in contrast to query_task_logs.
PyObject* get_task_logs(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.get_task_logs(id, q.config.ns); },
      [](const std::vector<LogEntry>& lines) { return py_list(lines, log_dict); });
}

PyObject* query_task_logs(Queue& q, BoundArgs& a) {
  TaskLogFilter filter;
  int64_t since_seconds = 3600;
  // Assigned before the extraction so that a limit left out stays 100; after it, this line would
  // overwrite the caller's value.
  filter.limit = 100;
  if (!a.extract(0, filter.task_name) || !a.extract(1, filter.level) || !a.extract(2, since_seconds) ||
      !a.extract(3, filter.limit) || !check_keyset_limit(filter.limit)) {
    return nullptr;
  }
  // The answer is known without asking the store. The test comes after the extraction and the
  // limit check, so bad arguments still raise even when the limit is 0.
  if (filter.limit == 0) return PyList_New(0);
  filter.since_ms = cutoff_seconds_ago(since_seconds);
  // Like since_ms, it is set on each call; the filter passed to the store is complete only after
  // this line.
  filter.ns = q.config.ns;
  return record_list(with_store(q, [&](const Storage& s) { return s.query_task_logs(filter); }), log_dict);
}

// The defaults shown in these text signatures, 3600 seconds and a limit of 100, are set in
// get_metrics and query_task_logs and have to be kept in step by hand.
MethodGroup records_group() {
  MethodGroup g;
  g.order = kAdminRecordsGroup;
  g.methods = {
      queue_method_def<kGetJobErrors, get_job_errors>(
          "get_job_errors", "get_job_errors($self, job_id)\n--\n\nGet error history for a job."),
      queue_method_def<kReplayJob, replay_job>(
          "replay_job",
          "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload)."),
      queue_method_def<kGetReplayHistory, get_replay_history>(
          "get_replay_history", "get_replay_history($self, job_id)\n--\n\nGet replay history for a job."),
      queue_method_def<kGetMetrics, get_metrics>(
          "get_metrics",
          "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\n"
          "Get raw metric records for a task (or all tasks)."),
      queue_method_def<kWriteTaskLog, write_task_log>(
          "write_task_log",
          "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\n"
          "Write a structured log entry for a task."),
      queue_method_def<kGetTaskLogs, get_task_logs>(
          "get_task_logs", "get_task_logs($self, job_id)\n--\n\nGet logs for a specific job."),
      queue_method_def<kQueryTaskLogs, query_task_logs>(
          "query_task_logs",
          "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)\n--\n\n"
          "Query logs with filters."),
  };
  return g;
}

// Runs at load time like the other registrars; the methods above are reachable from Python only
// through it.
const GroupRegistrar kRecordsGroup(vezadad_class(), records_group());

}  // namespace
}  // namespace tarvon::py

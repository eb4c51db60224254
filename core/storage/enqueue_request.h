// What callers hand the storage front when they enqueue, and what migrate
// reports back.
//
// EnqueueRequest is one job to enqueue, as the Python queue API, periodic
// enqueue, topic fan-out, replay and the workflow engine build it. Durations
// are already milliseconds and instants absolute milliseconds since the Unix
// epoch. build_job turns it into a Job: a new id (or the preset `id`), created now, pending, and
// every field below copied by name; `depends_on` is stored as dependency
// rows, not in the Job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"

namespace tarvon {

struct EnqueueRequest {
  std::string task_name;
  Bytes payload;
  // "default" when the caller named none.
  std::string queue = "default";
  // Higher runs first.
  int32_t priority = 0;
  // When the job becomes due.
  int64_t scheduled_at = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  // Deduplication key of enqueue_unique and enqueue_unique_batch.
  std::optional<std::string> unique_key;
  // JSON texts kept with the job.
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  // Ids of the jobs this one waits for, in the caller's order.
  std::vector<std::string> depends_on;
  // After this instant a still-pending job expires.
  std::optional<int64_t> expires_at;
  // How long the result is kept after completion.
  std::optional<int64_t> result_ttl_ms;
  // `namespace`; absent means the default scope.
  std::optional<std::string> ns;
  // Debounce group of enqueue_debounced.
  std::optional<std::string> debounce_key;
  // Who enqueued the job.
  std::optional<std::string> enqueued_by;
  // The id the job gets instead of a new one. Set by the engine alone (a
  // workflow step's job, whose node names it before the job is written);
  // never from Python.
  std::optional<std::string> id;
};

// The options beside a debounced enqueue; validate_debounce checks them.
struct DebounceOptions {
  // Must be positive.
  int64_t window_ms = 0;
  // At least window_ms.
  int64_t max_wait_ms = 0;
  // Not negative; absent means uncapped.
  std::optional<int64_t> max_pending;
  bool replace_payload = false;
};

// The result of Storage::migrate.
struct MigrationReport {
  // Names of the migrations this call applied, in order.
  std::vector<std::string> applied;
  // Names of the workflow migrations this call applied, after the job list (SQL stores).
  std::vector<std::string> workflow_applied;
  // Terminal jobs moved to the archive after migrating.
  uint64_t archived_jobs = 0;
  // True only for a store without a schema (Redis).
  bool schemaless = false;

  bool operator==(const MigrationReport&) const = default;
};

}  // namespace tarvon

// The statements that settle a batch of finished jobs in a fixed number of
// round trips, whatever the batch's size: the fence read for the batch by id
// list, the archive rows copied from the live rows inside the store (the
// payload never travels to the client and back), and the metrics in one
// multi-row insert. The live rows leave through the by-id-list deletes of
// catalog_jobs.h. Every list here is one chunk (see id_chunks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/sql/insert_rows.h"
#include "core/sql/list_predicates.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// id, status, retry_count, namespace of the live jobs among `ids`.
Select jobs_fence_by_ids_select(IdList ids);

// job_id, worker_id, epoch of the execution claims held on `ids`.
Select execution_claims_fence_by_job_ids_select(IdList ids);

// One finished job of a batch: its id and the result it leaves.
struct CompletedJob {
  std::string id;
  std::optional<Bytes> result;
};

// Copies each listed live job into archived_jobs as complete at `now_ms`
// with its own result; every other column as the live row holds it. Jobs
// not live are skipped; the list holds each id once.
Insert archived_jobs_complete_from_jobs_insert(const std::vector<CompletedJob>& jobs, int64_t now_ms);

// Copies each listed live job (one chunk, at least one id) into
// archived_jobs as cancelled at `now_ms` with `error`; every other column as
// the live row holds it. Jobs not live are skipped. Binds: status 5, now,
// the error, the ids.
Insert archived_jobs_cancelled_from_jobs_insert(IdList ids, int64_t now_ms, const std::string& error);
// The same with each job's own error kept (a job cancelled by request).
// Binds: status 5, now, the ids.
Insert archived_jobs_cancelled_as_is_from_jobs_insert(IdList ids, int64_t now_ms);

// One INSERT of every row (at least one).
Insert task_metrics_rows_insert(const std::vector<MetricEntry>& rows);

}  // namespace tarvon::sql

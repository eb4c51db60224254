// The insert rows of a Job record: the jobs row a new job is written with,
// and the archived_jobs row a finished job is moved into; and the
// dead_letter row of a dead-letter entry.
#pragma once

#include <optional>

#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/sql/insert_rows.h"
#include "core/records/topic_origin.h"

namespace tarvon::sql {

// The job's jobs row; the topic pair comes from `origin` (callers take it
// from the job's notes). started_at, completed_at, result, error and
// progress are not in the jobs insert list and so not carried.
JobsInsertRow jobs_insert_row(const Job& job, const std::optional<TopicOrigin>& origin = std::nullopt);
// The same with an empty payload, for a writer that binds the job's payload
// itself instead of copying it (a payload may be hundreds of megabytes).
JobsInsertRow jobs_insert_row_without_payload(const Job& job, const std::optional<TopicOrigin>& origin);

// The job's archived_jobs row (has_deps, the topic pair and debounce_key are
// not kept in the archive).
ArchivedJobsInsertRow archived_jobs_insert_row(const Job& job);

// The entry's dead_letter row; the topic pair comes from `origin` (the
// dead job's notes).
DeadLetterInsertRow dead_letter_insert_row(const DeadJobEntry& entry,
                                           const std::optional<TopicOrigin>& origin = std::nullopt);

}  // namespace tarvon::sql

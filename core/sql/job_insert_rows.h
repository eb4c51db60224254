// The insert rows of a Job record: the jobs row a new job is written with,
// and the dead_letter row of a dead-letter entry. Each row refers to the
// record it is made from, which must outlive it. (A finished job's
// archived_jobs row is the Job itself: archived_jobs_insert(job).)
#pragma once

#include <optional>

#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/topic_origin.h"
#include "core/sql/insert_rows.h"

namespace tarvon::sql {

// The job's jobs row; the topic pair comes from `origin` (callers take it
// from the job's notes).
inline JobsInsertRow jobs_insert_row(const Job& job, const std::optional<TopicOrigin>& origin = std::nullopt) {
  return JobsInsertRow{&job, origin, false};
}
// The same with the payload bound empty, for a writer that binds the job's
// payload itself instead of copying it.
inline JobsInsertRow jobs_insert_row_without_payload(const Job& job, const std::optional<TopicOrigin>& origin) {
  return JobsInsertRow{&job, origin, true};
}

// The entry's dead_letter row; the topic pair comes from `origin` (the
// dead job's notes).
inline DeadLetterInsertRow dead_letter_insert_row(const DeadJobEntry& entry,
                                                  const std::optional<TopicOrigin>& origin = std::nullopt) {
  return DeadLetterInsertRow{&entry, origin};
}

}  // namespace tarvon::sql

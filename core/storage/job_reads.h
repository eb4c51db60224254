// The values the job reads and listings hand back or take: StatusCounts, the
// listing filters (JobFilters) and the keyset positions of "after" pages;
// with Job and JobError, which the reads return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/records/job_error.h"

namespace tarvon {

// Jobs per status, one count per JobStatus; every count starts at 0.
struct StatusCounts {
  int64_t pending = 0;
  int64_t running = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t dead = 0;
  int64_t cancelled = 0;

  bool operator==(const StatusCounts&) const = default;

  // Sets (does not add) the count of the stored status number `status`;
  // a number outside 0..5 changes nothing.
  void set(int64_t status, int64_t count);
};

// The filters shared by every job listing, each applied only when given.
struct JobFilters {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // matches metadata containing this text
  std::optional<std::string> error_like;     // matches an error containing this text
  std::optional<int64_t> created_after;      // inclusive, ms
  std::optional<int64_t> created_before;     // inclusive, ms
  std::optional<std::string> ns;             // absent: every namespace

  bool operator==(const JobFilters&) const = default;
};

// The last job of the previous page of a job listing.
struct JobCursor {
  int64_t created_at = 0;
  std::string id;
};

// The last job of the previous page of the archive by completion time.
struct ArchivedJobCursor {
  int64_t completed_at = 0;
  std::string id;
};

}  // namespace tarvon

/*
 * Routes a count to the StatusCounts field of its status number; the case numbers must match those
 * stored for JobStatus.
 */
#include "core/storage/job_reads.h"

namespace tarvon {

void StatusCounts::set(int64_t status, int64_t count) {
  switch (status) {
    case 0: pending = count; break;
    case 1: running = count; break;
    case 2: completed = count; break;
    case 3: failed = count; break;
    case 4: dead = count; break;
    case 5: cancelled = count; break;
    default: break;
  }
}

}  // namespace tarvon

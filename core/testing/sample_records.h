// Sample records for tests that write, store or read them back: one builder
// per record shape, so a test changes only the members its case is about.
#pragma once

#include <string>

#include "core/records/job.h"

namespace tarvon::testing {

// A pending job with only the required members set (every optional absent,
// empty payload): the smallest job document.
Job bare_job();

// A pending job with every member the jobs insert writes set, each to a
// value of its own (times past 32 bits, a negative priority, bytes that are
// not text), so a member read from the wrong column shows.
Job inserted_job(std::string id = "job-1");

// inserted_job, running, with what the claim, a progress write and the
// completion add: every member set.
Job every_member_job(std::string id = "job-1");

}  // namespace tarvon::testing

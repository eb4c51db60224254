// The step snapshot: the body of a job_steps frame, which carries the
// durable steps already recorded for a job to the process that runs it, so
// that a retried attempt replays them instead of running them again.
//
// Layout: one compact JSON array of SnapshotEntry objects ("seq",
// "step_key", "kind", "result_len", "wake_at", "created_at"; absent values
// as null), one newline, then the result bytes of every entry whose
// result_len is not null, in array order, back to back. No recorded steps
// encode as "[]\n".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/step_record.h"

namespace tarvon {

Bytes encode_step_snapshot(const std::vector<RecordedStep>& steps);

// The steps in body order, each with `job_id`; or CoreError::Other naming
// the job: no metadata line, an unreadable one, a step whose result is cut
// short, or bytes that no step claims. Nothing is returned on failure.
Result<std::vector<RecordedStep>> parse_step_snapshot(std::string_view job_id, std::string_view body);

}  // namespace tarvon

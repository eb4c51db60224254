// The durable-step journal of the Redis store: one hash per job at
// "job_steps:<id>".
//
// Fields: each position as decimal text ("0", "1", ...) holding the step's
// created_at in ms, a line feed, and the step's StepDoc JSON; "k:" + step
// key holding that step's position; "__total" the result bytes of all run
// steps; "__ns" the job's namespace, the empty text for a job without one,
// written once (the empty text is also a namespace like any other: a load
// in the namespace "" reads the job document to tell the two apart);
// "__wake" the latest deadline of any recorded sleep, only ever raised.
//
// The hash has no expiry while the job lives (a retry delay or a paused
// queue longer than any expiry would otherwise re-run recorded steps); the
// archive move deletes it with the job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/step_doc.h"
#include "core/records/step_record.h"

namespace tarvon {

inline constexpr std::string_view kStepTotalField = "__total";
inline constexpr std::string_view kStepNamespaceField = "__ns";
inline constexpr std::string_view kStepWakeField = "__wake";
// The field of a step key: "k:" + key.
inline constexpr std::string_view kStepKeyFieldPrefix = "k:";

// The StepDoc JSON: "step_key", "kind", "result" (the bytes as padded
// standard base64, or null), "wake_at" (or null), in that order.
std::string write_step_doc(std::string_view step_key, std::string_view kind,
                           const std::optional<std::string_view>& result, std::optional<int64_t> wake_at);

// A position's field value: created_at, a line feed, the StepDoc JSON.
std::string step_row_value(int64_t created_at, std::string_view step_doc);

// A position's field value read back as the step of `job_id` at `seq`: the
// text before the first line feed is created_at, the rest the StepDoc;
// kind "sleep" is a sleep and any other text a run; the result is decoded
// from base64. CoreError::Serialization "malformed step row for job <id>
// at <seq>" without a line feed, "malformed step timestamp ..." for a
// created_at that is not a decimal; CoreError::Json for the document.
Result<RecordedStep> read_step_row(std::string_view job_id, int32_t seq, std::string_view value);

}  // namespace tarvon

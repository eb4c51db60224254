// RecordedStep: one durable step of a job as a step store yields it, in
// position order. The executor protocol carries these to the process that
// runs the job inside a step snapshot (step_snapshot.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/records/step_doc.h"

namespace tarvon {

struct RecordedStep {
  std::string job_id;
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;  // absent: the step stored no result
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;

  bool operator==(const RecordedStep&) const = default;
};

}  // namespace tarvon

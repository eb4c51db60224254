// The answer of a unique enqueue: the job that holds the key, and whether it
// was already there (true: the live holder was returned and nothing was
// inserted; false: this call inserted it).
#pragma once

#include "core/records/job.h"

namespace tarvon {

struct UniqueEnqueueResult {
  Job job;
  bool already_existed = false;

  bool operator==(const UniqueEnqueueResult&) const = default;
};

}  // namespace tarvon

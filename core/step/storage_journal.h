// The StepJournal of a worker over the configured store: the job read and
// the journal operations of the Storage front, unchanged.
#pragma once

#include <memory>

#include "core/step/worker_steps.h"
#include "core/storage/storage.h"

namespace tarvon {

// A journal over a clone of `storage`.
std::shared_ptr<const StepJournal> storage_step_journal(const Storage& storage);

}  // namespace tarvon

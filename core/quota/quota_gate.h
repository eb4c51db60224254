// The quota gate: every new job enters the store through one of these.
//
// A gate asks admission which requests of the call their namespace quota
// lets through, enqueues the admitted ones with one Storage enqueue call,
// and turns each shed request into a dead job written straight to the
// dead-letter store (carrying kShedNote as the entry's metadata). The caller
// gets one result per request, in request order; a shed request comes back
// as a dead job whose error says why. Only a payload over the store's bound
// (CoreError::Refused with payload_fault's text, capabilities.h, naming
// "payload", or "payloads[i]" in a batch) and a rejecting quota fail the
// call, before anything is written.
//
// Admission, enqueue and shed recording are separate store operations: no
// transaction spans them. When recording the shed jobs fails after admitted
// jobs committed, the failure is logged and the call still succeeds.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/unique_enqueue_result.h"

namespace tarvon {

class Storage;

// The metadata of every dead-letter entry of a shed job.
inline constexpr std::string_view kShedNote = R"({"shed":"quota"})";

// The single-job gates take their request by value: a caller that moves it
// in hands its payload through without a copy.
Result<Job> gate_enqueue(const Storage& storage, EnqueueRequest request);
Result<Job> gate_enqueue_debounced(const Storage& storage, EnqueueRequest request, const DebounceOptions& options);
Result<UniqueEnqueueResult> gate_enqueue_unique(const Storage& storage, EnqueueRequest request);
Result<std::vector<Job>> gate_enqueue_batch(const Storage& storage, const std::vector<EnqueueRequest>& requests);
Result<std::vector<UniqueEnqueueResult>> gate_enqueue_unique_batch(const Storage& storage,
                                                                   const std::vector<EnqueueRequest>& requests);

// The job build_job makes of `request`, ended as dead at now with `reason`
// as its error and without unique or debounce key.
Job build_shed_dead_job(const EnqueueRequest& request, std::string reason);

// The last result of an enqueue call; "enqueue returned no job" for none.
Result<Job> expect_enqueued_job(std::vector<Job> results);
Result<UniqueEnqueueResult> expect_enqueued_job(std::vector<UniqueEnqueueResult> results);

}  // namespace tarvon

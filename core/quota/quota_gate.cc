/*
 * Runs each kind of enqueue call through one template, run_gate, with the matching Storage
 * operation passed in as a callable. Payload sizes are checked first, then admission is asked; if
 * nothing is shed, the original list goes straight to the store. Otherwise the requests are split,
 * the admitted ones are enqueued, the shed ones are recorded as dead jobs, and both sets of
 * results go back to their original positions. The single-request gates wrap their request in a
 * list of one and unwrap the last result. The quota cache comes from the storage, so gates called
 * on the same storage share it.
 */
#include "core/quota/quota_gate.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "core/quota/admission.h"
#include "core/storage/build_job.h"
#include "core/storage/capabilities.h"
#include "core/storage/storage.h"
#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage::quota_gate";

// A shed request's slot: the dead job, never an already existing one.
template <typename R>
R shed_slot(Job dead) {
  if constexpr (std::is_same_v<R, Job>) {
    return dead;
  } else {
    // The false is already_existed: the dead job was made for this request and matched nothing in
    // the store.
    return UniqueEnqueueResult{std::move(dead), false};
  }
}

// A list of one request, moved in (a braced list would copy it twice).
std::vector<EnqueueRequest> one_request(EnqueueRequest request) {
  std::vector<EnqueueRequest> out;
  out.push_back(std::move(request));
  return out;
}

// Every payload within the store's bound (payload_fault), asked before
// admission so that a refused call writes nothing, not even a shed
// request's dead letter. A batch names the request's index. Sizes only.
Result<void> within_bound(const Storage& storage, const std::vector<EnqueueRequest>& requests, bool batch) {
  const uint64_t bound = storage.capabilities().max_payload_bytes;
  for (size_t i = 0; i < requests.size(); ++i) {
    // A payload of exactly the bound passes. Only sizes over it reach payload_fault, whose text is
    // then expected to be present.
    if (requests[i].payload.size() <= bound) continue;
    const std::string arg = batch ? "payloads[" + std::to_string(i) + "]" : "payload";
    return fail(CoreError::refused(*payload_fault(requests[i].payload.size(), bound, arg)));
  }
  return {};
}

// The common algorithm over the gate's Storage operation `enqueue`
// (requests -> Result<vector<R>>).
template <typename R, typename Enqueue>
Result<std::vector<R>> run_gate(const Storage& storage, const std::vector<EnqueueRequest>& requests, bool batch,
                                Enqueue&& enqueue) {
  // Ahead of admission, which may take tokens that an oversized call would otherwise use up.
  if (auto fits = within_bound(storage, requests, batch); !fits) return fail(std::move(fits.error()));
  auto answers = admit_enqueue_requests(storage, storage.quota_cache(), requests);
  if (!answers) return fail(std::move(answers.error()));
  bool all_admitted = true;
  for (const auto& a : *answers) all_admitted = all_admitted && !a;
  if (all_admitted) return enqueue(requests);

  // With requests 1 and 3 of 0 to 4 shed, admitted_at is 0, 2, 4 and shed_at is 1, 3; entry k of
  // either job list belongs in the slot that its position list gives at k.
  std::vector<std::optional<R>> slots(requests.size());
  std::vector<EnqueueRequest> admitted;
  std::vector<size_t> admitted_at;
  std::vector<Job> shed;
  std::vector<size_t> shed_at;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!(*answers)[i]) {
      admitted.push_back(requests[i]);
      admitted_at.push_back(i);
    } else {
      // Moves the text out of the answer, which is not read again.
      shed.push_back(build_shed_dead_job(requests[i], std::move(*(*answers)[i])));
      shed_at.push_back(i);
    }
  }
  if (!admitted.empty()) {
    auto stored = enqueue(admitted);
    // A failed enqueue ends the call before the shed jobs are recorded, so none of them gets a
    // dead-letter entry.
    if (!stored) return fail(std::move(stored.error()));
    for (size_t k = 0; k < stored->size() && k < admitted_at.size(); ++k) {
      slots[admitted_at[k]] = std::move((*stored)[k]);
    }
  }
  if (auto recorded = storage.record_shed_jobs(shed, kShedNote); !recorded) {
    // With nothing admitted, no job has been committed and the error can be returned. Once jobs
    // are stored, an error would tell the caller that the call failed, and repeating it would
    // enqueue them again.
    if (admitted.empty()) return fail(std::move(recorded.error()));
    log_error(kLogTarget, "recording " + std::to_string(shed.size()) +
                              " quota-shed job(s) failed after the rest of the call committed; they are dropped "
                              "without a dead-letter entry: " +
                              recorded.error().message());
  }
  // Must come after record_shed_jobs, which needs the jobs intact before they are moved out.
  for (size_t k = 0; k < shed.size(); ++k) {
    slots[shed_at[k]] = shed_slot<R>(std::move(shed[k]));
  }
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

Job build_shed_dead_job(const EnqueueRequest& request, std::string reason) {
  Job j = build_job(request);
  j.status = JobStatus::Dead;
  j.error = std::move(reason);
  j.completed_at = now_unix_ms();
  // Cleared so that the dead job does not claim a key that a later request may use.
  j.unique_key.reset();
  j.debounce_key.reset();
  return j;
}

Result<Job> expect_enqueued_job(std::vector<Job> results) {
  // An empty list turns into an error, since back() on it is undefined.
  if (results.empty()) return fail(CoreError::other("enqueue returned no job"));
  return std::move(results.back());
}

Result<UniqueEnqueueResult> expect_enqueued_job(std::vector<UniqueEnqueueResult> results) {
  if (results.empty()) return fail(CoreError::other("enqueue returned no job"));
  return std::move(results.back());
}

Result<Job> gate_enqueue(const Storage& storage, EnqueueRequest request) {
  auto out = run_gate<Job>(storage, one_request(std::move(request)), false,
                           [&](const std::vector<EnqueueRequest>& rs) { return storage.enqueue(rs); });
  if (!out) return fail(std::move(out.error()));
  return expect_enqueued_job(std::move(*out));
}

Result<Job> gate_enqueue_debounced(const Storage& storage, EnqueueRequest request, const DebounceOptions& options) {
  auto out = run_gate<Job>(storage, one_request(std::move(request)), false,
                           [&](const std::vector<EnqueueRequest>& rs) {
                             // The options are used only here, so a shed request never has them
                             // checked.
                             return storage.enqueue_debounced(options, rs);
                           });
  if (!out) return fail(std::move(out.error()));
  return expect_enqueued_job(std::move(*out));
}

Result<UniqueEnqueueResult> gate_enqueue_unique(const Storage& storage, EnqueueRequest request) {
  auto out = run_gate<UniqueEnqueueResult>(
      storage, one_request(std::move(request)), false,
      [&](const std::vector<EnqueueRequest>& rs) { return storage.enqueue_unique(rs); });
  if (!out) return fail(std::move(out.error()));
  return expect_enqueued_job(std::move(*out));
}

Result<std::vector<Job>> gate_enqueue_batch(const Storage& storage, const std::vector<EnqueueRequest>& requests) {
  // `true` makes the error for an oversized payload name its index. An empty batch counts as all
  // admitted, so it still reaches enqueue_batch.
  return run_gate<Job>(storage, requests, true,
                       [&](const std::vector<EnqueueRequest>& rs) { return storage.enqueue_batch(rs); });
}

Result<std::vector<UniqueEnqueueResult>> gate_enqueue_unique_batch(const Storage& storage,
                                                                   const std::vector<EnqueueRequest>& requests) {
  return run_gate<UniqueEnqueueResult>(
      storage, requests, true,
      [&](const std::vector<EnqueueRequest>& rs) { return storage.enqueue_unique_batch(rs); });
}

}  // namespace tarvon

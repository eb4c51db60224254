// The enqueue fronts: dispatch to the backend, then, for a store without a
// listener, wake this process's local dispatcher once the write has
// committed, so a dispatcher that wakes finds the job.
#include <string>
#include <utility>

#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace tarvon {
namespace {

// Guards the calls to front() in the single-job forms, which would be undefined on an empty list.
// With two requests the second would be dropped unnoticed, so that is refused as well. It runs
// before the backend is called, so a refused list writes nothing.
Result<void> expect_one_request(const std::vector<EnqueueRequest>& requests) {
  if (requests.size() == 1) return {};
  return fail(CoreError::other("a single-job enqueue takes exactly one request, got " +
                               std::to_string(requests.size())));
}

}  // namespace

Result<std::vector<Job>> Storage::enqueue(const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  auto job = backend_->enqueue(requests.front());
  if (!job) return fail(std::move(job.error()));
  if (!caps_.listener) hint_wake(wake_hint(), dispatch_notify(), job->scheduled_at);
  return std::vector<Job>{std::move(*job)};
}

Result<std::vector<UniqueEnqueueResult>> Storage::enqueue_unique(const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  auto out = backend_->enqueue_unique(requests.front());
  if (!out) return fail(std::move(out.error()));
  // The due time is that of the returned job, which may be one that already existed. If the stored
  // job is due in 30 seconds and the repeat asks for time 1, the hint carries the stored time.
  if (!caps_.listener) hint_wake(wake_hint(), dispatch_notify(), out->job.scheduled_at);
  return std::vector<UniqueEnqueueResult>{std::move(*out)};
}

Result<std::vector<Job>> Storage::enqueue_debounced(const DebounceOptions& options,
                                                    const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  auto job = backend_->enqueue_debounced(requests.front(), options);
  if (!job) return fail(std::move(job.error()));
  // Debouncing can set a due time other than the request's, so the hint reads it from the returned
  // job.
  if (!caps_.listener) hint_wake(wake_hint(), dispatch_notify(), job->scheduled_at);
  return std::vector<Job>{std::move(*job)};
}

// Unlike the single-job forms, this puts no condition on the number of requests; an empty list
// goes to the backend too.
Result<std::vector<Job>> Storage::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  auto jobs = backend_->enqueue_batch(requests);
  if (!jobs) return fail(std::move(jobs.error()));
  // The whole batch goes over in one call, which lets equal due times be merged into one hint.
  if (!caps_.listener) hint_wake_batch(wake_hint(), dispatch_notify(), *jobs);
  return jobs;
}

Result<std::vector<UniqueEnqueueResult>> Storage::enqueue_unique_batch(
    const std::vector<EnqueueRequest>& requests) const {
  auto out = backend_->enqueue_unique_batch(requests);
  if (!out) return fail(std::move(out.error()));
  if (!caps_.listener) {
    // hint_wake_batch takes plain jobs, so they are copied out of the results. They cannot be
    // moved, because the results are still to be returned.
    std::vector<Job> jobs;
    jobs.reserve(out->size());
    for (const UniqueEnqueueResult& r : *out) jobs.push_back(r.job);
    hint_wake_batch(wake_hint(), dispatch_notify(), jobs);
  }
  return out;
}

// No wake-up follows this write, with or without a listener.
Result<void> Storage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const {
  return backend_->record_shed_jobs(jobs, note);
}

}  // namespace tarvon

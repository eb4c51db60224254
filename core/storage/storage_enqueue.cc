// The enqueue fronts: dispatch to the backend, then wake this process's
// local dispatcher (SQLite) once the write has committed, so a dispatcher
// that wakes finds the job.
#include <string>
#include <type_traits>
#include <utility>

#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace tarvon {
namespace {

template <typename B>
constexpr bool kIsSqlite = std::is_same_v<std::decay_t<B>, SqliteStorage>;

Result<void> expect_one_request(const std::vector<EnqueueRequest>& requests) {
  if (requests.size() == 1) return {};
  return fail(CoreError::other("a single-job enqueue takes exactly one request, got " +
                               std::to_string(requests.size())));
}

// A list of the one result, moved in: a braced list would copy the job and
// its payload.
template <typename T>
std::vector<T> only(T value) {
  std::vector<T> out;
  out.push_back(std::move(value));
  return out;
}

}  // namespace

Result<std::vector<Job>> Storage::enqueue(const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  return std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        auto job = b.enqueue(requests.front());
        if (!job) return fail(std::move(job.error()));
        if constexpr (kIsSqlite<decltype(b)>) hint_wake(b.wake_hint(), b.dispatch_notify(), job->scheduled_at);
        return only(std::move(*job));
      },
      backend_);
}

Result<std::vector<UniqueEnqueueResult>> Storage::enqueue_unique(const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  return std::visit(
      [&](const auto& b) -> Result<std::vector<UniqueEnqueueResult>> {
        auto out = b.enqueue_unique(requests.front());
        if (!out) return fail(std::move(out.error()));
        if constexpr (kIsSqlite<decltype(b)>) hint_wake(b.wake_hint(), b.dispatch_notify(), out->job.scheduled_at);
        return only(std::move(*out));
      },
      backend_);
}

Result<std::vector<Job>> Storage::enqueue_debounced(const DebounceOptions& options,
                                                    const std::vector<EnqueueRequest>& requests) const {
  if (auto one = expect_one_request(requests); !one) return fail(std::move(one.error()));
  return std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        auto job = b.enqueue_debounced(requests.front(), options);
        if (!job) return fail(std::move(job.error()));
        if constexpr (kIsSqlite<decltype(b)>) hint_wake(b.wake_hint(), b.dispatch_notify(), job->scheduled_at);
        return only(std::move(*job));
      },
      backend_);
}

Result<std::vector<Job>> Storage::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  return std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        auto jobs = b.enqueue_batch(requests);
        if (!jobs) return fail(std::move(jobs.error()));
        if constexpr (kIsSqlite<decltype(b)>) hint_wake_batch(b.wake_hint(), b.dispatch_notify(), *jobs);
        return jobs;
      },
      backend_);
}

Result<std::vector<UniqueEnqueueResult>> Storage::enqueue_unique_batch(
    const std::vector<EnqueueRequest>& requests) const {
  return std::visit(
      [&](const auto& b) -> Result<std::vector<UniqueEnqueueResult>> {
        auto out = b.enqueue_unique_batch(requests);
        if (!out) return fail(std::move(out.error()));
        if constexpr (kIsSqlite<decltype(b)>) {
          std::vector<Job> jobs;
          jobs.reserve(out->size());
          for (const UniqueEnqueueResult& r : *out) jobs.push_back(r.job);
          hint_wake_batch(b.wake_hint(), b.dispatch_notify(), jobs);
        }
        return out;
      },
      backend_);
}

Result<void> Storage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const {
  return std::visit([&](const auto& b) { return b.record_shed_jobs(jobs, note); }, backend_);
}

void Storage::notify_ready_dependents(const std::vector<std::string>& completed_ids) const {
  if (const SqliteStorage* s = sqlite()) s->notify_ready_dependents(completed_ids);
}

QuotaCache& Storage::quota_cache() const {
  return std::visit([](const auto& b) -> QuotaCache& { return b.quota_cache(); }, backend_);
}

}  // namespace tarvon

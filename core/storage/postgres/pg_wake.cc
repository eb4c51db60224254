// The enqueues of the PostgreSQL store: the shared ones, followed by a wake
// notice when a job they wrote is due now, which the wake ticker of every
// worker on this schema hears at once (pg_wake_ticker.h).
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/sql/catalog_store.h"
#include "core/storage/postgres/pg_wake_ticker.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage::postgres";

bool due_now(const Job& job, int64_t now) { return job.scheduled_at <= now; }

}  // namespace

namespace pg_wake {

// Sends the notice for `store`'s schema; a failure only costs the wait for
// the next tick (DEBUG for a server that is away: the worker's store health
// tells that outage once).
void notify(const PostgresStorage& store) {
  const sql::Rendered notice = sql::pg_wake_notify(store.schema());
  auto sent = store.with_connection([&notice](SqlSession& c) -> Result<void> {
    return c.query(SqlQuery{notice.sql, notice.binds}, [](const db::RowView&) -> Result<void> { return {}; });
  });
  if (!sent) {
    const bool away = sent.error().kind() == CoreError::Kind::Pool || sent.error().store_condition().unavailable;
    log(away ? LogLevel::Debug : LogLevel::Warn, kLogTarget,
        "the wake notice of an enqueue could not be sent: " + sent.error().message());
  }
}

}  // namespace pg_wake

Result<Job> PostgresStorage::enqueue(const EnqueueRequest& request) const {
  auto job = SqlStore::enqueue(request);
  if (job && due_now(*job, now_unix_ms())) pg_wake::notify(*this);
  return job;
}

Result<std::vector<Job>> PostgresStorage::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  auto jobs = SqlStore::enqueue_batch(requests);
  if (!jobs) return jobs;
  const int64_t now = now_unix_ms();
  for (const Job& j : *jobs) {
    if (due_now(j, now)) {
      pg_wake::notify(*this);
      break;
    }
  }
  return jobs;
}

Result<UniqueEnqueueResult> PostgresStorage::enqueue_unique(const EnqueueRequest& request) const {
  auto out = SqlStore::enqueue_unique(request);
  if (out && !out->already_existed && due_now(out->job, now_unix_ms())) pg_wake::notify(*this);
  return out;
}

Result<std::vector<UniqueEnqueueResult>> PostgresStorage::enqueue_unique_batch(
    const std::vector<EnqueueRequest>& requests) const {
  auto out = SqlStore::enqueue_unique_batch(requests);
  if (!out) return out;
  const int64_t now = now_unix_ms();
  for (const UniqueEnqueueResult& r : *out) {
    if (!r.already_existed && due_now(r.job, now)) {
      pg_wake::notify(*this);
      break;
    }
  }
  return out;
}

Result<Job> PostgresStorage::enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const {
  auto job = SqlStore::enqueue_debounced(request, options);
  if (job && due_now(*job, now_unix_ms())) pg_wake::notify(*this);
  return job;
}

}  // namespace tarvon

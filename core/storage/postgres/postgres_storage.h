// PostgresStorage: the PostgreSQL store, a handle over a pool of libpq
// sessions (pg_pool.h) whose search path is the store's schema. Its
// operations are documented once, in the contract (core/storage/store.h);
// those PostgreSQL shares with SQLite are written once in SqlStore
// (core/storage/sqlstore/sql_store.h), which this store gives its frame: a
// pooled session, and a "BEGIN" transaction on one. What is said here is
// what PostgreSQL does its own way:
//
//   claims      the due-job select takes its rows with FOR UPDATE SKIP
//               LOCKED, so concurrent claimers (threads or processes) each
//               take other jobs instead of queueing behind one another;
//   locks       named locks and token buckets lock their rows (pg_coord.cc);
//               any transaction the shared code runs under SQLite's
//               exclusive lock takes a transaction advisory lock on a fixed
//               key, so such transactions run one at a time across processes;
//   schema      every table lives in `schema`, created and migrated under
//               the migration advisory lock (core/migrations/runner.h), so
//               two processes opening a fresh database at once both succeed.
//
// Copies share the pool. The store lives until its last copy is dropped.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/storage/postgres/pg_pool.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {

class Storage;

// The advisory-lock key the exclusive transactions of the store take (the
// bytes "tarvonex").
inline constexpr int64_t kExclusiveLockKey = 0x746172766f6e6578;

// How long one statement of a migration may wait for its answer: building
// an index over a large table, or waiting for another process's migration
// to let go of the migration lock, legitimately takes longer than a call's
// statement bound.
inline constexpr std::chrono::milliseconds kPgMigrationCallTimeout{600000};

class PostgresStorage final : public SqlStore {
 public:
  // Opens the store at `db_url` with a pool of `pool_size` sessions in
  // `schema` and, when `auto_migrate` is set, migrates; a failed migration
  // fails the open. Errors: CoreError::Config for a schema name that is
  // empty or holds anything but ASCII letters, digits and "_";
  // CoreError::Pool when no connection comes (the text never holds the URL
  // or its password).
  // Each statement waits at most `call_timeout` for its answer
  // (pg_call_timeout() when none is given).
  static Result<PostgresStorage> open(std::string db_url, uint32_t pool_size, std::string schema, bool auto_migrate,
                                      std::optional<std::chrono::milliseconds> call_timeout = std::nullopt);
  // The same with every pool setting given (tests shorten the timeouts).
  static Result<PostgresStorage> open_with(PgPoolOptions options, bool auto_migrate);

  const std::string& schema() const { return pool_->options().schema; }
  PgPool& pool() const { return *pool_; }

  // A schema; batch claims.
  StoreCapabilities capabilities() const override;
  // The shared migration, each statement bounded by kPgMigrationCallTimeout
  // rather than the connection's statement bound.
  Result<MigrationReport> migrate() const override;
  // The wake ticker (pg_wake_ticker.h): `on_change` every 250 ms, so a
  // push-mode worker finds within a tick the jobs other processes enqueued,
  // and at once when such an enqueue's wake notice arrives.
  std::unique_ptr<ChangeWatch> watch_changes(std::function<void()> on_change) const override;

  // ---- Enqueue (pg_wake.cc): the shared enqueues, then, when one of the
  // jobs written is due now, a wake notice for this schema on
  // kPgWakeChannel. The notice goes out after the commit, so a failed
  // enqueue wakes nobody; a notice that cannot be sent is logged, and the
  // ticks find the job. ----

  Result<Job> enqueue(const EnqueueRequest& request) const override;
  Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<UniqueEnqueueResult> enqueue_unique(const EnqueueRequest& request) const override;
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<Job> enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const override;

  // ---- Coordination (pg_coord.cc): row locks instead of SQLite's write lock. ----

  // One upsert takes the lock: a free name is inserted, an expired row taken
  // over, a live one left alone (its owner included); racers for one name
  // meet on its key and the later one re-checks the expiry the earlier wrote
  // against the server's clock it read first.
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const override;
  // The bucket is created full when missing and its row locked FOR UPDATE
  // before it is read, so concurrent takers of one bucket take turns.
  Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                              int64_t now) const override;

  // ---- The topic lease (pg_topics.cc): one transaction that locks the
  // messages it takes, skipping those a concurrent lease holds. ----

  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic,
                                                         const std::string& subscription_name, int64_t limit,
                                                         int64_t visibility_ms) const override;

 protected:
  Result<void> run_on_session(const SessionBody& body) const override;
  Result<void> run_in_transaction(WriteLock lock, const SessionBody& body) const override;
  // Creates the store's schema when missing (under the migration lock).
  Result<void> prepare_schema(SqlSession& session) const override;

 private:
  explicit PostgresStorage(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<PgPool> pool_;
  // The statement bound of the sessions this store takes (migrate's copy
  // gives kPgMigrationCallTimeout); none: the pool's call_timeout.
  std::optional<std::chrono::milliseconds> statement_bound_;
};

// A front over a copy of `store` (which shares its pool).
Storage postgres_front(const PostgresStorage& store);

}  // namespace tarvon

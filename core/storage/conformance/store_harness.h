// StoreHarness: what the storage conformance suite needs of a store under
// test, and the parameterised fixture its tests run on.
//
// The suite asserts each store behaviour once, through the storage front,
// on every store: a harness gives a fresh, migrated store and the raw
// doors a test needs around the front (write a record as it stands, read a
// stored record back, count records, fail a write step), so that a test sets
// up states enqueue alone cannot reach (a running job, an expired one, a
// dependency edge added late), sees what the store kept, and sees what a
// failure left. Every door speaks of records and steps, never of tables or
// statements, so that a store without SQL answers each one; the SQL
// harnesses share their answers in sql_harness.h.
//
// A store joins the suite with one harness and one instantiation per
// family (TARVON_CONFORMANCE_FAMILY, sqlite_harness_test.cc). The SQL
// stores' harnesses are also the one way any other test opens a store of
// its own (core/testing/store_fixture.h). Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/audit.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/records/task_log.h"
#include "core/storage/coord_records.h"
#include "core/storage/storage.h"

namespace tarvon::conformance {

// The records a store keeps beside a job's own row.
// Jobs counts the live jobs; Dependencies the edges a job waits on.
enum class Records : uint8_t { Jobs, Dependencies, Claims, Steps, Metrics, JobErrors, Archived, DeadLetters };

// A job's execution claim: which worker runs it under which epoch, and
// until when its result may still settle.
struct ClaimRecord {
  std::string job_id;
  std::string owner;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
  std::optional<int64_t> settle_deadline_ms;
};

// The faults a harness can arm on its store's write steps.
enum class StepFault : uint8_t { Busy, ConnectionLost, Failed };

// A dead-letter entry as stored, with the topic origin its job's notes gave
// it (kept beside the entry, not part of it).
struct DeadLetterRecord {
  DeadJobEntry entry;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
};

class StoreHarness {
 public:
  virtual ~StoreHarness() = default;
  // The fresh store, behind its front. A harness whose store could not be
  // opened (its server's URL is not set, or the open failed) has none: the
  // call then fails the running test with a message (see require_front).
  virtual const Storage& store() const = 0;
  // Writes `job` into the live jobs as it stands (status, times, has_deps).
  virtual void put_job(const Job& job) = 0;
  // Writes `job` into the archive as it stands.
  virtual void put_archived(const Job& job) = 0;
  // A dead-letter entry as it stands.
  virtual void put_dead_letter(const DeadJobEntry& entry) = 0;
  // One row of a job's error history as it stands.
  virtual void put_job_error(const JobError& error) = 0;
  // A task log line and a task metric as they stand (their ids and times as
  // given, so that a test may put many at one instant).
  virtual void put_task_log(const LogEntry& line) = 0;
  virtual void put_metric(const MetricEntry& metric) = 0;
  // A dependency edge: `job_id` waits for `depends_on`. As an enqueue
  // leaves it: a pending job whose dependency is not complete (and not
  // unknown to the store) is blocked until that dependency completes.
  virtual void put_dependency(const std::string& job_id, const std::string& depends_on) = 0;
  // The dead-letter entries stored for a job, in entry id order.
  virtual std::vector<DeadLetterRecord> dead_letter_rows(const std::string& original_job_id) const = 0;
  // A second store on the same database with its own connections, as
  // another worker process holds it; none when it cannot be opened.
  virtual std::optional<Storage> open_another() const = 0;
  // The stored rows of a live or an archived job.
  virtual std::optional<Job> live_row(const std::string& id) const = 0;
  virtual std::optional<Job> archived_row(const std::string& id) const = 0;
  // The attempts counted on a topic delivery row; none without the row.
  virtual std::optional<int32_t> delivery_attempts(const std::string& topic, const std::string& subscription_name,
                                                   const std::string& message_id) const = 0;
  // Whether the store counts attempts on a delivery (the SQL stores); one
  // that keeps a delivery state only (Redis) answers delivery_attempts with
  // none and has_delivery with whether it holds the message's state.
  virtual bool counts_delivery_attempts() const { return true; }
  virtual bool has_delivery(const std::string& topic, const std::string& subscription_name,
                            const std::string& message_id) const {
    return delivery_attempts(topic, subscription_name, message_id).has_value();
  }

  // A worker's traces beside a running job: its execution claim (owner,
  // epoch) and one recorded step, as a worker in flight leaves them.
  virtual void put_claim(const ClaimRecord& claim) = 0;
  // The job's execution claim as stored, if any.
  virtual std::optional<ClaimRecord> claim_record(const std::string& job_id) const = 0;
  virtual void put_step(const std::string& job_id, const std::string& step_key) = 0;
  // `count` journal rows of `job_id` at positions from, from + 1, ... keyed
  // "k<position>", of kind text `kind`, without namespace, result or
  // deadline, each counting `result_len` result bytes: a long journal, or
  // rows no commit writes, set up at once.
  virtual void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                             int64_t result_len) = 0;
  // How many records of `kind` the store holds for `job_id` (every record
  // of the kind without one).
  virtual int64_t count_records(Records kind, const std::optional<std::string>& job_id) const = 0;
  // What the store keeps for a job's state beyond its record while the
  // job lives, as the store holds it: the ids of the jobs it keeps flagged
  // for cooperative cancellation, and the ids its unique keys' entries
  // name (Redis: its cancel_requested set and its unique-key entries; the
  // SQL stores: the rows of their live jobs table, with the flag set or a
  // unique key, which the unique index takes while pending or running).
  // Each id once, in no order.
  virtual std::vector<std::string> cancel_flagged_ids() const = 0;
  virtual std::vector<std::string> unique_entry_ids() const = 0;

  // From now on the store refuses every audit record of namespace `ns`,
  // as a server refusing the write would (the SQL stores by a trigger
  // raising "audit write refused", Redis by an index key of that namespace
  // holding another type, which its append refuses); the error names "audit
  // write refused".
  virtual void refuse_audit_namespace(const std::string& ns) = 0;
  // Every stored audit record, in id order.
  virtual std::vector<AuditRecord> audit_records() const = 0;

  // Faults, as the store meets them from its server or its file. The n-th
  // atomic write step from now (1: the next), of an operation that writes
  // in one step or of one step of a bounded loop, fails at its end with
  // `fault` and takes nothing of its writes: Busy as a store whose lock
  // wait ran out, ConnectionLost as one whose connection dropped (that
  // connection is not used again; the next operation gets a fresh one),
  // Failed as one whose server or file failed the write itself (SQLite's
  // disk I/O error, a full disk on PostgreSQL, Redis refusing writes it
  // cannot persist), the connection kept.
  // Each armed fault fires once.
  virtual void fail_write_step(int n, StepFault fault) = 0;
  // The armed faults that have not fired yet.
  virtual size_t unfired_faults() const = 0;

 protected:
  // The front a harness opened, for its store(). An empty one throws, which
  // GoogleTest reports as the running test's failure with this text, where
  // a dereference would crash the whole binary.
  static const Storage& require_front(const std::optional<Storage>& front) {
    if (!front) {
      throw std::logic_error("the store harness holds no store: it was not opened (see the skip or failure above)");
    }
    return *front;
  }
};

struct HarnessFactory {
  std::string name;
  std::function<std::unique_ptr<StoreHarness>()> make;
};

class StoreConformance : public ::testing::TestWithParam<HarnessFactory> {
 protected:
  void SetUp() override { h_ = GetParam().make(); }
  StoreHarness& h() { return *h_; }
  const Storage& store() { return h_->store(); }

 private:
  std::unique_ptr<StoreHarness> h_;
};

// The suite's families, one fixture each, so that a store joining the suite
// instantiates it family by family as it grows into each one.
class AuditConformance : public StoreConformance {};
class CancelConformance : public StoreConformance {};
class ClaimsConformance : public StoreConformance {};
class CoordConformance : public StoreConformance {};
class CoordStateConformance : public StoreConformance {};
class DeadLetterAdminConformance : public StoreConformance {};
class DeadLetterConformance : public StoreConformance {};
class EnqueueConformance : public StoreConformance {};
class ExecClaimsConformance : public StoreConformance {};
class ListingConformance : public StoreConformance {};
class OpenConformance : public StoreConformance {};
class OutcomeConformance : public StoreConformance {};
class PeriodicConformance : public StoreConformance {};
// Periodic schedules fired through enqueue: a store joins once it enqueues.
class PeriodicFiringConformance : public StoreConformance {};
class ReadsConformance : public StoreConformance {};
class ReadyClaimConformance : public StoreConformance {};
class RecordsConformance : public StoreConformance {};
class RetentionConformance : public StoreConformance {};
class StatsConformance : public StoreConformance {};
class StepsConformance : public StoreConformance {};
class TopicsConformance : public StoreConformance {};
class UniqueConformance : public StoreConformance {};
class WorkersConformance : public StoreConformance {};

// A failure of the store itself: CoreError::Storage on the SQL stores,
// CoreError::Redis on Redis.
inline bool is_store_failure(const CoreError& e) {
  return e.kind() == CoreError::Kind::Storage || e.kind() == CoreError::Kind::Redis;
}

inline void PrintTo(const HarnessFactory& factory, std::ostream* os) { *os << factory.name; }

inline std::string harness_name(const ::testing::TestParamInfo<HarnessFactory>& info) { return info.param.name; }

// Runs the family `Family`Conformance against the store `factory` makes,
// under the test prefix `Prefix`.
#define TARVON_CONFORMANCE_FAMILY(Prefix, Family, factory) \
  INSTANTIATE_TEST_SUITE_P(Prefix, Family##Conformance, ::testing::Values(factory), harness_name)

}  // namespace tarvon::conformance

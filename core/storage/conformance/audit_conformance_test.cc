// The audit log: an append stores each record once, whole lists or
// nothing, and the prune removes a namespace's old records in two passes
// (every record, then read records): the same on every store.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/storage/storage.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::ids_of;
using testing::audit_record;
using testing::targeted_audit;

TEST_P(AuditConformance, AuditAppendStoresEveryFieldAndEachIdOnce) {
  ASSERT_TRUE(store().append_audit_records({}));
  EXPECT_TRUE(h().audit_records().empty());

  const AuditRecord first = targeted_audit(audit_record("a1", "cancel_job"), "j-1");
  ASSERT_TRUE(store().append_audit_records({first}));
  EXPECT_EQ(h().audit_records(), std::vector<AuditRecord>{first});

  // a1 again with other content is skipped; a2 twice in one list keeps the
  // first; the whole list sent a second time changes nothing and succeeds.
  const std::vector<AuditRecord> batch = {audit_record("a2", "retry_dead"), audit_record("a1", "changed"),
                                          audit_record("a2", "second a2"),
                                          audit_record("a3", "purge", "acme", 5, "read")};
  for (int round = 0; round < 2; ++round) {
    auto r = store().append_audit_records(batch);
    ASSERT_TRUE(r) << round << ": " << r.error().message();
    EXPECT_EQ(h().audit_records(), (std::vector<AuditRecord>{first, batch[0], batch[3]})) << round;
  }
}

TEST_P(AuditConformance, AuditAppendFailureRollsTheWholeListBack) {
  h().refuse_audit_namespace("boom");
  auto r = store().append_audit_records(
      {audit_record("b1", "ok"), audit_record("b2", "ok", "boom"), audit_record("b3", "ok")});
  ASSERT_FALSE(r);
  // The store's own failure: a database's error, or the Redis server's.
  EXPECT_TRUE(r.error().kind() == CoreError::Kind::Storage || r.error().kind() == CoreError::Kind::Redis)
      << r.error().message();
  EXPECT_NE(r.error().message().find("audit write refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(h().audit_records().empty());
  // The store is usable afterwards, and a list without the refused record
  // goes in.
  ASSERT_TRUE(store().append_audit_records({audit_record("b1", "ok"), audit_record("b3", "ok")}));
  EXPECT_EQ(ids_of(h().audit_records()), (std::vector<std::string>{"b1", "b3"}));
}

TEST_P(AuditConformance, AuditPruneRemovesOldRecordsThenOldReadRecordsOfOneNamespace) {
  struct Row {
    const char* id;
    const char* ns;
    int64_t at;
    const char* access;
    bool kept;
  };
  // Cutoffs: every record before 500, read records before 1000.
  const std::vector<Row> rows = {
      {"old-write", "acme", 100, "write", false},  {"old-read", "acme", 100, "read", false},
      {"mid-read", "acme", 600, "read", false},    {"mid-write", "acme", 600, "write", true},
      {"edge-write", "acme", 500, "write", true},  {"edge-read", "acme", 1000, "read", true},
      {"new-read", "acme", 2000, "read", true},    {"other-ns", "beta", 100, "write", true},
      {"empty-ns", "", 100, "read", true},         {"prefix-ns", "acme2", 100, "write", true},
  };
  std::vector<AuditRecord> records;
  std::vector<std::string> kept;
  for (const Row& r : rows) {
    records.push_back(audit_record(r.id, "op", r.ns, r.at, r.access));
    if (r.kept) kept.push_back(r.id);
  }
  ASSERT_TRUE(store().append_audit_records(records));
  auto n = store().prune_audit_log("acme", AuditCutoffs{.all = 500, .read = 1000});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ids_of(h().audit_records()), kept);

  // Equal cutoffs: the read pass finds nothing the first pass left.
  auto again = store().prune_audit_log("acme", AuditCutoffs{.all = 3000, .read = 3000});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 4u);
  auto none = store().prune_audit_log("acme", AuditCutoffs{.all = 3000, .read = 3000});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_P(AuditConformance, AuditPruneOfManyRecordsRunsToTheEnd) {
  // Three batches' worth (500, 500, 234) in the first pass, 3 read records
  // in the second.
  std::vector<AuditRecord> records;
  for (int i = 0; i < 1234; ++i) records.push_back(audit_record("old-" + std::to_string(10000 + i), "op", "acme", 10));
  for (int i = 0; i < 3; ++i) records.push_back(audit_record("read-" + std::to_string(i), "op", "acme", 700, "read"));
  records.push_back(audit_record("young", "op", "acme", 900));
  ASSERT_TRUE(store().append_audit_records(records));
  auto n = store().prune_audit_log("acme", AuditCutoffs{.all = 500, .read = 800});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1237u);
  EXPECT_EQ(ids_of(h().audit_records()), std::vector<std::string>{"young"});
}


// An empty list stores nothing and takes no write step.
TEST_P(AuditConformance, AuditAppendOfNothingTakesNoWriteStep) {
  h().fail_write_step(1, StepFault::Busy);
  auto r = store().append_audit_records({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(h().unfired_faults(), 1u);
  EXPECT_TRUE(h().audit_records().empty());
}
}  // namespace
}  // namespace tarvon::conformance

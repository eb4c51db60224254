// Audit record batches on a real SQLite file: every column as stored, and
// faults staged by triggers. Task logs, metrics and replays are asserted in
// the conformance suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

// ---- Audit records.

AuditRecord audit(const std::string& id, const std::string& operation, std::optional<std::string> target = {}) {
  AuditRecord r;
  r.id = id;
  r.ns = "acme";
  r.at_ms = 1'700'000'000'000;
  r.principal_kind = "user";
  r.token_id = "tok";
  r.principal = "ada";
  r.operation = operation;
  if (target) r.target_kind = "job";
  r.target = std::move(target);
  r.outcome = "OK";
  r.access = "write";
  return r;
}

class AuditBatchTest : public CoordStoreTest {
 protected:
  Storage front() const { return sqlite_front(store()); }

  // id -> operation of every stored record, in id order.
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = store().with_connection([&](PooledConn& c) -> Result<void> {
      auto stmt = c.conn.prepare("SELECT id, operation, principal_kind, access, target_kind, target FROM audit_log "
                                 "ORDER BY id");
      if (!stmt) return fail(stmt.error());
      while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        out.emplace_back(stmt->column_text(0), stmt->column_text(1));
      }
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
};

TEST_F(AuditBatchTest, StoresEveryFieldAndSkipsIdsAlreadyStored) {
  ASSERT_TRUE(front().append_audit_records({audit("a1", "cancel_job", "j-1")}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE id = 'a1' AND namespace = 'acme' AND at_ms = "
                   "1700000000000 AND principal_kind = 'user' AND token_id = 'tok' AND principal = 'ada' AND "
                   "target_kind = 'job' AND target = 'j-1' AND outcome = 'OK' AND access = 'write'"),
            1);

  // a1 again (other content) is skipped; a2 twice in one batch keeps the first.
  ASSERT_TRUE(front().append_audit_records(
      {audit("a2", "retry_dead"), audit("a1", "changed"), audit("a2", "second a2"), audit("a3", "purge")}));
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::string>>{
                          {"a1", "cancel_job"}, {"a2", "retry_dead"}, {"a3", "purge"}}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE id = 'a3' AND target_kind IS NULL AND target IS NULL"), 1);
}

TEST_F(AuditBatchTest, AnyOtherFailureRollsTheWholeBatchBack) {
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON audit_log WHEN NEW.operation = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'audit write refused'); END");
  auto r = front().append_audit_records({audit("b1", "ok"), audit("b2", "boom"), audit("b3", "ok")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(r.error().message().find("audit write refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(stored().empty());
  // The connection is fine afterwards.
  ASSERT_TRUE(front().append_audit_records({audit("b1", "ok")}));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(AuditBatchTest, AnEmptyBatchTouchesNoDatabase) {
  // Another connection holds the write lock: any transaction would wait out
  // the busy timeout and fail, so success means none was begun.
  auto held = store().with_connection([&](PooledConn& c) -> Result<void> {
    if (auto b = c.conn.exec("BEGIN IMMEDIATE"); !b) return b;
    auto empty = front().append_audit_records({});
    auto rolled = c.conn.exec("ROLLBACK");
    if (!empty) return empty;
    return rolled;
  });
  EXPECT_TRUE(held) << held.error().message();
}

// ---- Task metrics.

// ---- Replay history.

}  // namespace
}  // namespace tarvon

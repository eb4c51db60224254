// Audit record batches on a real SQLite file: an empty batch begins no
// transaction. What a batch stores, and that a failing record takes the
// whole batch back, are asserted in the conformance suite, as are task logs,
// metrics and replays.
#include <gtest/gtest.h>

#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

// ---- Audit records.

class AuditBatchTest : public CoordStoreTest {
 protected:
  Storage front() const { return sqlite_front(store()); }
};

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

// The SQLite store in the conformance suite: a fresh migrated file per test
// (core/testing/store_fixture.h).
#include "core/storage/conformance/conformance_families.h"
#include "core/testing/store_fixture.h"

namespace tarvon::conformance {
namespace {

const HarnessFactory kSqlite = testing::sqlite_store_factory();

TARVON_CONFORMANCE_EVERY_FAMILY(Sqlite, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, SqlStore, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, ReadyClaim, kSqlite);

}  // namespace
}  // namespace tarvon::conformance

// The SQLite store in the conformance suite: a fresh migrated file per test
// (core/testing/store_fixture.h).
#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/store_fixture.h"

namespace tarvon::conformance {
namespace {

const HarnessFactory kSqlite = testing::sqlite_store_factory();

TARVON_CONFORMANCE_FAMILY(Sqlite, Audit, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Cancel, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Claims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Coord, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, CoordState, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetterAdmin, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetter, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Enqueue, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, ExecClaims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Listing, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Open, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Outcome, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Periodic, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, PeriodicFiring, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Reads, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Records, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Retention, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, SqlStore, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Stats, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Steps, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Topics, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Unique, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Workers, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, WorkflowStore, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, WorkflowEngine, kSqlite);

}  // namespace
}  // namespace tarvon::conformance

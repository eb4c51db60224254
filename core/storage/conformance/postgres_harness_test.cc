// The PostgreSQL store in the conformance suite: a database of its own per
// test, copied from the migrated template (core/testing/store_fixture.h), on
// the server scripts/test-services.sh starts (TARVON_TEST_PG_URL). Without
// the server the tests skip, except where servers are required (CI,
// TARVON_TEST_STRICT=1): there they fail.
#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/store_fixture.h"

namespace tarvon::conformance {
namespace {

const HarnessFactory kPostgres = testing::postgres_store_factory();

TARVON_CONFORMANCE_FAMILY(Postgres, Audit, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Cancel, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Claims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Coord, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, CoordState, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetterAdmin, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetter, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Enqueue, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, ExecClaims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Listing, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Open, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Outcome, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Periodic, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, PeriodicFiring, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Reads, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Records, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Retention, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, SqlStore, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Stats, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Steps, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Topics, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Unique, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Workers, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, WorkflowStore, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, WorkflowEngine, kPostgres);

}  // namespace
}  // namespace tarvon::conformance

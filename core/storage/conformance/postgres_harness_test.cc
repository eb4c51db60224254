// The PostgreSQL store in the conformance suite: a database of its own per
// test, copied from the migrated template (core/testing/store_fixture.h), on
// the server scripts/test-services.sh starts (TARVON_TEST_PG_URL). Without
// the server the tests skip, except where servers are required (CI,
// TARVON_TEST_STRICT=1): there they fail.
#include "core/storage/conformance/conformance_families.h"
#include "core/testing/store_fixture.h"

namespace tarvon::conformance {
namespace {

const HarnessFactory kPostgres = testing::postgres_store_factory();

TARVON_CONFORMANCE_EVERY_FAMILY(Postgres, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, SqlStore, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, ReadyClaim, kPostgres);

}  // namespace
}  // namespace tarvon::conformance

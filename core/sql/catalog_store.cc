/*
 * Wraps fixed SQL texts as Rendered values, picking the text by dialect where the two differ and
 * adding binds where the text has markers.
 */
#include "core/sql/catalog_store.h"

#include <utility>

namespace tarvon::sql {

namespace {

constexpr std::string_view kSqliteMigratedSelect =
    "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";
constexpr std::string_view kPgMigratedSelect =
    "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() AND table_name "
    "= 'schema_migrations'";
constexpr std::string_view kPgWakeNotify = "SELECT pg_notify($1, $2)";

// LISTEN cannot bind its channel, so the name is spelled out a second time; this stops the build
// if the two spellings drift apart.
static_assert(kPgWakeListen.substr(std::string_view("LISTEN ").size()) == kPgWakeChannel);

}  // namespace

Rendered schema_migrations_exists_select(Dialect dialect) {
  Rendered r;
  r.sql = std::string(dialect == Dialect::Postgres ? kPgMigratedSelect : kSqliteMigratedSelect);
  return r;
}

Rendered pg_wake_notify(std::string schema) {
  Rendered r;
  r.sql = std::string(kPgWakeNotify);
  // The order follows $1 and $2: channel, then payload.
  r.binds = {Bind::text(std::string(kPgWakeChannel)), Bind::text(std::move(schema))};
  return r;
}

}  // namespace tarvon::sql

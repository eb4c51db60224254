// The store's fixed texts that belong to no table's catalogue: whether the
// schema has been migrated (each dialect asks its own system catalogue), the
// wake sources' texts: SQLite's data version, PostgreSQL's wake channel (its
// notice and its listener). They are sent as
// they stand; the binders add the values in marker order.
#pragma once

#include <string>
#include <string_view>

#include "core/sql/dialect.h"
#include "core/sql/render.h"

namespace tarvon::sql {

// One row: the number of tables called "schema_migrations" in the store's
// schema (0 or 1). No binds.
Rendered schema_migrations_exists_select(Dialect dialect);

// One row: SQLite's count of commits made to the file by other connections
// (it changes when another connection commits). No binds.
inline constexpr std::string_view kSqliteDataVersion = "PRAGMA data_version";

// The PostgreSQL channel every enqueue of a job due now notifies, carrying
// the store's schema name as its payload.
inline constexpr std::string_view kPgWakeChannel = "tarvon_wake";
// Listens on kPgWakeChannel (a channel name cannot be bound).
inline constexpr std::string_view kPgWakeListen = "LISTEN tarvon_wake";
// Sends the wake notice for `schema`. Binds: the channel, the schema.
Rendered pg_wake_notify(std::string schema);

}  // namespace tarvon::sql

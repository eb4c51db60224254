// Which PostgreSQL server, port and database a libpq connection string
// names, for display (a worker's start-up line, a queue's repr).
//
// Values missing from the string are those libpq would use: the PG*
// environment variables, then its compiled-in defaults. The password and
// every other option are never read. No connection is made.
#pragma once

#include <optional>
#include <string>

namespace tarvon {

struct PgTarget {
  std::string host;    // a name, an address, a socket directory, or "local socket" when libpq would pick its default
  std::string port;    // as libpq reads it (possibly a comma-separated list, like host)
  std::string dbname;
};

// The target of `conninfo` (a postgres:// URL or key=value text); nullopt
// when libpq cannot parse it.
std::optional<PgTarget> pg_target(const std::string& conninfo);

}  // namespace tarvon

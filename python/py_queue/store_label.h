// How a queue names the store it serves: in its repr and in a worker's
// start-up line. A server store is named by host, port, database and schema,
// never by its URL, so that no password is ever shown.
//
// Also the refusal of a store option that the chosen backend would not
// read: `VeZadad(db_url="sqlite:///x.db")` would otherwise open the default
// SQLite file and say nothing, `backend="redis", db_path=...` would open the
// server and drop the path.
#pragma once

#include <optional>
#include <string>

#include "python/py_queue/open_storage.h"

namespace tarvon::py {

struct StoreLabel {
  // "sqlite /abs/path/tarvon.db", "postgres 127.0.0.1:5432 database jobs schema tarvon",
  // "redis 127.0.0.1:6379 db 0", "redis unix:/run/redis.sock db 0".
  std::string line;
  // The repr's arguments before `workers`: "db_path='.tarvon/tarvon.db'", or
  // "backend='postgres', host='127.0.0.1', port=5432, database='jobs', schema='tarvon'",
  // "backend='redis', host='127.0.0.1', port=6379, db=0", "backend='redis', path='/run/redis.sock', db=0".
  std::string repr_fields;
};

// The label of the store `options` opened.
StoreLabel store_label(const OpenOptions& options);

// The ValueError text for the first store option given that the backend
// refuses (db_url and schema with SQLite, db_path with PostgreSQL; db_path
// and schema count as given when they differ from their defaults, as the
// package's Queue passes every option); nullopt when there is none. The
// text names the option, never its value. pool_size with SQLite, and
// db_path, schema and pool_size with Redis, play no part and are accepted.
std::optional<std::string> unread_store_option(const OpenOptions& options);

}  // namespace tarvon::py

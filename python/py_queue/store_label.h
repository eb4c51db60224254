// How a queue names the store it serves: in its repr and in a worker's
// start-up line. A server store is named by host, port, database and schema,
// never by its URL, so that no password is ever shown.
//
// Also the refusal of a db_url that the chosen backend would not read:
// `VeZadad(db_url="sqlite:///x.db")` would otherwise open the default SQLite
// file and say nothing.
#pragma once

#include <optional>
#include <string>

#include "python/py_queue/open_storage.h"

namespace tarvon::py {

struct StoreLabel {
  // "sqlite /abs/path/tarvon.db", "postgres 127.0.0.1:5432 database jobs schema tarvon".
  std::string line;
  // The repr's arguments before `workers`: "db_path='.tarvon/tarvon.db'", or
  // "backend='postgres', host='127.0.0.1', port=5432, database='jobs', schema='tarvon'".
  std::string repr_fields;
};

// The label of the store `options` opened.
StoreLabel store_label(const OpenOptions& options);

// The ValueError text for a db_url the backend does not read; nullopt when
// the URL is read or absent. The text names the argument, never its value.
std::optional<std::string> unread_db_url(BackendKind backend, const std::optional<std::string>& db_url);

}  // namespace tarvon::py

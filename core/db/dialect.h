// Dialect: which SQL database a statement is written for.
#pragma once

#include <cstdint>

namespace tarvon::db {

enum class Dialect : uint8_t { Sqlite, Postgres };

}  // namespace tarvon::db

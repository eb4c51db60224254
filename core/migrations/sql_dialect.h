// SqlDialect: which SQL store a statement is written for.
#pragma once

#include <cstdint>

namespace tarvon {

enum class SqlDialect : uint8_t { Sqlite, Postgres };

}  // namespace tarvon

// The two SQL dialects the statement renderer writes.
#pragma once

#include <cstdint>

namespace tarvon::sql {

enum class Dialect : uint8_t { Sqlite, Postgres };

}  // namespace tarvon::sql

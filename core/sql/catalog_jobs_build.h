// A small builder shared by the catalogue files.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/sql/statement.h"

namespace tarvon::sql {

// SELECT columns FROM table [WHERE where] [LIMIT limit].
inline Select select_from(Table table, std::vector<Expr> columns, std::optional<Expr> where = std::nullopt,
                          std::optional<int64_t> limit = std::nullopt) {
  Select s;
  s.columns = std::move(columns);
  s.from = table;
  s.where = std::move(where);
  s.limit = limit;
  return s;
}

}  // namespace tarvon::sql

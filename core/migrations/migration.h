// Migration: one numbered schema change of a SQL store.
//
// A migration is a fixed value: its name, which is also its version (what the
// bookkeeping table records and what orders migrations, by byte order), and a
// function that returns its statements for a dialect. `up` touches no
// connection and returns the same list on every call; a migration may return
// an empty list for a dialect it does not concern.
//
// The job store and the workflow store each keep their own list; the runner
// (runner.h) takes any list and the name of the bookkeeping table that
// records it.
#pragma once

#include <string_view>
#include <vector>

#include "core/migrations/sql_dialect.h"
#include "core/migrations/statement.h"

namespace tarvon {

class Migration {
 public:
  using UpFn = std::vector<MigrationStatement> (*)(SqlDialect);

  constexpr Migration(std::string_view name, UpFn up) : name_(name), up_(up) {}

  std::string_view name() const { return name_; }
  std::vector<MigrationStatement> up(SqlDialect dialect) const { return up_(dialect); }

 private:
  std::string_view name_;
  UpFn up_;
};

}  // namespace tarvon

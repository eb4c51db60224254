// FaultPlan: failures a test arms on the sessions of a store.
//
// A plan is shared by every session of a pool (SqlitePool::set_faults,
// PgPool::set_faults), so one plan arms faults on either SQL store. Each
// armed fault fires once, on the first statement whose text contains its
// needle (after `skip` such statements passed), and the session then fails
// that statement the way its driver would:
//   Busy            the database's lock wait ran out (SQLite "database is
//                   locked", SQLITE_BUSY; PostgreSQL "canceling statement due
//                   to lock timeout"); the session stays usable;
//   ConnectionLost  the connection is gone: this statement and every later
//                   one on the session fail, its rollback too, so the
//                   session is marked broken and the pool closes it (an
//                   open transaction dies with the connection); its error
//                   is marked connection_broke (StoreCondition);
//   Failed          the database failed the statement itself (SQLite's
//                   "disk I/O error", SQLITE_IOERR; PostgreSQL "could not
//                   write to file"), as it does a real one: no mark; the
//                   session stays usable;
// The statement is not run. A COMMIT is a statement like any other: arm a
// fault on "COMMIT" to make the commit fail.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvon {

enum class Fault : uint8_t { Busy, ConnectionLost, Failed };

class FaultPlan {
 public:
  // Arms `fault` for the first statement containing `needle` after `skip`
  // earlier matches.
  void arm(std::string needle, Fault fault, int skip = 0);
  // The fault for the statement `sql`, disarming it, if one matches.
  std::optional<Fault> take(std::string_view sql);
  // Faults armed and not fired yet.
  size_t pending() const;

 private:
  struct Armed {
    std::string needle;
    Fault fault;
    int skip;
  };
  mutable std::mutex mu_;
  std::vector<Armed> armed_;
};

}  // namespace tarvon

// What is wrong with a PostgreSQL connection string, said without showing
// it, and libpq's connection errors with every piece that may be a password
// taken out.
//
// libpq's own parse errors quote the whole text ("missing \"=\" after
// \"postgres:/app:s3cret@...\""), and its option checks quote the value
// they refuse, which is a password wherever a mistyped URL put one (in
// "postgresql://app:s3cret/db" the password stands where the port does).
// So no text of libpq's about the string reaches a caller: the string is
// parsed first and its faults are named here; the errors of a connection
// attempt pass through connect_error_shown. No connection is made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// The fault of `conninfo` (a postgres:// or postgresql:// URL, or key=value
// settings) that libpq would refuse before dialing: its parse faults, a
// port that is not a number 1..65535, a host holding '@' (a password's '@'
// left unescaped). The text names the fault and shows no part of the
// string; nullopt when there is none.
std::optional<std::string> pg_conninfo_fault(std::string_view conninfo);

// libpq's error for a connection attempt over `conninfo`, with no password
// left in it: the password of a "postgresql://" URL or "password=" setting
// masked; every quoted value (a database, a user, a host name the server or
// libpq quotes back) that holds a piece of the string standing where a URL
// keeps its password (between a ':' and an '@') but which libpq did not
// read as the password replaced by "***"; such pieces and the password,
// when 4 bytes or more, replaced wherever else they stand; and the values
// libpq quotes when it refuses an option ("invalid sslmode value: \"...\"")
// left out.
std::string connect_error_shown(std::string message, std::string_view conninfo);

}  // namespace tarvon

#include "core/db/postgres/pg_target.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>

namespace tarvon {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// The value of `keyword` in `options`, empty when absent or unset.
std::string value_of(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) return o->val != nullptr ? o->val : "";
  }
  return "";
}

// The given value, else libpq's default for it (environment, then compiled in).
std::string given_or_default(const PQconninfoOption* given, const PQconninfoOption* defaults, const char* keyword) {
  std::string v = value_of(given, keyword);
  return v.empty() ? value_of(defaults, keyword) : v;
}

}  // namespace

std::optional<PgTarget> pg_target(const std::string& conninfo) {
  char* error = nullptr;
  Options given(PQconninfoParse(conninfo.c_str(), &error));
  // The parser's message may quote the text, password included: never kept.
  if (error != nullptr) PQfreemem(error);
  if (!given) return std::nullopt;
  Options defaults(PQconndefaults());
  PgTarget t;
  t.host = given_or_default(given.get(), defaults.get(), "host");
  if (t.host.empty()) t.host = given_or_default(given.get(), defaults.get(), "hostaddr");
  if (t.host.empty()) t.host = "local socket";
  t.port = given_or_default(given.get(), defaults.get(), "port");
  t.dbname = given_or_default(given.get(), defaults.get(), "dbname");
  // libpq's own rule: without a database name, the user's name is the database's.
  if (t.dbname.empty()) t.dbname = given_or_default(given.get(), defaults.get(), "user");
  return t;
}

}  // namespace tarvon

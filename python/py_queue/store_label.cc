#include "python/py_queue/store_label.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/db/postgres/pg_target.h"

namespace tarvon::py {
namespace {

StoreLabel sqlite_label(const std::string& db_path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(db_path, ec);
  return {"sqlite " + (ec ? db_path : absolute.string()), "db_path='" + db_path + "'"};
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

StoreLabel postgres_label(const std::optional<std::string>& db_url, const std::string& schema) {
  const std::optional<PgTarget> t = db_url ? pg_target(*db_url) : std::nullopt;
  if (!t) return {"postgres schema " + schema, "backend='postgres', schema='" + schema + "'"};
  const std::string port = all_digits(t->port) ? t->port : "'" + t->port + "'";
  return {"postgres " + t->host + ":" + t->port + " database " + t->dbname + " schema " + schema,
          "backend='postgres', host='" + t->host + "', port=" + port + ", database='" + t->dbname +
              "', schema='" + schema + "'"};
}

}  // namespace

StoreLabel store_label(const OpenOptions& options) {
  switch (options.backend) {
    case BackendKind::Sqlite:
      return sqlite_label(options.db_path);
    case BackendKind::Postgres:
      return postgres_label(options.db_url, options.schema);
    case BackendKind::Redis:
      return {"redis", "backend='redis'"};
  }
  return {"unknown", "backend='unknown'"};
}

std::optional<std::string> unread_db_url(BackendKind backend, const std::optional<std::string>& db_url) {
  if (backend != BackendKind::Sqlite || !db_url) return std::nullopt;
  return std::string(
      "db_url is not read by the sqlite backend, which opens the file db_path; pass db_path for a SQLite file, "
      "or backend=\"postgres\" for a PostgreSQL URL");
}

}  // namespace tarvon::py

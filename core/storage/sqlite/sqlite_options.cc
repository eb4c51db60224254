// What the SQLite backend makes of the store options: it opens the file
// db_path with a pool of its own size.
#include <filesystem>
#include <system_error>

#include "core/storage/store_options.h"

namespace tarvon::sqlite_options {

std::optional<std::string> fault(const StoreOptions& o) {
  // SQLite would open a private temporary database for "" and stop reading
  // a path at its first NUL: either way not the file the caller named.
  if (o.db_path.empty()) return "db_path must not be empty";
  if (o.db_path.find('\0') != std::string::npos) return "db_path must not contain a NUL character";
  // A URL or a schema here is a store the caller meant and would not get:
  // refused rather than ignored.
  if (o.db_url) {
    return "db_url is not read by the sqlite backend, which opens the file db_path; pass db_path for a SQLite "
           "file, or backend=\"postgres\" for a PostgreSQL URL";
  }
  if (o.schema_given) {
    return "schema is not read by the sqlite backend, which keeps its tables in the file db_path; a schema is for "
           "backend=\"postgres\"";
  }
  return std::nullopt;
}

std::vector<std::string> unused(const StoreOptions& o) {
  std::vector<std::string> lines;
  if (o.pool_size) {
    lines.push_back("pool_size is not read by the sqlite backend, whose pool is fixed at " +
                    std::to_string(kSqlitePoolSize) +
                    " connections (pool_size is for backend=\"postgres\"); it plays no part here");
  }
  if (o.call_timeout) {
    lines.push_back(
        "call_timeout is not read by the sqlite backend, whose calls wait for a busy file by its busy timeout "
        "(call_timeout is for backend=\"postgres\"); it plays no part here");
  }
  return lines;
}

StoreLabel label(const StoreOptions& o) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(o.db_path, ec);
  return {"sqlite " + (ec ? o.db_path : absolute.string()), "db_path='" + o.db_path + "'"};
}

}  // namespace tarvon::sqlite_options

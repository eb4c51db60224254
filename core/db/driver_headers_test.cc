// The database clients' headers (sqlite3.h, libpq-fe.h, hiredis) are
// included only by the drivers (core/db) and the stores built on them
// (core/storage/sqlite, postgres, redis). The rest of the engine, the Python
// module and the benches see a store through the storage front, and what a
// driver knows of an error through CoreError (its kind and store
// condition), so that no code above the stores comes to depend on one
// client's codes. Likewise SQLite's result codes (its SQLITE_ names, or an
// error's driver_code()) are read only there: elsewhere a store error is
// judged by its StoreCondition.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/source_dir.h"

namespace tarvon {
namespace {

namespace fs = std::filesystem;

// The folders scanned, under the source tree.
constexpr std::array<std::string_view, 3> kScanned = {"core", "python", "bench"};

// Where the clients' headers belong.
constexpr std::array<std::string_view, 4> kDriverFolders = {"core/db/", "core/storage/sqlite/",
                                                            "core/storage/postgres/", "core/storage/redis/"};

// Files outside those folders that still include a client's header, each
// for a reason of its own. The list only shrinks: a file on it that no
// longer includes one fails the check until it is taken off.
struct Exemption {
  std::string_view path;
  std::string_view why;
};
constexpr std::array<Exemption, 5> kExemptions = {{
    {"bench/redis_raw_cycle.c", "the bare hiredis cycle a bench compares the store with"},
    {"core/testing/redis_test_db.cc",
     "a test fixture that reads a busy server's BUSY answers as they come (the store's connection waits them out)"},
    {"core/testing/test_db.h", "test fixtures that read a SQLite store's rows on their own connection"},
    {"core/testing/store_fixture.cc", "a test fixture that lowers SQLite's bound-parameter limit"},
    {"core/sql/catalog_coord_pg_test.cc", "runs the catalogue's statements with libpq's text parameters"},
}};

// The client header an #include line names, if it names one.
std::optional<std::string> driver_header(const std::string& line) {
  static const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::smatch m;
  if (!std::regex_search(line, m, include)) return std::nullopt;
  const std::string path = m[1];
  const std::string name = fs::path(path).filename().string();
  static constexpr std::array<std::string_view, 5> kNames = {"sqlite3.h", "sqlite3ext.h", "libpq-fe.h",
                                                             "libpq-events.h", "hiredis.h"};
  const bool named = std::find(kNames.begin(), kNames.end(), name) != kNames.end();
  if (named || path.starts_with("hiredis/") || path.starts_with("libpq/")) return path;
  return std::nullopt;
}

bool in_driver_folder(std::string_view relative) {
  return std::any_of(kDriverFolders.begin(), kDriverFolders.end(),
                     [&](std::string_view f) { return relative.starts_with(f); });
}

bool is_source(const fs::path& p) {
  static constexpr std::array<std::string_view, 6> kExtensions = {".h", ".hpp", ".cc", ".cpp", ".c", ".inc"};
  const std::string ext = p.extension().string();
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// Each source file under the scanned folders that includes a client's
// header, by its path relative to the tree, with the header.
std::vector<std::pair<std::string, std::string>> files_including_driver_headers(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> found;
  for (std::string_view folder : kScanned) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        if (auto header = driver_header(line)) {
          found.emplace_back(fs::relative(e.path(), root).generic_string(), *header);
          break;
        }
      }
    }
  }
  return found;
}

// Where SQLite's result codes may be read: its driver and its store.
constexpr std::array<std::string_view, 2> kSqliteCodeFolders = {"core/db/", "core/storage/sqlite/"};

// The SQLite code a line reads (a SQLITE_ name, or driver_code()), its
// comment left out; none when it reads none.
std::optional<std::string> sqlite_code_use(std::string line) {
  if (const size_t c = line.find("//"); c != std::string::npos) line.erase(c);
  static const std::regex use(R"(\bSQLITE_[A-Z0-9_]+\b|\bdriver_code\(\))");
  std::smatch m;
  if (!std::regex_search(line, m, use)) return std::nullopt;
  return m[0].str();
}

// The first SQLite code the file at `path` reads, if any.
std::optional<std::string> first_sqlite_code_use(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto use = sqlite_code_use(line)) return use;
  }
  return std::nullopt;
}

// Each source file outside the SQLite folders and the exemptions that reads
// a SQLite code, with the first it reads. core/base/core_error.h keeps the
// code on the error for the drivers: it is where driver_code() is made.
std::vector<std::pair<std::string, std::string>> files_reading_sqlite_codes(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> found;
  for (std::string_view folder : kScanned) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      const std::string file = fs::relative(e.path(), root).generic_string();
      const bool allowed = std::any_of(kSqliteCodeFolders.begin(), kSqliteCodeFolders.end(),
                                       [&](std::string_view f) { return file.starts_with(f); }) ||
                           std::any_of(kExemptions.begin(), kExemptions.end(),
                                       [&](const Exemption& x) { return x.path == file; }) ||
                           file == "core/base/core_error.h" || file == "core/db/driver_headers_test.cc";
      if (allowed) continue;
      if (auto use = first_sqlite_code_use(e.path())) found.emplace_back(file, *use);
    }
  }
  return found;
}

TEST(DriverHeadersTest, IncludeLinesAreReadAsTheClientsHeaders) {
  struct Case {
    const char* line;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"#include <sqlite3.h>", "sqlite3.h"},
      {"  #  include \"sqlite3.h\"  // the C API", "sqlite3.h"},
      {"#include <libpq-fe.h>", "libpq-fe.h"},
      {"#include <postgresql/libpq-fe.h>", "postgresql/libpq-fe.h"},
      {"#include <hiredis/hiredis.h>", "hiredis/hiredis.h"},
      {"#include <hiredis/async.h>", "hiredis/async.h"},
      {"#include <libpq/libpq-fs.h>", "libpq/libpq-fs.h"},
      {"#include \"core/db/sqlite/sqlite_conn.h\"", std::nullopt},
      {"#include <string>", std::nullopt},
      {"// #include <sqlite3.h> was here once", std::nullopt},
      {"const char* s = \"sqlite3.h\";", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(driver_header(c.line), c.header) << c.line;
}

TEST(DriverHeadersTest, OnlyTheDriversAndTheirStoresIncludeThem) {
  const fs::path root = testing_support::source_dir();
  const auto found = files_including_driver_headers(root);
  // The drivers themselves are found: the scan reads the tree it should.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& f) { return f.first.starts_with("core/db/"); }));
  for (const auto& [file, header] : found) {
    const bool exempt = std::any_of(kExemptions.begin(), kExemptions.end(),
                                    [&](const Exemption& x) { return x.path == file; });
    EXPECT_TRUE(in_driver_folder(file) || exempt)
        << file << " includes " << header << ": only core/db and core/storage/{sqlite,postgres,redis} may; "
        << "read a store's errors through CoreError::store_condition() and its data through the storage front";
  }
  for (const Exemption& x : kExemptions) {
    const bool still = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == x.path; });
    EXPECT_TRUE(still) << x.path << " includes no client header any more: take it off the exemptions";
  }
}

TEST(SqliteCodesTest, LinesAreReadForTheCodesTheyUse) {
  struct Case {
    const char* line;
    std::optional<std::string> use;
  };
  const Case cases[] = {
      {"  if (code == SQLITE_CONSTRAINT_CHECK) return true;", "SQLITE_CONSTRAINT_CHECK"},
      {"  const int code = e.driver_code();", "driver_code()"},
      {"  return (e.driver_code() & 0xff) == 19;", "driver_code()"},
      {"// the limit SQLITE_MAX_VARIABLE_NUMBER had", std::nullopt},
      {"  return e.store_condition().integrity;", std::nullopt},
      {"constexpr size_t kSqliteIdChunk = 450;", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlite_code_use(c.line), c.use) << c.line;
}

TEST(SqliteCodesTest, OnlyTheDriverAndItsStoreReadThem) {
  const fs::path root = testing_support::source_dir();
  // The driver's own reads are found: the reader reads the tree it should.
  EXPECT_TRUE(first_sqlite_code_use(root / "core/db/sqlite/sqlite_conn.cc"));
  for (const auto& [file, use] : files_reading_sqlite_codes(root)) {
    ADD_FAILURE() << file << " reads SQLite's code (" << use << "): only core/db and core/storage/sqlite may; "
                  << "judge a store error by CoreError::store_condition()";
  }
}

}  // namespace
}  // namespace tarvon

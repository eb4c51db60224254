#include "core/testing/pg_test_database.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

#include "core/db/postgres/pg_conn.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/statement.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/testing/test_support.h"

namespace tarvon::testing_support {
namespace {

// The advisory-lock key under which one process builds the template (the
// bytes "tvtmplt1"); distinct from the store's own migration lock.
constexpr int64_t kTemplateLockKey = 0x7476746d706c7431;

std::string hex64(uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

// FNV-1a over every migration's name and PostgreSQL statements: the
// template's name changes whenever what migrating does changes.
std::string template_name() {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  for (const auto& migration : list_migrations()) {
    mix(migration.name());
    for (const auto& statement : migration.up(SqlDialect::Postgres)) mix(statement.sql);
  }
  return "tarvon_tpl_" + hex64(h);
}

Result<bool> database_exists(PgConn& conn, const std::string& name) {
  // The name is ours (letters, digits, "_"), so a literal is safe here.
  auto r = conn.exec("SELECT 1 FROM pg_database WHERE datname = " + Literal::text(name).sql);
  if (!r) return fail(std::move(r.error()));
  return r->rows() > 0;
}

Result<void> exec(PgConn& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Builds the template under `building`, migrates it through the store's own
// path, and renames it to `name` once complete.
Result<void> build_template(PgConn& conn, const std::string& name) {
  const std::string building = name + "_building";
  if (auto r = exec(conn, "DROP DATABASE IF EXISTS " + quote_pg_identifier(building) + " WITH (FORCE)"); !r) return r;
  if (auto r = exec(conn, "CREATE DATABASE " + quote_pg_identifier(building)); !r) return r;
  {
    auto store = PostgresStorage::open(pg_url_with_database(pg_test_url(), building), 1,
                                       std::string(kPgTemplateSchema), true);
    if (!store) return fail(std::move(store.error()));
  }  // every connection of the store closes here, as copying needs
  if (auto r = exec(conn, "ALTER DATABASE " + quote_pg_identifier(building) + " RENAME TO " +
                              quote_pg_identifier(name));
      !r) {
    return r;
  }
  // Nobody connects to the template again (autovacuum included), so copies
  // never find it busy.
  return exec(conn, "ALTER DATABASE " + quote_pg_identifier(name) + " WITH ALLOW_CONNECTIONS false");
}

// The template's name, built first where missing: once per process checked,
// once per server built.
Result<std::string> ensure_template(PgConn& conn) {
  static std::mutex mu;
  static std::string ready;
  std::lock_guard<std::mutex> lock(mu);
  if (!ready.empty()) return ready;
  const std::string name = template_name();
  auto exists = database_exists(conn, name);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) {
    const std::string key = std::to_string(kTemplateLockKey);
    if (auto r = exec(conn, "SELECT pg_advisory_lock(" + key + ")"); !r) return fail(std::move(r.error()));
    auto again = database_exists(conn, name);
    Result<void> built;
    if (!again) built = fail(std::move(again.error()));
    else if (!*again) built = build_template(conn, name);
    (void)exec(conn, "SELECT pg_advisory_unlock(" + key + ")");
    if (!built) return fail(std::move(built.error()));
  }
  ready = name;
  return ready;
}

std::string copy_name() {
  std::random_device rd;
  return "tarvon_t_" + std::to_string(getpid()) + "_" + hex64((uint64_t{rd()} << 32) | rd()).substr(4);
}

}  // namespace

std::string pg_url_with_database(std::string_view url, std::string_view database) {
  const size_t query = url.find('?');
  const std::string_view head = url.substr(0, query);
  const std::string_view tail = query == std::string_view::npos ? std::string_view{} : url.substr(query);
  const size_t scheme = head.find("://");
  const size_t slash = head.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  const std::string_view base = slash == std::string_view::npos ? head : head.substr(0, slash);
  return std::string(base) + "/" + std::string(database) + std::string(tail);
}

Result<PgTestDatabase> PgTestDatabase::create() {
  auto conn = PgConn::connect(pg_test_url());
  if (!conn) return fail(std::move(conn.error()));
  auto tpl = ensure_template(*conn);
  if (!tpl) return fail(std::move(tpl.error()));
  const std::string name = copy_name();
  if (auto r = exec(*conn, "CREATE DATABASE " + quote_pg_identifier(name) + " TEMPLATE " + quote_pg_identifier(*tpl));
      !r) {
    return fail(std::move(r.error()));
  }
  return PgTestDatabase(name, pg_url_with_database(pg_test_url(), name));
}

PgTestDatabase::PgTestDatabase(PgTestDatabase&& other) noexcept
    : name_(std::exchange(other.name_, {})), url_(std::exchange(other.url_, {})) {}

PgTestDatabase::~PgTestDatabase() {
  if (name_.empty()) return;
  auto conn = PgConn::connect(pg_test_url());
  if (conn) (void)conn->exec("DROP DATABASE IF EXISTS " + quote_pg_identifier(name_) + " WITH (FORCE)");
}

}  // namespace tarvon::testing_support

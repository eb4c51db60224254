// A database of its own on the PostgreSQL test server (TARVON_TEST_PG_URL)
// for one test, holding the job store's schema already migrated.
//
// Migrating a schema costs 27 transactions under the server-wide migration
// lock, so tests running in parallel queued on it. Instead the first test of
// a run migrates one template database (named after a digest of the
// migrations' PostgreSQL statements, so a changed migration list gets a
// template of its own), and every test gets a copy of it from
// "CREATE DATABASE ... TEMPLATE", dropped when the test ends. Each test is as
// isolated as with a schema of its own: nothing it writes is seen by another.
//
// Building the template is serialised across processes by an advisory lock
// on the server's own database; a template half built by a killed process is
// never used (it is built under another name and renamed when complete).
// Tests only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/core_error.h"

namespace tarvon::testing_support {

// The schema holding the migrated store in every copy.
inline constexpr std::string_view kPgTemplateSchema = "tarvon";

// `url` with its database name replaced by `database`.
std::string pg_url_with_database(std::string_view url, std::string_view database);

class PgTestDatabase {
 public:
  // A fresh copy of the migrated template on the test server; the server
  // must be configured (see TARVON_REQUIRE_PG_URL).
  static Result<PgTestDatabase> create();

  PgTestDatabase(PgTestDatabase&& other) noexcept;
  PgTestDatabase& operator=(PgTestDatabase&&) = delete;
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;
  // Drops the database, ending any connection still open on it.
  ~PgTestDatabase();

  // The URL of the copy, for opening stores and connections on it.
  const std::string& url() const { return url_; }
  // The migrated schema in it.
  std::string schema() const { return std::string(kPgTemplateSchema); }
  const std::string& name() const { return name_; }

 private:
  PgTestDatabase(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}

  std::string name_;
  std::string url_;
};

}  // namespace tarvon::testing_support

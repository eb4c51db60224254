#include "core/db/postgres/pg_target.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvon {
namespace {

// Host, port and database, from either form of a connection text.
TEST(PgTarget, ReadsHostPortAndDatabaseOfAUrlOrKeyValueText) {
  const struct {
    const char* text;
    const char* host;
    const char* port;
    const char* dbname;
  } cases[] = {
      {"postgresql://app:s3cret@db.example:6543/orders?sslmode=disable", "db.example", "6543", "orders"},
      {"host=127.0.0.1 port=55432 dbname=jobs user=app password=s3cret", "127.0.0.1", "55432", "jobs"},
  };
  for (const auto& c : cases) {
    auto t = pg_target(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->dbname, c.dbname) << c.text;
  }
}

TEST(PgTarget, FillsWhatIsMissingAsLibpqWould) {
  unsetenv("PGDATABASE");  // libpq would take the database from there first
  auto t = pg_target("postgresql:///?user=reporter");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->host.empty());
  EXPECT_FALSE(t->port.empty());
  EXPECT_EQ(t->dbname, "reporter");  // no database named: the user's
}

TEST(PgTarget, RefusesWhatLibpqCannotParse) {
  EXPECT_FALSE(pg_target("host=a port").has_value());
  EXPECT_FALSE(pg_target("postgresql://[::1").has_value());
}

}  // namespace
}  // namespace tarvon

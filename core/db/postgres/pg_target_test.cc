#include "core/db/postgres/pg_target.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvon {
namespace {

TEST(PgTarget, ReadsHostPortAndDatabaseOfAUrlWithoutThePassword) {
  auto t = pg_target("postgresql://app:s3cret@db.example:6543/orders?sslmode=disable");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "db.example");
  EXPECT_EQ(t->port, "6543");
  EXPECT_EQ(t->dbname, "orders");
}

TEST(PgTarget, ReadsKeyValueText) {
  auto t = pg_target("host=127.0.0.1 port=55432 dbname=jobs user=app password=s3cret");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "127.0.0.1");
  EXPECT_EQ(t->port, "55432");
  EXPECT_EQ(t->dbname, "jobs");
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

#include "core/db/postgres/pg_conninfo.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvon {
namespace {

TEST(PgConninfoFaultTest, NamesTheFaultWithoutAPieceOfTheString) {
  struct Case {
    const char* conninfo;
    const char* fault;
  };
  const Case cases[] = {
      {"postgres:/app:s3cret@127.0.0.1:5432/postgres",
       "it is neither a URL starting postgresql:// or postgres:// nor key=value settings (a word stands without "
       "\"=\")"},
      {"app:s3cret@127.0.0.1/db",
       "it is neither a URL starting postgresql:// or postgres:// nor key=value settings (a word stands without "
       "\"=\")"},
      {"host=h s3cret=x", "it names a setting libpq does not know"},
      {"host=h password='s3cret", "a quoted value has no closing quote"},
      {"postgresql://h/db?s3cret=1", "its query names a parameter libpq does not know"},
      {"postgresql://h/db?s3cret", "a query parameter has no \"=\""},
      {"postgresql://h/db?sslmode=a=s3cret", "a query parameter has more than one \"=\""},
      {"postgresql://u:s3%zzcret@h/db", "it holds a broken %-escape"},
      {"postgresql://u:s3cret%00@h/db", "it holds %00 (a NUL)"},
      {"postgresql://[::1/s3cret", "an IPv6 host has '[' without ']'"},
      {"postgresql://[]/s3cret", "an IPv6 host between '[' and ']' is empty"},
      {"postgresql://[::1]x/s3cret", "the host is followed by a character other than ':' or '/'"},
      {"postgresql://app:s3cret/db", "the port must be a number 1..65535, got a text that is not a number"},
      {"host=h port=s3cret", "the port must be a number 1..65535, got a text that is not a number"},
      {"postgresql://h:0/db", "the port must be a number 1..65535, got '0'"},
      {"postgresql://h1:5432,h2:70000/db", "the port must be a number 1..65535, got '70000'"},
      {"postgresql://app:s3cr@t@127.0.0.1/db", "the host holds '@' (an '@' of a user name or password is written %40)"},
  };
  for (const Case& c : cases) {
    auto fault = pg_conninfo_fault(c.conninfo);
    ASSERT_TRUE(fault) << c.conninfo;
    EXPECT_EQ(*fault, c.fault) << c.conninfo;
    EXPECT_EQ(fault->find("s3cret"), std::string::npos) << c.conninfo;
  }
  for (const char* ok : {"postgresql://app:s3cret@127.0.0.1:5432/db", "postgres://h/db?sslmode=disable",
                         "host=h port=5432 dbname=d password='a b'", "postgresql://h1:5432,h2:5433/db",
                         "postgresql:///db", "", "dbname=x"}) {
    EXPECT_FALSE(pg_conninfo_fault(ok)) << ok;
  }
}

TEST(PgConninfoFaultTest, ConnectErrorsKeepNoPieceThatMayBeThePassword) {
  struct Case {
    const char* message;
    const char* conninfo;
    const char* shown;
  };
  const Case cases[] = {
      // Option checks quote the refused value.
      {"invalid integer value \"s3cret\" for connection option \"connect_timeout\"",
       "postgresql://h/db?connect_timeout=s3cret", "invalid integer value for connection option \"connect_timeout\""},
      {"invalid sslmode value: \"s3cret\"", "postgresql://h/db?sslmode=s3cret", "invalid sslmode value"},
      {"invalid port number: \"s3cret\"", "host=h", "invalid port number"},
      // A password standing where the database name does, quoted back by the server.
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"app:s3cret@127.0.0.1\" does "
       "not exist",
       "postgresql://u@127.0.0.1/app:s3cret@127.0.0.1",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"***\" does not exist"},
      // A short password written twice: the copy libpq did not take as the password.
      {"FATAL:  database \"no:pw@db\" does not exist", "postgresql://u:pw@h/no:pw@db",
       "FATAL:  database \"***\" does not exist"},
      // Unquoted, a long password goes wherever it stands.
      {"FATAL: role hunter22 is odd", "postgresql://u:hunter22@h/db", "FATAL: role *** is odd"},
      {"see postgresql://u:hunter22@h/db", "postgresql://u:hunter22@h/db", "see postgresql://u:***@h/db"},
      // The password of a well-formed URL is never quoted back: a short one
      // leaves the host and database readable.
      {"connection to server at \"127.0.0.1\", port 1 failed: FATAL:  database \"db1\" does not exist",
       "postgresql://u:1@127.0.0.1:1/db1",
       "connection to server at \"127.0.0.1\", port 1 failed: FATAL:  database \"db1\" does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_error_shown(c.message, c.conninfo), c.shown) << c.message;
}

}  // namespace
}  // namespace tarvon

#include "core/db/postgres/pg_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/db/postgres/pg_session.h"

#include "core/testing/test_db.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using PgConnTest = testing_support::PgSchemaFixture;

TEST_F(PgConnTest, BinaryParametersRoundTrip) {
  ASSERT_TRUE(conn().exec("CREATE TABLE t (i8 int8, i4 int4, f float8, b bool, s text, y bytea, n text)"));
  const std::string bytes("a\0b\xff", 4);
  const PgParam params[] = {PgParam::int8(std::numeric_limits<int64_t>::min()), PgParam::int4(-7),
                            PgParam::float8(0.8),  PgParam::boolean(true),
                            PgParam::text("h\xC3\xA9llo"), PgParam::bytea(bytes),
                            PgParam::null(PgType::Text)};
  auto insert = conn().exec_params("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)", params);
  ASSERT_TRUE(insert) << insert.error().message();
  EXPECT_EQ(insert->affected_rows(), 1);

  for (bool binary : {false, true}) {
    auto r = conn().exec_params("SELECT i8, i4, f, b, s, y, n FROM t", {}, binary);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows(), 1);
    ASSERT_EQ(r->columns(), 7);
    EXPECT_EQ(r->column_name(4), "s");
    EXPECT_EQ(r->int64_at(0, 0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r->int64_at(0, 1), -7);
    EXPECT_TRUE(r->bool_at(0, 3));
    EXPECT_EQ(r->text_at(0, 4), "h\xC3\xA9llo");
    EXPECT_EQ(r->bytes_at(0, 5), bytes);
    EXPECT_TRUE(r->is_null(0, 6));
    EXPECT_FALSE(r->is_null(0, 0));
  }
  auto f = conn().exec_params("SELECT f = 0.8::float8 FROM t", {});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->bool_at(0, 0));
}

// On a thread with a call deadline a statement waiting for a lock another
// session holds is cancelled when the deadline passes, also when it is set
// while the statement waits; the connection serves the next statement. A
// statement that waits for nothing is answered even after the deadline.
TEST_F(PgConnTest, ACallDeadlineCancelsAStatementStillWaitingForALock) {
  ASSERT_TRUE(conn().exec("CREATE TABLE held (n int)"));
  ASSERT_TRUE(conn().exec("BEGIN"));
  ASSERT_TRUE(conn().exec("LOCK TABLE held IN ACCESS EXCLUSIVE MODE"));
  PgSession waiter = connect_again();
  auto stopped = std::make_shared<CallDeadline>();
  auto waiting = std::async(std::launch::async, [&] {
    const ScopedCallDeadline bounded(stopped);
    return waiter.conn.exec_params("SELECT count(*) FROM held", {});
  });
  stopped->set_at_most(std::chrono::steady_clock::now());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto cut = waiting.get();
  ASSERT_FALSE(cut);
  // The cut is told as the stop's, in words, the server's own after them.
  const std::string stop_cut = cut.error().text();
  EXPECT_EQ(stop_cut.rfind("the call was cut at its deadline (the worker is stopping", 0), 0u) << stop_cut;
  EXPECT_NE(stop_cut.find("which was cancelled (canceling statement due to user request)"), std::string::npos)
      << stop_cut;
  EXPECT_TRUE(cut.error().store_condition().unavailable);
  {
    const ScopedCallDeadline bounded(stopped);
    auto free = waiter.conn.exec("SELECT 1");
    EXPECT_TRUE(free) << free.error().message();
    const ScopedCallDeadline each_wait(nullptr, std::chrono::milliseconds(100));
    auto again = waiter.conn.exec("SELECT count(*) FROM held");
    ASSERT_FALSE(again);
    // A bound of the call's own is no stop.
    const std::string own_cut = again.error().text();
    EXPECT_EQ(own_cut.rfind("the call was cut at its deadline: the server ", 0), 0u) << own_cut;
    EXPECT_NE(own_cut.find("(canceling statement due to user request)"), std::string::npos) << own_cut;
  }
  ASSERT_TRUE(conn().exec("COMMIT"));
  auto after = waiter.conn.exec_params("SELECT count(*) FROM held", {});
  ASSERT_TRUE(after) << after.error().message();
}

// A statement still unanswered at its connection's bound is cancelled on
// the server, the call fails naming the server and the wait, and the
// connection is closed for good; a bound given with the statement lets a
// longer one finish on such a connection.
TEST_F(PgConnTest, AStatementPastItsBoundIsCancelledAndItsConnectionClosed) {
  auto bounded = PgConn::connect(testing_support::pg_test_url(), std::chrono::milliseconds(300));
  ASSERT_TRUE(bounded) << bounded.error().message();
  auto slow = bounded->exec("SELECT pg_sleep(0.6)", std::chrono::seconds(60));
  ASSERT_TRUE(slow) << slow.error().message();
  auto pid = bounded->exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string backend = pid->text_at(0, 0);
  const auto began = std::chrono::steady_clock::now();
  auto late = bounded->exec("SELECT pg_sleep(60)");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(late);
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  const std::string text = late.error().text();
  EXPECT_EQ(text.rfind("timed out: the PostgreSQL server ", 0), 0u) << text;
  EXPECT_NE(text.find(" did not answer within 300 ms; "), std::string::npos) << text;
  EXPECT_NE(text.find("may or may not have been stored"), std::string::npos) << text;
  EXPECT_TRUE(late.error().store_condition().unavailable);
  EXPECT_TRUE(bounded->given_up());
  auto after = bounded->exec_params("SELECT 1", {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().store_condition().unavailable);
  // The server let the statement go: its session ends (the socket is shut).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto left = conn().exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend);
    ASSERT_TRUE(left) << left.error().message();
    gone = left->int64_at(0, 0) == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

namespace {

std::string setting_of(PgConn& conn, const char* keyword) {
  PQconninfoOption* options = PQconninfo(conn.raw());
  std::string out;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == keyword && o->val != nullptr) out = o->val;
  }
  PQconninfoFree(options);
  return out;
}

}  // namespace

// Every connection gets the connect bound and keepalives its URL leaves
// out; what the URL says stands.
TEST(PgConnConnectTest, ConnectionsGetTheBoundsTheirUrlLeavesOut) {
  TARVON_REQUIRE_PG_URL();
  const std::string url = testing_support::pg_test_url();
  const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
  struct Case {
    std::string url;
    std::string connect_timeout;
    std::string keepalives_idle;
  };
  const Case cases[] = {
      {url, std::to_string(pg_connect_timeout().count()), "30"},
      {url + sep + "connect_timeout=4&keepalives_idle=7", "4", "7"},
  };
  for (const Case& c : cases) {
    auto conn = PgConn::connect(c.url);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(setting_of(*conn, "connect_timeout"), c.connect_timeout) << c.url;
    EXPECT_EQ(setting_of(*conn, "keepalives_idle"), c.keepalives_idle) << c.url;
    EXPECT_EQ(setting_of(*conn, "keepalives"), "1");
    EXPECT_EQ(setting_of(*conn, "keepalives_count"), "3");
    EXPECT_EQ(conn->call_timeout(), pg_call_timeout());
  }
}

// The session bounds statement (which the pool runs on every session it
// makes) sets the server-side bounds where nothing else set them:
// the URL's own options (and the server's, database's or role's settings)
// stand.
TEST(PgConnConnectTest, SessionsSetTheServerSideBoundsTheirUrlLeavesOut) {
  TARVON_REQUIRE_PG_URL();
  const std::string url = testing_support::pg_test_url();
  const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
  const auto shown = [](PgConn& conn, const std::string& name) -> std::string {
    auto r = conn.exec("SELECT setting FROM pg_settings WHERE name = '" + name + "'");
    EXPECT_TRUE(r) << r.error().message();
    return r && r->rows() == 1 ? std::string(r->value(0, 0)) : std::string("?");
  };
  struct Case {
    std::string url;
    std::string idle_in_transaction_ms;
    std::string keepalives_idle_s;
  };
  const Case cases[] = {
      {url, std::to_string(kPgIdleInTransactionTimeout.count()), std::to_string(kPgServerKeepaliveIdleS)},
      {url + sep + "options=-c%20idle_in_transaction_session_timeout%3D7000", "7000",
       std::to_string(kPgServerKeepaliveIdleS)},
  };
  for (const Case& c : cases) {
    auto conn = PgConn::connect(c.url);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->exec(pg_session_bounds_statement()));
    EXPECT_EQ(shown(*conn, "idle_in_transaction_session_timeout"), c.idle_in_transaction_ms) << c.url;
    // Over TCP (the test server is on loopback): the server's own keepalives.
    EXPECT_EQ(shown(*conn, "tcp_keepalives_idle"), c.keepalives_idle_s) << c.url;
    EXPECT_EQ(shown(*conn, "tcp_keepalives_interval"), std::to_string(kPgServerKeepaliveIntervalS));
    EXPECT_EQ(shown(*conn, "tcp_keepalives_count"), std::to_string(kPgServerKeepaliveCount));
    EXPECT_EQ(shown(*conn, "tcp_user_timeout"), std::to_string(kPgServerTcpUserTimeout.count()));
  }
}

// Processes forked while other threads connect, on either path (polled under
// a call deadline, or libpq's own wait): each child's own connect is
// answered. libpq's connect takes locks (with GSSAPI, Kerberos's too) that a
// fork in the middle of another thread's connect would leave held in the
// child, whose connect then waited on them for good.
TEST(PgConnConnectTest, AChildForkedWhileOtherThreadsConnectConnects) {
  TARVON_REQUIRE_PG_URL();
  const std::string url = testing_support::pg_test_url();
  // How long a child may take: guards against a hang only.
  constexpr auto kHangGuard = std::chrono::seconds(20);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, bounded = i % 2 == 0] {
      auto deadline = std::make_shared<CallDeadline>();
      deadline->set_at_most(std::chrono::steady_clock::now() + std::chrono::hours(1));
      std::optional<ScopedCallDeadline> scope;
      if (bounded) scope.emplace(deadline);
      while (!stop.load()) {
        if (PgConn::connect(url)) connected.fetch_add(1);
      }
    });
  }
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t child = ::fork();
    if (child == 0) _exit(PgConn::connect(url) ? 0 : 1);
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (done == 0) {
      ++hung;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(connected.load(), 0);
}

// A statement that times out inside a transaction fails the transaction
// with its own text: the connection given up holds no transaction to roll
// back (the server ends it with the session), so no second error about a
// closed connection takes its place.
TEST_F(PgConnTest, ATimeoutInsideATransactionIsWhatTheTransactionFailsWith) {
  auto bounded = PgConn::connect(testing_support::pg_test_url(), std::chrono::milliseconds(200));
  ASSERT_TRUE(bounded) << bounded.error().message();
  PgSession session(std::move(*bounded));
  auto done = with_transaction(session, WriteLock::Immediate,
                               [](SqlSession& tx) -> Result<void> { return tx.exec_script("SELECT pg_sleep(60)"); });
  ASSERT_FALSE(done);
  const std::string text = done.error().text();
  EXPECT_EQ(text.rfind("timed out: the PostgreSQL server ", 0), 0u) << text;
  EXPECT_NE(text.find(" did not answer within 200 ms; "), std::string::npos) << text;
  EXPECT_FALSE(session.in_transaction());
  EXPECT_FALSE(session.tx.broken);
}

// A server that takes the connection and never answers (stopped, say):
// on a thread with a call deadline the attempt ends at that deadline, long
// before the URL's connect_timeout.
TEST(PgConnConnectTest, ACallDeadlineEndsAConnectionAttemptTheServerNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "postgresql://u@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/db?connect_timeout=600";
  auto stop = std::make_shared<CallDeadline>();
  stop->set_at_most(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  const ScopedCallDeadline bounded(stop);
  auto conn = PgConn::connect(url);
  ::close(listener);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "could not connect: the server 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                     " did not answer by the call's deadline");
  EXPECT_TRUE(conn.error().store_condition().unavailable);
}

TEST_F(PgConnTest, ServerErrorsCarryMessageAndSqlstate) {
  ASSERT_TRUE(conn().exec("CREATE TABLE u (k text PRIMARY KEY, n text NOT NULL)"));
  ASSERT_TRUE(conn().exec("INSERT INTO u VALUES ('a', 'x')"));
  auto dup = conn().exec("INSERT INTO u VALUES ('a', 'y')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(dup.error().text(), "duplicate key value violates unique constraint \"u_pkey\"");
  EXPECT_TRUE(is_unique_violation_sqlstate(conn().last_sqlstate()));
  EXPECT_TRUE(dup.error().is_unique_violation());

  auto not_null = conn().exec("INSERT INTO u VALUES ('b', NULL)");
  ASSERT_FALSE(not_null);
  EXPECT_EQ(conn().last_sqlstate(), "23502");
  EXPECT_FALSE(is_unique_violation_sqlstate(conn().last_sqlstate()));
  EXPECT_FALSE(not_null.error().is_unique_violation());

  ASSERT_TRUE(conn().exec("SELECT 1"));
  EXPECT_EQ(conn().last_sqlstate(), "");
}

// What a failure says of the store, by the message the server or libpq
// gave: a relation, schema or database that does not exist, a denied
// permission or damaged data lasts; a connection that is gone or cannot be
// made, a server stopping or starting, a statement cut while it waited make
// the store unavailable; a refused statement is neither.
TEST(PgStoreConditionTest, EachMessageIsJudged) {
  struct Case {
    const char* message;
    bool lasting;
    bool unavailable;
  };
  const Case cases[] = {
      {"relation \"jobs\" does not exist", true, false},
      {"schema \"shop\" does not exist", true, false},
      {"permission denied for table jobs", true, false},
      {"could not read block 7 in file \"base/16384/2619\": read only 0 of 8192 bytes", true, false},
      {"invalid page in block 3 of relation base/16384/16385", true, false},
      {"server closed the connection unexpectedly", false, true},
      {"no connection to the server", false, true},
      {"canceling statement due to lock timeout", false, true},
      {"terminating connection due to administrator command", false, true},
      {"the database system is starting up", false, true},
      {"connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL:  database \"shop\" does not exist",
       true, true},
      {"the server 127.0.0.1:5432 did not answer by the call's deadline; its connection was closed", false, true},
      {"could not connect: the server 127.0.0.1:5432 did not answer by the call's deadline", false, true},
      {"duplicate key value violates unique constraint \"u_pkey\"", false, false},
      {"null value in column \"n\" of relation \"u\" violates not-null constraint", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CoreError e = pg_error(c.message);
    EXPECT_EQ(e.kind(), CoreError::Kind::Storage);
    EXPECT_EQ(e.store_condition().lasting, c.lasting);
    EXPECT_EQ(e.store_condition().unavailable, c.unavailable);
    EXPECT_EQ(pg_store_condition(c.message), e.store_condition());
  }
}

// The server's own errors carry the judgement.
TEST_F(PgConnTest, ServerErrorsCarryTheirStoreCondition) {
  auto missing = conn().exec("SELECT * FROM no_such_relation_here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().store_condition(), (StoreCondition{.lasting = true})) << missing.error().text();
  ASSERT_TRUE(conn().exec("CREATE TABLE c (k text PRIMARY KEY)"));
  ASSERT_TRUE(conn().exec("INSERT INTO c VALUES ('a')"));
  auto duplicate = conn().exec("INSERT INTO c VALUES ('a')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().store_condition(), (StoreCondition{.integrity = true})) << duplicate.error().text();
  auto cut = conn().exec("SET statement_timeout = 50; SELECT pg_sleep(5)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().store_condition(), (StoreCondition{.unavailable = true})) << cut.error().text();
}

// Two transactions that each hold a row the other then waits for: the
// server breaks the deadlock by failing one of them, whose error says the
// whole transaction was undone and may be made again (conflict), and
// nothing else of the condition.
TEST_F(PgConnTest, ALostDeadlockIsAConflict) {
  ASSERT_TRUE(conn().exec("CREATE TABLE d (k int PRIMARY KEY, n int NOT NULL)"));
  ASSERT_TRUE(conn().exec("INSERT INTO d VALUES (1, 0), (2, 0)"));
  PgSession other = connect_again();
  ASSERT_TRUE(conn().exec("BEGIN"));
  ASSERT_TRUE(other.conn.exec("BEGIN"));
  ASSERT_TRUE(conn().exec("UPDATE d SET n = 1 WHERE k = 1"));
  ASSERT_TRUE(other.conn.exec("UPDATE d SET n = 2 WHERE k = 2"));
  auto second = std::async(std::launch::async, [&] { return other.conn.exec("UPDATE d SET n = 2 WHERE k = 1"); });
  auto first = conn().exec("UPDATE d SET n = 1 WHERE k = 2");
  auto waited = second.get();
  ASSERT_NE(static_cast<bool>(first), static_cast<bool>(waited)) << "the server failed exactly one of the two";
  const CoreError& lost = first ? waited.error() : first.error();
  EXPECT_EQ(lost.text(), "deadlock detected");
  EXPECT_EQ(lost.store_condition(), (StoreCondition{.conflict = true}));
  ASSERT_TRUE(conn().exec("ROLLBACK"));
  ASSERT_TRUE(other.conn.exec("ROLLBACK"));
}

TEST_F(PgConnTest, TracksTransactions) {
  EXPECT_FALSE(conn().in_transaction());
  ASSERT_TRUE(conn().exec("BEGIN"));
  EXPECT_TRUE(conn().in_transaction());
  EXPECT_FALSE(conn().exec("SELECT nope"));
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().exec("ROLLBACK"));
  EXPECT_FALSE(conn().in_transaction());
}

TEST(PgConnConnectTest, FailureNeverShowsThePassword) {
  // Nothing listens on port 1; the error comes from the client library.
  auto conn = PgConn::connect("postgresql://someone:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=2");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(conn.error().text().find("s3cr3t-pw"), std::string::npos) << conn.error().text();
  EXPECT_NE(conn.error().text().find("127.0.0.1"), std::string::npos) << conn.error().text();
}

TEST(PgConnConnectTest, AuthenticationFailureNeverShowsThePassword) {
  TARVON_REQUIRE_PG_URL();
  // The test cluster trusts loopback, so ask for a database that is missing.
  std::string url = testing_support::pg_test_url();
  url = url.substr(0, url.rfind('/')) + "/no_such_db_here";
  auto conn = PgConn::connect(url + "?password=hunter2-secret");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text().find("hunter2-secret"), std::string::npos) << conn.error().text();
  EXPECT_NE(conn.error().text().find("no_such_db_here"), std::string::npos) << conn.error().text();
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// Only the password field is masked: its text elsewhere in a message stays.
TEST(PgMaskPasswordsTest, MasksTheFieldNotItsText) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"postgres://u:p@127.0.0.1:1/db", "postgres://u:***@127.0.0.1:1/db"},
      {"connection to server at \"127.0.0.1\", port 1 failed", "connection to server at \"127.0.0.1\", port 1 failed"},
      {"bad url postgresql://u:127@127.0.0.1:5432/db here", "bad url postgresql://u:***@127.0.0.1:5432/db here"},
      {"postgres://u:a@b@host/db", "postgres://u:***@host/db"},
      {"postgres://u@host/db", "postgres://u@host/db"},
      {"postgres://host:5432/db", "postgres://host:5432/db"},
      {"postgres://:s@h", "postgres://:***@h"},
      {"host=h password=p port=1", "host=h password=*** port=1"},
      {"host=h password = 'a b\\' c' port=1", "host=h password = *** port=1"},
      {"no password here", "no password here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_passwords(c.text), c.masked) << c.text;
}

// The message for a refused port names the host and the port: a password
// that is also part of them leaves them readable.
TEST(PgMaskPasswordsTest, AConnectErrorKeepsAHostThatContainsThePassword) {
  for (const char* password : {"p", "1", "127", "0.0", "ort"}) {
    const std::string url = std::string("postgresql://u:") + password + "@127.0.0.1:1/db?connect_timeout=2";
    auto conn = PgConn::connect(url);
    ASSERT_FALSE(conn);
    const std::string text = conn.error().text();
    EXPECT_NE(text.find("connection refused by 127.0.0.1 port 1"), std::string::npos) << password << ": " << text;
    EXPECT_EQ(text.find("***"), std::string::npos) << password << ": " << text;
  }
}

}  // namespace
}  // namespace tarvon

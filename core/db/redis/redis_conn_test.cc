// One connection against real servers: the test server's database of the
// test's own for the ordinary commands, and a redis-server of the test's own
// where the test stops the server, flushes its scripts, sets a password or
// counts commands.
#include "core/db/redis/redis_conn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <string>

#include "core/base/call_deadline.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/stopped_process.h"

namespace tarvon {
namespace {

using testing_support::BusyScript;
using testing_support::OwnRedisServer;
using testing_support::stop_process;

using RedisConnTest = testing_support::RedisDbTest;

// How a failure names the server of `settings` after its text.
std::string at(const RedisSettings& settings) {
  if (settings.transport == RedisSettings::Transport::Unix) return " (at unix socket " + settings.path + ")";
  return " (at " + settings.host + ":" + std::to_string(settings.port) + ")";
}

// A connection to database 0 of the server `settings` name does not see
// `key`, which the test wrote on the database of its own.
void expect_unseen_on_database_zero(RedisSettings settings, const std::string& key) {
  settings.db = 0;
  auto zero = RedisConn::open(settings, RedisTimeouts{});
  ASSERT_TRUE(zero);
  auto there = zero->command({"EXISTS", key});
  ASSERT_TRUE(there);
  EXPECT_EQ(there->integer(), 0);
}

TEST_F(RedisConnTest, SelectsItsDatabaseAndSendsBinaryArguments) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_TRUE(conn->command({"SET", "k", bytes}));
  ASSERT_NO_FATAL_FAILURE(expect_unseen_on_database_zero(db_->settings(), "k"));
  auto got = conn->command({"GET", "k"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), bytes);
  EXPECT_TRUE(conn->peer_is_loopback());
}

// A call laid out whole before its write and one just too long for that,
// which is gathered instead, send the same bytes: every size of one value
// around the bound, behind a short command, comes back as it went.
TEST_F(RedisConnTest, AnInPlaceCallAroundTheWholeWriteBoundSendsItsBytesAsTheyAre) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  for (size_t len = RedisConn::kSmallCallBytes - 128; len <= RedisConn::kSmallCallBytes + 8; ++len) {
    std::string value(len, '\0');
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<char>((i + len) * 131 % 251);
    const std::vector<RedisCommand> cmds = {{"INCR", "sent"}, {"SET", "value", value}};
    auto replies = conn->pipeline_in_place(cmds);
    ASSERT_TRUE(replies) << len << ": " << replies.error().text;
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ((*replies)[0].integer(), static_cast<int64_t>(len - (RedisConn::kSmallCallBytes - 128) + 1));
    auto got = conn->command({"GET", "value"});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got->text() == value) << len;
  }
}

// A pipeline written in place sends each argument byte for byte: binary
// bytes, an empty argument, a value far larger than the socket's buffers,
// more arguments than one gathered write takes, and one command whose short
// arguments fill several of the write's slices around a long one written
// from where it is; the connection then goes on as before.
TEST_F(RedisConnTest, AnInPlacePipelineSendsEveryArgumentAsItIs) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string binary("a\0b\r\n\xff$*", 8);
  std::string large(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  std::vector<RedisCommand> cmds = {{"SET", "binary", binary}, {"SET", "empty", ""}, {"SET", "large", large}};
  for (int i = 0; i < 600; ++i) cmds.push_back({"RPUSH", "list", std::to_string(i)});
  constexpr int kMany = 120'000;
  const std::string middle(64 * 1024, 'm');
  RedisCommand many = {"RPUSH", "many"};
  for (int i = 0; i < kMany; ++i) {
    many.push_back("element-" + std::to_string(i) + "-of-the-long-command");
    if (i == kMany / 2) many.push_back(middle);
  }
  cmds.push_back(std::move(many));
  auto replies = conn->pipeline_in_place(cmds);
  ASSERT_TRUE(replies) << replies.error().text;
  ASSERT_EQ(replies->size(), cmds.size());
  EXPECT_EQ((*replies)[2].text(), "OK");
  EXPECT_EQ((*replies)[cmds.size() - 2].integer(), 600);
  EXPECT_EQ(replies->back().integer(), kMany + 1);
  const std::vector<RedisCommand> reads = {{"GET", "binary"},
                                           {"GET", "empty"},
                                           {"GET", "large"},
                                           {"LINDEX", "list", "599"},
                                           {"LINDEX", "many", std::to_string(kMany / 2)},
                                           {"LINDEX", "many", std::to_string(kMany / 2 + 1)},
                                           {"LINDEX", "many", "-1"}};
  auto got = conn->pipeline(reads);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)[0].text(), binary);
  EXPECT_EQ((*got)[1].text(), "");
  EXPECT_TRUE((*got)[2].text() == large);
  EXPECT_EQ((*got)[3].text(), "599");
  EXPECT_EQ((*got)[4].text(), "element-" + std::to_string(kMany / 2) + "-of-the-long-command");
  EXPECT_TRUE((*got)[5].text() == middle);
  EXPECT_EQ((*got)[6].text(), "element-" + std::to_string(kMany - 1) + "-of-the-long-command");
  EXPECT_FALSE(conn->failed());
}

// A pushed reply longer than one read of the socket (the reader takes 16 KiB
// a read) is waited for whole within the wait, not answered as none.
TEST_F(RedisConnTest, APushedReplyLongerThanOneReadIsReadWhole) {
  auto sub = RedisConn::open(db_->settings(), RedisTimeouts{});
  auto pub = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(sub && pub);
  // Channels are the server's, not a database's: the name is this test's.
  const std::string channel = "conn-test-long-push-" + std::to_string(db_->settings().db);
  ASSERT_TRUE(sub->send({"SUBSCRIBE", channel}));
  auto confirmed = sub->read_pushed(std::chrono::seconds(30));
  ASSERT_TRUE(confirmed && *confirmed);
  const std::string long_message(1 << 20, 'x');
  auto published = pub->command({"PUBLISH", channel, long_message});
  ASSERT_TRUE(published);
  ASSERT_EQ(published->integer(), 1);
  auto msg = sub->read_pushed(std::chrono::seconds(30));
  ASSERT_TRUE(msg);
  ASSERT_TRUE(*msg) << "a reply read in part was answered as no reply";
  ASSERT_EQ((*msg)->size(), 3u);
  EXPECT_EQ((*msg)->at(2).text().size(), long_message.size());
}

TEST_F(RedisConnTest, AnErrorReplyKeepsTheConnection) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->command({"SADD", "set", "x"}));
  auto wrong = conn->command({"GET", "set"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, RedisError::Kind::Reply);
  EXPECT_TRUE(wrong.error().is_reply_code("WRONGTYPE")) << wrong.error().text;
  EXPECT_TRUE(wrong.error().text.ends_with(at(db_->settings()))) << wrong.error().text;
  EXPECT_FALSE(wrong.error().breaks_connection());
  EXPECT_FALSE(conn->failed());
  EXPECT_TRUE(conn->usable());
  // A pipeline answers the error in its place, the others around it.
  std::vector<RedisCommand> cmds = {{"SET", "a", "1"}, {"INCR", "set"}, {"GET", "a"}};
  auto replies = conn->pipeline(cmds);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].text(), "OK");
  EXPECT_TRUE((*replies)[1].is_error());
  EXPECT_EQ((*replies)[2].text(), "1");
}

TEST_F(RedisConnTest, ATransactionChecksEveryElementOfItsReply) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->command({"SADD", "set", "x"}));
  std::vector<RedisCommand> ok = {{"SET", "a", "1"}, {"INCR", "a"}};
  auto exec = conn->transaction(ok);
  ASSERT_TRUE(exec) << exec.error().text;
  ASSERT_EQ(exec->size(), 2u);
  EXPECT_EQ(exec->at(1).integer(), 2);
  // An element that failed at run time fails the call; Redis ran the rest.
  std::vector<RedisCommand> runtime = {{"SET", "b", "1"}, {"INCR", "set"}, {"SET", "c", "1"}};
  auto failed = conn->transaction(runtime);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_reply_code("WRONGTYPE")) << failed.error().text;
  auto c = conn->command({"GET", "c"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text(), "1");
  // A command refused while queueing fails the call with its own error and
  // applies nothing.
  std::vector<RedisCommand> queued = {{"SET", "d", "1"}, {"NOSUCHCOMMAND"}};
  auto refused = conn->transaction(queued);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RedisError::Kind::Reply);
  EXPECT_NE(refused.error().text.find("unknown command"), std::string::npos) << refused.error().text;
  auto d = conn->command({"EXISTS", "d"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->integer(), 0);
  EXPECT_FALSE(conn->failed());
  // WATCH: a key written after the WATCH aborts EXEC, which answers nil.
  ASSERT_TRUE(conn->command({"WATCH", "w"}));
  auto other = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->command({"SET", "w", "theirs"}));
  std::vector<RedisCommand> mine = {{"SET", "w", "mine"}};
  auto aborted = conn->transaction(mine);
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(aborted->is_nil());
}

TEST_F(RedisConnTest, ScriptsRunByDigestAndReplyErrorsStayReplies) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn);
  const RedisScript echo("return {KEYS[1], ARGV[1], ARGV[2]}");
  EXPECT_EQ(echo.sha().size(), 40u);
  const std::vector<std::string> keys = {"k"};
  const std::vector<std::string> args = {"a", "b"};
  auto r = conn->eval(echo, keys, args);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->at(2).text(), "b");
  const RedisScript boom("return redis.error_reply('BOOM went the script')");
  auto e = conn->eval(boom, {}, {});
  ASSERT_FALSE(e);
  // Named once, though the call is made of several exchanges.
  EXPECT_EQ(e.error().text, "BOOM went the script" + at(db_->settings()));
  EXPECT_TRUE(e.error().is_reply_code("BOOM"));
  EXPECT_FALSE(conn->failed());
}

// Pipelined script calls come back in the order sent, an error reply among
// them a reply (the connection goes on); a write after the server closed
// the connection fails as a broken connection instead of raising SIGPIPE,
// which would end this test process (it keeps the signal's default).
TEST_F(RedisConnTest, PipelinedScriptsAnswerInOrderAndAClosedConnectionFailsTheWrite) {
  auto conn = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn);
  const RedisScript add("if ARGV[1] == 'x' then return redis.error_reply('BAD input') end return tonumber(ARGV[1]) + 1");
  ASSERT_TRUE(conn->load_script(add));
  const std::vector<std::vector<std::string>> args = {{"1"}, {"x"}, {"41"}};
  for (const auto& a : args) ASSERT_TRUE(conn->eval_send(add, {}, a));
  auto one = conn->receive();
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->integer(), 2);
  auto bad = conn->receive();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_reply_code("BAD"));
  auto last = conn->receive();
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ(last->integer(), 42);
  EXPECT_FALSE(conn->failed());

  auto id = conn->command({"CLIENT", "ID"});
  ASSERT_TRUE(id);
  auto other = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->command({"CLIENT", "KILL", "ID", std::to_string(id->integer())}));
  // Large enough that the kernel meets the server's reset within the write.
  const std::vector<std::string> big = {std::string(size_t{8} << 20, '7')};
  RedisResult<void> sent;
  for (int i = 0; i < 4 && sent; ++i) sent = conn->eval_send(add, {}, big);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().breaks_connection()) << sent.error().text;
  EXPECT_TRUE(conn->failed());
}

// What a failure says of the store: the connection's own failures and the
// server's answers that it cannot serve now make it unavailable; a
// command's or a script's error reply does not; nothing lasts.
TEST(RedisStoreConditionTest, EachFailureIsJudged) {
  struct Case {
    RedisError error;
    bool unavailable;
    bool broke = false;
  };
  const Case cases[] = {
      {{RedisError::Kind::Io, "I/O error: Connection refused (connecting to 127.0.0.1:1)"}, true, true},
      {{RedisError::Kind::Io, "I/O error: write failed"}, true, true},
      {{RedisError::Kind::Eof, "connection closed by the server"}, true, true},
      // A wait that ran out is no broken connection, whatever its words.
      {{RedisError::Kind::Timeout, "timed out: no answer within 200 ms (Resource temporarily unavailable)"}, true},
      {RedisError::reply("LOADING Redis is loading the dataset in memory"), true},
      {RedisError::reply("BUSY Redis is busy running a script"), true},
      {RedisError::reply("MASTERDOWN Link with MASTER is down"), true},
      {RedisError::reply("TRYAGAIN Multiple keys request during rehashing of slot"), true},
      {RedisError::reply("READONLY You can't write against a read only replica."), true},
      {RedisError::reply("ERR user_script:1: bad argument"), false},
      // An error reply is the server's answer, even one that reads like a connection's failure.
      {RedisError::reply("ERR I/O error: connection closed by the server"), false},
      {RedisError::reply("WRONGTYPE Operation against a key holding the wrong kind of value"), false},
      {RedisError::type("unexpected reply: EXEC answered nil"), false},
      {RedisError::client("TLS connections (rediss://) are not supported by this build"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(c.error.store_condition(), (StoreCondition{.unavailable = c.unavailable, .connection_broke = c.broke}));
  }
}

// A server that is not there makes the store unavailable; the connection
// fails as one that broke (another connection may be made).
TEST(RedisStoreConditionTest, AConnectionThatCannotBeMadeSaysSo) {
  auto s = parse_redis_url("redis://127.0.0.1:1/0");
  ASSERT_TRUE(s);
  auto conn = RedisConn::open(*s, RedisTimeouts{});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().store_condition(), (StoreCondition{.unavailable = true, .connection_broke = true}))
      << conn.error().text;
}

TEST(RedisUrlConnectTest, TlsIsRefusedBeforeAnythingIsSent) {
  auto s = parse_redis_url("rediss://:hunter2@127.0.0.1:1");
  ASSERT_TRUE(s);
  auto conn = RedisConn::open(*s, RedisTimeouts{});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, RedisError::Kind::Client);
  EXPECT_EQ(conn.error().text.find("hunter2"), std::string::npos);
}

// A connection that cannot be made says where it was tried, so an operator
// sees which server or socket is missing; the user and the password of the
// URL never show.
TEST(RedisUrlConnectTest, AFailedConnectionNamesWhereItWasTriedAndNoSecret) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"redis://alice:hunter2@127.0.0.1:1/0", "I/O error: Connection refused (connecting to 127.0.0.1:1)"},
      {"redis://:hunter2@[::1]:1", "(connecting to [::1]:1)"},
      {"unix://alice:hunter2@/nonexistent-dir/redis.sock?db=3",
       "I/O error: No such file or directory (connecting to unix socket /nonexistent-dir/redis.sock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = parse_redis_url(c.url);
    ASSERT_TRUE(s);
    auto conn = RedisConn::open(*s, RedisTimeouts{});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().breaks_connection());
    const std::string& text = conn.error().text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

// A host or socket path too long for a message is cut short the way every
// message shows a long value.
TEST(RedisUrlConnectTest, ALongHostOrSocketPathIsCutShort) {
  RedisSettings host;
  host.host = std::string(100000, 'h');
  RedisSettings path;
  path.transport = RedisSettings::Transport::Unix;
  path.path = "/" + std::string(100000, 's');
  RedisSettings quoted;
  quoted.transport = RedisSettings::Transport::Unix;
  quoted.path = "/no'such\ndir/redis.sock";
  const std::pair<RedisSettings, std::string> cases[] = {
      {host, "(connecting to '" + std::string(64, 'h') + "'... (100005 bytes))"},
      {path, "(connecting to unix socket '/" + std::string(63, 's') + "'... (100001 bytes))"},
      {quoted, "(connecting to unix socket '/no\\'such\\x0adir/redis.sock')"},
  };
  for (const auto& [settings, where] : cases) {
    auto conn = RedisConn::open(settings, RedisTimeouts{});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text.ends_with(where)) << conn.error().text.substr(0, 300);
    EXPECT_LT(conn.error().text.size(), 300u);
  }
}

// A stopped server fails a call at the connection's timeout: a command
// waiting for its answer, and a pipeline written in place whose write the
// server stopped taking part way. Either spends the connection, so that it
// is never used out of step.
TEST(OwnRedisServerTest, AStoppedServerFailsTheCallAfterTheReadTimeout) {
  const std::vector<RedisCommand> large = {{"SET", "k", std::string(64 * 1024 * 1024, 'x')}};
  // The call's error, none when it succeeded.
  auto error_of = [](const auto& r) { return r ? std::optional<RedisError>() : std::optional(r.error()); };
  const struct {
    const char* name;
    std::function<std::optional<RedisError>(RedisConn&)> call;
    const char* says;
  } cases[] = {
      {"command", [&](RedisConn& c) { return error_of(c.command({"PING"})); }, "timed out: no answer within 200 ms"},
      {"in-place write", [&](RedisConn& c) { return error_of(c.pipeline_in_place(large)); },
       "timed out: could not write within 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = OwnRedisServer::start();
    ASSERT_TRUE(server) << server.error();
    RedisTimeouts t;
    t.io = std::chrono::milliseconds(200);
    auto conn = RedisConn::open((*server)->settings(), t);
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE(conn->command({"PING"}));
    ASSERT_TRUE(stop_process((*server)->pid()));
    const std::optional<RedisError> e = c.call(*conn);
    ::kill((*server)->pid(), SIGCONT);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, RedisError::Kind::Timeout) << e->text;
    EXPECT_TRUE(e->text.starts_with(c.says)) << e->text;
    EXPECT_TRUE(e->text.ends_with(at((*server)->settings()))) << e->text;
    EXPECT_TRUE(conn->failed());
    // Spent: the next call fails at once instead of reading a late reply.
    auto after = conn->command({"PING"});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().breaks_connection());
    EXPECT_TRUE(after.error().text.ends_with(at((*server)->settings()))) << after.error().text;
  }
}

// On a thread with a call deadline a call ends at that deadline, long before
// the read timeout, and spends the connection; one made while the server
// answers gets its replies the same way as without a deadline, also once
// the deadline has passed.
TEST(OwnRedisServerTest, AStoppedServerFailsABoundedCallAtItsDeadline) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto conn = RedisConn::open((*server)->settings(), RedisTimeouts{});  // a 30 s read timeout
  ASSERT_TRUE(conn) << conn.error().text;
  auto stop = std::make_shared<CallDeadline>();
  const ScopedCallDeadline bounded(stop);
  const std::vector<RedisCommand> three = {{"SET", "k", "v"}, {"GET", "k"}, {"PING"}};
  auto replies = conn->pipeline(three);
  ASSERT_TRUE(replies) << replies.error().text;
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[1].text(), "v");
  const RedisScript echo("return ARGV[1]");
  const std::vector<std::string> args = {"x"};
  auto ran = conn->eval(echo, {}, args);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->text(), "x");
  {
    // A call made after its deadline passed is still answered by a server that answers at once.
    auto passed = std::make_shared<CallDeadline>();
    passed->set_at_most(std::chrono::steady_clock::now());
    const ScopedCallDeadline late(passed);
    auto answered = conn->command({"PING"});
    EXPECT_TRUE(answered) << answered.error().text;
  }
  ASSERT_TRUE(stop_process((*server)->pid()));
  stop->set_at_most(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  auto r = conn->command({"PING"});
  ::kill((*server)->pid(), SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RedisError::Kind::Timeout) << r.error().text;
  EXPECT_TRUE(r.error().text.starts_with("timed out: no answer by the call's deadline")) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(at((*server)->settings()))) << r.error().text;
  EXPECT_TRUE(conn->failed());
  auto after = conn->command({"PING"});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().breaks_connection());
}

// A round that tries again on a new connection once its bound cut the
// first call gets a second cut after the reply grace alone: its message
// tells how long the round went unanswered, from the first cut wait on.
TEST(OwnRedisServerTest, ACutCallTellsTheWaitOfItsRoundNotOfItsLastReply) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto first = RedisConn::open((*server)->settings(), RedisTimeouts{});
  auto second = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(stop_process((*server)->pid()));
  const auto began = std::chrono::steady_clock::now();
  const ScopedCallDeadline round(began + std::chrono::milliseconds(400));
  auto cut = first->command({"PING"});
  auto again = second->command({"PING"});
  ::kill((*server)->pid(), SIGCONT);
  ASSERT_FALSE(cut);
  ASSERT_FALSE(again);
  const std::string& text = again.error().text;
  const std::string head = "timed out: no answer by the call's deadline (waited ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const int64_t waited = std::stoll(text.substr(head.size()));
  EXPECT_GE(waited, 400) << text;
  const auto since_began = std::chrono::steady_clock::now() - began;
  EXPECT_LE(waited, std::chrono::duration_cast<std::chrono::milliseconds>(since_began).count()) << text;
}

TEST(OwnRedisServerTest, AFlushedScriptIsLoadedOnceAndRunsAgain) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto conn = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn);
  const RedisScript add("return tonumber(ARGV[1]) + 1");
  const std::vector<std::string> args = {"41"};
  auto first = conn->eval(add, {}, args);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->integer(), 42);
  ASSERT_TRUE(conn->command({"SCRIPT", "FLUSH"}));
  ASSERT_TRUE(conn->command({"CONFIG", "RESETSTAT"}));
  auto again = conn->eval(add, {}, args);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->integer(), 42);
  auto stats = conn->command({"INFO", "commandstats"});
  ASSERT_TRUE(stats);
  const std::string text(stats->text());
  EXPECT_NE(text.find("cmdstat_script|load:calls=1,"), std::string::npos) << text;
}

// A BUSY reply is waited out: a command, a pipeline and a transaction sent
// while another client's script runs are answered once it ends (it ends
// once the server has refused them, so each was refused first); a
// transaction under WATCH, which the server discards for BUSY (ending the
// WATCH), answers nil as when a watched key changed; a call with a deadline
// gives up at it with the BUSY reply, the connection kept.
TEST(OwnRedisServerTest, ABusyServerIsWaitedOutWithinTheCallsDeadline) {
  auto server = OwnRedisServer::start({"--busy-reply-threshold", "50"});
  ASSERT_TRUE(server) << server.error();
  const RedisSettings settings = (*server)->settings();
  auto conn = RedisConn::open(settings, RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  {
    BusyScript script(**server, {"set"});
    ASSERT_TRUE(script.started());
    auto set = conn->command({"SET", "a", "1"});
    EXPECT_TRUE(set) << set.error().text;
  }
  {
    BusyScript script(**server, {"get"});
    ASSERT_TRUE(script.started());
    const std::vector<RedisCommand> two = {{"INCR", "a"}, {"GET", "a"}};
    auto replies = conn->pipeline(two);
    ASSERT_TRUE(replies) << replies.error().text;
    EXPECT_EQ((*replies)[1].text(), "2");
  }
  {
    BusyScript script(**server, {"exec"});
    ASSERT_TRUE(script.started());
    const std::vector<RedisCommand> one = {{"INCR", "a"}};
    auto exec = conn->transaction(one);
    ASSERT_TRUE(exec) << exec.error().text;
    ASSERT_FALSE(exec->is_nil());
    EXPECT_EQ(exec->at(0).integer(), 3);
  }
  {
    ASSERT_TRUE(conn->command({"WATCH", "a"}));
    BusyScript script(**server, {"exec"});
    ASSERT_TRUE(script.started());
    const std::vector<RedisCommand> one = {{"SET", "a", "watched"}};
    auto exec = conn->transaction(one);
    ASSERT_TRUE(exec) << exec.error().text;
    EXPECT_TRUE(exec->is_nil());
  }
  auto a = conn->command({"GET", "a"});
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->text(), "3");
  {
    // The script outlasts the deadline (it runs until killed); the
    // deadline leaves a loaded server time to answer BUSY.
    BusyScript script(**server);
    ASSERT_TRUE(script.started());
    const ScopedCallDeadline bounded(std::chrono::milliseconds(5000));
    auto set = conn->command({"SET", "b", "1"});
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().is_reply_code("BUSY")) << set.error().text;
    EXPECT_FALSE(conn->failed());
  }
  auto b = conn->command({"EXISTS", "b"});
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->integer(), 0);
}

TEST(OwnRedisServerTest, AuthenticatesWithoutShowingThePassword) {
  auto server = OwnRedisServer::start({"--requirepass", "s3cret-pw"});
  ASSERT_TRUE(server) << server.error();
  RedisSettings s = (*server)->settings();
  s.db = 2;
  auto none = RedisConn::open(s, RedisTimeouts{});
  ASSERT_FALSE(none);  // SELECT without AUTH is refused
  EXPECT_EQ(none.error().kind, RedisError::Kind::Reply);
  EXPECT_EQ(none.error().text, "NOAUTH Authentication required. (SELECT 2, the URL's db)" + at(s));
  s.password = "wrong-pw";
  s.user = "alice";
  auto wrong = RedisConn::open(s, RedisTimeouts{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text,
            "WRONGPASS the server refused AUTH: wrong user name or password, or a disabled user" + at(s));
  s.user.reset();
  s.password = "s3cret-pw";
  auto right = RedisConn::open(s, RedisTimeouts{});
  ASSERT_TRUE(right) << right.error().text;
  ASSERT_TRUE(right->command({"SET", "k", "v"}));
  expect_unseen_on_database_zero(s, "k");
}

}  // namespace
}  // namespace tarvon

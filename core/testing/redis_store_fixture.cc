/*
 * Sets up what a Redis test needs before its body runs and turns failed raw commands into test
 * failures. Each SetUp goes in a fixed order, the database or server first, then the raw
 * connection, then the store, because the later steps take their address from the first. Raw
 * commands share conn_, while stores are opened separately from a URL.
 */
#include "core/testing/redis_store_fixture.h"

namespace tarvon::testing_support {

void RedisDbTest::SetUp() {
  TARVON_REQUIRE_REDIS_URL();
  auto db = RedisTestDb::claim();
  ASSERT_TRUE(db) << db.error();
  db_ = std::move(*db);
  conn_.emplace(db_->connect());
}

RedisReply RedisDbTest::run(const RedisCommand& c) {
  auto r = conn_->command(c);
  EXPECT_TRUE(r) << c.front() << ": " << r.error().text;
  return std::move(*r);
}

void RedisDbTest::transaction(const std::vector<RedisCommand>& cmds) {
  auto r = conn_->transaction(cmds);
  ASSERT_TRUE(r) << r.error().text;
}

// Nil means that the key or the member is missing, so nullopt stays distinct from a score of 0.
std::optional<double> RedisDbTest::zscore(const std::string& key, const std::string& member) {
  auto r = run({"ZSCORE", key, member});
  if (r.is_nil()) return std::nullopt;
  return std::stod(std::string(r.text()));
}

std::map<std::string, std::string> RedisDbTest::hash(const std::string& key) {
  RedisReply r = run({"HGETALL", key});
  std::map<std::string, std::string> out;
  // HGETALL answers with a flat list of field, value, field, value: four elements give pairs at 0
  // and 2.
  for (size_t i = 0; i + 1 < r.size(); i += 2) out[std::string(r.at(i).text())] = std::string(r.at(i + 1).text());
  return out;
}

int64_t RedisDbTest::server_ms() {
  RedisReply t = run({"TIME"});
  // TIME gives seconds and the microseconds within that second: 1700000000 and 123456 become
  // 1700000000123.
  return std::stoll(std::string(t.at(0).text())) * 1000 + std::stoll(std::string(t.at(1).text())) / 1000;
}

std::optional<RedisStorage> RedisDbTest::open_store() const {
  auto store = RedisStorage::open(db_->url(), std::string(kRedisKeyPrefix));
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return std::nullopt;
  return std::move(*store);
}

std::vector<std::string> RedisDbTest::in_processes(
    int n, const std::function<int(const ChildProcess&, RedisStorage&)>& body) const {
  const ChildRun run = run_store_processes(*db_, n, body);
  for (size_t i = 0; i < run.exits.size(); ++i) EXPECT_EQ(run.exits[i], kChildDone) << "child process " << i;
  return run.lines;
}

void OwnRedisServerTest::SetUp() {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  server_ = std::move(*server);
  auto conn = RedisConn::open(server_->settings(), RedisTimeouts{});
  ASSERT_TRUE(conn) << conn.error().text;
  conn_.emplace(std::move(*conn));
  auto store = RedisStorage::open("unix://" + server_->socket_path(), std::string(kRedisKeyPrefix));
  ASSERT_TRUE(store) << store.error().message();
  store_.emplace(std::move(*store));
}

void RedisStoreTest::SetUp() {
  RedisDbTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that call; without this check
  // open_store could run with db_ still null.
  if (IsSkipped() || HasFatalFailure()) return;
  auto store = open_store();
  ASSERT_TRUE(store);
  store_.emplace(std::move(*store));
}

ChildRun run_store_processes(const RedisTestDb& db, int n,
                             const std::function<int(const ChildProcess&, RedisStorage&)>& body) {
  const std::string url = db.url();
  return run_store_processes(
      n, [&url] { return RedisStorage::open(url, std::string(kRedisKeyPrefix)); }, body);
}

ChildRun run_store_bodies(const RedisTestDb& db, const std::vector<std::function<int(RedisStorage&)>>& bodies) {
  // One child per body keeps child.index() within the vector.
  return run_store_processes(db, static_cast<int>(bodies.size()), [&bodies](const ChildProcess& child, RedisStorage& store) {
    return bodies[static_cast<size_t>(child.index())](store);
  });
}

}  // namespace tarvon::testing_support

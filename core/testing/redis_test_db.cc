#include "core/testing/redis_test_db.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace tarvon::testing_support {
namespace {

// A claim outlives any one test; a killed test's lapses after this.
constexpr const char* kClaimSeconds = "900";

RedisResult<RedisConn> connect_db(RedisSettings s, int64_t db) {
  s.db = db;
  return RedisConn::open(s, RedisTimeouts{});
}

}  // namespace

std::expected<std::unique_ptr<RedisTestDb>, std::string> RedisTestDb::claim() {
  auto base = parse_redis_url(redis_test_url());
  if (!base) return std::unexpected(base.error());
  auto admin = connect_db(*base, 0);
  if (!admin) return std::unexpected(admin.error().text);
  auto count_reply = admin->command({"CONFIG", "GET", "databases"});
  if (!count_reply || count_reply->size() != 2) return std::unexpected(std::string("CONFIG GET databases failed"));
  const int64_t count = std::stoll(std::string(count_reply->at(1).text()));
  // Start at a random database so parallel tests rarely race for one.
  std::random_device rd;
  const int64_t start = count > 1 ? 1 + static_cast<int64_t>(rd() % static_cast<uint32_t>(count - 1)) : 1;
  for (int64_t i = 0; i + 1 < count; ++i) {
    const int64_t db = 1 + (start - 1 + i) % (count - 1);
    auto set = admin->command({"SET", "tarvon-test:db:" + std::to_string(db), std::to_string(::getpid()), "NX",
                               "EX", kClaimSeconds});
    if (!set) return std::unexpected(set.error().text);
    if (set->is_nil()) continue;
    std::unique_ptr<RedisTestDb> claimed(new RedisTestDb(*base, db));
    auto conn = connect_db(*base, db);
    if (!conn) return std::unexpected(conn.error().text);
    if (auto f = conn->command({"FLUSHDB"}); !f) return std::unexpected(f.error().text);
    return claimed;
  }
  return std::unexpected(std::string("every logical database of the Redis test server is claimed"));
}

RedisTestDb::~RedisTestDb() {
  if (auto conn = connect_db(base_, db_)) (void)conn->command({"FLUSHDB"});
  if (auto admin = connect_db(base_, 0)) (void)admin->command({"DEL", "tarvon-test:db:" + std::to_string(db_)});
}

RedisSettings RedisTestDb::settings() const {
  RedisSettings s = base_;
  s.db = db_;
  return s;
}

std::string redis_test_url() { return test_server_url("TARVON_TEST_REDIS_URL"); }

std::string RedisTestDb::url() const {
  RedisSettings s = settings();
  // The test server has no password: the redacted form is the URL itself.
  return s.redacted();
}

RedisConn RedisTestDb::connect() const {
  auto conn = connect_db(base_, db_);
  if (!conn) std::abort();
  return std::move(*conn);
}

}  // namespace tarvon::testing_support

#include <hiredis/hiredis.h>

#include <chrono>

namespace tarvon::testing_support {

std::expected<std::unique_ptr<OwnRedisServer>, std::string> OwnRedisServer::start(std::vector<std::string> extra) {
  std::unique_ptr<OwnRedisServer> server(new OwnRedisServer());
  const std::string& dir = server->process_.dir();
  if (dir.empty()) return std::unexpected(std::string("mkdtemp failed"));
  server->socket_ = dir + "/redis.sock";
  server->args_ = {"redis-server", "--port",        "0",  "--unixsocket", server->socket_,
                   "--save",       "",              "--appendonly", "no", "--dir",
                   dir,            "--daemonize",   "no"};
  server->args_.insert(server->args_.end(), extra.begin(), extra.end());
  if (auto ran = server->run(); !ran) return std::unexpected(std::move(ran.error()));
  return server;
}

void OwnRedisServer::stop() { process_.stop(SIGKILL); }

std::expected<void, std::string> OwnRedisServer::restart() {
  stop();
  return run();
}

std::expected<void, std::string> OwnRedisServer::run() {
  const RedisSettings s = settings();
  // Any answer will do: a server with a password refuses the PING.
  const auto answers = [&s] {
    auto conn = RedisConn::open(s, RedisTimeouts{});
    if (!conn) return false;
    auto pong = conn->command({"PING"});
    return pong || pong.error().kind == RedisError::Kind::Reply;
  };
  switch (process_.start(args_, answers, 500, std::chrono::milliseconds(10))) {
    case ServerProcess::Start::Ready:
      return {};
    case ServerProcess::Start::NoFork:
      return std::unexpected(std::string("fork failed"));
    case ServerProcess::Start::Exited:
      return std::unexpected(std::string("redis-server exited at start"));
    case ServerProcess::Start::NoAnswer:
      break;
  }
  return std::unexpected(std::string("redis-server did not answer on its socket"));
}

RedisSettings OwnRedisServer::settings() const {
  RedisSettings s;
  s.transport = RedisSettings::Transport::Unix;
  s.path = socket_;
  return s;
}

namespace {

// Spins until the rejected calls INFO counts for the commands named in
// ARGV have grown since it began (with none named, until killed). Reads
// only, so that SCRIPT KILL may end it.
constexpr const char* kBusyScript = R"lua(
local function refused()
  if #ARGV == 0 then return 0 end
  local stats = redis.call('INFO', 'commandstats')
  local n = 0
  for _, name in ipairs(ARGV) do
    n = n + tonumber(string.match(stats, 'cmdstat_' .. name .. ':[^\r\n]*rejected_calls=(%d+)') or '0')
  end
  return n
end
local from = refused()
while refused() == from do end
return 1
)lua";

// A reply of `ctx` to `argv`, freed when dropped; null when the connection
// failed.
std::unique_ptr<redisReply, void (*)(void*)> call(redisContext* ctx, const std::vector<std::string>& argv) {
  std::vector<const char*> words;
  std::vector<size_t> lens;
  for (const std::string& w : argv) {
    words.push_back(w.data());
    lens.push_back(w.size());
  }
  return {static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(words.size()), words.data(), lens.data())),
          freeReplyObject};
}

}  // namespace

BusyScript::BusyScript(const OwnRedisServer& server, std::vector<std::string> until_refused)
    : socket_(server.socket_path()) {
  thread_ = std::thread([this, names = std::move(until_refused)] {
    // No timeout: the script's answer comes when it ends, however long.
    if (redisContext* ctx = redisConnectUnix(socket_.c_str()); ctx != nullptr) {
      if (ctx->err == 0) {
        std::vector<std::string> argv = {"EVAL", kBusyScript, "0"};
        argv.insert(argv.end(), names.begin(), names.end());
        auto reply = call(ctx, argv);
        ended_of_itself_ = reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
      }
      redisFree(ctx);
    }
    done_ = true;
  });
}

BusyScript::~BusyScript() { kill_and_join(); }

bool BusyScript::started() const {
  redisContext* probe = redisConnectUnix(socket_.c_str());
  bool busy = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (probe != nullptr && probe->err == 0 && !busy && !done_ && std::chrono::steady_clock::now() < give_up) {
    auto r = call(probe, {"PING"});
    busy = r != nullptr && r->type == REDIS_REPLY_ERROR && std::string_view(r->str, r->len).starts_with("BUSY");
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (probe != nullptr) redisFree(probe);
  return busy;
}

bool BusyScript::finished() {
  kill_and_join();
  return ended_of_itself_;
}

void BusyScript::kill_and_join() {
  if (!thread_.joinable()) return;
  // A kill sent before the script began finds the server not busy (and a
  // script that began after it would spin on): it is sent until the
  // script's caller has its answer.
  redisContext* killer = redisConnectUnix(socket_.c_str());
  while (!done_ && killer != nullptr && killer->err == 0) {
    (void)call(killer, {"SCRIPT", "KILL"});
    if (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killer != nullptr) redisFree(killer);
  thread_.join();
}

}  // namespace tarvon::testing_support

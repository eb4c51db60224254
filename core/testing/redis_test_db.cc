#include "core/testing/redis_test_db.h"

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

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarvon::testing_support {

std::expected<std::unique_ptr<OwnRedisServer>, std::string> OwnRedisServer::start(std::vector<std::string> extra) {
  std::unique_ptr<OwnRedisServer> server(new OwnRedisServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvon-redis-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  server->dir_ = tmpl;
  server->socket_ = tmpl + "/redis.sock";
  std::vector<std::string> args = {"redis-server", "--port",        "0",  "--unixsocket", server->socket_,
                                   "--save",       "",              "--appendonly", "no", "--dir",
                                   tmpl,           "--daemonize",   "no"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    // The server's chatter stays out of the test's output.
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  server->pid_ = pid;
  RedisSettings s = server->settings();
  for (int i = 0; i < 500; ++i) {
    // Any answer will do: a server with a password refuses the PING.
    if (auto conn = RedisConn::open(s, RedisTimeouts{}); conn) {
      auto pong = conn->command({"PING"});
      if (pong || pong.error().kind == RedisError::Kind::Reply) return server;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return std::unexpected(std::string("redis-server exited at start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("redis-server did not answer on its socket"));
}

OwnRedisServer::~OwnRedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

RedisSettings OwnRedisServer::settings() const {
  RedisSettings s;
  s.transport = RedisSettings::Transport::Unix;
  s.path = socket_;
  return s;
}

}  // namespace tarvon::testing_support

/*
 * Gives a test a random key prefix on the shared Redis server, and writes, counts and finally
 * deletes keys under it. Each operation opens a short-lived connection from the environment's URL
 * and closes it on return, so the object holds nothing but its prefix. Counting and cleanup both
 * go through the same SCAN walk, which reports separately whether it reached the end.
 */
#include "core/testing/redis_test_keys.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace tarvon::testing_support {
namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Lengths travel with the words, so values may hold spaces or zero bytes. Null means the
// connection failed; a refusal by the server is a non-null reply of type error, so callers check
// both.
Reply command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

// "redis://host:port/db": a connection on that logical database, or null.
Context connect(const std::string& url) {
  constexpr std::string_view kScheme = "redis://";
  if (url.rfind(kScheme, 0) != 0) return nullptr;
  std::string rest = url.substr(kScheme.size());
  std::string db = "0";
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    if (slash + 1 < rest.size()) db = rest.substr(slash + 1);
    rest.resize(slash);
  }
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  const size_t colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  const int port = colon == std::string::npos ? 6379 : std::atoi(rest.c_str() + colon + 1);
  Context c(redisConnectWithTimeout(host.c_str(), port, timeval{5, 0}));
  // hiredis reports a failed connect through err on a non-null context, so both are checked.
  if (!c || c->err) return nullptr;
  Reply selected = command(c.get(), {"SELECT", db});
  if (!selected || selected->type == REDIS_REPLY_ERROR) return nullptr;
  return c;
}

// Every key under `prefix`, walked with SCAN (never KEYS: the server stays
// responsive for the other tests).
std::vector<std::string> keys_under(redisContext* c, const std::string& prefix, bool* ok) {
  std::vector<std::string> out;
  std::string cursor = "0";
  *ok = false;
  // A batch may be empty before the walk is over; only a returned cursor of "0" ends it. Leaving
  // early keeps *ok false, which marks the list as partial.
  do {
    Reply r = command(c, {"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return out;
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* batch = r->element[1];
    for (size_t i = 0; i < batch->elements; ++i) out.emplace_back(batch->element[i]->str, batch->element[i]->len);
  } while (cursor != "0");
  *ok = true;
  return out;
}

}  // namespace

std::string redis_test_url() {
  const char* url = std::getenv("TARVON_TEST_REDIS_URL");
  return url ? url : "";
}

RedisTestKeys::RedisTestKeys() {
  std::random_device rd;
  // The closing colon keeps one prefix from covering another: "tarvon-test:40:7:" does not match
  // keys of "tarvon-test:40:71:".
  prefix_ = "tarvon-test:" + std::to_string(getpid()) + ":" + std::to_string(rd()) + ":";
}

RedisTestKeys::~RedisTestKeys() {
  Context c = connect(redis_test_url());
  if (!c) return;
  bool ok = false;
  for (const std::string& key : keys_under(c.get(), prefix_, &ok)) (void)command(c.get(), {"DEL", key});
}

bool RedisTestKeys::put(const std::string& suffix, const std::string& value) const {
  Context c = connect(redis_test_url());
  if (!c) return false;
  Reply r = command(c.get(), {"SET", prefix_ + suffix, value});
  return r && r->type == REDIS_REPLY_STATUS;
}

long long RedisTestKeys::count() const { return redis_key_count(prefix_); }

long long redis_key_count(const std::string& prefix) {
  Context c = connect(redis_test_url());
  if (!c) return -1;
  bool ok = false;
  const auto keys = keys_under(c.get(), prefix, &ok);
  // A partial walk gives -1 rather than a count that is too low.
  return ok ? static_cast<long long>(keys.size()) : -1;
}

}  // namespace tarvon::testing_support

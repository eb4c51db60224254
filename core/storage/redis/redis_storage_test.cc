// Opening the Redis store on the test server's database of the test's own:
// the URL and connection errors, the version check, the namespace-index
// backfill and its marker, and the operations this store answers already.
// Store behaviours shared with the other stores are in the conformance
// suite.
#include "core/storage/redis/redis_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/storage.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {


Job job_of(const std::string& id, std::optional<std::string> ns) {
  Job j = testing::minimal_job(id, "default", "t", 1700000000000);
  j.ns = std::move(ns);
  return j;
}

// Opening is what these tests check: the database and its raw connection
// only, each test opens its store itself.
class RedisStorageTest : public testing_support::RedisDbTest {
 protected:
  // A missing key reads as "<nil>", which keeps it apart from a key that holds an empty string. A
  // failed command gives the same text, but has then already failed the test through EXPECT_TRUE.
  std::string get(const std::string& key) {
    auto r = conn_->command({"GET", key});
    EXPECT_TRUE(r);
    return r && !r->is_nil() ? std::string(r->text()) : "<nil>";
  }
  // SMEMBERS promises no order, so the members are sorted to let a test compare them with a fixed
  // list.
  std::vector<std::string> members(const std::string& key) {
    auto r = conn_->command({"SMEMBERS", key});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    // Testing r in the loop condition keeps a failed command from being dereferenced; the list
    // then stays empty.
    for (size_t i = 0; r && i < r->size(); ++i) out.emplace_back(r->at(i).text());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A live job as enqueue leaves it in "jobs:all" (its index entry only).
  void stage(const Job& j, bool with_document = true) {
    // Has to be the prefix that the tests pass to open, or the store would look under other keys
    // than the staged ones.
    const RedisKeys k("tarvon:");
    // Without the document the id stays in the index alone, like an entry whose job is gone.
    if (with_document) run({"SET", k.job(j.id), write_job_fields(j)});
    // The score is the negated creation time, so that Redis's ascending order puts the newest
    // first: a job created at 1000 scores -1000 and sorts before one created at 500, which scores
    // -500.
    run({"ZADD", k.jobs_all(), std::to_string(-j.created_at), j.id});
  }
};

// Stages one job with a namespace, one without and one id that has no document, then checks what
// the walk files. The last must neither fail the open nor reach the billing set.
TEST_F(RedisStorageTest, OpeningBackfillsTheNamespaceIndexOnce) {
  stage(job_of("id-billing", "billing"));
  stage(job_of("id-default", std::nullopt));
  stage(job_of("id-gone", "billing"), false);
  auto store = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(get("tarvon:jobs:by_ns:backfilled"), "1");
  // The key carries the length of the namespace before its name, so "billing" becomes 7:billing
  // and "x", further down, 1:x. A job without a namespace is filed under a plain "-".
  EXPECT_EQ(members("tarvon:jobs:by_ns:7:billing"), std::vector<std::string>{"id-billing"});
  EXPECT_EQ(members("tarvon:jobs:by_ns:-"), std::vector<std::string>{"id-default"});
  // The PING'd connection waits in the pool for the first operation.
  EXPECT_EQ(store->pool().idle_count(), 1u);
  // With the marker set a second open walks nothing.
  stage(job_of("id-later", "billing"));
  // id-later was written behind the store's back and is in no namespace set, so a second walk
  // would show up as an extra member of the billing set.
  auto again = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(members("tarvon:jobs:by_ns:7:billing"), std::vector<std::string>{"id-billing"});
}

TEST_F(RedisStorageTest, ADocumentThatDoesNotDecodeFailsTheOpenAndLeavesNoMarker) {
  stage(job_of("id-ok", std::nullopt));
  // Valid JSON that has an id but no queue, so the failure comes from decoding the job and not
  // from parsing the text.
  run({"SET", "tarvon:job:id-bad", "{\"id\":\"id-bad\"}"});
  run({"ZADD", "tarvon:jobs:all", "-1", "id-bad"});
  auto store = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(testing_support::failed_with(store, CoreError::Kind::Json, "missing field `queue`"));
  // The marker must be missing here: had the failed open set it, the next one would skip the walk
  // and leave the jobs unindexed.
  EXPECT_EQ(get("tarvon:jobs:by_ns:backfilled"), "<nil>");
  // Mended, the next open walks again and finishes.
  run({"SET", "tarvon:job:id-bad", write_job_fields(job_of("id-bad", "x"))});
  auto mended = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(members("tarvon:jobs:by_ns:1:x"), std::vector<std::string>{"id-bad"});
}

// A connection that cannot be made is a config error, its prefix exact
// ("config error: Redis connection error: "); a server that is not there
// is away (the store marks it unavailable), not a setting's fault. None
// shows the password.
TEST_F(RedisStorageTest, OpeningFailsWithErrorsThatNameTheCauseAndHideThePassword) {
  const struct {
    std::string url;
    bool unavailable;
    std::string message;
  } cases[] = {
      {"redis://:hunter2@127.0.0.1:notaport/0", false, "config error: Redis connection error: Redis URL did not parse"},
      {"http://hunter2@h", false, "config error: Redis connection error: Redis URL did not parse"},
      {"rediss://:hunter2@127.0.0.1:6379/0", false, "config error: Redis connection error: TLS connections (rediss://)"},
      {"redis://:hunter2@127.0.0.1:1/0", true, "config error: Redis connection error: I/O error: Connection refused"},
  };
  // Only the last case dials: the first two fail on the URL itself and the third on its TLS
  // scheme. The last relies on nothing listening on port 1 of the loopback address, and is the
  // only one to be marked unavailable.
  for (const auto& c : cases) {
    auto store = RedisStorage::open(c.url, "tarvon:");
    ASSERT_FALSE(store) << c.url;
    EXPECT_EQ(store.error().kind(), CoreError::Kind::Config) << c.url;
    EXPECT_EQ(store.error().store_condition().unavailable, c.unavailable) << c.url;
    EXPECT_EQ(store.error().message().substr(0, c.message.size()), c.message) << store.error().message();
    // Searches the whole message, as the comparison above covers only its beginning.
    EXPECT_EQ(store.error().message().find("hunter2"), std::string::npos) << store.error().message();
  }
}

// Feeds INFO text straight to the check, so no server is needed. 10.0.0 shows that the major
// version is compared as a number, since as text "10" sorts before "7". A version that is absent
// or not a number is refused as well.
TEST(RedisServerVersionTest, ServersOlderThanSevenAreRefused) {
  const struct {
    std::string info;
    bool ok;
  } cases[] = {
      {"# Server\r\nredis_version:7.0.15\r\nredis_mode:standalone\r\n", true},
      {"redis_version:7.2.4\r\n", true},
      {"redis_version:10.0.0", true},
      {"# Server\r\nredis_version:6.2.14\r\n", false},
      {"redis_version:5.0.7\r\n", false},
      {"# Server\r\nredis_mode:standalone\r\n", false},
      {"redis_version:seven\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = check_redis_server_info(c.info, "127.0.0.1:6379");
    EXPECT_EQ(r.has_value(), c.ok) << c.info;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    }
  }
  // The second argument says where the server is and ends up unchanged in the closing "(at ...)",
  // for a host and port here and for a socket path below.
  auto old = check_redis_server_info("redis_version:6.2.14\r\n", "127.0.0.1:6379");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "config error: Redis server 6.2.14 is too old: the Redis store needs Redis 7.0 or later (it sends "
            "SINTERCARD) (at 127.0.0.1:6379)");
  auto none = check_redis_server_info("# Server\r\nredis_mode:standalone\r\n", "unix socket /run/r.sock");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "config error: Redis version check failed: INFO server names no redis_version (at unix socket "
            "/run/r.sock)");
}

TEST_F(RedisStorageTest, TheFrontMigratesNothingAndStillChecksTheFloor) {
  auto store = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  const Storage front = redis_front(*store);
  EXPECT_FALSE(front.capabilities().schema);
  auto report = front.migrate();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->schemaless);
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->archived_jobs, 0u);
  // The same front has just migrated without complaint. The refusal after this write shows that
  // the floor is read at each migrate and not once when the front is built.
  ASSERT_TRUE(front.set_setting("contract:min_sdk", "3"));
  auto type = conn_->command({"TYPE", "tarvon:dashboard:settings"});
  ASSERT_TRUE(type);
  EXPECT_EQ(type->text(), "hash");
  auto refused = front.migrate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::ContractTooOld);
}

TEST_F(RedisStorageTest, AnErrorReplyIsARedisErrorAndKeepsTheConnection) {
  auto store = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  // Puts a plain string where the settings hash belongs, which makes Redis answer a hash command
  // with WRONGTYPE.
  run({"SET", "tarvon:dashboard:settings", "not a hash"});
  auto r = store->get_setting("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Redis);
  EXPECT_EQ(r.error().message().rfind("redis error: WRONGTYPE", 0), 0u) << r.error().message();
  // An error reply is a complete reply, so the connection is still in step with the server and
  // goes back to the pool instead of being closed.
  EXPECT_EQ(store->pool().idle_count(), 1u);
  // The string has to go first, or the write would meet the same WRONGTYPE.
  run({"DEL", "tarvon:dashboard:settings"});
  EXPECT_TRUE(store->set_setting("k", "v"));
}

TEST_F(RedisStorageTest, AnOperationAfterTheServerDroppedItsConnectionGetsAFreshOne) {
  auto store = RedisStorage::open(db_->url(), "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->set_setting("k", "v"));
  int64_t id = -1;
  {
    // The inner scope returns the lease before the kill, so that the connection whose id was read
    // is the one lying idle in the pool when get_setting asks for one.
    auto lease = store->acquire_connection();
    ASSERT_TRUE(lease);
    auto r = lease->command({"CLIENT", "ID"});
    ASSERT_TRUE(r);
    id = r->integer();
  }
  run({"CLIENT", "KILL", "ID", std::to_string(id)});
  // The first call after the kill must succeed: the caller sees neither the dropped connection nor
  // an error to retry on.
  auto v = store->get_setting("k");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "v");
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

TEST(RedisStorageOwnServerTest, AUserRefusedInfoStillOpensOverAUnixSocket) {
  // The user may run every command except INFO, so the server cannot be asked for its version.
  // Opening still has to succeed, unlike with an INFO answer that names no version, which the
  // check refuses.
  auto server = testing_support::OwnRedisServer::start(
      {"--user", "app", "on", ">app-pw", "~*", "&*", "+@all", "-info"});
  ASSERT_TRUE(server) << server.error();
  const std::string url = "unix://app:app-pw@" + (*server)->socket_path() + "?db=3";
  auto store = RedisStorage::open(url, "tarvon:");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->set_setting("k", "v"));
  // Same socket, wrong password: the refusal is a config error, and its text must not repeat the
  // password.
  auto wrong = RedisStorage::open("unix://app:not-it@" + (*server)->socket_path(), "tarvon:");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(wrong.error().message().find("not-it"), std::string::npos) << wrong.error().message();
}

}  // namespace
}  // namespace tarvon

// The upgrade of a worker registry of layout version 3, where a worker was
// named by its id alone ("worker:<id>" listed in "workers:all"): each moves
// to the name of its namespace and id, keeps every field, and the store
// then tells the workers of two namespaces under one id apart.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using RedisWorkerUpgradeTest = testing_support::RedisStoreTest;

std::set<std::string> members(RedisReply r) {
  std::set<std::string> out;
  for (size_t i = 0; i < r.size(); ++i) out.emplace(r.at(i).text());
  return out;
}

TEST_F(RedisWorkerUpgradeTest, AVersion3RegistryMovesEachWorkerToItsNamespaceAndId) {
  const RedisKeys& k = keys();
  // As version 3 wrote them: the `namespace` field holds the segment.
  const std::vector<std::string> named = {"queues", "q1", "status", "draining", "last_heartbeat", "1234",
                                          "threads", "4", "hostname", "host-1", "namespace", "1:x"};
  RedisCommand named_hset = {"HSET", k.worker_v3("h1")};
  named_hset.insert(named_hset.end(), named.begin(), named.end());
  transaction({named_hset,
               {"HSET", k.worker_v3("plain"), "queues", "default", "status", "active", "last_heartbeat", "99",
                "namespace", "-"},
               {"HSET", k.worker_v3("old"), "queues", "default", "status", "active", "last_heartbeat", "7"},
               {"SADD", k.workers_all_v3(), "h1", "plain", "old", "listed-only"},
               {"SET", k.keyspace_version(), "3"}});

  auto opened = open_store();
  ASSERT_TRUE(opened);
  EXPECT_EQ(run({"GET", k.keyspace_version()}).text(), std::to_string(kRedisKeyspaceVersion));
  EXPECT_EQ(members(run({"SMEMBERS", k.workers_registry()})), (std::set<std::string>{"1:x:h1", "-:plain", "-:old"}));
  EXPECT_EQ(run({"EXISTS", k.workers_all_v3()}).integer(), 0);
  for (const char* id : {"h1", "plain", "old"}) EXPECT_EQ(run({"EXISTS", k.worker_v3(id)}).integer(), 0) << id;
  std::map<std::string, std::string> moved = hash(k.worker(std::string("x"), "h1"));
  EXPECT_EQ(moved.at("status"), "draining");
  EXPECT_EQ(moved.at("last_heartbeat"), "1234");
  EXPECT_EQ(moved.at("hostname"), "host-1");

  // The upgraded store reads and writes them by namespace and id: a worker
  // of namespace y under the same id is another worker.
  auto x = opened->list_workers(std::string("x"));
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_EQ(x->size(), 1u);
  EXPECT_EQ(x->front().worker_id, "h1");
  EXPECT_EQ(x->front().threads, 4);
  EXPECT_EQ(opened->list_workers(std::nullopt).value().size(), 2u);
  ASSERT_TRUE(opened->take_worker_entry(testing::full_worker_registration("h1", "y"), std::nullopt));
  EXPECT_EQ(opened->worker_heartbeat("h1", std::nullopt, std::string("x")).value(), std::optional<bool>(true));
  EXPECT_EQ(opened->worker_heartbeat("h1", std::nullopt, std::string("y")).value(), std::optional<bool>(false));
  EXPECT_EQ(opened->list_worker_beats().value().size(), 4u);

  // Opening again moves nothing.
  ASSERT_TRUE(open_store());
  EXPECT_EQ(members(run({"SMEMBERS", k.workers_registry()})),
            (std::set<std::string>{"1:x:h1", "1:y:h1", "-:plain", "-:old"}));
}

// A member that does not read as a worker is left out of every listing.
TEST(RedisWorkerMemberTest, AMemberReadsBackAsItsNamespaceAndId) {
  struct Case {
    std::string member;
    std::optional<WorkerMember> read;
  };
  const Case cases[] = {
      {"-:h1", WorkerMember{std::nullopt, "h1"}},
      {"1:x:h1", WorkerMember{"x", "h1"}},
      {"3:a:b:h:1", WorkerMember{"a:b", "h:1"}},
      {"0::h1", WorkerMember{"", "h1"}},
      {"-:", WorkerMember{std::nullopt, ""}},
      {"h1", std::nullopt},
      {"9:x:h1", std::nullopt},
      {"1:xh1", std::nullopt},
      {":x:h1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = parse_worker_member(c.member);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.member;
    if (!read) continue;
    EXPECT_EQ(read->ns, c.read->ns) << c.member;
    EXPECT_EQ(read->id, c.read->id) << c.member;
    EXPECT_EQ(worker_member(read->ns, read->id), c.member);
  }
}

}  // namespace
}  // namespace tarvon

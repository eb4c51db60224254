// The rule of which run owns a worker's entry is written twice: the SQL
// stores' workers_run_predicate and the Redis scripts' run_owns helper.
// One table of cases holds the two to the same answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/predicates.h"
#include "core/storage/redis/lua_file.h"
#include "core/storage/redis/store_script.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/test_db.h"

namespace tarvon {
namespace {

using Opt = std::optional<std::string>;

struct OwnsCase {
  const char* name;
  Opt stored_token;     // what the entry records (none: no field, NULL)
  Opt stored_identity;
  Opt token;            // the run's (none: a run without a token)
  Opt identity;
  bool owns;
};

constexpr const char* kAbsent = "\x01";  // ARGV's stand-in for a field the hash lacks

const OwnsCase kCases[] = {
    {"same token, no identity", "t1", std::nullopt, "t1", std::nullopt, true},
    {"same token and identity", "t1", "i1", "t1", "i1", true},
    {"another token", "t2", "i1", "t1", "i1", false},
    {"another identity", "t1", "i2", "t1", "i1", false},
    {"an identity where none is stored", "t1", std::nullopt, "t1", "i1", false},
    {"none where one is stored", "t1", "i1", "t1", std::nullopt, false},
    {"a run without a token", "t1", std::nullopt, std::nullopt, std::nullopt, false},
    {"an entry without a token", std::nullopt, std::nullopt, "t1", std::nullopt, false},
    {"neither has a token", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
};

// The SQL predicate's answer over a one-row table of the entry's columns.
bool sql_owns(const OwnsCase& c) {
  testing_support::SqliteTestDb db;
  EXPECT_TRUE(db.exec("CREATE TABLE workers (run_token TEXT, process_identity TEXT)"));
  const auto literal = [](const Opt& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
  EXPECT_TRUE(db.exec("INSERT INTO workers VALUES (" + literal(c.stored_token) + ", " + literal(c.stored_identity) +
                      ")"));
  const WorkerProcess run{std::nullopt, std::nullopt, c.identity, c.token};
  return db.run(sql::select_from(sql::Table::workers, {sql::fixed("1")}, sql::workers_run_predicate(run))) == 1;
}

class RunOwnsTest : public testing_support::RedisDbTest {};

TEST_F(RunOwnsTest, TheLuaHelperAnswersAsTheSqlPredicate) {
  const LuaFile* run_owns = nullptr;
  for (const LuaFile* f : redis_lua::all_files()) {
    if (std::string_view(f->path).ends_with("/run_owns.lua")) run_owns = f;
  }
  ASSERT_NE(run_owns, nullptr);
  static constexpr LuaFile probe{"core/storage/redis/coord/run_owns_probe.lua",
                                 "-- KEYS: none\n-- ARGV: token, identity, stored_token, stored_identity\n",
                                 "local absent = '\\1'\n"
                                 "local stored_token = ARGV[3] ~= absent and ARGV[3] or nil\n"
                                 "local stored_identity = ARGV[4] ~= absent and ARGV[4] or nil\n"
                                 "if run_owns(ARGV[1], ARGV[2], stored_token, stored_identity) then return 1 end\n"
                                 "return 0\n",
                                 1};
  const StoreScript script({run_owns, &probe});
  for (const OwnsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = conn_->command({"EVAL", std::string(script.text()), "0", c.token.value_or(""),
                                 c.identity.value_or(""), c.stored_token.value_or(kAbsent),
                                 c.stored_identity.value_or(kAbsent)});
    ASSERT_TRUE(reply) << script.located(reply.error().text);
    EXPECT_EQ(reply->integer() == 1, c.owns);
    EXPECT_EQ(sql_owns(c), c.owns);
  }
}

}  // namespace
}  // namespace tarvon

// The claim's verdict on a candidate is the engine's rule
// (classify_candidate) for the SQL stores and the Redis helper
// candidate_verdict for the claim script, which adds the one test a ready
// index needs: a job not due yet by this clock is no candidate. One table of
// cases holds the two to the same answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/claim_loop.h"
#include "core/storage/redis/lua_file.h"
#include "core/storage/redis/store_script.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

struct VerdictCase {
  const char* name;
  int64_t scheduled_at;
  std::optional<int64_t> expires_at;
  bool has_deps;
  bool blocked;  // its blocked_by set is there
  int64_t now;
  std::string_view want;
};

constexpr int64_t kNow = 1'700'000'000'000;

const VerdictCase kCases[] = {
    {"due, nothing else", kNow - 5, std::nullopt, false, false, kNow, "take"},
    {"due at exactly now", kNow, std::nullopt, false, false, kNow, "take"},
    {"not due yet", kNow + 1, std::nullopt, false, false, kNow, "later"},
    {"not due and expired: not due first", kNow + 1, kNow - 1, true, true, kNow, "later"},
    {"past its expiry", kNow - 5, kNow - 1, false, false, kNow, "expire"},
    {"expiring at exactly now", kNow - 5, kNow, false, false, kNow, "take"},
    {"expiring later", kNow - 5, kNow + 1, false, false, kNow, "take"},
    {"expired and blocked: expiry first", kNow - 5, kNow - 1, true, true, kNow, "expire"},
    {"waits on a dependency", kNow - 5, std::nullopt, true, true, kNow, "block"},
    {"dependencies all released", kNow - 5, std::nullopt, true, false, kNow, "take"},
    {"a set without the flag is not read", kNow - 5, std::nullopt, false, true, kNow, "take"},
    {"blocked, expiring later", kNow - 5, kNow + 1, true, true, kNow, "block"},
    {"a time before the epoch", -10, -2, false, false, -1, "expire"},
};

// The engine's answer: a job not due is no candidate (store.h, "The
// candidate rule"); a due one gets classify_candidate's verdict.
std::string_view engine_verdict(const VerdictCase& c) {
  if (c.scheduled_at > c.now) return "later";
  const ClaimCandidate candidate{.expires_at = c.expires_at, .dependencies_complete = !(c.has_deps && c.blocked)};
  switch (classify_candidate(candidate, c.now)) {
    case CandidateVerdict::Expire:
      return "expire";
    case CandidateVerdict::Block:
      return "block";
    case CandidateVerdict::Take:
      return "take";
  }
  return "none";
}

class CandidateVerdictTest : public testing_support::RedisDbTest {};

TEST_F(CandidateVerdictTest, TheLuaHelperAnswersAsTheEngine) {
  const LuaFile* verdict = nullptr;
  for (const LuaFile* f : redis_lua::all_files()) {
    if (std::string_view(f->path).ends_with("/candidate_verdict.lua")) verdict = f;
  }
  ASSERT_NE(verdict, nullptr);
  static constexpr LuaFile probe{"core/storage/redis/jobs/claim/candidate_verdict_probe.lua",
                                 "-- KEYS: job\n-- ARGV: scheduled_at, expires_at (\"\" for none), has_deps, now\n",
                                 "local job = KEYS[1]\n"
                                 "local at, exp, now_ms = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[4])\n"
                                 "return candidate_verdict(at, exp, ARGV[3] == '1', job, now_ms)\n",
                                 1};
  const StoreScript script({verdict, &probe});
  const std::string job = "tarvon:job:verdict";
  for (const VerdictCase& c : kCases) {
    SCOPED_TRACE(c.name);
    run({"DEL", job + ":blocked_by"});
    if (c.blocked) run({"SADD", job + ":blocked_by", "dependency"});
    auto reply = conn_->command({"EVAL", std::string(script.text()), "1", job, std::to_string(c.scheduled_at),
                                 c.expires_at ? std::to_string(*c.expires_at) : "", c.has_deps ? "1" : "0",
                                 std::to_string(c.now)});
    ASSERT_TRUE(reply) << script.located(reply.error().text);
    EXPECT_EQ(reply->text(), c.want);
    EXPECT_EQ(engine_verdict(c), c.want);
  }
}

}  // namespace
}  // namespace tarvon

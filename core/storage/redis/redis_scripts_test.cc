// Every Lua script of the Redis store against its packer and a real server:
// the script loads (SCRIPT LOAD compiles it; a syntax error fails here with
// the .lua file and line it is on), the KEYS and ARGV its file's header
// names are the names its packer writes, in order, and the script reads no
// KEYS or ARGV position beyond the ones named. Every .lua file is a script
// of exactly one packer or a shared file that reads no position of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/admin/redis_scripts_admin.h"
#include "core/storage/redis/coord/redis_coord_scripts.h"
#include "core/storage/redis/coord/redis_worker_scripts.h"
#include "core/storage/redis/jobs/claim/redis_exec_claim_scripts.h"
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/keys/redis_upgrade.h"
#include "core/storage/redis/lua_file.h"
#include "core/storage/redis/records/redis_record_scripts.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/steps/redis_step_scripts.h"
#include "core/storage/redis/store_script.h"
#include "core/storage/redis/topics/redis_topic_scripts.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::RedisDbTest;

// One packer: its script, and the names it writes.
struct ScriptCase {
  const StoreScript& script;
  std::vector<std::string> keys;
  std::vector<std::string> args;
};

template <class Call>
ScriptCase script_case() {
  ScriptArgs names = ScriptArgs::recording();
  Call{}.pack(names);
  return {Call::script(), names.key_names(), names.arg_names()};
}

std::vector<ScriptCase> all_cases() {
  return {
      script_case<EnqueueCall>(),
      script_case<UniqueLookupCall>(),
      script_case<UniqueReleaseCall>(),
      script_case<DebounceLookupCall>(),
      script_case<DebounceInsertCall>(),
      script_case<DebounceSlideCall>(),
      script_case<LinkSliceCall>(),
      script_case<SettleSliceCall>(),
      script_case<UnlinkSliceCall>(),
      script_case<ClaimDueCall>(),
      script_case<JobClaimCall>(),
      script_case<ExecClaimsCall>(),
      script_case<ExecReclaimCall>(),
      script_case<ExecSettleCall>(),
      script_case<ExecPurgeCall>(),
      script_case<ExecFenceCall>(),
      script_case<GuardedMoveCall>(),
      script_case<GuardedMovesCall>(),
      script_case<GuardedPendingMoveCall>(),
      script_case<PlacePendingCall>(),
      script_case<CompletionCall>(),
      script_case<JobErrorsPurgeCall>(),
      script_case<DeadLetterMoveCall>(),
      script_case<ProgressPatchCall>(),
      script_case<CancelFlagCall>(),
      script_case<ReleaseForgottenCall>(),
      script_case<PlaceUnindexedCall>(),
      script_case<IndexErrorsCall>(),
      script_case<RunStepCall>(),
      script_case<SleepStepCall>(),
      script_case<AuditAppendCall>(),
      script_case<LockAcquireCall>(),
      script_case<LockExtendCall>(),
      script_case<LockReleaseCall>(),
      script_case<LockExpireCall>(),
      script_case<TokenBucketCall>(),
      script_case<SettingCasCall>(),
      script_case<WorkerHeartbeatCall>(),
      script_case<WorkerStampCall>(),
      script_case<WorkerRekeyCall>(),
      script_case<WorkerStatusCall>(),
      script_case<WorkerReapCall>(),
      script_case<LeaseMessagesCall>(),
      script_case<DeliveryStateCall>(),
      script_case<WorkflowNodeFieldCall>(),
      script_case<WorkflowNodeSetCall>(),
      script_case<WorkflowFanOutOutcomeCall>(),
      script_case<WorkflowCreateDefinitionCall>(),
      script_case<WorkflowRunStateCall>(),
      script_case<WorkflowFinishRunCall>(),
      script_case<WorkflowInsertNodesCall>(),
      script_case<WorkflowStartFanOutCall>(),
      script_case<WorkflowSettleNodeCall>(),
      script_case<WorkflowRunNodesCall>(),
      script_case<WorkflowSkipPendingCall>(),
      script_case<WorkflowLinkJobCall>(),
      script_case<WorkflowStartCompensationCall>(),
      script_case<WorkflowDiscardSubmissionCall>(),
  };
}

// The names a header line "-- KEYS: a, b," (continued on the comment lines
// after it while a line ends in ",") lists; none when the header has no
// such line. "none" is the empty list.
std::optional<std::vector<std::string>> header_names(std::string_view header, std::string_view label) {
  const std::string head = "-- " + std::string(label) + ":";
  const size_t at = header.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  std::string text;
  size_t from = at + head.size();
  while (true) {
    const size_t end = header.find('\n', from);
    std::string line(header.substr(from, end - from));
    line.erase(0, line.find_first_not_of(' '));
    text += line;
    if (end == std::string_view::npos || line.empty() || line.back() != ',') break;
    from = end + 1;
    if (header.substr(from, 2) != "--") break;
    from += 2;
    text += ' ';
  }
  std::vector<std::string> out;
  if (text == "none") return out;
  std::regex name(R"([^,\s]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The highest literal position the code reads of `table` (KEYS or ARGV):
// `table[<digits>]` and `table[<digits> + ...]`; 0 when none.
int highest_position(std::string_view code, std::string_view table) {
  const std::string text(code);
  const std::regex index(std::string(table) + R"(\[\s*(\d+)\s*[\]+])");
  int out = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), index); it != std::sregex_iterator(); ++it) {
    out = std::max(out, std::stoi((*it)[1].str()));
  }
  return out;
}

bool is_list(const std::string& name) { return name.ends_with("..."); }

// The single (non-list) names, and whether every list comes after them.
int single_count(const std::vector<std::string>& names, bool& lists_last) {
  int singles = 0;
  bool seen_list = false;
  lists_last = true;
  for (const std::string& n : names) {
    if (is_list(n)) {
      seen_list = true;
    } else {
      if (seen_list) lists_last = false;
      ++singles;
    }
  }
  return singles;
}

class RedisScriptsTest : public RedisDbTest {};

TEST_F(RedisScriptsTest, EveryScriptLoadsAndReadsWhatItsPackerNames) {
  for (const ScriptCase& c : all_cases()) {
    const LuaFile& own = c.script.own();
    SCOPED_TRACE(std::string(own.path));
    auto loaded = conn_->command({"SCRIPT", "LOAD", c.script.text()});
    ASSERT_TRUE(loaded) << c.script.located(loaded.error().text);
    EXPECT_EQ(loaded->text(), c.script.sha());

    const auto keys = header_names(own.header, "KEYS");
    const auto args = header_names(own.header, "ARGV");
    ASSERT_TRUE(keys) << "the header names no KEYS (\"-- KEYS: none\" for none)";
    ASSERT_TRUE(args) << "the header names no ARGV (\"-- ARGV: none\" for none)";
    EXPECT_EQ(*keys, c.keys) << "KEYS of the header against the packer's";
    EXPECT_EQ(*args, c.args) << "ARGV of the header against the packer's";

    bool lists_last = true;
    const int single_keys = single_count(*keys, lists_last);
    EXPECT_TRUE(lists_last) << "a KEYS list before a single key";
    const int single_args = single_count(*args, lists_last);
    EXPECT_TRUE(lists_last) << "an ARGV list before a single argument";
    EXPECT_LE(highest_position(own.text, "KEYS"), single_keys) << "a KEYS position the header does not name";
    EXPECT_LE(highest_position(own.text, "ARGV"), single_args) << "an ARGV position the header does not name";
  }
}

TEST_F(RedisScriptsTest, EveryLuaFileIsOneScriptOrSharedWithoutPositions) {
  std::map<const LuaFile*, int> scripts;
  std::set<const LuaFile*> used;
  for (const ScriptCase& c : all_cases()) {
    ++scripts[&c.script.own()];
    for (const LuaFile* f : c.script.files()) used.insert(f);
  }
  ASSERT_FALSE(redis_lua::all_files().empty());
  for (const LuaFile* f : redis_lua::all_files()) {
    SCOPED_TRACE(std::string(f->path));
    EXPECT_TRUE(used.contains(f)) << "no script joins this file";
    const bool declares = header_names(f->header, "KEYS") || header_names(f->header, "ARGV");
    if (scripts.contains(f)) {
      EXPECT_EQ(scripts[f], 1) << "the script of more than one packer";
    } else {
      EXPECT_FALSE(declares) << "a script no packer runs";
      EXPECT_EQ(highest_position(f->text, "KEYS"), 0) << "a shared file reading a KEYS position";
      EXPECT_EQ(highest_position(f->text, "ARGV"), 0) << "a shared file reading an ARGV position";
    }
  }
}

// A compile error the server reports is named by the file and line it is
// on, past the shared files joined before it.
TEST_F(RedisScriptsTest, ServerErrorsNameTheFileAndLine) {
  static constexpr LuaFile shared{"core/storage/redis/shared_example.lua", "-- Shared: two lines.\n",
                                  "local function one() return 1 end\nlocal function two() return 2 end\n", 2};
  static constexpr LuaFile broken{"core/storage/redis/broken_example.lua", "-- KEYS: none\n-- ARGV: none\n",
                                  "local a = one()\nlocal b = = two()\nreturn a + b\n", 3};
  const StoreScript script({&shared, &broken});
  EXPECT_EQ(script.where(1), "core/storage/redis/shared_example.lua:2");
  EXPECT_EQ(script.where(3), "core/storage/redis/broken_example.lua:3");
  EXPECT_EQ(script.where(5), "core/storage/redis/broken_example.lua:5");
  auto loaded = conn_->command({"SCRIPT", "LOAD", script.text()});
  ASSERT_FALSE(loaded);
  const std::string located = script.located(loaded.error().text);
  EXPECT_NE(located.find("core/storage/redis/broken_example.lua:4:"), std::string::npos) << located;
  EXPECT_EQ(located.find("user_script"), std::string::npos) << located;
}

TEST(RedisScriptHeaderTest, NamesRunOnOverCommentLinesEndingInAComma) {
  EXPECT_EQ(header_names("-- what\n-- KEYS: a, b,\n--   c\n-- ARGV: none\n", "KEYS"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(header_names("-- KEYS: a, b,\n--   c\n-- ARGV: none\n", "ARGV"), std::vector<std::string>());
  EXPECT_EQ(header_names("-- ARGV: x, rest...\n", "KEYS"), std::nullopt);
  EXPECT_EQ(highest_position("ARGV[3] ARGV[12 + i] ARGV[i]", "ARGV"), 12);
  EXPECT_EQ(highest_position("KEYS[backlog] KEYS[3 * i - 1]", "KEYS"), 0);
}

}  // namespace
}  // namespace tarvon

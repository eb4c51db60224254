// Every Lua script of the Redis store against its packer and a real server:
// the script loads (SCRIPT LOAD compiles it; a syntax error fails here with
// the .lua file and line it is on), the KEYS and ARGV its file's header
// names are the names its packer writes, in order, and the script reads no
// KEYS or ARGV position beyond the ones named. Every .lua file is a script
// of exactly one packer or a shared file that reads no position of its own.
//
// The names hold from the call site to the Lua line: a packer is filled by
// designated fields (FilledByName: a positional brace list does not
// compile), and a script binds each name of its header to a local of that
// name once, at its top (`local id = ARGV[1]`, `local deps =
// list_from(ARGV, 7)`), reads KEYS and ARGV nowhere else, and reads every
// local it binds: a key or argument sent but never read fails here.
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
#include "core/storage/redis/jobs/claim/redis_scripts_claim.h"
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
#include "core/storage/redis/jobs/enqueue/redis_enqueue_one.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/lua_file.h"
#include "core/storage/redis/records/redis_record_scripts.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/steps/redis_step_scripts.h"
#include "core/storage/redis/store_script.h"
#include "core/storage/redis/topics/redis_topic_scripts.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/storage/redis/workflows/nodes/redis_node_scripts.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::RedisDbTest;
using testing_support::RedisStoreTest;

// The one script whose code is kept byte for byte, so it is held only to
// its header and its packer: tools that watch the server's script cache
// know node_field.lua by its digest, and a top of named locals would change
// it. The digest is checked here too, so the exception holds only while the
// text does.
constexpr std::string_view kKeptByDigest = "core/storage/redis/workflows/nodes/node_field.lua";
constexpr std::string_view kKeptDigest = "657a455f54e7730c0dd26357be099b6431e89e8d";

// A positional brace list of a packer does not compile: not even with its
// by_name member given first.
template <class T, class... A>
concept BracePositional = requires(A&&... a) { T{std::forward<A>(a)...}; };
static_assert(!BracePositional<UniqueReleaseCall, std::string, std::string>);
static_assert(!BracePositional<UniqueReleaseCall, NamedFields<UniqueReleaseCall>, std::string, std::string>);
static_assert(!BracePositional<PendingPlace, std::optional<std::string>, std::string>);
static_assert(BracePositional<UniqueReleaseCall>);
// The parts packers are made of are filled by name too.
static_assert(FilledByName<PendingPlace> && FilledByName<NewJobKeys> && FilledByName<NewJobArgs> &&
              FilledByName<DebounceScan> && FilledByName<GuardedMove> && FilledByName<StepCommitHead>);

// One packer: its script, the names it writes, and whether it is filled by
// name.
struct ScriptCase {
  const StoreScript& script;
  std::vector<std::string> keys;
  std::vector<std::string> args;
  bool by_name = false;
};

template <class Call>
ScriptCase script_case() {
  ScriptArgs names = ScriptArgs::recording();
  Call{}.pack(names);
  return {Call::script(), names.key_names(), names.arg_names(), FilledByName<Call>};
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
      script_case<CancelJobsCall>(),
      script_case<EndPendingCall>(),
      script_case<GuardedPendingMoveCall>(),
      script_case<PutBackClaimedCall>(),
      script_case<PlacePendingCall>(),
      script_case<StoreBatchCall>(),
      script_case<StoreOneJobCall>(),
      script_case<CheckOneJobCall>(),
      script_case<CompletionCall>(),
      script_case<JobErrorsPurgeCall>(),
      script_case<DeadLetterMoveCall>(),
      script_case<ProgressPatchCall>(),
      script_case<CancelFlagCall>(),
      script_case<HoldReadyCall>(),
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
      script_case<WorkerRekeyCall>(),
      script_case<DropEndedMarksCall>(),
      script_case<WorkerStatusCall>(),
      script_case<WorkerReapCall>(),
      script_case<WorkerDeregisterOwnCall>(),
      script_case<WorkerDrainOwnCall>(),
      script_case<WorkerTakeCall>(),
      script_case<WorkerBeatOwnCall>(),
      script_case<LeaseMessagesCall>(),
      script_case<DeliveryStateCall>(),
      script_case<WorkflowStepEndCall>(),
      script_case<WorkflowNodeFieldCall>(),
      script_case<WorkflowNodeSetCall>(),
      script_case<WorkflowFanOutOutcomeCall>(),
      script_case<WorkflowCreateDefinitionCall>(),
      script_case<WorkflowRunStateCall>(),
      script_case<WorkflowFinishRunCall>(),
      script_case<WorkflowInsertNodesCall>(),
      script_case<WorkflowStartFanOutCall>(),
      script_case<WorkflowSettleNodesCall>(),
      script_case<WorkflowRunNodesCall>(),
      script_case<WorkflowStrandedNodesCall>(),
      script_case<WorkflowRunsPageCall>(),
      script_case<WorkflowSkipPendingCall>(),
      script_case<WorkflowLinkJobCall>(),
      script_case<WorkflowStartCompensationCall>(),
      script_case<WorkflowDiscardSubmissionCall>(),
      script_case<WorkflowRunIndexFillCall>(),
      script_case<WorkflowRunIndexDropCall>(),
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

// `code` without its Lua comments, line by line.
std::vector<std::string> code_lines(std::string_view code) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < code.size()) {
    size_t end = code.find('\n', from);
    if (end == std::string_view::npos) end = code.size();
    std::string line(code.substr(from, end - from));
    if (const size_t c = line.find("--"); c != std::string::npos) line.erase(c);
    out.push_back(std::move(line));
    from = end + 1;
  }
  return out;
}

bool reads_tables(const std::string& line) {
  static const std::regex tables(R"(\b(KEYS|ARGV)\b)");
  return std::regex_search(line, tables);
}

// Whether `name` is read in `text`: named, not as a field (t.name), a
// table key or the target of an assignment (name = ...).
bool reads_name(const std::string& text, const std::string& name) {
  const std::regex read("(^|[^.\\w])" + name + R"(\b(?!\s*=[^=]))");
  return std::regex_search(text, read);
}

// One local a script's top binds: `local <name> = <value>`, the value
// reading KEYS or ARGV.
struct Binding {
  std::string name, value;
  size_t line = 0;
};

// What the top of `code` binds (its first lines, while each binds a local
// from KEYS or ARGV) and the problems of the named style against the
// header's `keys` and `args`: a name without its local, a local at another
// position or of the other table, a local the header does not name, KEYS or
// ARGV read past the top, and a local never read.
std::vector<std::string> named_style_problems(std::string_view code, const std::vector<std::string>& keys,
                                              const std::vector<std::string>& args) {
  const std::vector<std::string> lines = code_lines(code);
  static const std::regex local(R"(^local (\w+) = (.+)$)");
  std::map<std::string, Binding> top;
  size_t body = 0;
  for (; body < lines.size(); ++body) {
    std::smatch m;
    if (!reads_tables(lines[body]) || !std::regex_match(lines[body], m, local)) break;
    top[m[1].str()] = {m[1].str(), m[2].str(), body};
  }
  std::vector<std::string> problems;
  size_t named = 0;
  auto expect = [&](const std::vector<std::string>& names, std::string_view table) {
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name = names[i];
      const bool list = is_list(name), optional = name.ends_with('?');
      if (list) name.resize(name.size() - 3);
      if (optional) name.pop_back();
      auto it = top.find(name);
      if (it == top.end()) {
        problems.push_back(name + ": no local of that name at the top");
        continue;
      }
      ++named;
      const std::string& v = it->second.value;
      const std::string want = list       ? "list_from(" + std::string(table) + ","
                               : optional ? std::string(table) + "["
                                          : std::string(table) + "[" + std::to_string(i + 1) + "]";
      if (v.find(want) == std::string::npos) problems.push_back(name + ": bound to " + v + ", not " + want);
    }
  };
  expect(keys, "KEYS");
  expect(args, "ARGV");
  if (named != top.size()) problems.push_back("the top binds a local the header does not name");
  for (size_t i = body; i < lines.size(); ++i) {
    if (reads_tables(lines[i])) problems.push_back("KEYS or ARGV read past the top: " + lines[i]);
  }
  for (const auto& [name, b] : top) {
    std::string after;
    for (size_t i = b.line + 1; i < lines.size(); ++i) after += lines[i] + "\n";
    if (!reads_name(after, name)) problems.push_back(name + ": bound but never read");
  }
  return problems;
}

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
    EXPECT_TRUE(c.by_name) << "a packer not filled by name (no NamedFields by_name member)";
    if (own.path == kKeptByDigest) {
      EXPECT_EQ(c.script.sha(), kKeptDigest) << "the script kept by its digest changed";
    } else {
      for (const std::string& p : named_style_problems(own.text, c.keys, c.args)) ADD_FAILURE() << p;
    }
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
      for (const std::string& line : code_lines(f->text)) {
        EXPECT_FALSE(reads_tables(line)) << "a shared file reading KEYS or ARGV: " << line;
      }
    }
  }
}

// A script joins its own file last and, before it, each helper its header
// names and theirs, each once and after the helpers it uses itself; the
// write checks, where joined, come first, in reach of every other file.
TEST(RedisScriptJoin, EveryScriptJoinsWhatItsHeadersNameInTheirOrder) {
  for (const ScriptCase& c : all_cases()) {
    const std::vector<const LuaFile*>& files = c.script.files();
    SCOPED_TRACE(std::string(c.script.own().path));
    std::set<const LuaFile*> named{&c.script.own()};
    std::vector<const LuaFile*> walk{&c.script.own()};
    while (!walk.empty()) {
      const LuaFile* f = walk.back();
      walk.pop_back();
      for (const LuaFile* u : f->uses) {
        if (named.insert(u).second) walk.push_back(u);
      }
    }
    EXPECT_EQ(std::set<const LuaFile*>(files.begin(), files.end()), named);
    EXPECT_EQ(std::set<const LuaFile*>(files.begin(), files.end()).size(), files.size()) << "a file joined twice";
    for (size_t i = 0; i < files.size(); ++i) {
      for (const LuaFile* u : files[i]->uses) {
        const auto at = std::find(files.begin(), files.end(), u);
        EXPECT_LT(at - files.begin(), static_cast<std::ptrdiff_t>(i)) << files[i]->path << " before " << u->path;
      }
      if (std::string_view(files[i]->path).ends_with("/write_checks.lua")) {
        EXPECT_EQ(i, 0u);
      }
    }
  }
}

// A list a script names is every value of its KEYS or ARGV from where it
// starts, in order, whether it is shorter than one unpack, exactly that
// long, longer (the rest taken one by one), given a count or empty.
TEST_F(RedisScriptsTest, ListsOfEveryLengthKeepEachValueInOrder) {
  const LuaFile* list_from = nullptr;
  for (const LuaFile* f : redis_lua::all_files()) {
    if (std::string_view(f->path).ends_with("/list_from.lua")) list_from = f;
  }
  ASSERT_NE(list_from, nullptr);
  static constexpr LuaFile probe{"core/storage/redis/list_probe.lua", "-- KEYS: none\n-- ARGV: count, values...\n",
                                 "local count = tonumber(ARGV[1])\n"
                                 "local whole = list_from(ARGV, 2)\n"
                                 "local some = list_from(ARGV, 3, count)\n"
                                 "return {table.concat(whole, ','), table.concat(some, ','), #list_from(ARGV, 2, 0)}\n",
                                 1};
  const StoreScript script({list_from, &probe});
  for (const int n : {1, 3999, 4000, 4001, 4002, 10001}) {
    SCOPED_TRACE(n);
    std::vector<std::string> values;
    for (int i = 1; i <= n; ++i) values.push_back("v" + std::to_string(i));
    const int count = std::max(0, n - 2);
    std::vector<std::string> call{"EVAL", std::string(script.text()), "0", std::to_string(count)};
    call.insert(call.end(), values.begin(), values.end());
    auto reply = conn_->command(call);
    ASSERT_TRUE(reply) << script.located(reply.error().text);
    ASSERT_EQ(reply->size(), 3u);
    std::string whole, some;
    for (int i = 0; i < n; ++i) {
      whole += (i ? "," : "") + values[i];
      if (i >= 1 && i <= count) some += (i > 1 ? "," : "") + values[i];
    }
    EXPECT_EQ(reply->at(0).text(), whole);
    EXPECT_EQ(reply->at(1).text(), some);
    EXPECT_EQ(reply->at(2).integer(), 0);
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

// An error raised while a script runs (here WRONGTYPE, its job key holding
// a hash) names the .lua file and line of the call that failed, through
// eval_call and through a store operation (eval_write) alike.
TEST_F(RedisStoreTest, RunTimeScriptErrorsNameTheFileAndLine) {
  const StoreScript& script = ProgressPatchCall::script();
  const std::string code(script.own().text);
  const size_t get = code.find("redis.call('GET', job)");
  ASSERT_NE(get, std::string::npos);
  const int64_t line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(get), '\n') +
                       script.own().first_line;
  const std::string where = std::string(script.own().path) + ":" + std::to_string(line);

  const std::string id = "0190a3b4-0000-7000-8000-000000000001";
  ASSERT_TRUE(conn_->command({"HSET", keys().job(id), "status", "Running"}));
  auto direct = eval_call(*conn_, ProgressPatchCall{.job = keys().job(id), .progress = 5});
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().text.find("WRONGTYPE"), std::string::npos) << direct.error().text;
  EXPECT_NE(direct.error().text.find(where + "."), std::string::npos) << direct.error().text;
  EXPECT_EQ(direct.error().text.find("user_script"), std::string::npos) << direct.error().text;

  auto conn = store().acquire_connection();
  ASSERT_TRUE(conn);
  auto written = eval_write(store(), *conn, ProgressPatchCall{.job = keys().job(id), .progress = 5});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find(where + "."), std::string::npos) << written.error().message();
  EXPECT_EQ(written.error().message().find("user_script"), std::string::npos) << written.error().message();
}

// The named-style check itself, on small scripts: each fault it is there
// for is found, and a script in the style passes.
TEST(RedisScriptNamedStyleTest, FindsEachFaultOfTheNamedStyle) {
  const std::vector<std::string> keys = {"job", "debounce?"};
  const std::vector<std::string> args = {"id", "count", "deps..."};
  const std::string good =
      "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = tonumber(ARGV[2])\n"
      "local deps = list_from(ARGV, 3)\nlocal debounce = KEYS[count]\n"
      "redis.call('SET', job, id) -- KEYS in a comment\nif debounce then return #deps + count end\n";
  EXPECT_EQ(named_style_problems(good, keys, args), std::vector<std::string>());
  struct Fault {
    std::string what, code, problem;
  };
  const std::vector<Fault> faults = {
      {"unread", "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = ARGV[2]\nlocal deps = list_from(ARGV, 3)\n"
                 "local debounce = KEYS[2]\nredis.call('SET', job, id, debounce, #deps)\n",
       "count: bound but never read"},
      {"only written",
       "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = ARGV[2]\nlocal deps = list_from(ARGV, 3)\n"
       "local debounce = KEYS[2]\ncount = 1\nredis.call('SET', job, id, debounce, #deps)\n",
       "count: bound but never read"},
      {"swapped", "local job = KEYS[1]\nlocal id = ARGV[2]\nlocal count = ARGV[1]\nlocal deps = list_from(ARGV, 3)\n"
                  "local debounce = KEYS[2]\nredis.call('SET', job, id, count, debounce, #deps)\n",
       "id: bound to ARGV[2], not ARGV[1]"},
      {"positional body", "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = ARGV[2]\n"
                          "local deps = list_from(ARGV, 3)\nlocal debounce = KEYS[2]\n"
                          "redis.call('SET', job, id, count, debounce, #deps, ARGV[3])\n",
       "KEYS or ARGV read past the top: redis.call('SET', job, id, count, debounce, #deps, ARGV[3])"},
      {"missing", "local job = KEYS[1]\nlocal count = ARGV[2]\nlocal deps = list_from(ARGV, 3)\n"
                  "local debounce = KEYS[2]\nredis.call('SET', job, count, debounce, #deps)\n",
       "id: no local of that name at the top"},
      {"unnamed", "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = ARGV[2]\nlocal deps = list_from(ARGV, 3)\n"
                  "local debounce = KEYS[2]\nlocal extra = ARGV[9]\n"
                  "redis.call('SET', job, id, count, debounce, #deps, extra)\n",
       "the top binds a local the header does not name"},
      {"field only",
       "local job = KEYS[1]\nlocal id = ARGV[1]\nlocal count = ARGV[2]\nlocal deps = list_from(ARGV, 3)\n"
       "local debounce = KEYS[2]\nlocal t = {id = 1}\nredis.call('SET', job, t.id, count, debounce, #deps)\n",
       "id: bound but never read"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const std::vector<std::string> problems = named_style_problems(f.code, keys, args);
    EXPECT_NE(std::find(problems.begin(), problems.end(), f.problem), problems.end())
        << (problems.empty() ? std::string("no problem found") : problems.front());
  }
}

// A script's multi-field element has one named form: the fields its packer
// writes (filled by name), the ELEMENT line of the script's header and the
// names the script reads an element by, all in one order. A list inside an
// element (x...) follows its count (x_count); the commands come last.
struct ElementCase {
  const StoreScript& script;
  std::vector<std::string> packed;
};

template <class Element>
ElementCase element_case(const StoreScript& script) {
  static_assert(FilledByName<Element>);
  ScriptArgs names = ScriptArgs::recording();
  Element{}.pack(names);
  return {script, names.arg_names()};
}

TEST(RedisScriptNamedStyleTest, EveryElementIsOneNamedForm) {
  for (const ElementCase& c : {element_case<CompletionElementArgs>(CompletionCall::script()),
                               element_case<GuardedMoveElement>(GuardedMovesCall::script()),
                               element_case<CancelMoveElement>(CancelJobsCall::script()),
                               element_case<EndPendingElement>(EndPendingCall::script())}) {
    const LuaFile& own = c.script.own();
    SCOPED_TRACE(std::string(own.path));
    const auto header = header_names(own.header, "ELEMENT");
    ASSERT_TRUE(header) << "the header names no ELEMENT fields";
    EXPECT_EQ(*header, c.packed);
    const std::string code(own.text);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(code, m, std::regex(R"(local ELEMENT = \{([^}]*)\})")));
    std::vector<std::string> read;
    const std::string list = m[1].str();
    const std::regex quoted(R"('(\w+(?:\.\.\.)?)')");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it) {
      read.push_back((*it)[1].str());
    }
    read.push_back("commands...");
    EXPECT_EQ(read, c.packed) << "the fields the script reads an element by";
    for (size_t f = 0; f + 1 < c.packed.size(); ++f) {
      const std::string& name = c.packed[f];
      if (!name.ends_with("...")) continue;
      EXPECT_TRUE(f > 0 && c.packed[f - 1] == name.substr(0, name.size() - 3) + "_count")
          << name << " does not follow its count";
    }
  }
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

// The Redis form of the workflow store: the keys, fields and scores it
// leaves on a real server, its readers' texts for malformed hashes, its
// scripts after the server's script cache is flushed, and the writes it
// refuses without leaving a key behind. Behaviours shared with the other
// stores are in the workflow_store conformance family.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/records/workflow_docs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/workflows/nodes/redis_node_scripts.h"
#include "core/storage/redis/workflows/redis_workflow_records.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"
#include "core/storage/storage.h"
#include "core/storage/workflow_store.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::OwnRedisServer;

const std::string kRunA = "0190a8c4-0000-7000-8000-00000000000a";
const std::string kRunB = "0190a8c4-0000-7000-8000-00000000000b";

WorkflowRun plain_run(const std::string& id, int64_t created_at) {
  WorkflowRun r;
  r.id = id;
  r.definition_id = "def-1";
  r.state = WorkflowRunState::Pending;
  r.created_at = created_at;
  return r;
}

WorkflowNode plain_node(const std::string& run_id, const std::string& name) {
  WorkflowNode n;
  n.id = run_id + "/" + name;
  n.run_id = run_id;
  n.node_name = name;
  return n;
}

WorkflowDefinition plain_definition(const std::string& id, int32_t version) {
  WorkflowDefinition d;
  d.id = id;
  d.name = "flow";
  d.version = version;
  d.dag_data = write_workflow_dag({{{"a", std::nullopt}}, {}});
  StepMetadata step;
  step.task_name = "task.a";
  d.step_metadata = {{"a", step}};
  d.created_at = 40 + version;
  return d;
}

// The store and a raw connection to the same database.
class RedisWorkflowTest : public testing_support::RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storage_.emplace(redis_front(*store_));
  }

  std::shared_ptr<const WorkflowStore> wf(const std::optional<std::string>& ns = std::nullopt) {
    auto s = storage_->workflow_store(ns);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  // Member to score of a sorted set.
  std::map<std::string, std::string> scores(const std::string& key) {
    std::map<std::string, std::string> out;
    auto r = run({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    for (size_t i = 0; i + 1 < r.size(); i += 2) out[std::string(r.at(i).text())] = std::string(r.at(i + 1).text());
    return out;
  }

  std::set<std::string> all_keys() {
    std::set<std::string> out;
    auto r = run({"KEYS", "*"});
    for (size_t i = 0; i < r.size(); ++i) out.emplace(r.at(i).text());
    return out;
  }

  std::optional<Storage> storage_;
};

TEST(RedisWorkflowRecordsTest, IntegerTextsParseStrictlyWithTheirReasons) {
  struct Case {
    std::string text;
    bool wide;
    std::optional<int64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"+5", true, 5, ""},
      {"-42", true, -42, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"", true, std::nullopt, "invalid i64 '': cannot parse integer from empty string"},
      {" 5", true, std::nullopt, "invalid i64 ' 5': invalid digit found in string"},
      {"-", true, std::nullopt, "invalid i64 '-': invalid digit found in string"},
      {"5.0", true, std::nullopt, "invalid i64 '5.0': invalid digit found in string"},
      {"1e3", true, std::nullopt, "invalid i64 '1e3': invalid digit found in string"},
      {"9223372036854775808", true, std::nullopt,
       "invalid i64 '9223372036854775808': number too large to fit in target type"},
      {"-9223372036854775809", true, std::nullopt,
       "invalid i64 '-9223372036854775809': number too small to fit in target type"},
      {"2147483647", false, 2147483647, ""},
      {"2147483648", false, std::nullopt, "invalid i32 '2147483648': number too large to fit in target type"},
      {"-2147483649", false, std::nullopt, "invalid i32 '-2147483649': number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = parse_hash_i64(c.text);
    if (!c.wide) {
      auto narrow = parse_hash_i32(c.text);
      got = narrow ? Result<int64_t>(*narrow) : Result<int64_t>(fail(narrow.error()));
    }
    if (c.value) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Serialization);
      EXPECT_EQ(got.error().message(), "serialization error: " + c.error);
    }
  }
}

TEST(RedisWorkflowRecordsTest, RunIdsTakeOnlyTheEngineForm) {
  EXPECT_TRUE(is_workflow_run_id(kRunA));
  for (const char* bad : {"", "r:x", "0190A8C4-0000-7000-8000-00000000000A", "0190a8c4-0000-7000-8000-00000000000",
                          "0190a8c4-0000-7000-8000-00000000000a0", "0190a8c4:0000-7000-8000-00000000000a"}) {
    EXPECT_FALSE(is_workflow_run_id(bad)) << bad;
  }
}

TEST(RedisWorkflowRecordsTest, HashesReadBackOrFailWithTheFieldsName) {
  const RedisHashFields run = {{"id", kRunA}, {"definition_id", "d"}, {"state", "skipped"}, {"created_at", "7"},
                               {"params", ""}};
  auto read = read_run_fields(run, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((**read).state, WorkflowRunState::Pending);
  EXPECT_EQ((**read).params, "");
  EXPECT_EQ((**read).started_at, std::nullopt);
  // Namespace: absent or another hides the run from a store with one.
  EXPECT_FALSE(*read_run_fields(run, std::string("a")));
  RedisHashFields with_ns = run;
  with_ns["namespace"] = "b";
  EXPECT_FALSE(*read_run_fields(with_ns, std::string("a")));
  with_ns["namespace"] = "a";
  EXPECT_TRUE(*read_run_fields(with_ns, std::string("a")));
  EXPECT_TRUE(*read_run_fields(with_ns, std::nullopt));

  struct Case {
    RedisHashFields fields;
    std::string error;
  };
  RedisHashFields no_created = run;
  no_created.erase("created_at");
  RedisHashFields empty_start = run;
  empty_start["started_at"] = "";
  RedisHashFields not_utf8 = run;
  not_utf8["error"] = "\xff";
  for (const Case& c : {Case{no_created, "serialization error: missing field 'created_at'"},
                        Case{empty_start, "serialization error: invalid i64 '': cannot parse integer from empty string"},
                        Case{not_utf8, "Incompatible type - field 'error' is not UTF-8 text"}}) {
    auto bad = read_run_fields(c.fields, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.error);
  }

  const RedisHashFields node = {{"id", "n"}, {"run_id", kRunA}, {"node_name", "a"}, {"status", "paused"}};
  EXPECT_EQ((**read_node_fields(node)).status, WorkflowNodeStatus::Pending);
  RedisHashFields bad_count = node;
  bad_count["fan_out_count"] = "2147483648";
  EXPECT_EQ(read_node_fields(bad_count).error().message(),
            "serialization error: invalid i32 '2147483648': number too large to fit in target type");

  // created_at is read before step_metadata is parsed.
  RedisHashFields def = {{"id", "d"}, {"name", "flow"}, {"version", "1"}, {"dag_data", "x"}, {"step_metadata", "{"}};
  EXPECT_EQ(read_definition_fields(def).error().message(), "serialization error: missing field 'created_at'");
  def["created_at"] = "1";
  auto bad_steps = read_definition_fields(def);
  ASSERT_FALSE(bad_steps);
  EXPECT_TRUE(bad_steps.error().message().starts_with(
      "serialization error: invalid workflow_definitions.step_metadata: "))
      << bad_steps.error().message();
}

// Every field set, then none of the optional ones: the hash written from a
// description reads back as the same record, its fields in description
// order, absent values without a field.
TEST(RedisWorkflowRecordsTest, DescribedHashesReadBackWhatTheyWrite) {
  auto as_fields = [](const std::vector<std::string>& pairs) {
    RedisHashFields out;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.emplace(pairs[i], pairs[i + 1]);
    return out;
  };
  const WorkflowRun run{.id = kRunA,
                        .definition_id = "def-1",
                        .params = "{\"a\":1}",
                        .state = WorkflowRunState::CompensationFailed,
                        .started_at = INT64_MIN,
                        .completed_at = INT64_MAX,
                        .error = "boom",
                        .parent_run_id = kRunB,
                        .parent_node_name = "sub:step",
                        .created_at = -3,
                        .traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                        .tracestate = "k=v"};
  const std::vector<std::string> run_pairs = described_hash_values<workflow_run_fields>(run);
  std::vector<std::string> keys;
  for (size_t i = 0; i < run_pairs.size(); i += 2) keys.push_back(run_pairs[i]);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "definition_id", "params", "state", "started_at", "completed_at",
                                            "error", "parent_run_id", "parent_node_name", "created_at", "traceparent",
                                            "tracestate"}));
  EXPECT_EQ(run_pairs[7], "compensation_failed");
  EXPECT_EQ(run_pairs[9], "-9223372036854775808");
  EXPECT_EQ(read_described_hash<workflow_run_fields>(as_fields(run_pairs)), run);
  const WorkflowRun bare = plain_run(kRunB, 0);
  EXPECT_EQ(described_hash_values<workflow_run_fields>(bare).size(), 8u);
  EXPECT_EQ(read_described_hash<workflow_run_fields>(as_fields(described_hash_values<workflow_run_fields>(bare))),
            bare);

  const WorkflowNode node{.id = "n",
                          .run_id = kRunA,
                          .node_name = "fan:out[0]",
                          .job_id = "j",
                          .status = WorkflowNodeStatus::WaitingApproval,
                          .result_hash = "",
                          .fan_out_count = INT32_MIN,
                          .started_at = 1,
                          .completed_at = 2,
                          .error = "e",
                          .compensation_job_id = "cj",
                          .compensation_started_at = 3,
                          .compensation_completed_at = 4,
                          .compensation_error = "ce"};
  const std::vector<std::string> node_pairs = described_hash_values<workflow_node_fields>(node);
  EXPECT_EQ(node_pairs.size(), 28u);
  EXPECT_EQ(read_described_hash<workflow_node_fields>(as_fields(node_pairs)), node);
  const WorkflowNode bare_node = plain_node(kRunA, "a");
  EXPECT_EQ(read_described_hash<workflow_node_fields>(as_fields(described_hash_values<workflow_node_fields>(bare_node))),
            bare_node);
}

// Fields present and absent, index scores, and the by-state index moved by
// each state change.
TEST_F(RedisWorkflowTest, KeyLayoutOnTheServer) {
  ASSERT_TRUE(wf()->create_definition(plain_definition("def-1", 1)));
  ASSERT_TRUE(wf()->create_definition(plain_definition("def-2", 2)));
  EXPECT_EQ(scores("tarvon:wf:def:by_name:flow"), (std::map<std::string, std::string>{{"def-1", "1"}, {"def-2", "2"}}));
  const auto def = hash("tarvon:wf:def:def-2");
  EXPECT_EQ(def.at("version"), "2");
  EXPECT_EQ(def.at("created_at"), "42");
  EXPECT_EQ(def.at("dag_data"), plain_definition("def-2", 2).dag_data);
  EXPECT_EQ(def.size(), 6u);

  WorkflowRun full = plain_run(kRunA, 1700000000123);
  full.params = "";
  full.started_at = -5;
  full.parent_run_id = kRunB;
  full.parent_node_name = "sub:step";
  ASSERT_TRUE(wf()->create_run(full));
  ASSERT_TRUE(wf(std::string("tenant"))->create_run(plain_run(kRunB, 9)));
  const auto a = hash("tarvon:wf:run:" + kRunA);
  EXPECT_EQ(a, (std::map<std::string, std::string>{{"id", kRunA},
                                                   {"definition_id", "def-1"},
                                                   {"params", ""},
                                                   {"state", "pending"},
                                                   {"started_at", "-5"},
                                                   {"parent_run_id", kRunB},
                                                   {"parent_node_name", "sub:step"},
                                                   {"created_at", "1700000000123"},
                                                   {"open_nodes", "0"},
                                                   {"failed_nodes", "0"},
                                                   {"node_seq", "0"}}));
  EXPECT_EQ(hash("tarvon:wf:run:" + kRunB).at("namespace"), "tenant");
  EXPECT_EQ(scores("tarvon:wf:runs:all"),
            (std::map<std::string, std::string>{{kRunA, "1700000000123"}, {kRunB, "9"}}));
  // The namespace's own index holds its runs; ns_indexed every run.
  EXPECT_EQ(scores("tarvon:wf:runs:by_ns:6:tenant"), (std::map<std::string, std::string>{{kRunB, "9"}}));
  EXPECT_EQ(scores("tarvon:wf:runs:ns_indexed"), scores("tarvon:wf:runs:all"));
  EXPECT_EQ(scores("tarvon:wf:runs:by_def:def-1").size(), 2u);
  EXPECT_EQ(run({"SMEMBERS", "tarvon:wf:children:" + kRunB}).at(0).text(), kRunA);

  // Each state change moves the run to its new by-state index with its
  // created_at; the same state rewritten moves nothing.
  auto by_state = [&](const char* state) { return scores(std::string("tarvon:wf:runs:by_state:") + state); };
  EXPECT_EQ(by_state("pending").at(kRunA), "1700000000123");
  ASSERT_TRUE(wf()->set_run_state(kRunA, WorkflowRunState::Running, std::string("e")));
  EXPECT_FALSE(by_state("pending").contains(kRunA));
  EXPECT_EQ(by_state("running").at(kRunA), "1700000000123");
  ASSERT_TRUE(wf()->set_run_state(kRunA, WorkflowRunState::Running, std::nullopt));
  EXPECT_EQ(by_state("running").size(), 1u);
  EXPECT_FALSE(hash("tarvon:wf:run:" + kRunA).contains("error"));
  ASSERT_TRUE(*wf()->finish_run(kRunA, WorkflowRunState::Failed, std::string("x"), 77, {WorkflowRunState::Running}));
  EXPECT_FALSE(by_state("running").contains(kRunA));
  EXPECT_EQ(by_state("failed").at(kRunA), "1700000000123");
  EXPECT_EQ(hash("tarvon:wf:run:" + kRunA).at("completed_at"), "77");

  // Node keys: the run id, ":" and the name as given.
  WorkflowNode n = plain_node(kRunA, "fan:out[0]");
  n.fan_out_count = 3;
  ASSERT_TRUE(wf()->insert_node(n));
  const auto node = hash("tarvon:wf:node:" + kRunA + ":fan:out[0]");
  EXPECT_EQ(node, (std::map<std::string, std::string>{{"id", n.id},
                                                      {"run_id", kRunA},
                                                      {"node_name", "fan:out[0]"},
                                                      {"status", "pending"},
                                                      {"fan_out_count", "3"},
                                                      {"position", "1"}}));
  EXPECT_EQ(hash("tarvon:wf:run:" + kRunA).at("open_nodes"), "1");
  EXPECT_EQ(hash("tarvon:wf:run:" + kRunA).at("node_seq"), "1");
  EXPECT_EQ(run({"SMEMBERS", "tarvon:wf:run_nodes:" + kRunA}).at(0).text(), "fan:out[0]");
}

// The commands the server ran since the last CONFIG RESETSTAT, scripts'
// calls included.
int64_t commands_since_reset(const std::function<RedisReply(const RedisCommand&)>& run) {
  const std::string text(run({"INFO", "commandstats"}).text());
  int64_t total = 0;
  for (size_t at = text.find("calls="); at != std::string::npos; at = text.find("calls=", at + 6)) {
    total += std::stoll(text.substr(at + 6));
  }
  return total;
}

// A run as a build that keeps no namespace index writes it: its hash and
// the three indexes, nothing else.
std::vector<RedisCommand> older_build_run(const std::string& id, int64_t created_at, const std::string& ns,
                                          const std::string& state = "completed") {
  const std::string at = std::to_string(created_at);
  return {{"HSET", "tarvon:wf:run:" + id, "id", id, "definition_id", "def-1", "state", state, "created_at", at,
           "namespace", ns, "open_nodes", "0", "failed_nodes", "0", "node_seq", "0"},
          {"ZADD", "tarvon:wf:runs:all", at, id},
          {"ZADD", "tarvon:wf:runs:by_state:" + state, at, id},
          {"ZADD", "tarvon:wf:runs:by_def:def-1", at, id}};
}

// A submission such a build takes back once its step jobs are refused: the
// run's hash and the indexes it knows, nothing else.
std::vector<RedisCommand> older_build_discard(const std::string& id, const std::string& state) {
  return {{"DEL", "tarvon:wf:run:" + id},
          {"ZREM", "tarvon:wf:runs:all", id},
          {"ZREM", "tarvon:wf:runs:by_state:" + state, id},
          {"ZREM", "tarvon:wf:runs:by_def:def-1", id}};
}

std::string run_id_of(int i) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", i);
  return "0190a8c4-0000-7000-8000-" + std::string(tail);
}

// A store on a server of its own (its commands counted alone) and its
// workflow store per namespace.
class RedisRunIndexTest : public testing_support::OwnRedisServerTest {
 protected:
  void SetUp() override {
    OwnRedisServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storage_.emplace(redis_front(*store_));
  }

  std::shared_ptr<const WorkflowStore> wf(const std::optional<std::string>& ns) {
    auto s = storage_->workflow_store(ns);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  RedisReply run(const RedisCommand& c) {
    auto r = conn_->command(c);
    EXPECT_TRUE(r) << r.error().text;
    return std::move(r).value();
  }

  void transaction(const std::vector<RedisCommand>& cmds) {
    run({"MULTI"});
    for (const RedisCommand& c : cmds) run(c);
    run({"EXEC"});
  }

  std::map<std::string, std::string> scores(const std::string& key) {
    std::map<std::string, std::string> out;
    auto r = run({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    for (size_t i = 0; i + 1 < r.size(); i += 2) out[std::string(r.at(i).text())] = std::string(r.at(i + 1).text());
    return out;
  }

  std::optional<Storage> storage_;
};

// A listing scoped to a namespace costs a handful of commands whatever
// other namespaces hold, and still finds (and, once found, indexes) the
// runs a build without the namespace index wrote, and forgets those such a
// build removed.
TEST_F(RedisRunIndexTest, AScopedListingReadsItsNamespacesIndexAndFindsWhatAnOlderBuildWrote) {
  for (int i = 0; i < 300; ++i) {
    WorkflowRun r = plain_run(run_id_of(i), 1000 + i);
    r.state = WorkflowRunState::Completed;
    ASSERT_TRUE(wf(std::string("busy"))->create_run(r));
  }
  // The commands counted: the read's, the RESETSTAT and INFO that count them
  // and, at the first read, the load of the page's script.
  const auto scoped_read_costs = [&](const std::string& ns, size_t found) {
    run({"CONFIG", "RESETSTAT"});
    auto runs = wf(ns)->list_runs({}, 1, 0);
    EXPECT_TRUE(runs) << runs.error().message();
    const int64_t used = commands_since_reset([&](const RedisCommand& c) { return run(c); });
    if (runs) {
      EXPECT_EQ(runs->size(), found) << ns;
    }
    return used;
  };
  EXPECT_LE(scoped_read_costs("empty", 0), 11);
  EXPECT_LE(scoped_read_costs("busy", 1), 11);

  // An older build's run in "mine", and one of "busy" it removed.
  transaction(older_build_run(run_id_of(900), 5000, "mine"));
  transaction({{"DEL", "tarvon:wf:run:" + run_id_of(299)},
               {"ZREM", "tarvon:wf:runs:all", run_id_of(299)},
               {"ZREM", "tarvon:wf:runs:by_state:completed", run_id_of(299)},
               {"ZREM", "tarvon:wf:runs:by_def:def-1", run_id_of(299)}});
  auto mine = wf(std::string("mine"))->list_runs({.definition_name = std::nullopt, .state = WorkflowRunState::Completed},
                                                 10, 0);
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().id, run_id_of(900));
  EXPECT_EQ(scores("tarvon:wf:runs:ns_indexed"), scores("tarvon:wf:runs:all"));
  EXPECT_FALSE(scores("tarvon:wf:runs:by_ns:4:busy").contains(run_id_of(299)));
  EXPECT_LE(scoped_read_costs("mine", 1), 11);
  auto busy = wf(std::string("busy"))->list_runs({}, 0, 0);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->size(), 299u);
  EXPECT_EQ(busy->front().id, run_id_of(298));
}

// A roll beside an older build whose submissions are refused at their step
// jobs: that build creates runs (pending, then running or taken back from
// its own indexes alone) while this build creates runs, reads the
// namespace's listings (each read checks the index and may fill it) and
// keeps the store up, in an order drawn at random. Every read answers the
// runs that stand at that moment: the newest, a page, the running ones, or
// all of them, newest first.
TEST_F(RedisRunIndexTest, AnOlderBuildsTakenBackSubmissionsLeaveTheNamespacesListingsTrue) {
  constexpr int kTrials = 20;
  constexpr int kSteps = 60;
  const std::string ns = "mine";
  const auto ids = [](const Result<std::vector<WorkflowRun>>& runs) {
    std::vector<std::string> out;
    EXPECT_TRUE(runs) << runs.error().message();
    if (runs) {
      for (const WorkflowRun& r : *runs) out.push_back(r.id);
    }
    return out;
  };
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    run({"FLUSHALL"});
    std::mt19937 rng(static_cast<uint32_t>(trial));
    int next = 0;
    int64_t now = 1000;
    std::map<std::string, std::string> standing;  // id -> state; ids grow with created_at
    std::map<std::string, std::string> created;   // id -> created_at
    std::vector<std::string> in_submission;       // the older build's pending runs
    // The standing runs newest first (of `state` alone when given), at most `limit`.
    const auto want = [&](size_t limit, const char* state) {
      std::vector<std::string> out;
      for (auto it = standing.rbegin(); it != standing.rend() && out.size() < limit; ++it) {
        if (!state || it->second == state) out.push_back(it->first);
      }
      return out;
    };
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string id = run_id_of(trial * 1000 + next);
      const uint32_t roll = rng() % 10;
      if (roll < 3) {  // the older build's submission starts
        transaction(older_build_run(id, ++now, ns, "pending"));
        standing[id] = "pending";
        created[id] = std::to_string(now);
        in_submission.push_back(id);
        ++next;
      } else if (roll < 5) {  // ... and is refused at its step jobs, or goes on
        if (in_submission.empty()) continue;
        const std::string taken = in_submission[rng() % in_submission.size()];
        std::erase(in_submission, taken);
        if (rng() % 3 != 0) {
          transaction(older_build_discard(taken, "pending"));
          standing.erase(taken);
        } else {
          transaction({{"HSET", "tarvon:wf:run:" + taken, "state", "running"},
                       {"ZREM", "tarvon:wf:runs:by_state:pending", taken},
                       {"ZADD", "tarvon:wf:runs:by_state:running", created.at(taken), taken}});
          standing[taken] = "running";
        }
      } else if (roll < 7) {  // this build's run
        WorkflowRun r = plain_run(id, ++now);
        r.state = WorkflowRunState::Running;
        ASSERT_TRUE(wf(ns)->create_run(r));
        standing[id] = "running";
        ++next;
      } else if (roll < 9) {  // this build's read
        switch (rng() % 3) {
          case 0:
            EXPECT_EQ(ids(wf(ns)->list_runs({}, 1, 0)), want(1, nullptr));
            break;
          case 1:
            EXPECT_EQ(ids(wf(ns)->list_runs({}, 5, 0)), want(5, nullptr));
            break;
          default:
            EXPECT_EQ(ids(wf(ns)->list_runs({.definition_name = std::nullopt, .state = WorkflowRunState::Running},
                                            5, 0)),
                      want(5, "running"));
        }
      } else {  // a retention pass, whose upkeep checks the index too
        auto kept = store_->purge_completed_with_ttl(std::nullopt);
        ASSERT_TRUE(kept) << kept.error().message();
      }
    }
    EXPECT_EQ(ids(wf(ns)->list_runs({}, 0, 0)), want(standing.size(), nullptr));
    EXPECT_EQ(ids(wf(ns)->list_runs_after({}, 1000, std::nullopt)), want(standing.size(), nullptr));
    EXPECT_EQ(ids(wf(ns)->list_runs({.definition_name = std::nullopt, .state = WorkflowRunState::Running}, 1000, 0)),
              want(standing.size(), "running"));
  }
}

// A step of the index's fill walks at most its work: a member walked counts
// one, a drop one more for each namespace index it removes the run from. The
// steps together enter the older build's runs and drop the gone ones, each
// step going on after the last member of the one before.
TEST_F(RedisRunIndexTest, AFillStepWalksAtMostItsWork) {
  for (int i = 0; i < 5; ++i) transaction(older_build_run(run_id_of(i), 100 + i, "mine"));
  for (int i = 10; i < 13; ++i) {
    for (const char* index :
         {"tarvon:wf:runs:ns_indexed", "tarvon:wf:runs:by_ns:4:mine", "tarvon:wf:runs:by_ns:5:other"}) {
      run({"ZADD", index, std::to_string(100 + i), run_id_of(i)});
    }
  }
  auto lease = store_->acquire_connection();
  ASSERT_TRUE(lease) << lease.error().message();
  struct Case {
    const char* mode;
    std::vector<std::string> by_ns;
    std::vector<int64_t> changed;  // per step
  };
  const std::vector<Case> cases = {
      {"enter", {}, {2, 2, 1}},
      {"drop", {"tarvon:wf:runs:by_ns:4:mine", "tarvon:wf:runs:by_ns:5:other"}, {1, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WorkflowRunIndexFillCall call{.runs_all = "tarvon:wf:runs:all", .ns_indexed = "tarvon:wf:runs:ns_indexed",
                                  .ns_filled = "tarvon:wf:runs:ns_filled", .by_ns = c.by_ns, .mode = c.mode,
                                  .run_prefix = "tarvon:wf:run:", .by_ns_prefix = "tarvon:wf:runs:by_ns:",
                                  .work = 2, .after_score = {}, .after_id = {}, .min_score = {}};
    std::vector<int64_t> changed;
    for (int steps = 0; steps < 10; ++steps) {
      auto step = eval_call(*lease, call);
      ASSERT_TRUE(step) << step.error().text;
      changed.push_back(step->at(3).integer());
      if (step->at(0).integer() != 1) break;
      call.after_score = std::string(step->at(1).text());
      call.after_id = std::string(step->at(2).text());
    }
    EXPECT_EQ(changed, c.changed);
  }
  EXPECT_EQ(scores("tarvon:wf:runs:ns_indexed"), scores("tarvon:wf:runs:all"));
  EXPECT_EQ(scores("tarvon:wf:runs:by_ns:4:mine"), scores("tarvon:wf:runs:all"));
  EXPECT_TRUE(scores("tarvon:wf:runs:by_ns:5:other").empty());
}

// A page's steps: each stops once its hashes reach the bound, and the next
// goes on after the last run the step before gave, so that a run that
// stays in the index is neither lost nor read twice when one before it
// leaves the index between the steps; alike over one index and over the
// runs several indexes hold.
TEST_F(RedisWorkflowTest, APageStepStopsAtItsBoundAndTheNextGoesOnAfterItsLastRun) {
  // Five runs of "t" (two at one instant), and one of another namespace.
  const std::vector<std::pair<int, int64_t>> runs = {{1, 10}, {2, 20}, {3, 30}, {4, 30}, {5, 40}};
  for (const auto& [i, at] : runs) {
    WorkflowRun r = plain_run(run_id_of(i), at);
    r.state = WorkflowRunState::Running;
    r.params = std::string(400, 'p');
    ASSERT_TRUE(wf(std::string("t"))->create_run(r));
  }
  WorkflowRun other = plain_run(run_id_of(9), 35);
  other.state = WorkflowRunState::Running;
  ASSERT_TRUE(wf(std::string("u"))->create_run(other));
  struct Case {
    const char* name;
    std::vector<std::string> indexes;
  };
  const std::string running = "tarvon:wf:runs:by_state:running";
  const std::vector<Case> cases = {{"one index", {"tarvon:wf:runs:by_ns:1:t"}},
                                   {"intersection", {"tarvon:wf:runs:by_ns:1:t", running}}};
  auto lease = store().acquire_connection();
  ASSERT_TRUE(lease) << lease.error().message();
  const auto ids_of = [](const RedisReply& reply) {
    std::vector<std::string> out;
    for (size_t i = 0; i < reply.at(3).size(); ++i) {
      const ReplyView h = reply.at(3).at(i);
      for (size_t f = 0; f + 1 < h.size(); f += 2) {
        if (h.at(f).text() == "id") out.emplace_back(h.at(f + 1).text());
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second run on, a bound one hash reaches: one run a step.
    WorkflowRunsPageCall page{.indexes = c.indexes, .run_prefix = "tarvon:wf:run:", .skip = 1, .want = 4,
                              .bound = 1, .work = 1000, .after_score = {}, .after_id = {}};
    auto first = eval_call(*lease, page);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->at(0).integer(), 1);
    EXPECT_EQ(ids_of(*first), std::vector<std::string>{run_id_of(4)});
    EXPECT_EQ(first->at(1).text(), "30");
    // The run of the same instant just behind stays; the next leaves the
    // listing between the steps (its state changed: its index entry goes).
    run({"ZREM", c.indexes.back(), run_id_of(2)});
    page.after_score = std::string(first->at(1).text());
    page.after_id = std::string(first->at(2).text());
    page.skip = first->at(4).integer();
    page.want = 3;
    page.bound = 1 << 20;
    auto rest = eval_call(*lease, page);
    ASSERT_TRUE(rest) << rest.error().text;
    EXPECT_EQ(rest->at(0).integer(), 0);
    EXPECT_EQ(ids_of(*rest), (std::vector<std::string>{run_id_of(3), run_id_of(1)}));
    run({"ZADD", c.indexes.back(), "20", run_id_of(2)});
  }
  // Through the store: every run of the namespace's page, in order.
  auto listed = wf(std::string("t"))->list_runs({.definition_name = std::nullopt, .state = WorkflowRunState::Running},
                                                10, 0);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> order;
  for (const WorkflowRun& r : *listed) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{run_id_of(5), run_id_of(4), run_id_of(3), run_id_of(2), run_id_of(1)}));
}

// A page step walks at most its `work` members: with one, each step gives
// at most one run and the next goes on after it; a member whose run is gone
// (taken back by a build that removes it from runs_all, its state's and
// its definition's indexes only) is named apart, counts for nothing, and
// the walk goes on to the next run; runs of one instant are walked one
// after another too, past a run that left the index between the steps.
// Through the store, the listing skips the gone run too and it leaves the
// namespace's indexes.
TEST_F(RedisWorkflowTest, APageStepWalksAtMostItsWorkAndGoesOnPastAGoneRun) {
  for (int i = 1; i <= 5; ++i) {
    WorkflowRun r = plain_run(run_id_of(i), 10 * i);
    r.state = WorkflowRunState::Running;
    ASSERT_TRUE(wf(std::string("t"))->create_run(r));
  }
  const std::string gone_run = run_id_of(4);
  for (const RedisCommand& c : std::vector<RedisCommand>{{"DEL", "tarvon:wf:run:" + gone_run},
                                                         {"ZREM", "tarvon:wf:runs:all", gone_run},
                                                         {"ZREM", "tarvon:wf:runs:by_state:running", gone_run},
                                                         {"ZREM", "tarvon:wf:runs:by_def:def-1", gone_run}}) {
    run(c);
  }
  auto lease = store().acquire_connection();
  ASSERT_TRUE(lease) << lease.error().message();
  struct Case {
    const char* name;
    std::vector<std::string> indexes;
    std::vector<std::string> walked, gone;
  };
  const std::vector<Case> cases = {
      // One index cuts the offset itself: the walk starts at the second run.
      {"one index", {"tarvon:wf:runs:by_ns:1:t"}, {gone_run, run_id_of(3), run_id_of(2)}, {gone_run}},
      // The smaller index (the state's, without the gone run) is walked.
      {"intersection",
       {"tarvon:wf:runs:by_ns:1:t", "tarvon:wf:runs:by_state:running"},
       {run_id_of(5), run_id_of(3), run_id_of(2)},
       {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRunsPageCall page{.indexes = c.indexes, .run_prefix = "tarvon:wf:run:", .skip = 1, .want = 2,
                              .bound = 1 << 20, .work = 1, .after_score = {}, .after_id = {}};
    std::vector<std::string> listed, gone, walked;
    for (int steps = 0; steps < 10; ++steps) {
      auto step = eval_call(*lease, page);
      ASSERT_TRUE(step) << step.error().text;
      walked.emplace_back(step->at(2).text());
      for (size_t i = 0; i < step->at(3).size(); ++i) {
        const ReplyView h = step->at(3).at(i);
        for (size_t f = 0; f + 1 < h.size(); f += 2) {
          if (h.at(f).text() == "id") listed.emplace_back(h.at(f + 1).text());
        }
      }
      for (size_t i = 0; i < step->at(5).size(); ++i) gone.emplace_back(step->at(5).at(i).text());
      page.want -= static_cast<int64_t>(step->at(3).size());
      if (step->at(0).integer() != 1 || page.want <= 0) break;
      page.after_score = std::string(step->at(1).text());
      page.after_id = std::string(step->at(2).text());
      page.skip = step->at(4).integer();
    }
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(listed, (std::vector<std::string>{run_id_of(3), run_id_of(2)}));
    EXPECT_EQ(gone, c.gone);
  }

  // Runs of one instant, a step each: each step goes on past the run
  // before, whether that run still stands in the index or left it.
  for (int i = 11; i <= 14; ++i) {
    WorkflowRun r = plain_run(run_id_of(i), 7);
    r.state = WorkflowRunState::Running;
    ASSERT_TRUE(wf(std::string("s"))->create_run(r));
  }
  WorkflowRunsPageCall instant{.indexes = {"tarvon:wf:runs:by_ns:1:s"}, .run_prefix = "tarvon:wf:run:", .skip = 0,
                               .want = 4, .bound = 1 << 20, .work = 1, .after_score = {}, .after_id = {}};
  std::vector<std::string> in_order;
  for (int steps = 0; steps < 10 && instant.want > 0; ++steps) {
    auto step = eval_call(*lease, instant);
    ASSERT_TRUE(step) << step.error().text;
    if (step->at(3).size() == 0) break;
    in_order.emplace_back(step->at(2).text());
    instant.want -= static_cast<int64_t>(step->at(3).size());
    instant.after_score = std::string(step->at(1).text());
    instant.after_id = std::string(step->at(2).text());
    // The second run leaves the index once read.
    if (in_order.size() == 2) run({"ZREM", "tarvon:wf:runs:by_ns:1:s", in_order.back()});
  }
  EXPECT_EQ(in_order, (std::vector<std::string>{run_id_of(14), run_id_of(13), run_id_of(12), run_id_of(11)}));

  auto listed = wf(std::string("t"))->list_runs({}, 2, 1);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, run_id_of(3));
  EXPECT_EQ(listed->back().id, run_id_of(2));
  EXPECT_TRUE(run({"ZSCORE", "tarvon:wf:runs:by_ns:1:t", gone_run}).is_nil());
  EXPECT_TRUE(run({"ZSCORE", "tarvon:wf:runs:ns_indexed", gone_run}).is_nil());
}

// A run's nodes read back alike whether the read takes one script step
// or, for a run of more nodes than that step reads, the set and then a
// pipeline of hashes; a name whose hash is gone is skipped either way.
TEST_F(RedisWorkflowTest, ARunsNodesReadTheSameInOneStepAndBeyondIt) {
  struct Case {
    std::string run_id;
    int count;
  };
  const Case cases[] = {{"0190a8c4-0000-7000-8000-000000000101", 3},
                        {"0190a8c4-0000-7000-8000-000000000102", 256},
                        {"0190a8c4-0000-7000-8000-000000000103", 257},
                        {"0190a8c4-0000-7000-8000-000000000104", 600},
                        // Written in slices of one transaction.
                        {"0190a8c4-0000-7000-8000-000000000105", 2500}};
  for (const auto& [run_id, count] : cases) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(wf()->create_run(plain_run(run_id, 1)));
    std::vector<WorkflowNode> nodes;
    std::set<std::string> expected;
    for (int i = 0; i < count; ++i) {
      nodes.push_back(plain_node(run_id, "n" + std::to_string(i)));
      expected.insert(nodes.back().node_name);
    }
    ASSERT_TRUE(wf()->insert_nodes(nodes));
    run({"DEL", "tarvon:wf:node:" + run_id + ":n1"});
    expected.erase("n1");
    auto read = wf()->list_run_nodes(run_id);
    ASSERT_TRUE(read) << read.error().message();
    std::set<std::string> names;
    for (const WorkflowNode& n : *read) {
      EXPECT_EQ(n.id, run_id + "/" + n.node_name);
      names.insert(n.node_name);
    }
    EXPECT_EQ(read->size(), expected.size());
    EXPECT_EQ(names, expected);
  }
}

// Refused writes and reads of ids the store does not take leave the key
// space exactly as it was.
TEST_F(RedisWorkflowTest, RefusalsLeaveNoKeyBehind) {
  ASSERT_TRUE(wf()->create_definition(plain_definition("def-1", 1)));
  ASSERT_TRUE(wf()->create_run(plain_run(kRunA, 1)));
  WorkflowNode first = plain_node(kRunA, "a");
  first.job_id = "job-1";
  ASSERT_TRUE(wf()->insert_node(first));
  const std::set<std::string> before = all_keys();
  const auto node_before = hash("tarvon:wf:node:" + kRunA + ":a");

  auto s = wf();
  // A run id of another form: none, nothing found, nothing written.
  for (const std::string& bad : {std::string("r:x"), std::string("r"), kRunA + ":a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(*s->get_run(bad));
    EXPECT_FALSE(*s->get_node(bad, "y"));
    EXPECT_TRUE(s->list_run_nodes(bad)->empty());
    EXPECT_TRUE(s->list_child_runs(bad)->empty());
    EXPECT_TRUE(s->set_run_state(bad, WorkflowRunState::Failed, std::nullopt));
    EXPECT_TRUE(s->set_run_completed_at(bad, 1));
    EXPECT_FALSE(*s->finish_run(bad, WorkflowRunState::Failed, std::nullopt, 1, {WorkflowRunState::Pending}));
    EXPECT_EQ(s->set_node_status(bad, "y", WorkflowNodeStatus::Failed).error().message(),
              "node 'y' not found in workflow run " + bad);
    EXPECT_FALSE(*s->record_fan_out_child_outcome(bad, "y", true, std::nullopt, 1));
    EXPECT_FALSE(*s->start_fan_out(bad, "y", 1, {plain_node(bad, "y[0]")}));
    EXPECT_EQ(s->insert_node(plain_node(bad, "y")).error().message(), "workflow run not found: " + bad);
    EXPECT_FALSE(s->create_run(plain_run(bad, 1)));
    WorkflowRun child = plain_run(kRunB, 1);
    child.parent_run_id = bad;
    EXPECT_EQ(s->create_run(child).error().message(), "parent workflow run not found: " + bad);
  }
  // An outcome for a node that does not exist, state writes for an unknown
  // run, repeated insertions (alone, in a batch, twice in one batch), a
  // second definition of one (name, version), a run id taken.
  EXPECT_FALSE(*s->record_fan_out_child_outcome(kRunA, "missing", true, std::nullopt, 1));
  EXPECT_FALSE(*s->record_fan_out_child_outcome(kRunA, "missing", false, std::string("e"), 1));
  EXPECT_TRUE(s->set_run_state(kRunB, WorkflowRunState::Failed, std::string("e")));
  EXPECT_TRUE(s->set_run_completed_at(kRunB, 1));
  EXPECT_FALSE(*s->finish_run(kRunB, WorkflowRunState::Failed, std::nullopt, 1, {WorkflowRunState::Pending}));
  WorkflowNode again = plain_node(kRunA, "a");
  again.status = WorkflowNodeStatus::Failed;
  auto repeated = s->insert_node(again);
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().is_unique_violation()) << repeated.error().message();
  EXPECT_FALSE(s->insert_nodes({plain_node(kRunA, "b"), again}));
  EXPECT_FALSE(s->insert_nodes({plain_node(kRunA, "c"), plain_node(kRunA, "c")}));
  // Many nodes, written in slices, refused by the last one's check.
  std::vector<WorkflowNode> many;
  for (int i = 0; i < 2500; ++i) many.push_back(plain_node(kRunA, "n" + std::to_string(i)));
  many.push_back(again);
  auto large = s->insert_nodes(many);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().is_unique_violation()) << large.error().message();
  EXPECT_EQ(s->insert_nodes({plain_node(kRunA, "d"), plain_node(kRunB, "e")}).error().message(),
            "workflow run not found: " + kRunB);
  EXPECT_FALSE(s->create_definition(plain_definition("def-other", 1)));
  EXPECT_FALSE(s->create_definition(plain_definition("def-1", 2)));
  EXPECT_EQ(s->create_run(plain_run(kRunA, 2)).error().message(), "workflow run id already taken: " + kRunA);

  EXPECT_EQ(all_keys(), before);
  EXPECT_EQ(hash("tarvon:wf:node:" + kRunA + ":a"), node_before);
  EXPECT_EQ(hash("tarvon:wf:run:" + kRunA).at("state"), "pending");
}

// After the server forgets its scripts, each script is loaded again on its
// next call (the read of a run's nodes among them, which also skips a name
// whose hash is gone); the node-field script is known by its fixed digest.
TEST(RedisWorkflowScriptsTest, ScriptsLoadAgainAfterAFlushAndTheNodeFieldScriptKeepsItsDigest) {
  EXPECT_EQ(WorkflowNodeFieldCall::script().sha(), "657a455f54e7730c0dd26357be099b6431e89e8d");
  EXPECT_EQ(WorkflowNodeFieldCall::script().text().size(), 147u);
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto opened = RedisStorage::open("unix://" + (*server)->socket_path(), std::string(kRedisKeyPrefix));
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage storage = redis_front(*opened);
  auto s = *storage.workflow_store(std::nullopt);
  auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(admin);
  auto exists = [&](const RedisScript& script) {
    auto r = admin->command({"SCRIPT", "EXISTS", script.sha()});
    EXPECT_TRUE(r);
    return r ? r->at(0).integer() : -1;
  };
  const std::vector<const RedisScript*> all = {&WorkflowNodeFieldCall::script(),
                                               &WorkflowNodeSetCall::script(),
                                               &WorkflowFanOutOutcomeCall::script(),
                                               &WorkflowCreateDefinitionCall::script(),
                                               &WorkflowRunStateCall::script(),
                                               &WorkflowFinishRunCall::script(),
                                               &WorkflowInsertNodesCall::script(),
                                               &WorkflowSettleNodesCall::script(),
                                               &WorkflowSkipPendingCall::script(),
                                               &WorkflowLinkJobCall::script(),
                                               &WorkflowStartCompensationCall::script(),
                                               &WorkflowStartFanOutCall::script(),
                                               &WorkflowRunNodesCall::script()};
  // Every operation twice: once to load its script, once after a flush.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(admin->command({"FLUSHALL"}));
    ASSERT_TRUE(admin->command({"SCRIPT", "FLUSH"}));
    for (const RedisScript* script : all) EXPECT_EQ(exists(*script), 0);
    ASSERT_TRUE(s->create_definition(plain_definition("def-1", 1)));
    ASSERT_TRUE(s->create_run(plain_run(kRunA, 1)));
    ASSERT_TRUE(s->insert_nodes({plain_node(kRunA, "a"), plain_node(kRunA, "b"), plain_node(kRunA, "c")}));
    ASSERT_TRUE(s->set_node_running(kRunA, "a", 5));
    ASSERT_TRUE(s->set_run_completed_at(kRunA, 5));
    EXPECT_EQ(exists(WorkflowNodeFieldCall::script()), 1);
    NodeSettlement done;
    done.completed_at = 6;
    EXPECT_TRUE(s->settle_node(kRunA, "a", done)->settled);
    EXPECT_TRUE(*s->skip_pending_node(kRunA, "b"));
    EXPECT_TRUE(*s->link_node_job(kRunA, "c", "job-c"));
    EXPECT_TRUE(*s->start_fan_out(kRunA, "c", 1, {plain_node(kRunA, "c[0]")}));
    EXPECT_TRUE(*s->record_fan_out_child_outcome(kRunA, "c[0]", true, std::nullopt, 7));
    EXPECT_TRUE(*s->start_node_compensation(kRunA, "a", "job-u", 8));
    ASSERT_TRUE(s->set_run_state(kRunA, WorkflowRunState::Running, std::nullopt));
    EXPECT_TRUE(*s->finish_run(kRunA, WorkflowRunState::Completed, std::nullopt, 9, {WorkflowRunState::Running}));
    ASSERT_TRUE(admin->command({"DEL", "tarvon:wf:node:" + kRunA + ":b"}));
    auto nodes = s->list_run_nodes(kRunA);
    ASSERT_TRUE(nodes) << nodes.error().message();
    std::set<std::string> names;
    for (const WorkflowNode& n : *nodes) names.insert(n.node_name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "c", "c[0]"}));
    for (const RedisScript* script : all) EXPECT_EQ(exists(*script), 1) << script->sha();
  }
  // A connection that loaded a script before the server forgot it: the
  // settlements of one exchange, and a node insert of several slices, load
  // it again and are written whole.
  ASSERT_TRUE(s->create_run(plain_run(kRunB, 2)));
  std::vector<WorkflowNode> wide;
  for (int i = 0; i < 2500; ++i) wide.push_back(plain_node(kRunB, "w" + std::to_string(i)));
  ASSERT_TRUE(s->insert_nodes({wide.begin(), wide.begin() + 1200}));
  NodeSettlement done;
  done.completed_at = 6;
  ASSERT_TRUE(s->settle_nodes({{kRunB, "w0", done}}));
  ASSERT_TRUE(admin->command({"SCRIPT", "FLUSH"}));
  auto settled = s->settle_nodes({{kRunB, "w1", done}, {kRunB, "w2", done}});
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE((*settled)[0].settled && (*settled)[1].settled);
  ASSERT_TRUE(admin->command({"SCRIPT", "FLUSH"}));
  auto inserted = s->insert_nodes({wide.begin() + 1200, wide.end()});
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto nodes = s->list_run_nodes(kRunB);
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(nodes->size(), wide.size());
}

// The commands a connection of the store sent while `body` ran, as MONITOR
// on a server of its own sees them: the commands scripts call are left
// out, and ECHO marks the end.
std::vector<std::string> commands_sent(const RedisSettings& settings, const std::function<void()>& body) {
  std::vector<std::string> out;
  auto monitor = RedisConn::open(settings, RedisTimeouts{});
  auto marker = RedisConn::open(settings, RedisTimeouts{});
  EXPECT_TRUE(monitor && marker);
  if (!monitor || !marker) return out;
  EXPECT_TRUE(monitor->send({"MONITOR"}));
  auto ok = monitor->read_pushed(std::chrono::seconds(10));
  EXPECT_TRUE(ok && *ok);
  body();
  EXPECT_TRUE(marker->command({"ECHO", "end-of-body"}));
  for (;;) {
    auto line = monitor->read_pushed(std::chrono::seconds(10));
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return out;
    const std::string text((*line)->text());
    if (text.find("\"end-of-body\"") != std::string::npos) return out;
    if (text.find(" lua]") != std::string::npos) continue;
    const size_t name = text.find("] \"");
    EXPECT_NE(name, std::string::npos) << text;
    if (name == std::string::npos) continue;
    out.push_back(text.substr(name + 3, text.find('"', name + 3) - name - 3));
  }
}

// settle_nodes is one exchange with or without a namespace: the script
// loaded and one script call per run of the reports, no run looked up
// beside them (each script tests its run's namespace), and a run of
// another namespace is left alone. A script that fails in it names its
// file and line.
TEST(RedisWorkflowExchangeTest, SettleNodesSendsTheScriptAndOneCallPerRun) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto opened = RedisStorage::open("unix://" + (*server)->socket_path(), std::string(kRedisKeyPrefix));
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage storage = redis_front(*opened);
  const std::string hidden = "0190a8c4-0000-7000-8000-00000000000c";
  for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("tenant")}) {
    SCOPED_TRACE(ns.value_or("no namespace"));
    auto s = *storage.workflow_store(ns);
    auto other = *storage.workflow_store(std::string("other"));
    auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->command({"FLUSHALL"}));
    ASSERT_TRUE(s->create_run(plain_run(kRunA, 1)));
    ASSERT_TRUE(s->create_run(plain_run(kRunB, 2)));
    ASSERT_TRUE(other->create_run(plain_run(hidden, 3)));
    ASSERT_TRUE(s->insert_nodes({plain_node(kRunA, "a"), plain_node(kRunA, "b"), plain_node(kRunB, "c")}));
    ASSERT_TRUE(other->insert_nodes({plain_node(hidden, "h")}));
    NodeSettlement done;
    done.completed_at = 6;
    done.end_run = true;
    const std::vector<NodeToSettle> batch = {
        {kRunA, "a", done}, {kRunB, "c", done}, {kRunA, "b", done}, {hidden, "h", done}};
    Result<std::vector<NodeSettled>> got;
    auto sent = commands_sent((*server)->settings(), [&] { got = s->settle_nodes(batch); });
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_TRUE((*got)[0].settled && (*got)[1].settled && (*got)[2].settled);
    EXPECT_EQ((*got)[2].run_ended, WorkflowRunState::Completed);
    EXPECT_EQ((*got)[3].settled, !ns.has_value());  // the other namespace's run is seen only without one
    // The script's text goes to a connection once, before its first call;
    // runs A, B and the hidden one take a call each.
    const std::vector<std::string> calls(3, "EVALSHA");
    if (!sent.empty() && sent.front() == "SCRIPT") sent.erase(sent.begin());
    EXPECT_EQ(sent, calls);
    EXPECT_EQ(commands_sent((*server)->settings(), [&] { got = s->settle_nodes(batch); }), calls);
    ASSERT_TRUE(got) << got.error().message();

    const StoreScript& script = WorkflowSettleNodesCall::script();
    const std::string code(script.own().text);
    const size_t read = code.find("redis.call('HMGET', node, 'status', 'result_hash')");
    ASSERT_NE(read, std::string::npos);
    const int64_t line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(read), '\n') +
                         script.own().first_line;
    ASSERT_TRUE(s->insert_nodes({plain_node(kRunB, "d")}));
    ASSERT_TRUE(admin->command({"DEL", "tarvon:wf:node:" + kRunB + ":d"}));
    ASSERT_TRUE(admin->command({"SET", "tarvon:wf:node:" + kRunB + ":d", "not a hash"}));
    auto broken = s->settle_nodes({{kRunA, "a", done}, {kRunB, "d", done}});
    ASSERT_FALSE(broken);
    const std::string where = std::string(script.own().path) + ":" + std::to_string(line);
    EXPECT_NE(broken.error().message().find("WRONGTYPE"), std::string::npos) << broken.error().message();
    EXPECT_NE(broken.error().message().find(where), std::string::npos) << broken.error().message();
    EXPECT_EQ(broken.error().message().find("user_script"), std::string::npos) << broken.error().message();
  }
}

}  // namespace
}  // namespace tarvon

// The Lua scripts of the Redis store, walked against a store whose keys a
// script needs are gone or of another type (the table below lists every
// script the store loads, and why a script is not walked where it is not). Redis never undoes a script's
// writes, so a script that fails after its first write leaves the store
// half changed; each script checks what it needs first (write_checks.lua).
//
// The walk: a scenario runs the store's operations on a real server while a
// probe (set_redis_script_probe) records each script call with the store
// as the script found it (every key's DUMP). Then, for each recorded call,
// each key the call names (its KEYS, and the keys its ARGV names) in turn
// is removed or given another type, the store restored to the recorded
// state with that one change, and the call run again. Each run must change
// nothing (an error reply then leaves every key as it was) or complete its
// change: no job that had its live document or its archive loses both, and
// no job index (status sets, listings, claim indexes, archive indexes)
// gains a member whose job document is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/records/workflow_docs.h"
#include "core/workflow/node_job_metadata.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"
#include "core/storage/redis/keys/redis_workflow_keys.h"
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
#include "core/storage/redis/steps/redis_step_scripts.h"
#include "core/storage/redis/store_script.h"
#include "core/storage/redis/topics/redis_topic_scripts.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/storage/redis/workflows/nodes/redis_node_scripts.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"
#include "core/storage/topic_records.h"
#include "core/storage/workflow_store.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

// Every script the store loads. The scenario below runs each one that
// names no reason it is not walked.
// half_writes: walked, and known to break the rule until the change named
// lands; the walk fails once it keeps the rule, so that the mark goes.
// in_transaction: the script runs inside a MULTI, never as a call of its
// own: the walk runs the whole transaction again, as the store sent it.
struct ScriptRow {
  const StoreScript& script;
  const char* not_walked = nullptr;
  const char* half_writes = nullptr;
  bool in_transaction = false;
};

std::vector<ScriptRow> script_table() {
  constexpr const char* kUpgrade = "run only by the open of an older key space";
  return {
      {.script = EnqueueCall::script(), .in_transaction = true},
      {UniqueLookupCall::script(), "run only for a job with a unique key and more dependencies than one slice"},
      {UniqueReleaseCall::script()},
      {DebounceLookupCall::script()},
      {DebounceInsertCall::script()},
      {DebounceSlideCall::script()},
      {LinkSliceCall::script(), "run only for a job with more dependencies than one slice"},
      {SettleSliceCall::script(), "run only for a job with more dependencies than one slice"},
      {UnlinkSliceCall::script(), "run only for a job with more dependencies than one slice"},
      {ClaimDueCall::script()},
      {JobClaimCall::script(), "run only for a long document the claim script could not patch in place"},
      {ExecClaimsCall::script()},
      {ExecReclaimCall::script()},
      {ExecSettleCall::script()},
      {ExecPurgeCall::script()},
      {ExecFenceCall::script()},
      {GuardedMoveCall::script()},
      {GuardedMovesCall::script()},
      {CancelJobsCall::script()},
      {EndPendingCall::script()},
      {GuardedPendingMoveCall::script()},
      {PutBackClaimedCall::script()},
      {.script = PlacePendingCall::script(), .in_transaction = true},
      {.script = StoreBatchCall::script(), .in_transaction = true},
      {.script = StoreOneJobCall::script(), .in_transaction = true},
      {.script = CheckOneJobCall::script(), .in_transaction = true},
      {CompletionCall::script()},
      {JobErrorsPurgeCall::script()},
      {DeadLetterMoveCall::script()},
      {ProgressPatchCall::script()},
      {CancelFlagCall::script()},
      {HoldReadyCall::script()},
      {.script = ReleaseForgottenCall::script(), .in_transaction = true},
      {PlaceUnindexedCall::script(), kUpgrade},
      {IndexErrorsCall::script(), kUpgrade},
      {WorkerRekeyCall::script(), kUpgrade},
      {DropEndedMarksCall::script(), kUpgrade},
      {RunStepCall::script()},
      {SleepStepCall::script()},
      {AuditAppendCall::script()},
      {LockAcquireCall::script()},
      {LockExtendCall::script()},
      {LockReleaseCall::script()},
      {LockExpireCall::script()},
      {TokenBucketCall::script()},
      {SettingCasCall::script()},
      {WorkerHeartbeatCall::script()},
      {WorkerStatusCall::script()},
      {WorkerReapCall::script()},
      {WorkerDeregisterOwnCall::script()},
      {WorkerDrainOwnCall::script()},
      {WorkerTakeCall::script()},
      {WorkerBeatOwnCall::script()},
      {LeaseMessagesCall::script()},
      {DeliveryStateCall::script()},
      {WorkflowNodeFieldCall::script()},
      {WorkflowNodeSetCall::script()},
      {WorkflowFanOutOutcomeCall::script()},
      {WorkflowCreateDefinitionCall::script()},
      {WorkflowRunStateCall::script()},
      {WorkflowFinishRunCall::script()},
      {WorkflowInsertNodesCall::script()},
      {WorkflowStartFanOutCall::script()},
      {WorkflowSettleNodesCall::script()},
      {WorkflowStepEndCall::script()},
      {WorkflowRunNodesCall::script()},
      {WorkflowStrandedNodesCall::script()},
      {WorkflowRunsPageCall::script()},
      {WorkflowSkipPendingCall::script()},
      {WorkflowLinkJobCall::script()},
      {WorkflowStartCompensationCall::script()},
      {WorkflowDiscardSubmissionCall::script()},
      {WorkflowRunIndexFillCall::script()},
      {WorkflowRunIndexDropCall::script()},
  };
}

// Every key of the test's database: its DUMP and its time to live in ms
// (0 for none).
struct Saved {
  std::string dump;
  int64_t ttl = 0;
  // It had a time to live, or was expiring as it was read.
  bool expires = false;
};
using Snapshot = std::map<std::string, Saved>;

// One script call as the scenario made it, with the store as it found it;
// for a script run inside a transaction, the transaction's writes (its
// KEYS and ARGV empty).
struct RecordedCall {
  const StoreScript* script = nullptr;
  std::vector<std::string> keys, args;
  Snapshot before;
  std::vector<RedisCommand> transaction;
};

// What a store holds of jobs: the ids with a live document, with an
// archived one, with a dead-letter entry, and each index entry (index key
// and member) whose job document is not there.
struct JobView {
  std::set<std::string> live, archived, dead;
  std::set<std::string> dangling;
};

class RedisScriptWalkTest : public testing_support::RedisStoreTest {
 protected:
  void TearDown() override {
    set_redis_script_probe(nullptr);
    set_redis_transaction_probe(nullptr);
  }

  std::vector<std::string> all_keys() {
    std::vector<std::string> out;
    const RedisReply r = run({"KEYS", "*"});
    for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.at(i).text());
    return out;
  }

  Snapshot snapshot() {
    Snapshot out;
    const std::vector<std::string> names = all_keys();
    if (names.empty()) return out;
    std::vector<RedisCommand> cmds;
    for (const std::string& k : names) {
      cmds.push_back({"DUMP", k});
      cmds.push_back({"PTTL", k});
    }
    auto replies = conn_->pipeline(cmds);
    EXPECT_TRUE(replies);
    if (!replies) return out;
    for (size_t i = 0; i < names.size(); ++i) {
      const RedisReply& dump = (*replies)[2 * i];
      if (dump.is_nil()) continue;  // expired between the two reads
      const int64_t ttl = (*replies)[2 * i + 1].integer();
      out[names[i]] = {std::string(dump.text()), ttl > 0 ? ttl : 0, ttl != -1};
    }
    return out;
  }

  void restore(const Snapshot& s) {
    run({"FLUSHDB"});
    if (s.empty()) return;
    std::vector<RedisCommand> cmds;
    for (const auto& [k, v] : s) cmds.push_back({"RESTORE", k, std::to_string(v.ttl), v.dump});
    auto replies = conn_->pipeline(cmds);
    ASSERT_TRUE(replies);
    for (const RedisReply& r : *replies) ASSERT_FALSE(r.is_error()) << r.text();
  }

  std::string type_of(const std::string& key) { return std::string(run({"TYPE", key}).text()); }

  // A key's content in one order: a DUMP of a large hash or set follows
  // its table's order, which a RESTORE does not keep.
  std::string canonical(const std::string& key) {
    const std::string type = type_of(key);
    RedisCommand read;
    if (type == "string") read = {"GET", key};
    if (type == "hash") read = {"HGETALL", key};
    if (type == "set") read = {"SMEMBERS", key};
    if (type == "zset") read = {"ZRANGE", key, "0", "-1", "WITHSCORES"};
    if (type == "list") read = {"LRANGE", key, "0", "-1"};
    if (read.empty()) return type;
    const RedisReply r = run(read);
    if (!r.is_array()) return type + ":" + std::string(r.text());
    std::vector<std::string> items;
    const size_t step = type == "hash" || type == "zset" ? 2 : 1;
    for (size_t i = 0; i + step <= r.size(); i += step) {
      std::string item(r.at(i).text());
      if (step == 2) item += '\x1f' + std::string(r.at(i + 1).text());
      items.push_back(std::move(item));
    }
    if (type == "hash" || type == "set") std::sort(items.begin(), items.end());
    std::string out = type;
    for (const std::string& item : items) out += '\x1e' + item;
    return out;
  }

  // Whether `dump` holds what `key` now holds.
  bool same_content(const std::string& dump, const std::string& key) {
    const std::string scratch = "walk:scratch";
    run({"RESTORE", scratch, "0", dump, "REPLACE"});
    const bool same = canonical(scratch) == canonical(key);
    run({"DEL", scratch});
    return same;
  }

  JobView view() {
    static const std::regex job_key(R"(^(.*)(job|archived|dlq):([0-9a-f]{8}-[0-9a-f-]{27})$)");
    const std::string& p = keys().prefix();
    const std::vector<std::pair<std::string, bool>> index_prefixes = {
        {p + "jobs:status:", true},       {p + "jobs:by_queue:", true},      {p + "jobs:by_task:", true},
        {p + "jobs:by_ns:", true},        {p + "jobs:all", true},            {p + "jobs:expiring", true},
        {p + "archived:status:", false},  {p + "archived:by_queue:", false}, {p + "archived:by_ns:", false},
        {p + "archived:all", false},      {p + "archived:expiry", false}};
    JobView v;
    std::vector<std::pair<std::string, bool>> indexes;  // key, live
    for (const std::string& k : all_keys()) {
      std::smatch m;
      if (std::regex_match(k, m, job_key) && m[1].str() == p) {
        const std::string kind = m[2].str();
        (kind == "job" ? v.live : kind == "archived" ? v.archived : v.dead).insert(m[3].str());
        continue;
      }
      if (k == keys().namespace_backfill_marker()) continue;
      const bool claim_index = k.starts_with(p + "claim:") && (k.find(":ready:") != std::string::npos ||
                                                               k.ends_with(":scheduled"));
      if (claim_index) indexes.emplace_back(k, true);
      for (const auto& [prefix, live] : index_prefixes) {
        if (k.starts_with(prefix)) indexes.emplace_back(k, live);
      }
    }
    for (const auto& [k, live] : indexes) {
      const std::string t = type_of(k);
      RedisCommand read;
      if (t == "set") {
        read = {"SMEMBERS", k};
      } else if (t == "zset") {
        read = {"ZRANGE", k, "0", "-1"};
      } else {
        continue;
      }
      const RedisReply members = run(read);
      for (size_t i = 0; i < members.size(); ++i) {
        const std::string id(members.at(i).text());
        const bool there = live ? v.live.contains(id) : v.archived.contains(id);
        if (!there) v.dangling.insert(k + " " + id);
      }
    }
    return v;
  }

  // The keys `call` names: its KEYS, and each ARGV value that is a key of
  // the store as recorded or has the store's key form (the prefix, then a
  // name that does not end in ":"; key prefixes are passed so).
  std::vector<std::string> named_keys(const RecordedCall& call) {
    std::set<std::string> out(call.keys.begin(), call.keys.end());
    const std::string& p = keys().prefix();
    std::vector<std::string> args = call.args;
    // A transaction's commands: each argument past the command's name (a
    // script's text and digest have no key's form).
    for (const RedisCommand& c : call.transaction) args.insert(args.end(), c.begin() + 1, c.end());
    for (const std::string& a : args) {
      if (call.before.contains(a) ||
          (a.size() > p.size() && a.starts_with(p) && !a.ends_with(":") && a.find('{') == std::string::npos)) {
        out.insert(a);
      }
    }
    return {out.begin(), out.end()};
  }

  // Records the first kPerScript calls of each script while `scenario` runs.
  std::vector<RecordedCall> record(const std::function<void()>& scenario) {
    static constexpr int kPerScript = 2;
    std::vector<RecordedCall> calls;
    std::map<std::string, int> seen;
    std::map<std::string, const StoreScript*> by_sha;
    std::map<std::string, const StoreScript*> in_transaction;  // by digest and by text
    for (const ScriptRow& row : script_table()) {
      by_sha[row.script.sha()] = &row.script;
      if (row.in_transaction) {
        in_transaction[row.script.sha()] = &row.script;
        in_transaction[row.script.text()] = &row.script;
      }
    }
    std::mutex mu;
    const std::thread::id here = std::this_thread::get_id();
    set_redis_transaction_probe([&](std::span<const RedisCommand> writes) {
      if (std::this_thread::get_id() != here) return;
      std::lock_guard lock(mu);
      for (const RedisCommand& c : writes) {
        if (c.size() < 2 || (c[0] != "EVALSHA" && c[0] != "EVAL")) continue;
        auto it = in_transaction.find(c[1]);
        if (it == in_transaction.end() || seen[it->second->sha()]++ >= kPerScript) continue;
        calls.push_back({it->second, {}, {}, snapshot(), {writes.begin(), writes.end()}});
        return;
      }
    });
    set_redis_script_probe([&](const RedisScript& script, std::span<const std::string> k,
                               std::span<const std::string> a) {
      if (std::this_thread::get_id() != here) return;
      std::lock_guard lock(mu);
      auto it = by_sha.find(script.sha());
      if (it == by_sha.end() || seen[script.sha()]++ >= kPerScript) return;
      calls.push_back({it->second, {k.begin(), k.end()}, {a.begin(), a.end()}, snapshot(), {}});
    });
    scenario();
    set_redis_script_probe(nullptr);
    set_redis_transaction_probe(nullptr);
    return calls;
  }

  // MULTI, `writes`, EXEC: EXEC's reply, or the first error among its
  // elements (Redis applies the others: such a transaction must have
  // changed nothing, as a refused script).
  RedisResult<RedisReply> run_transaction(const std::vector<RedisCommand>& writes) {
    std::vector<RedisCommand> all{{"MULTI"}};
    all.insert(all.end(), writes.begin(), writes.end());
    all.push_back({"EXEC"});
    auto replies = conn_->pipeline(all);
    if (!replies) return redis_fail(std::move(replies.error()));
    for (const RedisReply& r : *replies) {
      if (r.is_error()) return redis_fail(RedisError::reply(std::string(r.text())));
    }
    RedisReply exec = std::move(replies->back());
    for (size_t i = 0; i < exec.size(); ++i) {
      if (exec.at(i).is_error()) return redis_fail(RedisError::reply(std::string(exec.at(i).text())));
    }
    return RedisResult<RedisReply>(std::move(exec));
  }

  // Runs `call` again on its recorded store with `key` changed by `how`:
  // what it broke of the rule, one line each.
  // The jobs `call` itself leaves without their live document or archive,
  // run on its recorded store unchanged (a retention transaction forgets
  // the jobs it purges): not lost when a changed key meets the same run.
  std::set<std::string> forgotten_by(const RecordedCall& call) {
    std::set<std::string> out;
    if (call.transaction.empty()) return out;
    restore(call.before);
    const JobView pre = view();
    EXPECT_TRUE(run_transaction(call.transaction)) << call.script->own().path << ": the recorded transaction failed";
    const JobView post = view();
    for (const std::set<std::string>* had : {&pre.live, &pre.archived}) {
      for (const std::string& id : *had) {
        if (!post.live.contains(id) && !post.archived.contains(id) && !post.dead.contains(id)) out.insert(id);
      }
    }
    return out;
  }

  std::vector<std::string> walk(const RecordedCall& call, const std::string& key, const std::string& how,
                                const std::set<std::string>& forgotten) {
    std::vector<std::string> problems;
    const std::string where = std::string(call.script->own().path) + " with " + key + " " + how + ": ";
    restore(call.before);
    if (how == "removed") {
      run({"DEL", key});
    } else {
      const bool was_string = type_of(key) == "string";
      run({"DEL", key});
      if (was_string) {
        run({"HSET", key, "walk", "retyped"});
      } else {
        run({"SET", key, "retyped"});
      }
    }
    const Snapshot pre_keys = snapshot();
    const JobView pre = view();
    auto reply = call.transaction.empty() ? conn_->eval(*call.script, call.keys, call.args)
                                          : run_transaction(call.transaction);
    const JobView post = view();
    // A transaction's plain commands are not scripts: Redis applies the
    // others when one fails on a key of another type, so a transaction is
    // held to what the store's reads rely on (no job lost, no index entry
    // without its job), not to changing nothing.
    if (!reply && call.transaction.empty()) {
      const Snapshot post_keys = snapshot();
      for (const auto& [k, v] : pre_keys) {
        auto it = post_keys.find(k);
        // A key with a time to live (a lock of 1 ms) may expire while the
        // call runs: the server's doing, not the script's.
        if (it == post_keys.end() && v.expires) continue;
        if (it == post_keys.end() || (it->second.dump != v.dump && !same_content(v.dump, k))) {
          problems.push_back(where + "a refused call (" + reply.error().text + ") changed " + k);
        }
      }
      for (const auto& [k, v] : post_keys) {
        if (!pre_keys.contains(k)) problems.push_back(where + "a refused call (" + reply.error().text + ") wrote " + k);
      }
    }
    for (const std::set<std::string>* had : {&pre.live, &pre.archived}) {
      for (const std::string& id : *had) {
        if (forgotten.contains(id)) continue;
        if (!post.live.contains(id) && !post.archived.contains(id) && !post.dead.contains(id)) {
          problems.push_back(where + "job " + id + " left without its live document or archive");
        }
      }
    }
    for (const std::string& entry : post.dangling) {
      if (!pre.dangling.contains(entry)) problems.push_back(where + "an index entry without its job: " + entry);
    }
    return problems;
  }
};

// The job road and the coordination the store offers, each operation once
// or twice, in an order that meets each script in a state it acts on.
void run_scenario(RedisStorage& store, const RedisKeys& keys) {
  const auto ok = [](const auto& r) {
    ASSERT_TRUE(r) << r.error().message();
  };
  const int64_t now = now_unix_ms();
  EnqueueRequest unique = testing::request("task", std::nullopt, "q");
  unique.unique_key = "u1";
  auto parent = store.enqueue_unique(unique);
  ok(parent);
  EnqueueRequest after = testing::request("task", std::nullopt, "q");
  after.depends_on = {parent->job.id};
  auto child = store.enqueue(after);
  ok(child);
  EnqueueRequest debounced = testing::request("task", std::nullopt, "q");
  debounced.debounce_key = "d1";
  ok(store.enqueue_debounced(debounced, DebounceOptions{.window_ms = 1, .max_wait_ms = 1, .max_pending = 10}));
  ok(store.enqueue_debounced(debounced,
                             DebounceOptions{.window_ms = 60'000, .max_wait_ms = 120'000, .max_pending = std::nullopt}));
  auto other = store.enqueue(testing::request("task", std::nullopt, "q"));
  ok(other);
  auto claimed = store.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("w1"));
  ok(claimed);
  ok(store.enqueue(testing::request("task", std::nullopt, "q1")));
  ok(store.claim_due_jobs_singly({"q1"}, now_unix_ms(), std::nullopt, {}, std::string("w1")));
  ok(store.update_progress(parent->job.id, 50, std::nullopt));
  ok(store.request_cancel(other->id, std::nullopt));
  ok(store.record_job_error(parent->job.id, 0, "boom", std::nullopt));
  ok(store.purge_job_errors(now + 60'000));
  ok(store.check_result_fence(parent->job.id, "w1", 0, std::nullopt, std::nullopt));
  std::optional<int64_t> epoch;
  for (size_t i = 0; i < claimed->claimed.size(); ++i) {
    if (claimed->claimed[i].id == parent->job.id) epoch = claimed->epochs[i];
  }
  const StepFence fence{.owner = "w1", .attempt = 0, .epoch = epoch, .ns = std::nullopt};
  ok(store.commit_run_step(StepWrite{.job_id = parent->job.id, .step_key = "s1", .result = "r", .seq = 0},
                           fence, StepLimits{}));
  const Bytes long_result(100 * 1024, 'r');
  ok(store.complete_jobs_fenced({{parent->job.id, "task", long_result, 7, ResultFence{"w1", 0, epoch}}},
                                std::nullopt));
  ok(store.complete_jobs({{other->id, "task", Bytes{'o', 'k'}, 3}}, std::nullopt));
  // The child, released by its parent's completion: retried, put back,
  // claimed again, then dead.
  auto again = store.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("w2"));
  ok(again);
  ok(store.schedule_retry(child->id, now_unix_ms(), std::nullopt));
  auto third = store.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("w3"));
  ok(third);
  std::optional<int64_t> child_epoch;
  for (size_t i = 0; i < third->claimed.size(); ++i) {
    if (third->claimed[i].id == child->id) child_epoch = third->epochs[i];
  }
  ok(store.put_back_claimed(child->id, ResultFence{"w3", 1, child_epoch}, now_unix_ms(), std::nullopt));
  ok(store.claim_executions({child->id}, "w4"));
  ok(store.reclaim_execution(child->id, "w4", "w5"));
  ok(store.settle_claim(child->id, SettleGuard::deadline_passed(now_unix_ms()), std::nullopt));
  ok(store.purge_execution_claims(now_unix_ms() + 60'000));
  auto dependent = store.enqueue([&] {
    EnqueueRequest r = testing::request("task", std::nullopt, "q2");
    r.depends_on = {child->id};
    return r;
  }());
  ok(dependent);
  auto live_child = store.get_job(child->id, std::nullopt);
  ok(live_child);
  ASSERT_TRUE(*live_child);
  ok(store.move_to_dead_letter(**live_child, "boom", std::nullopt, false));
  auto pending = store.enqueue(testing::request("task", std::nullopt, "q3"));
  ok(pending);
  ok(store.cancel_job(pending->id, std::nullopt));
  auto cancels = store.enqueue(testing::request("task", std::nullopt, "q3"));
  ok(cancels);
  ok(store.cancel_jobs(JobsCancel{.ids = {cancels->id}, .ns = std::nullopt, .reason = std::nullopt}));
  ok(store.purge_completed(now_unix_ms() + 60'000));
  // Durable steps on a job of their own.
  auto stepped = store.enqueue(testing::request("task", std::nullopt, "q4"));
  ok(stepped);
  auto run4 = store.claim_due_jobs({"q4"}, now_unix_ms(), std::nullopt, 1, {}, std::string("w6"));
  ok(run4);
  ASSERT_EQ(run4->claimed.size(), 1u);
  const StepFence fence4{.owner = "w6", .attempt = 0, .epoch = run4->epochs[0], .ns = std::nullopt};
  const StepWrite sleep{
      .job_id = stepped->id, .step_key = "z", .result = std::nullopt, .seq = 0, .kind = StepKind::Sleep};
  ok(store.commit_sleep_step(sleep, fence4, now_unix_ms() + 60'000, StepLimits{}));
  ok(store.requeue_job(stepped->id, now_unix_ms()));
  // A job that expires before it runs, ended by the claim that meets it.
  EnqueueRequest expiring = testing::request("task", std::nullopt, "q5");
  expiring.expires_at = now_unix_ms() + 1'000;
  ok(store.enqueue(expiring));
  ok(store.claim_due_jobs({"q5"}, now_unix_ms() + 60'000, std::nullopt, 1, {}, std::string("w7")));
  // Bulk ends: a purged queue's pending jobs, and a pending job past its
  // expiry ended by the expiry pass.
  ok(store.enqueue(testing::request("task", std::nullopt, "q6")));
  ok(store.purge_queue("q6"));
  EnqueueRequest lapsed = testing::request("task", std::nullopt, "q7");
  lapsed.expires_at = now_unix_ms() + 1'000;
  ok(store.enqueue(lapsed));
  ok(store.expire_pending_jobs(now_unix_ms() + 60'000));
  // Coordination.
  ok(store.acquire_lock("lock", "me", 60'000));
  ok(store.extend_lock("lock", "me", 60'000));
  ok(store.release_lock("lock", "me"));
  ok(store.acquire_lock("short", "me", 1));
  ok(store.reap_expired_locks());
  ok(store.take_tokens_at("bucket", 5, 1, 1, now_unix_ms()));
  ok(store.set_setting_if("k", std::nullopt, "v"));
  ok(store.append_audit_records({testing::audit_record("0190a3b4-0000-7000-8000-0000000000a1", "op")}));
  WorkerRegistration reg = testing::bare_worker_registration("worker-1");
  ok(store.take_worker_entry(reg, std::nullopt));
  ok(store.worker_heartbeat("worker-1", std::nullopt, std::nullopt));
  ok(store.set_worker_status("worker-1", true, std::nullopt));
  ok(store.take_worker_entry(reg, std::nullopt));
  ok(store.own_worker_heartbeat("worker-1", std::nullopt, std::nullopt, WorkerProcess{}));
  ok(store.mark_own_worker_draining("worker-1", std::nullopt, WorkerProcess{}));
  ok(store.deregister_own_worker("worker-1", std::nullopt, WorkerProcess{}));
  ok(store.take_worker_entry(testing::bare_worker_registration("worker-2"), std::nullopt));
  auto beats = store.list_worker_beats();
  ok(beats);
  ok(store.remove_unchanged_workers(*beats));
  // A log topic's messages leased, one acked, one handed back.
  ok(store.register_subscription(testing::log_sub("t", "s")));
  auto first = store.append_topic_message(NewTopicMessage{.topic = "t", .payload = Bytes{'1'}, .metadata = std::nullopt,
                                                          .notes = std::nullopt, .expires_at = std::nullopt});
  ok(first);
  ok(store.append_topic_message(NewTopicMessage{.topic = "t", .payload = Bytes{'2'}, .metadata = std::nullopt,
                                                .notes = std::nullopt, .expires_at = std::nullopt}));
  auto leased = store.lease_topic_messages("t", "s", 10, 60'000);
  ok(leased);
  ASSERT_EQ(leased->size(), 2u);
  ok(store.ack_message("t", "s", (*leased)[0].id));
  ok(store.nack_message("t", "s", (*leased)[1].id));
  // A dead job taken back: its placement runs inside the transaction.
  auto doomed = store.enqueue(testing::request("task", std::nullopt, "q5"));
  ok(doomed);
  auto run5 = store.claim_due_jobs({"q5"}, now_unix_ms(), std::nullopt, 1, {}, std::string("w7"));
  ok(run5);
  ASSERT_EQ(run5->claimed.size(), 1u);
  ok(store.move_to_dead_letter(run5->claimed[0], "boom", std::nullopt, false));
  auto dead = store.dead_letters(10, 0, std::nullopt);
  ok(dead);
  ASSERT_FALSE(dead->empty());
  ok(store.retry_dead(dead->front().id, std::nullopt));
  (void)keys;
}

// A workflow run through its node and run steps, and a second run taken
// back.
void run_workflow_scenario(RedisStorage& store) {
  const auto ok = [](const auto& r) {
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::shared_ptr<const Store> self(&store, [](const Store*) {});
  auto opened = store.open_workflow_store(self, std::nullopt);
  ok(opened);
  const WorkflowStore& wf = **opened;
  WorkflowDefinition d;
  d.id = "def-1";
  d.name = "flow";
  d.version = 1;
  d.dag_data = write_workflow_dag({{{"a", std::nullopt}}, {}});
  d.created_at = 1000;
  ok(wf.create_definition(d));
  const auto run_of = [](const std::string& id) {
    WorkflowRun r;
    r.id = id;
    r.definition_id = "def-1";
    r.state = WorkflowRunState::Running;
    r.started_at = 1000;
    r.created_at = 1000;
    return r;
  };
  const std::string rid = "0190a3b4-0000-7000-8000-0000000000f1";
  const auto node = [](const std::string& run, const std::string& name) {
    WorkflowNode n;
    n.id = run + "/" + name;
    n.run_id = run;
    n.node_name = name;
    return n;
  };
  ok(wf.create_run(run_of(rid)));
  ok(wf.insert_nodes({node(rid, "a"), node(rid, "b"), node(rid, "c"), node(rid, "d")}));
  ok(wf.set_node_running(rid, "a", 1500));
  ok(wf.set_node_status(rid, "b", WorkflowNodeStatus::Running));
  ok(wf.link_node_job(rid, "b", "job-b"));
  ok(wf.start_fan_out(rid, "c", 2, {node(rid, "c[0]"), node(rid, "c[1]")}));
  ok(wf.record_fan_out_child_outcome(rid, "c", true, std::nullopt, 2000));
  ok(wf.settle_node(rid, "a", NodeSettlement{.succeeded = true, .completed_at = 2500, .result_hash = "h",
                                             .error = "", .end_run = false, .run_error = std::nullopt}));
  ok(wf.start_node_compensation(rid, "a", "comp-job", 3000));
  ok(wf.skip_pending_nodes(rid, {"d"}));
  ok(wf.set_run_state(rid, WorkflowRunState::Running, std::nullopt));
  ok(wf.set_run_completed_at(rid, 3500));
  ok(wf.list_run_nodes(rid));
  ok(wf.list_stranded_nodes(std::nullopt, 10));
  ok(wf.list_runs({std::nullopt, WorkflowRunState::Running}, 10, 0));
  ok(wf.finish_run(rid, WorkflowRunState::Completed, std::nullopt, 4000, {WorkflowRunState::Running}));
  // A step of the ended run whose attempt failed: ended where its retry would be made.
  EnqueueRequest step = testing::request("task", std::nullopt, "wfq");
  step.metadata = build_node_job_metadata(rid, "b", std::nullopt);
  ok(store.enqueue(step));
  auto held = store.claim_due_jobs({"wfq"}, now_unix_ms(), std::nullopt, 1, {}, std::string("w9"));
  ok(held);
  ASSERT_EQ(held->claimed.size(), 1u);
  auto ended = store.schedule_retry(held->claimed.front().id, now_unix_ms(), std::nullopt);
  ok(ended);
  ASSERT_EQ(*ended, RetryTaken::RunEnded);
  // Two nodes of a run settled in one call, the second ending the run.
  const std::string settled = "0190a3b4-0000-7000-8000-0000000000f3";
  ok(wf.create_run(run_of(settled)));
  ok(wf.insert_nodes({node(settled, "x"), node(settled, "y")}));
  const NodeSettlement failed{.succeeded = false, .completed_at = 4500, .result_hash = std::nullopt,
                              .error = "x broke", .end_run = true, .run_error = "x broke"};
  const NodeSettlement done{.succeeded = true, .completed_at = 4600, .result_hash = std::nullopt,
                            .error = "", .end_run = true, .run_error = std::nullopt};
  ok(wf.settle_nodes({{settled, "x", failed}, {settled, "y", done}}));
  const std::string taken_back = "0190a3b4-0000-7000-8000-0000000000f2";
  ok(wf.create_run(run_of(taken_back)));
  ok(wf.insert_node(node(taken_back, "a")));
  ok(wf.discard_submission(taken_back, std::string("def-1")));

  // A namespace's index beside an older build's runs (written as that build
  // writes them) and a member left behind by a fill of an earlier release,
  // whose run is gone: each step of the index's fill and the drop of a gone
  // member a listing meets.
  auto scoped = store.open_workflow_store(self, std::string("t"));
  ok(scoped);
  const WorkflowStore& in_t = **scoped;
  const RedisWorkflowKeys keys(store.keys().prefix());
  auto lease = store.acquire_connection();
  ok(lease);
  const auto raw = [&](const RedisCommand& c) {
    auto r = lease->command(c);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->check()) << c.front();
  };
  const auto older_run = [&](const std::string& id, const std::string& at, const std::string& state) {
    raw({"HSET", keys.run(id), "id", id, "definition_id", "def-1", "state", state, "created_at", at, "namespace",
         "t", "open_nodes", "0", "failed_nodes", "0", "node_seq", "0"});
    raw({"ZADD", keys.runs_all(), at, id});
    raw({"ZADD", keys.runs_by_state_prefix() + state, at, id});
  };
  const std::string head = "0190a3b4-0000-7000-8000-0000000000e1";
  const std::string older = "0190a3b4-0000-7000-8000-0000000000e2";
  const std::string older_newest = "0190a3b4-0000-7000-8000-0000000000e3";
  const std::string left = "0190a3b4-0000-7000-8000-0000000000e4";
  const std::string left_again = "0190a3b4-0000-7000-8000-0000000000e5";
  WorkflowRun head_run = run_of(head);
  head_run.created_at = 2000;
  ok(in_t.create_run(head_run));
  older_run(older, "1500", "pending");
  raw({"ZADD", keys.runs_by_ns("t"), "1800", left});
  raw({"ZADD", keys.runs_ns_indexed(), "1800", left});
  ok(in_t.list_runs({}, 10, 0));  // meets the gone member: dropped
  ok(in_t.list_runs({}, 10, 0));  // the counts differ: the older run entered, noted
  raw({"DEL", keys.run(older)});
  raw({"ZREM", keys.runs_all(), older});
  raw({"ZREM", keys.runs_by_state_prefix() + "pending", older});
  raw({"ZADD", keys.runs_ns_indexed(), "1900", left_again});
  older_run(older_newest, "5000", "running");
  // The noted run settled (gone: dropped), the newest entered, the member
  // left behind dropped.
  ok(in_t.list_runs({}, 10, 0));
}

// Every script of the store (a .lua file whose header names its KEYS) has a
// row: walked, or with the reason it is not. A script added without one
// would write unwalked.
TEST(RedisScriptWalkTable, EveryScriptOfTheStoreHasARow) {
  std::set<const LuaFile*> rows;
  for (const ScriptRow& row : script_table()) {
    EXPECT_TRUE(rows.insert(&row.script.own()).second) << row.script.own().path << ": two rows";
  }
  for (const LuaFile* f : redis_lua::all_files()) {
    if (f->header.find("-- KEYS:") == std::string_view::npos) continue;
    EXPECT_TRUE(rows.contains(f)) << f->path << ": a script neither walked nor named with its reason in the table";
  }
}

TEST_F(RedisScriptWalkTest, EveryScriptChangesAllOrNothingWhenAKeyItNeedsIsGoneOrRetyped) {
  const std::vector<RecordedCall> calls = record([&] {
    run_scenario(store(), keys());
    run_workflow_scenario(store());
  });
  ASSERT_FALSE(HasFailure()) << "the scenario failed";
  std::map<const StoreScript*, std::vector<std::string>> problems;
  for (const RecordedCall& call : calls) {
    std::vector<std::string>& found = problems[call.script];
    const std::set<std::string> forgotten = forgotten_by(call);
    for (const std::string& key : named_keys(call)) {
      for (const char* how : {"removed", "retyped"}) {
        if (std::string(how) == "removed" && !call.before.contains(key)) continue;
        for (std::string& p : walk(call, key, how, forgotten)) found.push_back(std::move(p));
      }
    }
  }
  for (const ScriptRow& row : script_table()) {
    SCOPED_TRACE(std::string(row.script.own().path));
    if (row.not_walked) continue;
    auto it = problems.find(&row.script);
    if (it == problems.end()) {
      ADD_FAILURE() << "the scenario never ran it";
      continue;
    }
    if (row.half_writes) {
      EXPECT_FALSE(it->second.empty()) << "it no longer half-writes (" << row.half_writes << "): drop its mark";
      continue;
    }
    if (it->second.empty()) continue;
    std::string shown;
    for (size_t i = 0; i < it->second.size() && i < 5; ++i) shown += "\n  " + it->second[i];
    ADD_FAILURE() << it->second.size() << " runs broke the rule, among them:" << shown;
  }
}

}  // namespace
}  // namespace tarvon

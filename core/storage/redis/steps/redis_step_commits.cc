// The durable-step commits on Redis: a run step and a sleep step, each one
// script over the claim guard (redis_claim_guard.h), so that the claim
// check, the step checks, the write and, for a sleep, the job's return to
// its pending queue happen at once on the server. Every test of a commit
// body precedes its first write.
//
// The sleep's script changes the stored job document itself (status,
// scheduled_at, started_at, completed_at, error) instead of writing a copy
// read before the script, so a cancel request or progress written in
// between is kept. The client still reads the job once, for the keys the
// script touches (queue, debounce group, subscription backlog) and the
// queue score; those never change while the job lives.
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_dead_letter.h"
#include "core/storage/redis/steps/redis_step_journal.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {
namespace {

// Shared by both bodies: the stored row's kind and key as texts ('' when
// the row does not read).
constexpr const char* step_row_reader_text = R"LUA(
local function step_row_json(stored)
  local nl = string.find(stored, '\n', 1, true)
  if nl then return string.sub(stored, nl + 1) end
  return stored
end
local function step_row_facts(json)
  local ok, doc = pcall(cjson.decode, json)
  if not ok or type(doc) ~= 'table' then return '', '', nil end
  local kind, key = doc['kind'], doc['step_key']
  if type(kind) ~= 'string' then kind = '' end
  if type(key) ~= 'string' then key = '' end
  return kind, key, string.match(json, '"wake_at":(%-?%d+)')
end
local function step_place_refusal(hash, n, key, cap)
  local taken = redis.call('HGET', hash, 'k:' .. key)
  if taken then return {'key_taken', taken} end
  local pos = tonumber(n)
  if pos > 0 and redis.call('HEXISTS', hash, tostring(pos - 1)) == 0 then return {'gap', n} end
  if pos + 1 > tonumber(cap) then return {'too_many', tostring(pos + 1)} end
  return nil
end
)LUA";

// KEYS 1 job, 2 claim, 3 claim index, 4 step hash. ARGV 1 id, 2 owner,
// 3 attempt, 4 now, 5 "Running", 6 namespace, 7 seq, 8 step key, 9 the
// StepDoc, 10 result bytes, 11 count cap, 12 byte cap, 13 "run", 14 the
// row's created_at, 15 epoch or '', 16 namespace given.
constexpr const char* run_step_body_text = R"LUA(
local hash, n = KEYS[4], ARGV[7]
local stored = redis.call('HGET', hash, n)
if stored then
  local json = step_row_json(stored)
  if json == ARGV[9] then return {'already'} end
  local kind, key = step_row_facts(json)
  if key ~= ARGV[8] or kind ~= ARGV[13] then return {'diverged', kind, key} end
  return {'diverged_result', kind, key}
end
local refused = step_place_refusal(hash, n, ARGV[8], ARGV[11])
if refused then return refused end
local grown = (tonumber(redis.call('HGET', hash, '__total')) or 0) + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%.0f', grown)} end
redis.call('HSET', hash, n, ARGV[14] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], n, '__total', string.format('%.0f', grown))
redis.call('HSETNX', hash, '__ns', job_ns)
return {'ok'}
)LUA";

// KEYS 1..4 as the run commit, 5 the running status set, 6 the pending
// status set, 7 the schedule, 8 the index a due job goes to, then the debounce
// index and the subscription backlogs where they apply. The job goes to
// the schedule at its deadline, or to the ready index when the deadline
// has passed (a replayed sleep). ARGV 1..8 as the run commit,
// 9 the StepDoc, 10 count cap, 11 the row's created_at, 12 "1" when
// re-applying, 13 the pending status word, 14 the job's score in KEYS[8]
// when due, 15 the deadline, 16 the job's created_at, 17..19 the KEYS
// slots of the debounce index, the pending and the running backlog (0
// when absent), 20 epoch or '', 21 namespace given.
constexpr const char* sleep_step_body_text = R"LUA(
local hash, n, id = KEYS[4], ARGV[7], ARGV[1]
local stored = redis.call('HGET', hash, n)
local fresh = ARGV[12] ~= '1'
if not fresh then
  if not stored then return {'retry'} end
  local kind, key, wake = step_row_facts(step_row_json(stored))
  if key ~= ARGV[8] or kind ~= 'sleep' then return {'diverged', kind, key} end
  if wake == nil or dec_cmp(wake, ARGV[15]) ~= 0 then return {'retry'} end
else
  if stored then return {'retry'} end
  local refused = step_place_refusal(hash, n, ARGV[8], ARGV[10])
  if refused then return refused end
end
local doc = set_job_member(job_raw, 'status', '"' .. ARGV[13] .. '"')
if doc then doc = set_job_member(doc, 'scheduled_at', ARGV[15]) end
if doc then doc = set_job_member(doc, 'started_at', 'null') end
if doc then doc = set_job_member(doc, 'completed_at', 'null') end
if doc then doc = set_job_member(doc, 'error', 'null') end
if not doc then return redis.error_reply('job document of ' .. id .. ' does not have the store layout') end
if fresh then
  redis.call('HSET', hash, n, ARGV[11] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], n)
  redis.call('HSETNX', hash, '__ns', job_ns)
  local wake = redis.call('HGET', hash, '__wake')
  if not wake or dec_cmp(ARGV[15], wake) > 0 then redis.call('HSET', hash, '__wake', ARGV[15]) end
end
redis.call('SET', KEYS[1], doc)
redis.call('SREM', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
if tonumber(ARGV[15]) <= tonumber(ARGV[4]) then
  redis.call('ZADD', KEYS[8], ARGV[14], id)
else
  redis.call('ZADD', KEYS[7], ARGV[15], id)
end
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], id)
local deb, pend, run = tonumber(ARGV[17]), tonumber(ARGV[18]), tonumber(ARGV[19])
if deb > 0 then redis.call('ZADD', KEYS[deb], ARGV[16], id) end
if pend > 0 then redis.call('ZADD', KEYS[pend], ARGV[16], id) end
if run > 0 then redis.call('SREM', KEYS[run], id) end
return {'ok'}
)LUA";

constexpr int kRunEpochArg = 15;
constexpr int kRunNsGivenArg = 16;
constexpr int kSleepEpochArg = 20;
constexpr int kSleepNsGivenArg = 21;
// A re-applied sleep whose stored deadline keeps changing under it.
constexpr int kSleepSettleRuns = 3;

const RedisScript& run_step_script() {
  static const RedisScript s(claim_guard_script_head(kRunEpochArg, kRunNsGivenArg, true) + step_row_reader_text +
                             run_step_body_text);
  return s;
}

const RedisScript& sleep_step_script() {
  static const RedisScript s(claim_guard_script_head(kSleepEpochArg, kSleepNsGivenArg, true) +
                             std::string(redis_ops::kLuaDecimal) + std::string(kLuaSetJobMember) +
                             step_row_reader_text + sleep_step_body_text);
  return s;
}

std::string reply_word(const ReplyView& reply, size_t i) {
  if (!reply.is_array() || reply.size() <= i) return "";
  return std::string(reply.at(i).text());
}

uint64_t reply_count(const std::string& text) {
  auto n = redis_ops::parse_i64(text);
  return n && *n >= 0 ? static_cast<uint64_t>(*n) : 0;
}

std::string step_phrase(std::string_view kind, std::string_view key) {
  return "a " + std::string(kind) + " step '" + std::string(key) + "'";
}

// The errors of the replies both commits share.
CoreError refusal(const ReplyView& reply, const StepWrite& step, const StepLimits& caps) {
  const std::string job(step.job_id);
  const std::string key(step.step_key);
  const std::string word = reply_word(reply, 0);
  const std::string second = reply_word(reply, 1);
  const std::string third = reply_word(reply, 2);
  if (word == "claim_lost") return CoreError::claim_lost(job);
  if (word == "diverged") {
    return CoreError::step_divergence(job, step.seq, step_phrase(second, third),
                                      step_phrase(step_kind_word(step.kind), key));
  }
  if (word == "diverged_result") {
    return CoreError::step_divergence(job, step.seq, "the stored result of '" + third + "'",
                                      "a different result for the same step");
  }
  if (word == "key_taken") {
    return CoreError::step_divergence(job, step.seq, "an unused step key",
                                      "'" + key + "', already committed at position " + second);
  }
  if (word == "gap") {
    return CoreError::step_divergence(job, step.seq, "the next unused position",
                                      "position " + std::to_string(step.seq));
  }
  if (word == "too_many") return CoreError::step_limit_exceeded(key, "step count", reply_count(second), caps.max_steps);
  if (word == "too_big") {
    return CoreError::step_limit_exceeded(key, "total bytes", reply_count(second), caps.max_total_bytes);
  }
  return CoreError::other("unexpected step reply for job " + job + ": " + (word.empty() ? "<empty>" : word));
}

// The arguments both commits start with.
std::vector<std::string> step_head_args(const StepWrite& step, const StepFence& fence, int64_t now) {
  return {std::string(step.job_id),
          fence.owner,
          std::to_string(fence.attempt),
          format_i64_decimal(now),
          std::string(job_status_document_word(JobStatus::Running)),
          fence.ns.value_or(""),
          std::to_string(step.seq),
          std::string(step.step_key)};
}

std::string epoch_arg(const StepFence& fence) { return fence.epoch ? format_i64_decimal(*fence.epoch) : ""; }

}  // namespace

Result<bool> RedisStorage::commit_run_step(const StepWrite& step, const StepFence& fence,
                                           const StepLimits& limits) const {
  const StepLimits caps = limits.effective();
  const uint64_t size = step.result ? step.result->size() : 0;
  if (size > caps.max_step_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step.step_key), "step bytes", size, caps.max_step_bytes));
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const int64_t now = now_unix_ms();
  const std::string id(step.job_id);
  // An empty result and no result are one step.
  std::optional<std::string_view> result;
  if (size > 0) result = step.result;
  const std::string script_keys[] = {keys_.job(id), keys_.exec_claim(id), keys_.exec_claims_by_time(),
                                     keys_.job_steps(id)};
  std::vector<std::string> args = step_head_args(step, fence, now);
  args.push_back(write_step_doc(step.step_key, step_kind_word(StepKind::Run), result, std::nullopt));
  args.push_back(std::to_string(size));
  args.push_back(std::to_string(caps.max_steps));
  args.push_back(std::to_string(caps.max_total_bytes));
  args.push_back(std::string(step_kind_word(StepKind::Run)));
  args.push_back(format_i64_decimal(now));
  args.push_back(epoch_arg(fence));
  args.push_back(fence.ns ? "1" : "0");
  auto reply = eval_write(*this, *conn, run_step_script(), script_keys, args);
  if (!reply) return fail(std::move(reply.error()));
  const std::string word = reply_word(*reply, 0);
  if (word == "ok") return false;
  if (word == "already") return true;
  return fail(refusal(*reply, step, caps));
}

Result<SleepCommitResult> RedisStorage::commit_sleep_step(const StepWrite& step, const StepFence& fence,
                                                          int64_t wake_at, const StepLimits& limits) const {
  const StepLimits caps = limits.effective();
  const std::string id(step.job_id);
  const std::string key(step.step_key);
  for (int run = 0; run < kSleepSettleRuns; ++run) {
    auto conn = acquire_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto row = conn->command({"HGET", keys_.job_steps(id), std::to_string(step.seq)});
    if (!row) return fail(redis_core_error(row.error()));
    bool replay = false;
    int64_t deadline = wake_at;
    if (!row->is_nil()) {
      auto stored = read_step_row(id, step.seq, row->text());
      if (!stored) return fail(std::move(stored.error()));
      if (stored->kind != StepKind::Sleep || stored->step_key != key) {
        return fail(CoreError::step_divergence(id, step.seq, step_phrase(step_kind_word(stored->kind), stored->step_key),
                                               step_phrase(step_kind_word(StepKind::Sleep), key)));
      }
      if (!stored->wake_at) {
        return fail(CoreError::step_divergence(id, step.seq, "a sleep step with a deadline",
                                               "'" + stored->step_key + "' with none"));
      }
      replay = true;
      deadline = *stored->wake_at;
    }
    // The keys the script touches come from the job as stored; a job that
    // is gone, or outside the fence's namespace, lost its claim.
    auto job = load_job(*conn, keys_, id);
    if (!job) return fail(std::move(job.error()));
    if (!*job || (fence.ns && (*job)->ns != fence.ns)) return fail(CoreError::claim_lost(id));
    const Job& j = **job;
    std::vector<std::string> script_keys = {keys_.job(id),
                                            keys_.exec_claim(id),
                                            keys_.exec_claims_by_time(),
                                            keys_.job_steps(id),
                                            keys_.status_set(JobStatus::Running),
                                            keys_.status_set(JobStatus::Pending),
                                            keys_.claim_scheduled(j.ns, j.queue),
                                            keys_.claim_scheduled(j.ns, j.queue)};
    std::string debounce_slot = "0";
    std::string pending_slot = "0";
    std::string running_slot = "0";
    if (auto d = keys_.job_debounce_key(j)) {
      script_keys.push_back(*d);
      debounce_slot = std::to_string(script_keys.size());
    }
    if (auto backlog = backlog_keys(keys_, j)) {
      script_keys.push_back(backlog->first);
      pending_slot = std::to_string(script_keys.size());
      script_keys.push_back(backlog->second);
      running_slot = std::to_string(script_keys.size());
    }
    const int64_t now = now_unix_ms();
    std::vector<std::string> args = step_head_args(step, fence, now);
    args.push_back(write_step_doc(key, step_kind_word(StepKind::Sleep), std::nullopt, deadline));
    args.push_back(std::to_string(caps.max_steps));
    args.push_back(format_i64_decimal(now));
    args.push_back(replay ? "1" : "0");
    args.push_back(std::string(job_status_document_word(JobStatus::Pending)));
    // The sleeping job goes to its scope's schedule at its deadline, even
    // when that has passed: the next claim of the scope moves it to its
    // task's ready index by the one placement rule (place_pending).
    args.push_back(format_i64_decimal(deadline));
    args.push_back(format_i64_decimal(deadline));
    args.push_back(format_i64_decimal(j.created_at));
    args.push_back(debounce_slot);
    args.push_back(pending_slot);
    args.push_back(running_slot);
    args.push_back(epoch_arg(fence));
    args.push_back(fence.ns ? "1" : "0");
    auto reply = eval_write(*this, *conn, sleep_step_script(), script_keys, args);
    if (!reply) return fail(std::move(reply.error()));
    const std::string word = reply_word(*reply, 0);
    if (word == "ok") return SleepCommitResult{replay, deadline};
    if (word != "retry") return fail(refusal(*reply, step, caps));
  }
  return fail(CoreError::other("sleep for job " + id + " could not settle on a deadline"));
}

}  // namespace tarvon

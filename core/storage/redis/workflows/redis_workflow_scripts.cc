#include "core/storage/redis/workflows/redis_workflow_scripts.h"

#include <string>

namespace tarvon {
namespace {

// Kept byte for byte: tools that watch the server's script cache know this
// script by its digest (657a455f54e7730c0dd26357be099b6431e89e8d).
constexpr const char* kWorkflowNodeFieldText = R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
for i = 1, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
return 1
)LUA";

// The existence test comes first: without it an outcome for a node that
// was never written would create a hash without id, run_id or node_name,
// which every later read of that node refuses.
constexpr const char* kWorkflowFanOutOutcomeText = R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local status = redis.call('HGET', KEYS[1], 'status')
if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit' then
    return 0
end
if ARGV[1] == '1' then
    redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])
    redis.call('HDEL', KEYS[1], 'error')
else
    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])
end
return 1
)LUA";

// The claim of (name, version) and the write are one step, as a unique
// index makes them on the SQL stores: of two racing submissions of one
// version, the second finds the first's entry and writes nothing.
constexpr const char* kWorkflowCreateDefinitionText = R"LUA(
if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[3], ARGV[3], 'LIMIT', 0, 1) > 0 then return 0 end
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
redis.call('HSET', KEYS[1], 'id', ARGV[1])
redis.call('HSET', KEYS[1], 'name', ARGV[2])
redis.call('HSET', KEYS[1], 'version', ARGV[3])
redis.call('HSET', KEYS[1], 'dag_data', ARGV[4])
redis.call('HSET', KEYS[1], 'step_metadata', ARGV[5])
redis.call('HSET', KEYS[1], 'created_at', ARGV[6])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])
return 1
)LUA";

// Shared by the two run-state scripts: the state, the error, and the move
// between by-state indexes, which needs the old state and created_at.
constexpr const char* kWorkflowRunStateWrite = R"LUA(
local function write_run_state(old)
  local created = redis.call('HGET', KEYS[1], 'created_at')
  redis.call('HSET', KEYS[1], 'state', ARGV[2])
  if ARGV[3] == '1' then
    redis.call('HSET', KEYS[1], 'error', ARGV[4])
  else
    redis.call('HDEL', KEYS[1], 'error')
  end
  if old and created and old ~= ARGV[2] then
    redis.call('ZREM', ARGV[5] .. old, ARGV[1])
    redis.call('ZADD', ARGV[5] .. ARGV[2], created, ARGV[1])
  end
end
)LUA";

// An unknown run is left alone: a write would create a partial hash that
// every later read refuses.
constexpr const char* kWorkflowRunStateBody = R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
write_run_state(redis.call('HGET', KEYS[1], 'state'))
return 1
)LUA";

constexpr const char* kWorkflowFinishRunBody = R"LUA(
local old = redis.call('HGET', KEYS[1], 'state')
if not old then return 0 end
local allowed = false
for i = 7, #ARGV do
  if ARGV[i] == old then allowed = true end
end
if not allowed then return 0 end
write_run_state(old)
redis.call('HSET', KEYS[1], 'completed_at', ARGV[6])
return 1
)LUA";

// Writes the field, value pairs of ARGV from `at` on: the node's name, the
// count n, n values. The next node's position.
constexpr const char* kWorkflowNodeWrite = R"LUA(
local function write_node(key, set_key, at)
  local name = ARGV[at]
  local count = tonumber(ARGV[at + 1])
  for j = at + 2, at + 1 + count, 2 do
    redis.call('HSET', key, ARGV[j], ARGV[j + 1])
  end
  redis.call('SADD', set_key, name)
  return at + 2 + count
end
)LUA";

constexpr const char* kWorkflowInsertNodesBody = R"LUA(
local n = #KEYS / 3
for i = 1, n do
  if redis.call('EXISTS', KEYS[3 * i - 1]) == 0 then return {1, i} end
end
local seen = {}
for i = 1, n do
  local key = KEYS[3 * i - 2]
  if seen[key] or redis.call('EXISTS', key) == 1 then return {2, i} end
  seen[key] = true
end
local at = 1
for i = 1, n do
  at = write_node(KEYS[3 * i - 2], KEYS[3 * i], at)
end
return 0
)LUA";

constexpr const char* kWorkflowStartFanOutBody = R"LUA(
local status = redis.call('HGET', KEYS[1], 'status')
if status ~= 'pending' and status ~= 'running' and status ~= 'waiting_approval' then return 0 end
if redis.call('HEXISTS', KEYS[1], 'fan_out_count') == 1 then return 0 end
local seen = {}
for i = 3, #KEYS do
  if seen[KEYS[i]] or redis.call('EXISTS', KEYS[i]) == 1 then return 0 end
  seen[KEYS[i]] = true
end
redis.call('HSET', KEYS[1], 'fan_out_count', ARGV[1], 'status', 'running')
local at = 2
for i = 3, #KEYS do
  at = write_node(KEYS[i], KEYS[2], at)
end
return 1
)LUA";

constexpr const char* kWorkflowSettleNodeText = R"LUA(
local status = redis.call('HGET', KEYS[1], 'status')
if status ~= 'pending' and status ~= 'running' and status ~= 'waiting_approval' then return 0 end
if ARGV[1] == '1' then
  redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])
  if ARGV[3] == '1' then
    redis.call('HSET', KEYS[1], 'result_hash', ARGV[4])
  else
    redis.call('HDEL', KEYS[1], 'result_hash')
  end
else
  redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[5])
end
return 1
)LUA";

constexpr const char* kWorkflowSkipPendingText = R"LUA(
if redis.call('HGET', KEYS[1], 'status') ~= 'pending' then return 0 end
redis.call('HSET', KEYS[1], 'status', 'skipped')
return 1
)LUA";

constexpr const char* kWorkflowLinkJobText = R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('HEXISTS', KEYS[1], 'job_id') == 1 then return 0 end
redis.call('HSET', KEYS[1], 'job_id', ARGV[1])
return 1
)LUA";

constexpr const char* kWorkflowStartCompensationText = R"LUA(
local status = redis.call('HGET', KEYS[1], 'status')
if status ~= 'completed' and status ~= 'compensation_failed' then return 0 end
redis.call('HSET', KEYS[1], 'status', 'compensating', 'compensation_job_id', ARGV[1],
           'compensation_started_at', ARGV[2])
return 1
)LUA";

// The nodes and the run go only when the store sees the run (ARGV[9] "1":
// its namespace field must equal ARGV[10]); the definition only while no
// run is indexed under it.
constexpr const char* kWorkflowDiscardSubmissionText = R"LUA(
local run = KEYS[1]
if redis.call('EXISTS', run) == 1 and (ARGV[9] ~= '1' or redis.call('HGET', run, 'namespace') == ARGV[10]) then
  for _, name in ipairs(redis.call('SMEMBERS', KEYS[2])) do redis.call('DEL', ARGV[2] .. name) end
  redis.call('DEL', KEYS[2])
  local state = redis.call('HGET', run, 'state')
  local def = redis.call('HGET', run, 'definition_id')
  local parent = redis.call('HGET', run, 'parent_run_id')
  if state then redis.call('ZREM', ARGV[3] .. state, ARGV[1]) end
  if def then redis.call('ZREM', ARGV[4] .. def, ARGV[1]) end
  if parent then redis.call('SREM', ARGV[5] .. parent, ARGV[1]) end
  redis.call('ZREM', KEYS[3], ARGV[1])
  redis.call('DEL', run)
end
if ARGV[6] == '1' and redis.call('EXISTS', ARGV[4] .. ARGV[7]) == 0 then
  local name = redis.call('HGET', KEYS[4], 'name')
  if name then redis.call('ZREM', ARGV[8] .. name, ARGV[7]) end
  redis.call('DEL', KEYS[4])
end
return 1
)LUA";

}  // namespace

const RedisScript& workflow_discard_submission_script() { return joined_script<kWorkflowDiscardSubmissionText>(); }

const RedisScript& workflow_node_field_script() { return joined_script<kWorkflowNodeFieldText>(); }

const RedisScript& workflow_fan_out_outcome_script() { return joined_script<kWorkflowFanOutOutcomeText>(); }

const RedisScript& workflow_create_definition_script() { return joined_script<kWorkflowCreateDefinitionText>(); }

const RedisScript& workflow_run_state_script() {
  return joined_script<kWorkflowRunStateWrite, kWorkflowRunStateBody>();
}

const RedisScript& workflow_finish_run_script() {
  return joined_script<kWorkflowRunStateWrite, kWorkflowFinishRunBody>();
}

const RedisScript& workflow_insert_nodes_script() {
  return joined_script<kWorkflowNodeWrite, kWorkflowInsertNodesBody>();
}

const RedisScript& workflow_settle_node_script() { return joined_script<kWorkflowSettleNodeText>(); }

const RedisScript& workflow_skip_pending_script() { return joined_script<kWorkflowSkipPendingText>(); }

const RedisScript& workflow_link_job_script() { return joined_script<kWorkflowLinkJobText>(); }

const RedisScript& workflow_start_compensation_script() { return joined_script<kWorkflowStartCompensationText>(); }

const RedisScript& workflow_start_fan_out_script() {
  return joined_script<kWorkflowNodeWrite, kWorkflowStartFanOutBody>();
}

}  // namespace tarvon

-- A run's end: state, error and completed_at written only from one of the
-- states it may be in.
--
-- KEYS: run
-- ARGV: run_id, state, has_error, run_error, by_state_prefix, completed_at,
--   from_states...
-- Reply: 1 changed, 0 not.
-- Uses: write_checks, list_from, run_state_write
local run = KEYS[1]
local run_id = ARGV[1]
local state = ARGV[2]
local has_error = ARGV[3]
local run_error = ARGV[4]
local by_state_prefix = ARGV[5]
local completed_at = ARGV[6]
local from_states = list_from(ARGV, 7)
local old = redis.call('HGET', run, 'state')
if not old then return 0 end
local allowed = false
for _, from in ipairs(from_states) do
  if from == old then allowed = true end
end
if not allowed then return 0 end
local unfit = first_unfit({{by_state_prefix .. state, 'zset'}, {by_state_prefix .. old, 'zset'}})
if unfit then return refuse(unfit) end
write_run_state(run, run_id, state, has_error, run_error, by_state_prefix, old)
redis.call('HSET', run, 'completed_at', completed_at)
return 1

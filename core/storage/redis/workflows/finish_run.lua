-- A run's end: state, error and completed_at written only from one of the
-- states it may be in.
--
-- KEYS: run
-- ARGV: run_id, state, has_error, error, by_state_prefix, completed_at,
--   from_states...
-- Reply: 1 changed, 0 not.
local old = redis.call('HGET', KEYS[1], 'state')
if not old then return 0 end
local allowed = false
for i = 7, #ARGV do
  if ARGV[i] == old then allowed = true end
end
if not allowed then return 0 end
write_run_state(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], old)
redis.call('HSET', KEYS[1], 'completed_at', ARGV[6])
return 1

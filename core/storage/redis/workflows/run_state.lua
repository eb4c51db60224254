-- A run's state (and error). An unknown run is left alone: a write would
-- create a partial hash that every later read refuses.
--
-- KEYS: run
-- ARGV: run_id, state, has_error, run_error, by_state_prefix
-- has_error: "1" with run_error, "0" without (removes the run's error).
-- Reply: 1 written, 0 no run.
-- Uses: write_checks, run_state_write
local run = KEYS[1]
local run_id = ARGV[1]
local state = ARGV[2]
local has_error = ARGV[3]
local run_error = ARGV[4]
local by_state_prefix = ARGV[5]
if redis.call('EXISTS', run) == 0 then return 0 end
local old = redis.call('HGET', run, 'state')
local unfit = first_unfit({{by_state_prefix .. state, 'zset'}, {by_state_prefix .. (old or state), 'zset'}})
if unfit then return refuse(unfit) end
write_run_state(run, run_id, state, has_error, run_error, by_state_prefix, old)
return 1

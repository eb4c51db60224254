-- A run's state (and error). An unknown run is left alone: a write would
-- create a partial hash that every later read refuses.
--
-- KEYS: run
-- ARGV: run_id, state, has_error, error, by_state_prefix
-- has_error: "1" with an error, "0" without (removes it).
-- Reply: 1 written, 0 no run.
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
write_run_state(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], redis.call('HGET', KEYS[1], 'state'))
return 1

-- Shared by the two run-state scripts: write_run_state(run, id, state,
-- has_error, err, by_state, old) writes the state and the error (removed
-- unless has_error is "1") of the run hash `run`, and moves the run `id`
-- between by-state indexes (prefix `by_state`) when its state changes from
-- `old`, which needs its created_at.
local function write_run_state(run, id, state, has_error, err, by_state, old)
  local created = redis.call('HGET', run, 'created_at')
  redis.call('HSET', run, 'state', state)
  if has_error == '1' then
    redis.call('HSET', run, 'error', err)
  else
    redis.call('HDEL', run, 'error')
  end
  if old and created and old ~= state then
    redis.call('ZREM', by_state .. old, id)
    redis.call('ZADD', by_state .. state, created, id)
  end
end

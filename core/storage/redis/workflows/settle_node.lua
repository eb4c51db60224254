-- A node's settlement, only from pending, running or waiting_approval.
--
-- KEYS: node
-- ARGV: succeeded, completed_at, has_result, result_hash, error
-- succeeded: "1" succeeded, "0" failed; has_result: "1" with a result hash,
-- "0" without (removes it).
-- Reply: 1 settled, else 0.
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

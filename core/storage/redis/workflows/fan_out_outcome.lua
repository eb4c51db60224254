-- A fan-out child's outcome. The existence test comes first: without it an
-- outcome for a node that was never written would create a hash without id,
-- run_id or node_name, which every later read of that node refuses.
--
-- KEYS: node
-- ARGV: succeeded, completed_at, error
-- succeeded: "1" succeeded, "0" failed.
-- Reply: 0 for a missing node or one already completed, failed, skipped or
-- cache_hit; else completed (completed_at written, error removed) or
-- failed (error written), 1.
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

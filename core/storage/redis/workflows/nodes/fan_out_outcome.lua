-- A fan-out child's outcome. The existence test comes first: without it an
-- outcome for a node that was never written would create a hash without id,
-- run_id or node_name, which every later read of that node refuses. The
-- run's counts move with it.
--
-- KEYS: node, run
-- ARGV: succeeded, completed_at, child_error
-- succeeded: "1" succeeded, "0" failed.
-- Reply: 0 for a missing node or one already completed, failed, skipped or
-- cache_hit; else completed (completed_at written, error removed) or
-- failed (child_error written as its error), 1.
-- Uses: write_checks, node_counts
local node = KEYS[1]
local run = KEYS[2]
local succeeded = ARGV[1]
local completed_at = ARGV[2]
local child_error = ARGV[3]
if redis.call('EXISTS', node) == 0 then return 0 end
local status = redis.call('HGET', node, 'status')
if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit' then
  return 0
end
if not key_fits(run, 'hash') then return refuse(run .. ' is not a hash') end
local to = 'failed'
if succeeded == '1' then
  to = 'completed'
  redis.call('HSET', node, 'status', 'completed', 'completed_at', completed_at)
  redis.call('HDEL', node, 'error')
else
  redis.call('HSET', node, 'status', 'failed', 'error', child_error)
end
count_move(run, status, to)
return 1

-- A node's compensation started, only from completed or
-- compensation_failed; the run's counts move with it.
--
-- KEYS: node, run
-- ARGV: compensation_job_id, compensation_started_at
-- Reply: 1 started, else 0.
-- Uses: write_checks, node_counts
local node = KEYS[1]
local run = KEYS[2]
local compensation_job_id = ARGV[1]
local compensation_started_at = ARGV[2]
local status = redis.call('HGET', node, 'status')
if status ~= 'completed' and status ~= 'compensation_failed' then return 0 end
if not key_fits(run, 'hash') then return refuse(run .. ' is not a hash') end
redis.call('HSET', node, 'status', 'compensating', 'compensation_job_id', compensation_job_id,
  'compensation_started_at', compensation_started_at)
count_move(run, status, 'compensating')
return 1

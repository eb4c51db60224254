-- A node's compensation started, only from completed or
-- compensation_failed.
--
-- KEYS: node
-- ARGV: compensation_job_id, compensation_started_at
-- Reply: 1 started, else 0.
local status = redis.call('HGET', KEYS[1], 'status')
if status ~= 'completed' and status ~= 'compensation_failed' then return 0 end
redis.call('HSET', KEYS[1], 'status', 'compensating', 'compensation_job_id', ARGV[1],
           'compensation_started_at', ARGV[2])
return 1

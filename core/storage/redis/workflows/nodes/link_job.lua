-- A node's job, only on a node without one.
--
-- KEYS: node
-- ARGV: job_id
-- Reply: 1 linked, else 0.
local node = KEYS[1]
local job_id = ARGV[1]
if redis.call('EXISTS', node) == 0 then return 0 end
if redis.call('HEXISTS', node, 'job_id') == 1 then return 0 end
redis.call('HSET', node, 'job_id', job_id)
return 1

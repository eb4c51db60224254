-- A node's job, only on a node without one.
--
-- KEYS: node
-- ARGV: job_id
-- Reply: 1 linked, else 0.
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('HEXISTS', KEYS[1], 'job_id') == 1 then return 0 end
redis.call('HSET', KEYS[1], 'job_id', ARGV[1])
return 1

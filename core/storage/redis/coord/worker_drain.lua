-- A registered worker of the expected namespace marked draining.
--
-- KEYS: worker
-- ARGV: ns
-- ns: the namespace segment ('-' for the default namespace).
-- Reply: 1 when marked, else 0.
if not redis.call('HGET', KEYS[1], 'status') then return 0 end
local ns = redis.call('HGET', KEYS[1], 'namespace')
if not ns then ns = '-' end
if ns ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'status', 'draining')
return 1

-- The cooperative cancel flag set on a running job.
--
-- KEYS: job, running, cancel_requested
-- ARGV: id
-- Reply: 1 flagged, 0 not running, -1 a document without the member.
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
local doc = redis.call('GET', KEYS[1])
if not doc then return 0 end
local patched = patch_member(doc, 'cancel_requested', 'true')
if not patched then return -1 end
redis.call('SET', KEYS[1], patched)
redis.call('SADD', KEYS[3], ARGV[1])
return 1

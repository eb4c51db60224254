-- The cooperative cancel flag set on a running job.
--
-- KEYS: job, running, cancel_requested
-- ARGV: id
-- Reply: 1 flagged, 0 not running, -1 a document without the member.
-- Uses: write_checks, patch_member
local job = KEYS[1]
local running = KEYS[2]
local cancel_requested = KEYS[3]
local id = ARGV[1]
if redis.call('SISMEMBER', running, id) == 0 then return 0 end
local doc = redis.call('GET', job)
if not doc then return 0 end
local patched = patch_member(doc, 'cancel_requested', 'true')
if not patched then return -1 end
if not key_fits(cancel_requested, 'set') then return refuse(cancel_requested .. ' is not a set') end
redis.call('SET', job, patched)
redis.call('SADD', cancel_requested, id)
return 1

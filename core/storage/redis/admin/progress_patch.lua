-- A running job's progress written into its live document.
--
-- KEYS: job
-- ARGV: progress
-- Reply: 1 patched, 0 no live document, -1 a document without a progress
-- member.
local doc = redis.call('GET', KEYS[1])
if not doc then return 0 end
local patched = patch_member(doc, 'progress', ARGV[1])
if not patched then return -1 end
redis.call('SET', KEYS[1], patched)
return 1

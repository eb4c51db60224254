-- A running job's progress written into its live document.
--
-- KEYS: job
-- ARGV: progress
-- Reply: 1 patched, 0 no live document, -1 a document without a progress
-- member.
-- Uses: patch_member
local job = KEYS[1]
local progress = ARGV[1]
local doc = redis.call('GET', job)
if not doc then return 0 end
local patched = patch_member(doc, 'progress', progress)
if not patched then return -1 end
redis.call('SET', job, patched)
return 1

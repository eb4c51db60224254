-- The slide of a debounced job: it takes its new place (place_pending) by
-- its new document while it is still the document the caller read and
-- holds no execution claim; one that waits for dependencies keeps out of
-- the claim indexes, its document alone slides.
--
-- KEYS: job, exec_claim
-- ARGV: id, read_document, new_document, wake_channel, scheduled_at, now,
--   prefix
-- Reply: 1 slid, 0 target lost.
-- Uses: write_checks, placement_readers, queue_placement
local job = KEYS[1]
local exec_claim = KEYS[2]
local id = ARGV[1]
local read_document = ARGV[2]
local new_document = ARGV[3]
local wake_channel = ARGV[4]
local scheduled_at = ARGV[5]
local now = tonumber(ARGV[6])
local prefix = ARGV[7]
if redis.call('GET', job) ~= read_document then return 0 end
if redis.call('EXISTS', exec_claim) == 1 then return 0 end
local at = placement_of_raw(new_document)
if not at then return redis.error_reply('the slid job document of ' .. id .. ' names no queue and task') end
local unfit = place_unfit(prefix, id, at)
if unfit then return refuse(unfit) end
redis.call('SET', job, new_document)
place_pending(prefix, id, at, now)
if wake_channel then redis.pcall('PUBLISH', wake_channel, scheduled_at) end
return 1

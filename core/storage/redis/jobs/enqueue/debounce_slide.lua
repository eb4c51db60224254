-- The slide of a debounced job: it takes its new place (place_pending) by
-- its new document while it is still the document the caller read and
-- holds no execution claim; one that waits for dependencies keeps out of
-- the claim indexes, its document alone slides.
--
-- KEYS: job, exec_claim
-- ARGV: id, read_document, new_document, wake_channel, scheduled_at, now,
--   prefix
-- Reply: 1 slid, 0 target lost.
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
local at = placement_of_raw(ARGV[3])
if not at then return redis.error_reply('the slid job document of ' .. ARGV[1] .. ' names no queue and task') end
redis.call('SET', KEYS[1], ARGV[3])
place_pending(ARGV[7], ARGV[1], at, tonumber(ARGV[6]))
if ARGV[4] then redis.pcall('PUBLISH', ARGV[4], ARGV[5]) end
return 1

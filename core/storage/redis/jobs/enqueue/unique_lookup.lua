-- The unique-key lookup: the holder's document, or nil (a stale entry, its
-- job gone or finished, is deleted).
--
-- KEYS: unique_entry
-- ARGV: job_prefix, pending_word, running_word
local holder, held = unique_holder(KEYS[1], ARGV[1], ARGV[2], ARGV[3])
if holder then return holder end
if held then redis.call('DEL', KEYS[1]) end
return nil

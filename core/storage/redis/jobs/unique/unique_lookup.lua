-- The unique-key lookup: the holder's document, or nil (a stale entry, its
-- job gone or finished, is deleted).
--
-- KEYS: unique_entry
-- ARGV: job_prefix, pending_word, running_word
-- Uses: unique_holder
local unique_entry = KEYS[1]
local job_prefix = ARGV[1]
local pending_word = ARGV[2]
local running_word = ARGV[3]
local holder, held = unique_holder(unique_entry, job_prefix, pending_word, running_word)
if holder then return holder end
if held then redis.call('DEL', unique_entry) end
return nil

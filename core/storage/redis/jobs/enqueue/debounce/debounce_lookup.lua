-- The slide-target scan alone (debounce_pick): the oldest pending,
-- unclaimed member's document, or nil.
--
-- KEYS: debounce_index
-- ARGV: job_prefix, claim_prefix, pending_word, scan_width
-- Uses: debounce_pick
local debounce_index = KEYS[1]
local job_prefix = ARGV[1]
local claim_prefix = ARGV[2]
local pending_word = ARGV[3]
local scan_width = ARGV[4]
local found, stale = debounce_pick(debounce_index, job_prefix, claim_prefix, pending_word, scan_width)
drop_stale(debounce_index, stale)
return found

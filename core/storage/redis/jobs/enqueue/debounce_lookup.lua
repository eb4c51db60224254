-- The slide-target scan alone (debounce_pick): the oldest pending,
-- unclaimed member's document, or nil.
--
-- KEYS: debounce_index
-- ARGV: job_prefix, claim_prefix, pending_word, scan_width
return debounce_pick(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4])

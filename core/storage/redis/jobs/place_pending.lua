-- One job's place, for the steps that are transactions rather than
-- scripts (place_pending of queue_placement.lua).
--
-- KEYS: none
-- ARGV: prefix, now, id, ns_given, ns, queue, task, priority, scheduled_at,
--   waits...
-- waits: the dependencies it waits for.
-- Reply: place_pending's word.
local waits = {}
for i = 10, #ARGV do waits[#waits + 1] = ARGV[i] end
return place_pending(ARGV[1], ARGV[3], placement_of_args(4), tonumber(ARGV[2]), waits)

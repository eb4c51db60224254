-- One job's place, for the steps that are transactions rather than
-- scripts (place_pending of queue_placement.lua).
--
-- KEYS: none
-- ARGV: prefix, now, id, ns_given, ns, queue, task, priority, scheduled_at,
--   waits...
-- waits: the dependencies it waits for.
-- Reply: place_pending's word.
-- Uses: claim_index, write_checks, list_from, queue_placement
local prefix = ARGV[1]
local now = tonumber(ARGV[2])
local id = ARGV[3]
local ns_given = ARGV[4]
local ns = ARGV[5]
local queue = ARGV[6]
local task = ARGV[7]
local priority = ARGV[8]
local scheduled_at = ARGV[9]
local waits = list_from(ARGV, 10)
local at = placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)
local unfit = place_unfit(prefix, id, at)
if unfit then return refuse(unfit) end
return place_pending(prefix, id, at, now, waits)

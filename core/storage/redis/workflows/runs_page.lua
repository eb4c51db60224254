-- A page of a run index read in one step: the ids from `first` to `last`
-- (newest first, as ZREVRANGE counts them) and each run's hash as HGETALL
-- answers it (empty for an id without one). Read apart, a run that left
-- the index (a by-state index: its state changed) between the two reads was
-- dropped by the caller's state filter, and the page came back short while
-- runs of that state stood just behind it: a listing of the running runs
-- could answer none while runs were running. Read in one step the index and
-- the hashes agree. Only a page with a limit comes here; a listing without
-- one reads the whole index once and the hashes after it, which loses no run
-- that stays in the index.
-- Reads only.
--
-- KEYS: index
-- ARGV: run_prefix, first, last
-- Reply: the hashes, in the index's order.
local index = KEYS[1]
local run_prefix = ARGV[1]
local first = ARGV[2]
local last = ARGV[3]
local out = {}
for i, id in ipairs(redis.call('ZREVRANGE', index, first, last)) do
  out[i] = redis.call('HGETALL', run_prefix .. id)
end
return out

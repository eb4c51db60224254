-- Field, value pairs written into an existing node hash: the unguarded node
-- transitions. A status among them moves the run's counts by the node's
-- move from the status it had.
--
-- KEYS: node, run
-- ARGV: fields...
-- Reply: 1 written, 0 no node hash.
-- Uses: write_checks, list_from, node_counts
local node = KEYS[1]
local run = KEYS[2]
local fields = list_from(ARGV, 1)
if redis.call('EXISTS', node) == 0 then return 0 end
local from = redis.call('HGET', node, 'status')
if not key_fits(run, 'hash') then return refuse(run .. ' is not a hash') end
local to = nil
for i = 1, #fields, 2 do
  redis.call('HSET', node, fields[i], fields[i + 1])
  if fields[i] == 'status' then to = fields[i + 1] end
end
if to then count_move(run, from, to) end
return 1

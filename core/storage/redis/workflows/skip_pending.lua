-- Nodes of one run skipped, each only from pending; the run's counts move
-- with each.
--
-- KEYS: run, nodes...
-- ARGV: none
-- Reply: the number of nodes skipped.
local run = KEYS[1]
local nodes = list_from(KEYS, 2)
local wants = {{run, 'hash'}}
for _, node in ipairs(nodes) do wants[#wants + 1] = {node, 'hash'} end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
local skipped = 0
for _, node in ipairs(nodes) do
  if redis.call('HGET', node, 'status') == 'pending' then
    redis.call('HSET', node, 'status', 'skipped')
    count_move(run, 'pending', 'skipped')
    skipped = skipped + 1
  end
end
return skipped

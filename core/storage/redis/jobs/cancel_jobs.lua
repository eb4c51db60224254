-- One batch of a list cancellation: the guarded moves of its jobs run all
-- or none, so that a batch never ends some of its jobs without the rest.
-- Every guard is tested before any move runs (no move changes another
-- job's document or status set).
--
-- KEYS: none
-- ARGV: move_count, moves...
-- Each move as guarded_moves.lua packs it: id, job:<id>, the status set it
-- must be in, the document as read ("" skips that check), the command
-- count, the packed commands.
-- Reply: 0 when every move ran; else the position (from 1) of the first
-- move whose job left its status set or changed, and nothing ran.
local move_count = tonumber(ARGV[1])
local moves = list_from(ARGV, 2)
local starts = {}
local i = 1
for e = 1, move_count do
  local id, job, guard, raw, count = moves[i], moves[i + 1], moves[i + 2], moves[i + 3], tonumber(moves[i + 4])
  if redis.call('SISMEMBER', guard, id) == 0 or (raw ~= '' and redis.call('GET', job) ~= raw) then return e end
  starts[e] = i
  i = i + 5
  for c = 1, count do i = i + tonumber(moves[i]) + 1 end
end
for e = 1, move_count do
  run_packed_commands(moves, starts[e] + 5, tonumber(moves[starts[e] + 4]))
end
return 0

-- Several guarded moves in one run, each under its own guard.
--
-- KEYS: none
-- ARGV: move_count, moves...
-- Each move is its fields in the order of the ELEMENT line
-- (GuardedMoveElement::pack writes them so), then its commands:
-- ELEMENT: id, job, guard, read, command_count, commands...
-- job: the key job:<id>; guard: the status set it must be in; read: the
-- document as read ("" skips that check); commands: per command its
-- argument count and arguments.
-- Reply: per move 1 done, 0 not.
-- Uses: write_checks, list_from, run_packed_commands
local move_count = tonumber(ARGV[1])
local moves = list_from(ARGV, 2)
local ELEMENT = {'id', 'job', 'guard', 'read', 'command_count'}
-- Every guard is read and every move's writes checked before the first
-- write; a move changes only its own job, so no move's writes change
-- another's guard (a job named twice moves once, as it would in turn).
local out = {}
local runs = {}
local seen = {}
local i = 1
for e = 1, move_count do
  local m = {}
  for f, name in ipairs(ELEMENT) do m[name] = moves[i + f - 1] end
  local id, job, guard, raw, count = m.id, m.job, m.guard, m.read, tonumber(m.command_count)
  local first = i + #ELEMENT
  local after = first
  for c = 1, count do after = after + tonumber(moves[after]) + 1 end
  if not seen[id] and redis.call('SISMEMBER', guard, id) == 1 and (raw == '' or redis.call('GET', job) == raw) then
    seen[id] = true
    local unfit = commands_fit(moves, first, count)
    if unfit then return refuse(unfit) end
    runs[#runs + 1] = {first, count}
    out[e] = 1
  else
    out[e] = 0
  end
  i = after
end
-- The unique entries the moves release, released together (delete_held).
local held = {}
for _, r in ipairs(runs) do run_packed_commands(moves, r[1], r[2], held) end
delete_held(held, 1, #held)
return out

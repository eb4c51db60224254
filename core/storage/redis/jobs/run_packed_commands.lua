-- Shared: run_packed_commands(list, at, count) runs the `count` commands
-- packed into `list` (a script's named list of its ARGV) from position
-- `at`, each as its argument count and then its arguments
-- (ScriptArgs::commands writes them so). It answers the position after the
-- last one. The short commands, most of them, are called with their
-- arguments named: unpack is a call of its own.
-- Uses: write_checks
local function run_packed_commands(list, at, count)
  local i = at
  for c = 1, count do
    local n = packed_count(list[i])
    if n == 3 then
      redis.call(list[i + 1], list[i + 2], list[i + 3])
    elseif n == 2 then
      redis.call(list[i + 1], list[i + 2])
    elseif n == 4 then
      redis.call(list[i + 1], list[i + 2], list[i + 3], list[i + 4])
    else
      redis.call(unpack(list, i + 1, i + n))
    end
    i = i + n + 1
  end
  return i
end
-- run_packed_gathered(list, runs) runs the commands of several runs of
-- `list` (each run {at, count} as run_packed_commands takes them) with
-- fewer calls: the plain forms that add or remove one member (SADD, SREM,
-- ZREM; ZADD with a score) are gathered by command and key, DEL by command
-- and a plain SET into one MSET, each gathering called once where its first
-- command stands; every other command runs in its place. So a key written
-- for each of a batch's jobs (a status set, an index) takes one command a
-- call, not one a job. Only for runs whose commands of one key commute:
-- each run names its own keys and its own members (a batch's jobs, each
-- once), so that a gathered command run ahead of its run's place changes
-- nothing another command reads.
local GATHERED_COUNTS = {SADD = 3, SREM = 3, ZREM = 3, ZADD = 4, DEL = 2, SET = 3}
local GATHER_WINDOW = 1000
local function run_gathering(g)
  local head = g.head
  if #g <= head + GATHER_WINDOW then return redis.call(unpack(g)) end
  for c = head + 1, #g, GATHER_WINDOW do
    local args = {unpack(g, 1, head)}
    for k = c, math.min(c + GATHER_WINDOW - 1, #g) do args[#args + 1] = g[k] end
    redis.call(unpack(args))
  end
end
-- The first argument a gathering takes of each command: its key for DEL
-- and SET (one gathering for every key), else what follows the key.
local GATHERED_FROM = {SADD = 3, SREM = 3, ZREM = 3, ZADD = 3, DEL = 2, SET = 2}
local function run_packed_gathered(list, runs)
  local steps, groups = {}, {SADD = {}, SREM = {}, ZREM = {}, ZADD = {}, DEL = {}, SET = {}}
  for _, r in ipairs(runs) do
    local i = r[1]
    for c = 1, r[2] do
      local n = packed_count(list[i])
      local name = list[i + 1]
      if GATHERED_COUNTS[name] ~= n then
        steps[#steps + 1] = i
      else
        local from = GATHERED_FROM[name]
        local key = from == 3 and list[i + 2] or ''
        local g = groups[name][key]
        if not g then
          if from == 3 then g = {name, key, head = 2} else g = {name == 'SET' and 'MSET' or name, head = 1} end
          groups[name][key] = g
          steps[#steps + 1] = g
        end
        for k = i + from, i + n do g[#g + 1] = list[k] end
      end
      i = i + n + 1
    end
  end
  for _, s in ipairs(steps) do
    if type(s) == 'number' then run_packed_commands(list, s, 1) else run_gathering(s) end
  end
end

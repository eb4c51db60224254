-- Shared: run_packed_commands(list, at, count) runs the `count` commands
-- packed into `list` (a script's named list of its ARGV) from position
-- `at`, each as its argument count and then its arguments
-- (ScriptArgs::commands writes them so). It answers the position after the
-- last one. The short commands, most of them, are called with their
-- arguments named: unpack is a call of its own. A command of more values
-- than a window (a batch's adds to one key, merged) is sent in windows
-- (call_windows) where its values are members or pairs that each call takes
-- whole: after the key of a SADD, SREM, ZREM or a ZADD without options, all
-- the values of an MSET or DEL. DELEX key IFEQ value is write_checks'
-- delete_if_holds; given `held` (a list), the step's DELEX commands are
-- appended to it as their key, "IFEQ", value instead, for the caller to
-- release together (delete_held) once the step's other commands ran: a
-- step that ends many jobs reads their entries with one command, not one
-- a job. The forms are told apart where such a
-- command stands, with neither a table nor a function of their own: either
-- would be made by every call of every script that joins this file, and
-- the server's cost of that is measured in percent of a single enqueue.
-- Uses: write_checks
local function run_packed_commands(list, at, count, held)
  local i = at
  for c = 1, count do
    local n = packed_count(list[i])
    if n == 3 then
      redis.call(list[i + 1], list[i + 2], list[i + 3])
    elseif n == 2 then
      redis.call(list[i + 1], list[i + 2])
    elseif n == 4 then
      if list[i + 1] ~= 'DELEX' then
        redis.call(list[i + 1], list[i + 2], list[i + 3], list[i + 4])
      elseif held then
        local h = #held
        held[h + 1], held[h + 2], held[h + 3] = list[i + 2], 'IFEQ', list[i + 4]
      else
        delete_if_holds(list[i + 2], list[i + 4])
      end
    else
      local name = list[i + 1]
      if n <= WINDOW + 2 then
        redis.call(unpack(list, i + 1, i + n))
      elseif name == 'SADD' or name == 'SREM' or name == 'ZREM' or (name == 'ZADD' and tonumber(list[i + 3])) then
        call_windows(name, list[i + 2], list, i + 3, i + n)
      elseif name == 'MSET' or name == 'DEL' then
        call_windows(name, false, list, i + 2, i + n)
      else
        redis.call(unpack(list, i + 1, i + n))
      end
    end
    i = i + n + 1
  end
  return i
end
-- Gatherings: the plain forms that add or remove one member (SADD, SREM,
-- ZREM; ZADD with a score), DEL, a plain SET and DELEX key IFEQ value,
-- gathered by command and key (DEL and DELEX by command alone, SET into
-- one MSET), so that a key written for each of a batch's jobs (a status
-- set, an index, its unique entry) takes one command a call, not one a
-- job: DELEX's gathering is released together (delete_held).
-- GATHERED_COUNTS names each form's argument count,
-- GATHERED_FROM the first argument each command adds to its gathering (its
-- key for DEL, SET and DELEX, one gathering for every key; else what
-- follows the key). A gathering is a list of the command's words with `head` the count
-- of those before the gathered arguments (the name, and the key where
-- there is one); run_gathering(g) calls it, in windows (call_windows).
-- Only for commands whose order on one key does not matter: a batch's jobs
-- each name their own keys and their own id.
local GATHERED_COUNTS = {SADD = 3, SREM = 3, ZREM = 3, ZADD = 4, DEL = 2, SET = 3, DELEX = 4}
local GATHERED_FROM = {SADD = 3, SREM = 3, ZREM = 3, ZADD = 3, DEL = 2, SET = 2, DELEX = 2}
local function run_gathering(g)
  if g.head == 2 then return call_windows(g[1], g[2], g, 3, #g) end
  if g[1] == 'DELEX' then return delete_held(g, 2, #g) end
  return call_windows(g[1], false, g, 2, #g)
end

-- Shared: the packed moves of many jobs (run_packed_commands' form), with
-- the changes they make to shared keys gathered. Job after job, the moves
-- name the same index keys (status sets, a queue's or task's sets, the
-- archive's indexes): a one-member SADD, SREM or ZREM, or a one-pair ZADD,
-- on a key that every move of the call changes only with that same command
-- is run once with the members of every job (members of one such command
-- commute, and a ZADD keeps their order), so that a call costs a command
-- per shared key, not one per job and key.
-- gather_plan(list, runs) reads the moves of `runs` (each {first = where
-- its moves start in `list`, count = how many}) and answers, for each key
-- they name, the gatherable command that alone changes it, or false once a
-- key is named by another command or by two different ones (any argument
-- of another command counts as a key it names). run_or_gather(list, first,
-- count, plan, gathered) runs a job's moves in turn, but those the plan
-- gathers add their members to `gathered` (a table new_gathered() made),
-- and each DELEX key IFEQ value (a job's unique entry) joins the releases
-- gathered there; run_gathered(plan, gathered) then runs each gathered
-- key's command in windows (call_windows) and the releases together
-- (delete_held: one read of the entries, one delete of those that still
-- name their job).
-- Uses: write_checks, key_groups
local GATHER = {SADD = 3, SREM = 3, ZREM = 3, ZADD = 4}
local function gather_plan(list, runs)
  local changed_by = {}
  local function name_key(key, how)
    local seen = changed_by[key]
    if seen == nil then
      changed_by[key] = how
    elseif seen ~= how then
      changed_by[key] = false
    end
  end
  for _, r in ipairs(runs) do
    local at = r.first
    for c = 1, r.count do
      local n = packed_count(list[at])
      local name = list[at + 1]
      if GATHER[name] == n then
        name_key(list[at + 2], name)
      else
        for a = at + 2, at + n do name_key(list[a], false) end
      end
      at = at + n + 1
    end
  end
  return changed_by
end
local new_gathered = key_groups
local function run_or_gather(list, first, count, plan, gathered)
  local at = first
  for c = 1, count do
    local n = packed_count(list[at])
    local key = list[at + 2]
    if plan[key] and GATHER[list[at + 1]] == n then
      for a = at + 3, at + n do group_add(gathered, key, list[a]) end
    elseif n == 4 and list[at + 1] == 'DELEX' then
      local held = gathered.held
      if not held then
        held = {}
        gathered.held = held
      end
      local h = #held
      held[h + 1], held[h + 2], held[h + 3] = key, 'IFEQ', list[at + 4]
    else
      redis.call(unpack(list, at + 1, at + n))
    end
    at = at + n + 1
  end
end
local function run_gathered(plan, gathered)
  for _, key in ipairs(gathered.keys) do
    local g = gathered.lists[key]
    call_windows(plan[key], key, g, 1, #g)
  end
  if gathered.held then delete_held(gathered.held, 1, #gathered.held) end
end

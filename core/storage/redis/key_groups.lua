-- Shared: values gathered by the key they go to, so that a script sends
-- one command per key for all of them (a call from a script costs the
-- server more than a member more in one). key_groups() answers an empty
-- gathering; group_add(g, key, a, b) appends `a` (and `b`, when given) to
-- the values of `key`, its keys kept in the order first met;
-- group_send(g, command) sends `command key values...` for each key in
-- that order, in windows (call_windows).
-- Uses: write_checks
local function key_groups()
  return {keys = {}, lists = {}}
end
local function group_add(g, key, a, b)
  local l = g.lists[key]
  if not l then
    l = {}
    g.lists[key] = l
    g.keys[#g.keys + 1] = key
  end
  l[#l + 1] = a
  if b ~= nil then l[#l + 1] = b end
end
local function group_send(g, command)
  for _, key in ipairs(g.keys) do
    local l = g.lists[key]
    call_windows(command, key, l, 1, #l)
  end
end

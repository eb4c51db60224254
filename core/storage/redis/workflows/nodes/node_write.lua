-- Shared: write_nodes(run, set_key, keys, values) writes the new nodes of
-- one run whose hashes `keys` lists, their values in `values` (a script's
-- list of them): per node its form, the names of the fields it carries
-- joined by spaces (node_name among them), then a value for each. Each node
-- is one HSET of those fields in the form's order (as they would land one
-- by one), its position last: the next number of the run hash `run`, all
-- of them taken with one HINCRBY. The names go into the run's node set
-- `set_key` in windows (call_windows), and the run's counts
-- move once by all the new nodes (node_counts.lua): a wide run's nodes cost
-- a command each, not five. A form is read once a call: its HSET arguments
-- are one list whose field names stay and whose values each node of the
-- form fills in, so the names cost no argument a node and no list is made
-- a node.
-- Uses: write_checks, node_counts, list_from
-- form text -> {args = the HSET arguments after the key, count = the
-- fields', name_at, status_at = where node_name and status are among them
-- (status_at nil when the form has none)}
local node_forms = {}
local function node_form(text)
  local form = node_forms[text]
  if form then return form end
  local names = {}
  for name in string.gmatch(text, '%S+') do names[#names + 1] = name end
  local args = sized_list(2 * #names + 2)
  form = {args = args, count = #names}
  for k, name in ipairs(names) do
    args[2 * k - 1] = name
    if name == 'node_name' then form.name_at = k end
    if name == 'status' then form.status_at = k end
  end
  args[2 * #names + 1] = 'position'
  node_forms[text] = form
  return form
end
-- Whether every node of `values` (as write_nodes reads them, `count`
-- nodes) has a form naming node_name, and the values it names: checked
-- before the first write.
local function nodes_fit(values, count)
  local at = 1
  for _ = 1, count do
    local text = values[at]
    if type(text) ~= 'string' then return false end
    local form = node_form(text)
    if not form.name_at then return false end
    at = at + 1 + form.count
  end
  return at == #values + 1
end
local function write_nodes(run, set_key, keys, values)
  local count = #keys
  if count < 1 then return end
  local seq = redis.call('HINCRBY', run, 'node_seq', count) - count
  local names = sized_list(count)
  local open, failed = 0, 0
  local at = 1
  for i = 1, count do
    local form = node_form(values[at])
    local args, n = form.args, form.count
    for k = 1, n do args[2 * k] = values[at + k] end
    args[2 * n + 2] = seq + i
    redis.call('HSET', keys[i], unpack(args, 1, 2 * n + 2))
    names[i] = values[at + form.name_at]
    local status = form.status_at and values[at + form.status_at] or 'pending'
    if status_open(status) then open = open + 1 end
    if status == 'failed' then failed = failed + 1 end
    at = at + 1 + n
  end
  call_windows('SADD', set_key, names, 1, count)
  -- A run without counts (an earlier version wrote it) keeps none.
  if redis.call('HEXISTS', run, 'open_nodes') == 1 then
    if open ~= 0 then redis.call('HINCRBY', run, 'open_nodes', open) end
    if failed ~= 0 then redis.call('HINCRBY', run, 'failed_nodes', failed) end
  end
end

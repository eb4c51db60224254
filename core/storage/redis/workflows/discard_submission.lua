-- A submission taken back: the run's nodes, the run and its index entries
-- (its namespace's index and ns_indexed among them) go only when the store
-- sees the run (ns_given "1": its namespace field must equal ns); the definition and its by-name entry only while no run is
-- indexed under it.
--
-- KEYS: run, run_nodes, runs_all, definition, ns_indexed
-- ARGV: run_id, node_prefix, by_state_prefix, by_definition_prefix,
--   children_prefix, has_definition, definition_id, by_name_prefix,
--   ns_given, ns, by_ns_prefix
-- definition: any key when there is none (has_definition "0").
-- Reply: 1.
-- Uses: write_checks
local run = KEYS[1]
local run_nodes = KEYS[2]
local runs_all = KEYS[3]
local definition = KEYS[4]
local ns_indexed = KEYS[5]
local run_id = ARGV[1]
local node_prefix = ARGV[2]
local by_state_prefix = ARGV[3]
local by_definition_prefix = ARGV[4]
local children_prefix = ARGV[5]
local has_definition = ARGV[6]
local definition_id = ARGV[7]
local by_name_prefix = ARGV[8]
local ns_given = ARGV[9]
local ns = ARGV[10]
local by_ns_prefix = ARGV[11]
-- Everything both parts read, and the keys they write, before the first
-- write (write_checks.lua).
local drop_run = redis.call('EXISTS', run) == 1 and (ns_given ~= '1' or redis.call('HGET', run, 'namespace') == ns)
local names, state, def, parent, by_ns = {}, nil, nil, nil, nil
local wants = {{runs_all, 'zset'}, {ns_indexed, 'zset'}}
if drop_run then
  local run_ns = redis.call('HGET', run, 'namespace')
  if run_ns then
    by_ns = by_ns_prefix .. #run_ns .. ':' .. run_ns
    wants[#wants + 1] = {by_ns, 'zset'}
  end
  names = redis.call('SMEMBERS', run_nodes)
  state = redis.call('HGET', run, 'state')
  def = redis.call('HGET', run, 'definition_id')
  parent = redis.call('HGET', run, 'parent_run_id')
  if state then wants[#wants + 1] = {by_state_prefix .. state, 'zset'} end
  if def then wants[#wants + 1] = {by_definition_prefix .. def, 'zset'} end
  if parent then wants[#wants + 1] = {children_prefix .. parent, 'set'} end
end
local def_name = nil
if has_definition == '1' then
  def_name = redis.call('HGET', definition, 'name')
  if def_name then wants[#wants + 1] = {by_name_prefix .. def_name, 'zset'} end
  wants[#wants + 1] = {by_definition_prefix .. definition_id, 'zset'}
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
if drop_run then
  for _, name in ipairs(names) do redis.call('DEL', node_prefix .. name) end
  redis.call('DEL', run_nodes)
  if state then redis.call('ZREM', by_state_prefix .. state, run_id) end
  if def then redis.call('ZREM', by_definition_prefix .. def, run_id) end
  if parent then redis.call('SREM', children_prefix .. parent, run_id) end
  if by_ns then redis.call('ZREM', by_ns, run_id) end
  redis.call('ZREM', ns_indexed, run_id)
  redis.call('ZREM', runs_all, run_id)
  redis.call('DEL', run)
end
if has_definition == '1' and redis.call('EXISTS', by_definition_prefix .. definition_id) == 0 then
  if def_name then redis.call('ZREM', by_name_prefix .. def_name, definition_id) end
  redis.call('DEL', definition)
end
return 1

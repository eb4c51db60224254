-- A submission taken back: the run's nodes, the run and its index entries
-- go only when the store sees the run (ns_given "1": its namespace field
-- must equal ns); the definition and its by-name entry only while no run is
-- indexed under it.
--
-- KEYS: run, run_nodes, runs_all, definition
-- ARGV: run_id, node_prefix, by_state_prefix, by_definition_prefix,
--   children_prefix, has_definition, definition_id, by_name_prefix,
--   ns_given, ns
-- definition: any key when there is none (has_definition "0").
-- Reply: 1.
local run = KEYS[1]
if redis.call('EXISTS', run) == 1 and (ARGV[9] ~= '1' or redis.call('HGET', run, 'namespace') == ARGV[10]) then
  for _, name in ipairs(redis.call('SMEMBERS', KEYS[2])) do redis.call('DEL', ARGV[2] .. name) end
  redis.call('DEL', KEYS[2])
  local state = redis.call('HGET', run, 'state')
  local def = redis.call('HGET', run, 'definition_id')
  local parent = redis.call('HGET', run, 'parent_run_id')
  if state then redis.call('ZREM', ARGV[3] .. state, ARGV[1]) end
  if def then redis.call('ZREM', ARGV[4] .. def, ARGV[1]) end
  if parent then redis.call('SREM', ARGV[5] .. parent, ARGV[1]) end
  redis.call('ZREM', KEYS[3], ARGV[1])
  redis.call('DEL', run)
end
if ARGV[6] == '1' and redis.call('EXISTS', ARGV[4] .. ARGV[7]) == 0 then
  local name = redis.call('HGET', KEYS[4], 'name')
  if name then redis.call('ZREM', ARGV[8] .. name, ARGV[7]) end
  redis.call('DEL', KEYS[4])
end
return 1

-- One slice of a linked-ahead dependency list taken back, while no job of
-- that id is stored.
--
-- KEYS: none
-- ARGV: prefix, id, drop_own, deps...
-- drop_own: "1" to drop the job's own edge sets too.
-- Reply: 1 unlinked, 0 not.
-- Uses: write_checks, list_from
local prefix = ARGV[1]
local id = ARGV[2]
local drop_own = ARGV[3]
local deps = list_from(ARGV, 4)
local job_prefix = prefix .. 'job:'
if redis.call('EXISTS', job_prefix .. id) == 1 or redis.call('EXISTS', prefix .. 'archived:' .. id) == 1 then
  return 0
end
for _, dep in ipairs(deps) do
  local set = job_prefix .. dep .. ':dependents'
  if not key_fits(set, 'set') then return refuse(set .. ' is not a set') end
end
for _, dep in ipairs(deps) do redis.call('SREM', job_prefix .. dep .. ':dependents', id) end
if drop_own == '1' then redis.call('DEL', job_prefix .. id .. ':depends_on', job_prefix .. id .. ':blocked_by') end
return 1

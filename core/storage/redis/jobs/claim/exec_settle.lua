-- A job's settle marker collected: by the attempt whose epoch still holds
-- the claim (lease mode), once the marker's deadline has passed (deadline
-- mode), or unconditionally when neither is given; only a job of the given
-- namespace when one is given.
--
-- KEYS: job, exec_claim, claim_settle
-- ARGV: ns, epoch, now, ns_given
-- epoch: the attempt's ('' outside lease mode); now: '' outside deadline
-- mode; ns_given: '1' when a namespace is given.
-- Reply: 1 collected, 0 not.
local marker = redis.call('GET', KEYS[3])
if not marker then return 0 end
if ARGV[4] == '1' then
  local raw = redis.call('GET', KEYS[1])
  if not raw then return 0 end
  local job_ns = cjson.decode(raw)['namespace']
  if job_ns == nil or job_ns == cjson.null or job_ns ~= ARGV[1] then return 0 end
end
if ARGV[2] ~= '' then
  local held = redis.call('GET', KEYS[2])
  if not held then return 0 end
  if claim_epoch_of(held) ~= ARGV[2] then return 0 end
elseif ARGV[3] ~= '' then
  local deadline = tonumber(marker)
  if deadline == nil or deadline > tonumber(ARGV[3]) then return 0 end
end
redis.call('DEL', KEYS[3])
return 1

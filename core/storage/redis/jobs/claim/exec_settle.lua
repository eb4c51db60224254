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
-- Uses: claim_guard, job_text
local job = KEYS[1]
local exec_claim = KEYS[2]
local claim_settle = KEYS[3]
local ns = ARGV[1]
local epoch = ARGV[2]
local now = ARGV[3]
local ns_given = ARGV[4]
local marker = redis.call('GET', claim_settle)
if not marker then return 0 end
if ns_given == '1' then
  local raw = redis.call('GET', job)
  if not raw then return 0 end
  local job_ns = job_fields(raw)['namespace']
  if job_ns == nil or job_ns == cjson.null or job_ns ~= ns then return 0 end
end
if epoch ~= '' then
  local held = redis.call('GET', exec_claim)
  if not held then return 0 end
  if claim_epoch_of(held) ~= epoch then return 0 end
elseif now ~= '' then
  local deadline = tonumber(marker)
  if deadline == nil or deadline > tonumber(now) then return 0 end
end
redis.call('DEL', claim_settle)
return 1

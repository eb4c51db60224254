-- The result fence: whether the attempt still holds its job (the claim
-- guard of claim_guard.lua). Reads only.
--
-- KEYS: job, exec_claim
-- ARGV: owner, attempt, want_status, ns, epoch, ns_given
-- epoch: '' when the attempt has none; ns_given: '1' when a namespace is
-- given (ns is then compared, '' included).
-- Reply: {'ok'} when it holds, {'claim_lost'} when not.
-- Uses: claim_guard
local job = KEYS[1]
local exec_claim = KEYS[2]
local owner = ARGV[1]
local attempt = ARGV[2]
local want_status = ARGV[3]
local ns = ARGV[4]
local epoch = ARGV[5]
local ns_given = ARGV[6]
if not claim_guard_check(job, exec_claim, owner, attempt, want_status, ns_given, ns, epoch) then
  return {'claim_lost'}
end
return {'ok'}

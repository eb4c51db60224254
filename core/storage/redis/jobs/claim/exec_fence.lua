-- The result fence: whether the attempt still holds its job (the claim
-- guard of claim_guard.lua). Reads only.
--
-- KEYS: job, exec_claim, claims_by_time
-- ARGV: id, owner, attempt, now, want_status, ns, epoch, ns_given
-- epoch: '' when the attempt has none; ns_given: '1' when a namespace is
-- given (ns is then compared, '' included).
-- Reply: {'ok'} when it holds, {'claim_lost'} when not.
if not claim_guard_check(KEYS[1], KEYS[2], ARGV[2], ARGV[3], ARGV[5], ARGV[8], ARGV[6], ARGV[7]) then
  return {'claim_lost'}
end
return {'ok'}

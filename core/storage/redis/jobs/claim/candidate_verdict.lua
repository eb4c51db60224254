-- Shared: candidate_verdict(at, exp, deps, key, now_ms) is the claim's
-- verdict on one pending job of its namespace met in a ready index, the
-- one rule every reading of a candidate ends in. It is the engine's
-- (classify_candidate, core/storage/claim_loop.h: expiry first, then a
-- dependency still open, else taken) after the one test an index needs
-- that a query does not: a job whose document says it is not due yet by
-- this clock is no candidate. `at` and `exp` are its scheduled_at and
-- expires_at in ms (exp nil for none), `deps` its has_deps, `key` its
-- document's key. Answers 'later' (not due: back to the schedule),
-- 'expire' (past its expiry; one expiring at exactly now is taken),
-- 'block' (it waits on a dependency: its blocked_by set is there, and its
-- release puts it back) or 'take'. The set is read only for a job that
-- has dependencies.
local function candidate_verdict(at, exp, deps, key, now_ms)
  if at > now_ms then return 'later' end
  if exp ~= nil and now_ms > exp then return 'expire' end
  if deps and redis.call('EXISTS', key .. ':blocked_by') == 1 then return 'block' end
  return 'take'
end

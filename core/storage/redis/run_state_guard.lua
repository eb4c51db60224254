-- Shared: the guard of a workflow step's job on its run. The caller read
-- the run's state with the job; the script changes the job only while the
-- run is still in that state, so that a run's end written after the read
-- makes the caller read again instead of passing it (a run that has ended
-- never gets a step pending again).
--
-- run_state_moved(run, run_state, changed) checks the run hash `run` ("":
-- no run to check) against the state read (run_state, "" for a run with
-- none or gone): nil while it still holds it; else what the script answers
-- at once, before any write: `changed` when the state is another, a
-- refusal when `run` is a key of another type.
-- Uses: write_checks
local function run_state_moved(run, run_state, changed)
  if run == '' then return nil end
  local unfit = unfit_type(run, 'hash')
  if unfit then return refuse(unfit) end
  if (redis.call('HGET', run, 'state') or '') ~= run_state then return changed end
  return nil
end

-- Shared, after dependency_state.lua: first_refused(job_prefix,
-- archived_prefix, want_ns, deps, n) runs the dependency test over the `n`
-- dependency triples of the list `deps` (each: the new job's
-- depends_on key, the dependency's id, the dependency's dependents key). It
-- answers the first dependency refused (nil when none is) and the
-- dependencies the job waits for.
-- Uses: dependency_state
local function first_refused(job_prefix, archived_prefix, want_ns, deps, n)
  local waits = {}
  for i = 0, n - 1 do
    local dep = deps[3 * i + 2]
    local state = dependency_state(job_prefix, archived_prefix, dep, want_ns)
    if not state then return dep, waits end
    if state == 'waits' then waits[#waits + 1] = dep end
  end
  return nil, waits
end

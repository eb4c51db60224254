-- One page of the walk over the open nodes of the running runs (the
-- workflow store's list_stranded_nodes), read in one step: the runs of the
-- running index in its order (score, then id), each run's node set read in
-- SSCAN steps, so that no step reads a whole large run; it stops once
-- `most` nodes are walked, a run passed over (another namespace's) counting
-- as one (an SSCAN step may give more than it asks for: a small set comes
-- whole, at most the server's listpack bound of names). A
-- node is answered when it is open (pending, running, waiting_approval),
-- names a job, and that job is in none of the live status sets (pending,
-- running, failed): a node whose job is live costs a lookup, not a call.
-- A run that left the index since the cursor's step is gone on from by its
-- score: the runs of that instant after its id, then the later ones (at
-- most `most` runs of one instant are looked through; the rest are walked
-- in the next round).
-- Reads only.
--
-- KEYS: running, pending_jobs, running_jobs, failed_jobs
-- ARGV: run_prefix, run_nodes_prefix, node_prefix, has_ns, ns, after_score, after_id, scan, most
-- after_id: "" to start the walk. scan: the SSCAN cursor within run
--   `after_id`, "" once that run is walked.
-- Reply: {done, score, id, scan, {run id, node name, job id, ...}}; done is
--   1 when the walk reached the index's end (the cursor then means nothing).
local running = KEYS[1]
local pending_jobs = KEYS[2]
local running_jobs = KEYS[3]
local failed_jobs = KEYS[4]
local run_prefix = ARGV[1]
local run_nodes_prefix = ARGV[2]
local node_prefix = ARGV[3]
local has_ns = ARGV[4] == '1'
local ns = ARGV[5]
local after_score = ARGV[6]
local after_id = ARGV[7]
local scan = ARGV[8]
local most = tonumber(ARGV[9])
local live_sets = {pending_jobs, running_jobs, failed_jobs}
-- The walk's place: the run it is in (or was last in), by score and id.
local score, id = after_score, after_id

local function live(job)
  for _, set in ipairs(live_sets) do
    if redis.call('SISMEMBER', set, job) == 1 then return true end
  end
  return false
end

-- The run after (score, id) in the index's order, and its score; nil at the end.
local function next_run()
  if id == '' then
    local first = redis.call('ZRANGE', running, 0, 0, 'WITHSCORES')
    return first[1], first[2]
  end
  local rank = redis.call('ZRANK', running, id)
  if rank then
    local after = redis.call('ZRANGE', running, rank + 1, rank + 1, 'WITHSCORES')
    return after[1], after[2]
  end
  local same = redis.call('ZRANGEBYSCORE', running, score, score, 'WITHSCORES', 'LIMIT', 0, most)
  for i = 1, #same, 2 do
    if same[i] > id then return same[i], same[i + 1] end
  end
  local later = redis.call('ZRANGEBYSCORE', running, '(' .. score, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
  return later[1], later[2]
end

local found = {}
local walked = 0
-- A run the cursor left part walked that has ended since is walked no further.
if scan ~= '' and not redis.call('ZSCORE', running, id) then scan = '' end
while walked < most do
  if scan == '' then
    local next_id, next_score = next_run()
    if not next_id then return {1, score, id, scan, found} end
    id, score = next_id, next_score
    walked = walked + 1
    if has_ns and redis.call('HGET', run_prefix .. id, 'namespace') ~= ns then
      scan = ''
    else
      scan = '0'
    end
  else
    local step = redis.call('SSCAN', run_nodes_prefix .. id, scan, 'COUNT', math.max(most - walked, 1))
    scan = step[1] == '0' and '' or step[1]
    local node_at = node_prefix .. id .. ':'
    for _, name in ipairs(step[2]) do
      walked = walked + 1
      local f = redis.call('HMGET', node_at .. name, 'status', 'job_id')
      local status, job = f[1], f[2]
      if (status == 'pending' or status == 'running' or status == 'waiting_approval') and job and job ~= '' and
          not live(job) then
        found[#found + 1] = id
        found[#found + 1] = name
        found[#found + 1] = job
      end
    end
  end
end
return {0, score, id, scan, found}

-- One new job alone, in one step: a job that names no unique key, no
-- dependency and no debounce group, whose id the store made for it (no
-- key names it yet) and whose document goes with the call. It writes what
-- every step that stores a new job writes for such a job: its entries
-- (new_job_entries.lua) and its claim index (claim_index.lua; it waits for
-- nothing, and no hold can name an id no one has seen). The caller sends
-- the wake after it, in the same round trip.
--
-- It checks nothing: it is sent on a connection that has sent
-- check_one_job.lua (the same step with every key it writes checked first)
-- for the job's namespace, queue and task. The keys it writes are the
-- store's own, written only by the store's scripts and always with one
-- type, so a type found fit stays fit; the job document's key, which no
-- one has named before, is written by SET, which takes a key of any type.
-- A key another client gave another type all the same fails the write
-- that meets it. The writes run under pcall, so that the script then takes
-- back what it wrote before that one, in the same step (no other client
-- sees a job without its claim index, and none is left that never runs),
-- and answers an error naming the job and the key; the connection checks
-- again on its next call, which refuses before any write. Only a write
-- made before the failing one is taken back: the document (its key named
-- by nothing else), the job's index entries, its claim index entry.
-- The script joins no checks at all: the server's cost of a script grows
-- with the helpers it joins, and this one runs for every job a web
-- request enqueues.
--
-- The job's claim scope and its queue score come made by the client
-- (claim_index.lua's place_in_scope says why), as few arguments as the
-- step needs: the server's cost of a script grows with each one.
--
-- KEYS: job, pending, by_queue, by_task, all, by_ns
-- ARGV: id, document, created_at, now, expires_at, prefix, scope, task,
--   score, scheduled_at
-- Reply: 1 stored; else an error reply, its writes taken back.
-- Uses: claim_index, new_job_entries
local job = KEYS[1]
local pending = KEYS[2]
local by_queue = KEYS[3]
local by_task = KEYS[4]
local all = KEYS[5]
local by_ns = KEYS[6]
local id = ARGV[1]
local document = ARGV[2]
local created_at = ARGV[3]
local now = tonumber(ARGV[4])
local expires_at = ARGV[5]
local prefix = ARGV[6]
local scope = ARGV[7]
local task = ARGV[8]
local score = ARGV[9]
local scheduled_at = tonumber(ARGV[10])
local stored, failure = pcall(write_new_job_entries, job, pending, by_queue, by_task, all, by_ns, id, document,
                              created_at, expires_at, prefix)
if stored then
  stored, failure = pcall(place_in_scope, scope, id, task, nil, scheduled_at, now, true, score)
end
if stored then return 1 end
-- A write failed: the keys the job's writes go to, in their order, each
-- with its type; the first of another type is the one that failed, and
-- the job leaves those before it.
local written = {{pending, 'set'}, {by_queue, 'set'}, {by_task, 'set'}, {all, 'zset'}, {by_ns, 'set'}}
if expires_at ~= '' then written[#written + 1] = {prefix .. 'jobs:expiring', 'zset'} end
if scheduled_at <= now then
  written[#written + 1] = {scope .. 'ready:' .. task, 'zset'}
  written[#written + 1] = {scope .. 'heads', 'zset'}
else
  written[#written + 1] = {scope .. 'scheduled', 'zset'}
end
local why = type(failure) == 'table' and failure.err or tostring(failure)
local upto = #written
for i, w in ipairs(written) do
  local t = redis.call('TYPE', w[1])['ok']
  if t ~= 'none' and t ~= w[2] then
    why = w[1] .. ' is a ' .. t .. ', not a ' .. w[2]
    upto = i - 1
    break
  end
end
redis.call('DEL', job)
-- The heads name tasks, not jobs: a head lowered stays until the claim
-- settles it, as it settles any head its task's ready index has left.
for i = 1, upto do
  redis.pcall(written[i][2] == 'set' and 'SREM' or 'ZREM', written[i][1], id)
end
return redis.error_reply('job ' .. id .. ' not stored, its writes taken back: ' .. why)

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
-- A key another client gave another type all the same fails the call where
-- it meets it (what it wrote before stays), and the connection checks
-- again on its next call, which refuses before any write.
-- The script joins no checks at all: the server's cost of a script grows
-- with the helpers it joins, and this one runs for every job a web
-- request enqueues.
--
-- KEYS: job, pending, by_queue, by_task, all, by_ns
-- ARGV: id, document, created_at, now, expires_at, prefix, ns_given, ns,
--   queue, task, priority, scheduled_at
-- Reply: 1 stored.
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
local ns_given = ARGV[7]
local ns = ARGV[8]
local queue = ARGV[9]
local task = ARGV[10]
local priority = ARGV[11]
local scheduled_at = ARGV[12]
write_new_job_entries(job, pending, by_queue, by_task, all, by_ns, id, document, created_at, expires_at, prefix)
local place_ns = nil
if ns_given == '1' then place_ns = ns end
place_in_claim_index(prefix, id, place_ns, queue, task, tonumber(priority), tonumber(scheduled_at), now, true)
return 1

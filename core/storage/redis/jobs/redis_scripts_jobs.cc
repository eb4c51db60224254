#include "core/storage/redis/jobs/redis_scripts_jobs.h"

#include <string>

namespace tarvon {

const std::string_view kLuaRunPackedCommands = R"LUA(
local function run_packed_commands(at, count)
  local i = at
  for c = 1, count do
    local n = tonumber(ARGV[i])
    redis.call(unpack(ARGV, i + 1, i + n))
    i = i + n + 1
  end
end
)LUA";
const std::string_view kLuaQueuePlacement = R"LUA(
local function queue_score(priority, scheduled_at)
  local p = priority
  if p < 0 then p = 0 elseif p > 999 then p = 999 end
  return (1000 - p) * 1e13 + scheduled_at
end
local function claim_scope(prefix, ns, queue)
  local seg = '-'
  if ns ~= nil then seg = #ns .. ':' .. ns end
  return prefix .. 'claim:' .. seg .. ':' .. #queue .. ':' .. queue .. ':'
end
local function place_pending(prefix, id, at, now, waits)
  local scope = claim_scope(prefix, at.ns, at.queue)
  local ready = scope .. 'ready:' .. at.task
  local blocked = prefix .. 'job:' .. id .. ':blocked_by'
  if waits then
    for i = 1, #waits, 1000 do
      redis.call('SADD', blocked, unpack(waits, i, math.min(i + 999, #waits)))
    end
  end
  if redis.call('EXISTS', blocked) == 1 then
    redis.call('ZREM', ready, id)
    redis.call('ZREM', scope .. 'scheduled', id)
    return 'blocked'
  end
  if at.scheduled_at <= now then
    local score = string.format('%.17g', queue_score(at.priority, at.scheduled_at))
    redis.call('ZADD', ready, score, id)
    redis.call('ZADD', scope .. 'heads', 'LT', score, at.task)
    redis.call('ZREM', scope .. 'scheduled', id)
    return 'ready'
  end
  redis.call('ZADD', scope .. 'scheduled', string.format('%.17g', at.scheduled_at), id)
  redis.call('ZREM', ready, id)
  return 'scheduled'
end
local function unplace_pending(prefix, id, ns, queue, task)
  local scope = claim_scope(prefix, ns, queue)
  redis.call('ZREM', scope .. 'ready:' .. task, id)
  redis.call('ZREM', scope .. 'scheduled', id)
  redis.call('DEL', prefix .. 'job:' .. id .. ':blocked_by')
end
local function placement_of_args(i)
  local ns = nil
  if ARGV[i] == '1' then ns = ARGV[i + 1] end
  return {ns = ns, queue = ARGV[i + 2], task = ARGV[i + 3], priority = tonumber(ARGV[i + 4]),
          scheduled_at = tonumber(ARGV[i + 5])}
end
)LUA";
const std::string_view kLuaPlacementReaders = R"LUA(
local function placement_of_doc(doc)
  if type(doc) ~= 'table' or type(doc['queue']) ~= 'string' or type(doc['task_name']) ~= 'string' then return nil end
  local ns = doc['namespace']
  if type(ns) ~= 'string' then ns = nil end
  return {ns = ns, queue = doc['queue'], task = doc['task_name'], priority = tonumber(doc['priority']) or 0,
          scheduled_at = tonumber(doc['scheduled_at']) or 0}
end
local function doc_text_member(raw, name)
  local at = string.find(raw, '"' .. name .. '":', 1, true)
  if not at then return nil, false end
  at = at + #name + 3
  if string.sub(raw, at, at + 3) == 'null' then return nil, true end
  local v = string.match(raw, '^"([^"\\]*)"', at)
  return v, v ~= nil
end
local function placement_of_raw(raw)
  local queue, q_ok = doc_text_member(raw, 'queue')
  local task, t_ok = doc_text_member(raw, 'task_name')
  local ns, n_ok = doc_text_member(raw, 'namespace')
  local p = string.match(raw, '"priority":(%-?%d+)')
  local at = string.match(raw, '"scheduled_at":(%-?%d+)')
  if queue and task and q_ok and t_ok and n_ok and p and at then
    return {ns = ns, queue = queue, task = task, priority = tonumber(p), scheduled_at = tonumber(at)}
  end
  local ok, doc = pcall(cjson.decode, raw)
  if not ok then return nil end
  return placement_of_doc(doc)
end
local function release_dependents(prefix, dep, dependents, now, pending_word)
  local released = {}
  for _, d in ipairs(dependents) do
    local waits = prefix .. 'job:' .. d .. ':blocked_by'
    if redis.call('SREM', waits, dep) == 1 and redis.call('SCARD', waits) == 0 then
      local raw = redis.call('GET', prefix .. 'job:' .. d)
      if raw and redis.call('SISMEMBER', prefix .. 'jobs:status:0', d) == 1 then
        local ok, doc = pcall(cjson.decode, raw)
        local at = ok and type(doc) == 'table' and doc['status'] == pending_word and placement_of_doc(doc)
        if at then
          place_pending(prefix, d, at, now)
          released[#released + 1] = d
        end
      end
    end
  end
  return released
end
)LUA";

const std::string_view kLuaDependencyState = R"LUA(
local function doc_ns(doc)
  local n = doc['namespace']
  if n == nil or n == cjson.null then return nil end
  return n
end
local function dependency_state(job_prefix, archived_prefix, dep, want_ns)
  local raw = redis.call('GET', job_prefix .. dep)
  if raw then
    local d = cjson.decode(raw)
    if d['status'] == 'Dead' or d['status'] == 'Cancelled' or doc_ns(d) ~= want_ns then return nil end
    if d['status'] == 'Complete' then return 'done' end
    return 'waits'
  end
  raw = redis.call('GET', archived_prefix .. dep)
  if not raw then return nil end
  local d = cjson.decode(raw)
  if d['status'] == 'Complete' and doc_ns(d) == want_ns then return 'done' end
  return nil
end
)LUA";

namespace {

// The dependency test (kLuaDependencyState) over the arguments of the
// scripts that store a job: first_refused reads the n dependency triples of ARGV after ARGV[base] and
// the tail the enqueue side appends after them (the wake channel and its
// payload, the archived prefix, whether a namespace is given, the
// namespace, the running backlog, now, expires_at, the key prefix); it
// returns the first dependency refused (nil when none is), where that tail
// starts, and the dependencies the job waits for.
constexpr const char* kDependencyTest = R"LUA(
local function first_refused(job_prefix, base, n)
  local tail = base + 3 * n
  local archived_prefix = ARGV[tail + 2]
  local want_ns = nil
  if ARGV[tail + 3] == '1' then want_ns = ARGV[tail + 4] end
  local waits = {}
  for i = 0, n - 1 do
    local dep = ARGV[base + 3 * i + 1]
    local state = dependency_state(job_prefix, archived_prefix, dep, want_ns)
    if not state then return dep, tail, waits end
    if state == 'waits' then waits[#waits + 1] = dep end
  end
  return nil, tail, waits
end
)LUA";

// The writes that store a new job, shared by the scripts that store one
// (after their checks): the document (KEYS[2]), the pending status set
// (KEYS[3]), and its place at now (ARGV[tail + 6]) by place_pending: its
// claim scope's ready or scheduled index, or, when it waits for
// dependencies (`waits`), its blocked_by set instead; the queue, task,
// all and namespace indexes (KEYS 6 to 9), jobs:expiring when it expires
// (ARGV[tail + 7]), the subscription backlog entry when `backlog` is its
// KEYS slot (leaving the running backlog named at ARGV[tail + 5], if any),
// the dependency links (n triples of ARGV from `links`) and, last, the wake
// on ARGV[tail]. For a job whose dependencies were linked ahead of the
// script (redis_dependency_links.h), ARGV[tail + 9] is the linking mark: its
// edge sets are made lasting and the mark is taken out before the
// placement, so the job stays out of the claim indexes only while its
// blocked_by set still holds a dependency ('' for any other job).
constexpr const char* kStoreNewJob = R"LUA(
local function store_new_job(id, doc, created_at, backlog, links, n, tail, waits)
  local prefix = ARGV[tail + 8]
  local at = placement_of_raw(doc)
  if not at then error('the new job document of ' .. id .. ' names no queue and task') end
  redis.call('SET', KEYS[2], doc)
  redis.call('SADD', KEYS[3], id)
  if ARGV[tail + 9] ~= '' then
    local own = prefix .. 'job:' .. id
    redis.call('PERSIST', own .. ':depends_on')
    redis.call('PERSIST', own .. ':blocked_by')
    redis.call('SREM', own .. ':blocked_by', ARGV[tail + 9])
  end
  place_pending(prefix, id, at, tonumber(ARGV[tail + 6]), waits)
  redis.call('SADD', KEYS[6], id)
  redis.call('SADD', KEYS[7], id)
  redis.call('ZADD', KEYS[8], '-' .. created_at, id)
  redis.call('SADD', KEYS[9], id)
  if ARGV[tail + 7] ~= '' then redis.call('ZADD', prefix .. 'jobs:expiring', ARGV[tail + 7], id) end
  if backlog then
    redis.call('ZADD', KEYS[backlog], created_at, id)
    if ARGV[tail + 5] ~= '' then redis.call('SREM', ARGV[tail + 5], id) end
  end
  for i = 0, n - 1 do
    redis.call('SADD', ARGV[links + 3 * i], ARGV[links + 1 + 3 * i])
    redis.call('SADD', ARGV[links + 2 + 3 * i], id)
  end
  if ARGV[tail] then redis.pcall('PUBLISH', ARGV[tail], ARGV[tail + 1]) end
end
)LUA";

// The unique entry at KEYS[1] and the job it names: the job's document when
// it still holds the key (its status is `pending` or `running`), and
// whether an entry is there at all.
constexpr const char* kUniqueHolder = R"LUA(
local function unique_holder(job_prefix, pending, running)
  local held = redis.call('GET', KEYS[1])
  if not held then return nil, false end
  local doc = redis.call('GET', job_prefix .. held)
  if doc then
    local st = cjson.decode(doc)['status']
    if st == pending or st == running then return doc, true end
  end
  return nil, true
end
)LUA";

// A holder the caller found expired before it ran is ended here, in the
// same step that gives its key to the new job: the caller passes its
// document as read (ARGV[tail + 10]) and the writes that archive it
// (ARGV[tail + 11] commands from ARGV[tail + 12]); they run only while the
// key is still held by exactly that document. Any other holder is answered.
constexpr const char* kEnqueueBody = R"LUA(
local n = tonumber(ARGV[5])
local holder = unique_holder(ARGV[6], ARGV[7], ARGV[8])
local tail = 10 + 3 * n
local ends_holder = false
if holder then
  if ARGV[tail + 10] == '' or holder ~= ARGV[tail + 10] then return holder end
  ends_holder = true
end
local refused, _, waits = first_refused(ARGV[6], 10, n)
if refused then return {'refused', refused} end
if ends_holder then run_packed_commands(tail + 12, tonumber(ARGV[tail + 11])) end
local id = ARGV[1]
redis.call('SET', KEYS[1], id)
local slot = tonumber(ARGV[9])
if slot > 0 then redis.call('ZADD', KEYS[slot], ARGV[4], id) end
local backlog = nil
if KEYS[10] and slot ~= 10 then backlog = 10 end
store_new_job(id, ARGV[2], ARGV[4], backlog, 10, n, tail, waits)
return nil
)LUA";

// A stale entry (its job gone or finished) is dropped.
constexpr const char* kUniqueLookup = R"LUA(
local holder, held = unique_holder(ARGV[1], ARGV[2], ARGV[3])
if holder then return holder end
if held then redis.call('DEL', KEYS[1]) end
return nil
)LUA";

constexpr const char* kUniqueRelease = R"LUA(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)LUA";

// The slide-target scan: the oldest members of the debounce index, up to
// the scan width of live ones; members without a document or no longer
// pending are dropped from the index and do not count toward the width.
// A member holding an execution claim is passed over and kept.
constexpr const char* kDebouncePickBody = R"LUA(
do
  local width = tonumber(ARGV[4])
  local seen = 0
  local start = 0
  local stale = {}
  local found = nil
  while seen < width and not found do
    local page = redis.call('ZRANGE', KEYS[1], start, start + width - 1)
    if #page == 0 then break end
    start = start + #page
    for _, id in ipairs(page) do
      local raw = redis.call('GET', ARGV[1] .. id)
      if not raw or cjson.decode(raw)['status'] ~= ARGV[3] then
        stale[#stale + 1] = id
      else
        seen = seen + 1
        if redis.call('EXISTS', ARGV[2] .. id) == 0 then found = raw break end
        if seen >= width then break end
      end
    end
  end
  for _, id in ipairs(stale) do redis.call('ZREM', KEYS[1], id) end
  if found then return found end
end
)LUA";

// The lookup alone: the pick's finding, or nothing.
constexpr const char* kDebounceLookupEnd = "return nil\n";

constexpr const char* kDebounceInsertBody = R"LUA(
local maxp = tonumber(ARGV[10])
if maxp >= 0 then
  local pending = redis.call('SINTERCARD', 2, KEYS[6], KEYS[3])
  if pending + 1 > maxp then return {pending} end
end
local n = tonumber(ARGV[9])
local refused, tail, waits = first_refused(ARGV[1], 11, n)
if refused then return {'refused', refused} end
local id = ARGV[5]
redis.call('ZADD', KEYS[1], ARGV[8], id)
local backlog = nil
if KEYS[10] then backlog = 10 end
store_new_job(id, ARGV[6], ARGV[8], backlog, 11, n, tail, waits)
return nil
)LUA";

// The target takes its new place (place_pending): one that waits for
// dependencies keeps out of the claim indexes, its document alone slides.
constexpr const char* kDebounceSlide = R"LUA(
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
local at = placement_of_raw(ARGV[3])
if not at then return redis.error_reply('the slid job document of ' .. ARGV[1] .. ' names no queue and task') end
redis.call('SET', KEYS[1], ARGV[3])
place_pending(ARGV[7], ARGV[1], at, tonumber(ARGV[6]))
if ARGV[4] then redis.pcall('PUBLISH', ARGV[4], ARGV[5]) end
return 1
)LUA";

// The claim of one scope (a namespace's jobs on one queue), in three steps.
//
// Step one moves what has come due, at most ARGV[16] jobs, from the
// scope's schedule to its tasks' ready indexes (place_pending): each move
// is whole on its own (a job whose document is gone or no longer pending
// leaves the schedule; one whose document says it is not due yet goes back
// to the schedule at that time), so a failure after it leaves every job
// where it belongs. The claim never reads the jobs the schedule still
// holds.
//
// Step two reads the ready jobs of the tasks it may run in dispatch order
// (ascending score, then id; newest first within each priority band for a
// LIFO queue): the heads name the tasks in order of their best job, the
// heads of the excluded tasks (their names follow ARGV[20]) are passed
// over by name, and the ready indexes of the others are merged, a task's
// index opened only once its head could come before the best candidate
// in hand. So a held task's jobs, however many, are never read. Each
// candidate is tested on its raw text first and decoded only when it may
// be claimable. It looks at up to ARGV[11] candidates, or stops once it
// has taken the budget; expired candidates do not count toward that
// window, so a claim is not left empty by them, and at most ARGV[17] of
// them are handed back per call, still in the index, for the caller to
// end. Candidates that cannot be taken leave the index when they do not
// belong there: one whose document is gone or not pending, one not due yet
// by this clock (back to the schedule), one that waits for a dependency
// (its release puts it back); a job of another namespace stays.
//
// Step three writes what step two decided, and sets the head of each task
// whose index it opened to that index's best score (or drops it).
constexpr const char* kClaimDue = R"LUA(
local job_prefix, arch_prefix, deb_prefix = ARGV[1], ARGV[2], ARGV[3]
local PENDING, RUNNING, COMPLETE = ARGV[4], ARGV[5], ARGV[6]
local now_text = ARGV[7]
local now = tonumber(now_text)
local want_ns = nil
if ARGV[8] == '1' then want_ns = ARGV[9] end
local budget = tonumber(ARGV[10])
local scan = tonumber(ARGV[11])
local lifo = ARGV[12] == '1'
local owner = ARGV[13]
local claim_prefix = ARGV[14]
local by_time = ARGV[15]
local promote_cap = tonumber(ARGV[16])
local expire_cap = tonumber(ARGV[17])
local prefix = ARGV[18]
local queue = ARGV[19]
local n_excluded = tonumber(ARGV[20])
local excluded = {}
for i = 1, n_excluded do excluded[ARGV[20 + i]] = true end
local EPOCHS = 20 + n_excluded
local BAND = 1e13
local PAGE = 64
local scope = claim_scope(prefix, want_ns, queue)
local scheduled, heads = scope .. 'scheduled', scope .. 'heads'

local status_tok = '"status":"' .. PENDING .. '"'
local run_tok = '"status":"' .. RUNNING .. '"'

local function int_member(raw, name)
  local v = string.match(raw, '"' .. name .. '":(%-?%d+)')
  if v then return tonumber(v) end
  return nil
end

-- Step one.
for _, id in ipairs(redis.call('ZRANGEBYSCORE', scheduled, '-inf', now_text, 'LIMIT', 0, promote_cap)) do
  local raw = redis.call('GET', job_prefix .. id)
  local at = nil
  if raw and string.find(raw, status_tok, 1, true) then at = placement_of_raw(raw) end
  if at == nil then
    redis.call('ZREM', scheduled, id)
  elseif at.scheduled_at > now then
    redis.call('ZADD', scheduled, string.format('%.17g', at.scheduled_at), id)
  else
    at.ns, at.queue = want_ns, queue
    place_pending(prefix, id, at, now)
  end
end

-- Step two: the candidates, lazily, task by task.
-- Dispatch order of two entries {id, score, band}.
local function before(a, b)
  if lifo then
    if a.band ~= b.band then return a.band < b.band end
    if a.score ~= b.score then return a.score > b.score end
    return a.id > b.id
  end
  if a.score ~= b.score then return a.score < b.score end
  return a.id < b.id
end
-- The first place a task whose head is at `h` could have a job in.
local function lower_bound(h)
  if lifo then return {id = '', score = math.huge, band = math.floor(h / BAND) * BAND} end
  return {id = '', score = h}
end

local function fifo_next(s)
  if s.at > #s.page then
    s.page = redis.call('ZRANGE', s.key, s.offset, s.offset + PAGE - 1, 'WITHSCORES')
    s.offset = s.offset + #s.page / 2
    s.at = 1
    if #s.page == 0 then return false end
  end
  s.cur = {id = s.page[s.at], score = tonumber(s.page[s.at + 1])}
  s.at = s.at + 2
  return true
end

-- Band by band from the best: within a band, the due jobs newest first.
local function lifo_next(s)
  while s.at > #s.page do
    if s.hi then
      s.page = redis.call('ZREVRANGEBYSCORE', s.key, s.hi, s.lo_band, 'WITHSCORES', 'LIMIT', s.offset, PAGE)
      s.offset = s.offset + #s.page / 2
      s.at = 1
      if #s.page == 0 then s.hi = nil end
    else
      local first = redis.call('ZRANGEBYSCORE', s.key, s.lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
      if #first == 0 then return false end
      local base = math.floor(tonumber(first[2]) / BAND) * BAND
      s.band = base
      s.hi = string.format('%.17g', math.min(base + now, base + BAND - 1))
      s.lo_band = string.format('%.17g', base)
      s.lo = string.format('%.17g', base + BAND)
      s.page, s.at, s.offset = {}, 1, 0
    end
  end
  s.cur = {id = s.page[s.at], score = tonumber(s.page[s.at + 1]), band = s.band}
  s.at = s.at + 2
  return true
end
local advance = lifo and lifo_next or fifo_next

-- The heads in order, the excluded tasks' passed over.
local head_page, head_at, head_offset = {}, 1, 0
local function peek_head()
  while true do
    if head_at > #head_page then
      if head_offset < 0 then return nil end
      head_page = redis.call('ZRANGE', heads, head_offset, head_offset + PAGE - 1, 'WITHSCORES')
      head_at = 1
      if #head_page == 0 then
        head_offset = -1
        return nil
      end
      head_offset = head_offset + #head_page / 2
    end
    local task = head_page[head_at]
    if not excluded[task] then return task, tonumber(head_page[head_at + 1]) end
    head_at = head_at + 2
  end
end

-- The opened tasks, a binary heap on their current entry.
local heap, opened = {}, {}
local function heap_before(i, j) return before(heap[i].cur, heap[j].cur) end
local function sift_down(i)
  local n = #heap
  while true do
    local l, r, m = 2 * i, 2 * i + 1, i
    if l <= n and heap_before(l, m) then m = l end
    if r <= n and heap_before(r, m) then m = r end
    if m == i then return end
    heap[i], heap[m] = heap[m], heap[i]
    i = m
  end
end
local function push(s)
  heap[#heap + 1] = s
  local i = #heap
  while i > 1 do
    local p = math.floor(i / 2)
    if not heap_before(i, p) then return end
    heap[i], heap[p] = heap[p], heap[i]
    i = p
  end
end

local function next_candidate()
  while true do
    local task, h = peek_head()
    if not task then break end
    if #heap > 0 and before(heap[1].cur, lower_bound(h)) then break end
    head_at = head_at + 2
    local s = {task = task, key = scope .. 'ready:' .. task, page = {}, at = 1, offset = 0, lo = '-inf'}
    opened[#opened + 1] = s
    if advance(s) then push(s) end
  end
  if #heap == 0 then return nil end
  local s = heap[1]
  local e = s.cur
  if advance(s) then
    sift_down(1)
  else
    heap[1] = heap[#heap]
    heap[#heap] = nil
    if #heap > 0 then sift_down(1) end
  end
  return e.id, s.task
end

local function worth_decoding(raw)
  if want_ns ~= nil then
    if string.find(raw, '"namespace":null', 1, true) then return false end
  elseif string.find(raw, '"namespace":"', 1, true) then
    return false
  end
  return true
end

local function swap_once(s, from, to)
  local i, j = string.find(s, from, 1, true)
  if not i then return nil end
  if string.find(s, from, j + 1, true) then return nil end
  return string.sub(s, 1, i - 1) .. to .. string.sub(s, j + 1)
end

local function null_to_nil(v)
  if v == cjson.null then return nil end
  return v
end

local drop, later, take, expired, expired_docs, deferred = {}, {}, {}, {}, {}, {}
local taken, looked = 0, 0
while taken < budget and looked < scan and #expired < expire_cap do
  local id, task = next_candidate()
  if not id then break end
  local ready = scope .. 'ready:' .. task
  local raw = redis.call('GET', job_prefix .. id)
  local counted = true
  if not raw or not string.find(raw, status_tok, 1, true) then
    drop[#drop + 1] = {id, ready}
  else
    local at = int_member(raw, 'scheduled_at')
    if at ~= nil and at > now then
      later[#later + 1] = {id, at, ready}
    elseif worth_decoding(raw) then
      local doc = cjson.decode(raw)
      local ns = null_to_nil(doc['namespace'])
      if doc['status'] == PENDING and ns == want_ns then
        local exp = null_to_nil(doc['expires_at'])
        if tonumber(doc['scheduled_at']) > now then
          later[#later + 1] = {id, tonumber(doc['scheduled_at']), ready}
        elseif exp ~= nil and now > tonumber(exp) then
          expired[#expired + 1] = id
          expired_docs[#expired_docs + 1] = raw
          counted = false
        elseif doc['has_deps'] == true and redis.call('EXISTS', job_prefix .. id .. ':blocked_by') == 1 then
          drop[#drop + 1] = {id, ready}
        elseif redis.call('SISMEMBER', KEYS[2], id) == 1 then
          taken = taken + 1
          local patched = swap_once(raw, status_tok, run_tok)
          if patched then patched = swap_once(patched, '"started_at":null', '"started_at":' .. now_text) end
          if patched then
            local deb = null_to_nil(doc['debounce_key'])
            local deb_key = nil
            if deb ~= nil then
              local seg = '-'
              if ns ~= nil then seg = #ns .. ':' .. ns end
              deb_key = deb_prefix .. seg .. ':' .. deb
            end
            take[#take + 1] = {id, patched, deb_key, ready, {task, tostring(tonumber(doc['priority']) or 0),
                                                             tostring(tonumber(doc['scheduled_at']) or 0)}}
          else
            deferred[#deferred + 1] = raw
          end
        end
      end
    end
  end
  if counted then looked = looked + 1 end
end

-- Step three.
for _, d in ipairs(drop) do redis.call('ZREM', d[2], d[1]) end
for _, l in ipairs(later) do
  redis.call('ZADD', scheduled, string.format('%.17g', l[2]), l[1])
  redis.call('ZREM', l[3], l[1])
end
local docs, epochs, ids, places = {}, {}, {}, {}
for i, c in ipairs(take) do
  ids[i] = c[1]
  for _, v in ipairs(c[5]) do places[#places + 1] = v end

  local id = c[1]
  redis.call('SET', job_prefix .. id, c[2])
  redis.call('SREM', KEYS[2], id)
  redis.call('SADD', KEYS[3], id)
  redis.call('ZREM', c[4], id)
  if c[3] then redis.call('ZREM', c[3], id) end
  docs[i] = c[2]
  epochs[i] = ''
  if owner ~= '' then
    local e = ARGV[EPOCHS + i]
    if redis.call('SET', claim_prefix .. id, owner .. ':' .. now_text .. '.' .. e, 'NX') then
      redis.call('ZADD', by_time, now_text, id)
      epochs[i] = e
    end
  end
end
for _, s in ipairs(opened) do
  local best = redis.call('ZRANGE', s.key, 0, 0, 'WITHSCORES')
  if #best == 0 then
    redis.call('ZREM', heads, s.task)
  else
    redis.call('ZADD', heads, best[2], s.task)
  end
end
return {docs, expired, deferred, epochs, ids, places, expired_docs}
)LUA";

constexpr const char* kJobClaim = R"LUA(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return {0, ''} end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
local e = ''
if ARGV[3] ~= '' then
  if redis.call('SET', ARGV[4], ARGV[3] .. ':' .. ARGV[6] .. '.' .. ARGV[7], 'NX') then
    redis.call('ZADD', ARGV[5], ARGV[6], ARGV[1])
    e = ARGV[7]
  end
end
return {1, e}
)LUA";

constexpr const char* kGuardedMove = R"LUA(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if ARGV[2] ~= '' and redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
run_packed_commands(4, tonumber(ARGV[3]))
return 1
)LUA";

constexpr const char* kGuardedMoves = R"LUA(
local out = {}
local i = 2
for e = 1, tonumber(ARGV[1]) do
  local id, job, guard, raw, count = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], tonumber(ARGV[i + 4])
  local after = i + 5
  for c = 1, count do after = after + tonumber(ARGV[after]) + 1 end
  if redis.call('SISMEMBER', guard, id) == 1 and (raw == '' or redis.call('GET', job) == raw) then
    run_packed_commands(i + 5, count)
    out[e] = 1
  else
    out[e] = 0
  end
  i = after
end
return out
)LUA";

// The return to pending: the guarded move, then the job's place
// (place_pending).
constexpr const char* kGuardedPendingMove = R"LUA(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if ARGV[2] ~= '' and redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
run_packed_commands(12, tonumber(ARGV[11]))
place_pending(ARGV[3], ARGV[1], placement_of_args(5), tonumber(ARGV[4]))
return 1
)LUA";

// One job's place, for the steps that are transactions rather than scripts.
constexpr const char* kPlacePending = R"LUA(
local waits = {}
for i = 10, #ARGV do waits[#waits + 1] = ARGV[i] end
return place_pending(ARGV[1], ARGV[3], placement_of_args(4), tonumber(ARGV[2]), waits)
)LUA";

}  // namespace

const RedisScript& enqueue_script() {
  return joined_script<kLuaRunPackedCommands, kLuaQueuePlacement, kLuaPlacementReaders, kUniqueHolder,
                       kLuaDependencyState, kDependencyTest, kStoreNewJob,
                       kEnqueueBody>();
}

const RedisScript& unique_lookup_script() { return joined_script<kUniqueHolder, kUniqueLookup>(); }

const RedisScript& unique_release_script() { return joined_script<kUniqueRelease>(); }

const RedisScript& debounce_lookup_script() { return joined_script<kDebouncePickBody, kDebounceLookupEnd>(); }

const RedisScript& debounce_insert_script() {
  return joined_script<kLuaQueuePlacement, kLuaPlacementReaders, kLuaDependencyState, kDependencyTest, kStoreNewJob,
                       kDebouncePickBody, kDebounceInsertBody>();
}

const RedisScript& debounce_slide_script() { return joined_script<kLuaQueuePlacement, kLuaPlacementReaders, kDebounceSlide>(); }

const RedisScript& claim_due_script() { return joined_script<kLuaQueuePlacement, kLuaPlacementReaders, kClaimDue>(); }

const RedisScript& job_claim_script() { return joined_script<kJobClaim>(); }

const RedisScript& guarded_move_script() { return joined_script<kLuaRunPackedCommands, kGuardedMove>(); }

const RedisScript& guarded_moves_script() { return joined_script<kLuaRunPackedCommands, kGuardedMoves>(); }

const RedisScript& guarded_pending_move_script() {
  return joined_script<kLuaRunPackedCommands, kLuaQueuePlacement, kGuardedPendingMove>();
}

const RedisScript& place_pending_script() { return joined_script<kLuaQueuePlacement, kPlacePending>(); }

}  // namespace tarvon

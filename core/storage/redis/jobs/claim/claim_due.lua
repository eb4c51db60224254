-- The claim of one scope (a namespace's jobs on one queue), in three steps.
--
-- Step one moves what has come due, at most promote_cap jobs, from the
-- scope's schedule to its tasks' ready indexes (place_pending): each move
-- is whole on its own (a job whose document is gone or no longer pending
-- leaves the schedule; one whose document says it is not due yet goes back
-- to the schedule at that time), so a failure after it leaves every job
-- where it belongs. The claim never reads the jobs the schedule still
-- holds.
--
-- Step two reads the ready jobs of the tasks it may run in dispatch order
-- (ascending score, then id; newest first within each priority band for a
-- LIFO queue): the heads name the tasks in order of their best job, the
-- heads of the excluded tasks are passed over by name, and the ready
-- indexes of the others are merged, a task's index opened only once its
-- head could come before the best candidate in hand. So a held task's
-- jobs, however many, are never read. Each candidate is tested on its raw
-- text, the members it needs read as text where they stand in the plain
-- forms the store writes (decoded, its payload left out, only where one
-- does not); its claim patches the status and started_at of its text, the
-- payload's text carried over as it is (job_text.lua): a long document is
-- read and patched after its payload only, in place, and answered as ""
-- for the caller to read. It looks at up to
-- `scan` candidates, or stops once it has taken the budget; expired
-- candidates do not count toward that window, so a claim is not left empty
-- by them, and at most expire_cap of them are handed back per call, still
-- in the index, for the caller to end. Candidates that cannot be taken
-- leave the index when they do not belong there: one whose document is
-- gone or not pending, one not due yet by this clock (back to the
-- schedule), one that waits for a dependency (its release puts it back); a
-- job of another namespace stays.
--
-- Step two writes nothing: a check that fails in it leaves only step one's
-- whole moves. Step three writes what step two decided, each command once
-- for all the jobs it names (a call from a script costs the server more
-- than a member more in one), and sets the head of each task whose index
-- it opened to that index's best score (or drops it).
--
-- KEYS: pending, running
-- ARGV: job_prefix, debounce_prefix, pending_word, running_word, now,
--   ns_given, ns, budget, scan, lifo, owner, claim_prefix, claims_by_time,
--   promote_cap, expire_cap, prefix, queue, excluded_count, excluded...,
--   epochs...
-- owner is "" for none; lifo "1" for newest first; epochs holds `budget`
-- values, one per claim it may write. The jobs of an excluded task are
-- never read.
-- Reply: {claimed documents, expired ids, deferred documents, epochs,
-- claimed ids, claimed places, expired documents} with one epoch per
-- claimed document ("" where a claim already existed) and three place
-- entries per claimed document: task, priority, scheduled_at. A claimed
-- document is "" where the document is long (job_read): the caller reads
-- it.
-- Uses: write_checks, job_text, list_from, placement_readers, queue_placement
local pending = KEYS[1]
local running = KEYS[2]
local job_prefix = ARGV[1]
local debounce_prefix = ARGV[2]
local pending_word = ARGV[3]
local running_word = ARGV[4]
local now = ARGV[5]
local ns_given = ARGV[6]
local ns = ARGV[7]
local budget = tonumber(ARGV[8])
local scan = tonumber(ARGV[9])
local lifo = ARGV[10] == '1'
local owner = ARGV[11]
local claim_prefix = ARGV[12]
local claims_by_time = ARGV[13]
local promote_cap = ARGV[14]
local expire_cap = tonumber(ARGV[15])
local prefix = ARGV[16]
local queue = ARGV[17]
local excluded_count = tonumber(ARGV[18])
local excluded = list_from(ARGV, 19, excluded_count)
local epochs = list_from(ARGV, 19 + excluded_count)
local now_ms = tonumber(now)
local want_ns = nil
if ns_given == '1' then want_ns = ns end
local passed_over = {}
for _, task in ipairs(excluded) do passed_over[task] = true end
local BAND = 1e13
local PAGE = 64
-- A task's index is first read for the claim's budget and the one entry
-- after it (the merge looks one ahead): a claim of a few jobs, the usual
-- one, then costs the server a few scores, not a page of them (each score
-- a reply the server formats). Later pages are whole.
local FIRST_PAGE = math.min(PAGE, budget + 1)
local function page_size(offset)
  if offset == 0 then return FIRST_PAGE end
  return PAGE
end
local scope = claim_scope(prefix, want_ns, queue)
local scheduled, heads = scope .. 'scheduled', scope .. 'heads'

local status_tok = '"status":"' .. pending_word .. '"'

-- The keys every step writes, checked before the first write
-- (write_checks.lua); a debounce index is checked as step two meets it.
local unfit = first_unfit({{pending, 'set'}, {running, 'set'}, {scheduled, 'zset'}, {heads, 'zset'},
                          {claims_by_time, 'zset'}, {prefix .. 'jobs:held', 'zset'}})
if unfit then return refuse(unfit) end

-- Step one.
for _, id in ipairs(redis.call('ZRANGEBYSCORE', scheduled, '-inf', now, 'LIMIT', '0', promote_cap)) do
  local read = job_read(job_prefix .. id, true)
  local at = nil
  if read and string.find(read.text, status_tok, 1, true) then at = placement_of_raw(read.text) end
  if at == nil then
    -- Gone or no longer pending: nor is it held any more.
    redis.call('ZREM', scheduled, id)
    redis.call('ZREM', prefix .. 'jobs:held', id)
  elseif at.scheduled_at > now_ms then
    redis.call('ZADD', scheduled, string.format('%.17g', at.scheduled_at), id)
  else
    at.ns, at.queue = want_ns, queue
    place_pending(prefix, id, at, now_ms)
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
    s.page = redis.call('ZRANGE', s.key, s.offset, s.offset + page_size(s.offset) - 1, 'WITHSCORES')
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
      s.page = redis.call('ZREVRANGEBYSCORE', s.key, s.hi, s.lo_band, 'WITHSCORES', 'LIMIT', s.offset,
                        page_size(s.offset))
      s.offset = s.offset + #s.page / 2
      s.at = 1
      if #s.page == 0 then s.hi = nil end
    else
      local first = redis.call('ZRANGEBYSCORE', s.key, s.lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
      if #first == 0 then return false end
      local base = math.floor(tonumber(first[2]) / BAND) * BAND
      s.band = base
      s.hi = string.format('%.17g', math.min(base + now_ms, base + BAND - 1))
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
    if not passed_over[task] then return task, tonumber(head_page[head_at + 1]) end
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

local function null_to_nil(v)
  if v == cjson.null then return nil end
  return v
end

-- The text tostring gives the number of the integer text `t`: `t` itself
-- where it is that already (no leading zero, at most 14 digits), so that
-- a claim's places cost no number formatting per job.
local function integer_text(t)
  local first = string.byte(t, 1)
  if #t <= 14 and (t == '0' or (first ~= 48 and not (first == 45 and string.byte(t, 2) == 48))) then return t end
  return tostring(tonumber(t))
end

-- The members a candidate's claim reads, as decoding its text answers
-- them: read as text where each stands in a plain form (job_plain), the
-- document decoded (its payload left out) where one does not. `from` is
-- where the payload ends. With the plain forms, the texts of its priority
-- and scheduled_at as its place gives them.
local function claim_fields(raw, from)
  local status, s_ok = job_plain(raw, ',"status":', from)
  local ns, n_ok = job_plain(raw, ',"namespace":', from)
  local at, a_ok, at_text = job_plain(raw, ',"scheduled_at":', from)
  local exp, e_ok = job_plain(raw, ',"expires_at":', from)
  local deps, d_ok = job_plain(raw, ',"has_deps":', from)
  local deb, b_ok = job_plain(raw, ',"debounce_key":', from)
  local priority, p_ok, priority_text = job_plain(raw, ',"priority":', from)
  if s_ok and n_ok and a_ok and e_ok and d_ok and b_ok and p_ok then
    return {status = status, namespace = ns, scheduled_at = at, expires_at = exp, has_deps = deps,
            debounce_key = deb, priority = priority},
           priority_text and integer_text(priority_text), at_text and integer_text(at_text)
  end
  return job_fields(raw)
end

-- The same two changes patch every claimed document.
local claim_changes = {{'status', '"' .. running_word .. '"'}, {'started_at', now}}
local drop, later, take, expired, expired_docs, deferred = {}, {}, {}, {}, {}, {}
local taken, looked = 0, 0
while taken < budget and looked < scan and #expired < expire_cap do
  local id, task = next_candidate()
  if not id then break end
  local ready = scope .. 'ready:' .. task
  local read = job_read(job_prefix .. id, false)
  local raw = read and read.text
  local counted = true
  if not raw or not string.find(raw, status_tok, 1, true) then
    drop[#drop + 1] = {id, ready}
  else
    local _, close = job_payload_span(raw)
    local from = close or 1
    local at = job_plain(raw, ',"scheduled_at":', from)
    if type(at) == 'number' and at > now_ms then
      later[#later + 1] = {id, at, ready}
    elseif worth_decoding(raw) then
      local doc, priority_text, at_text = claim_fields(raw, from)
      local ns = null_to_nil(doc['namespace'])
      if doc['status'] == pending_word and ns == want_ns then
        local exp = null_to_nil(doc['expires_at'])
        if tonumber(doc['scheduled_at']) > now_ms then
          later[#later + 1] = {id, tonumber(doc['scheduled_at']), ready}
        elseif exp ~= nil and now_ms > tonumber(exp) then
          expired[#expired + 1] = id
          expired_docs[#expired_docs + 1] = read.raw or redis.call('GET', job_prefix .. id)
          counted = false
        elseif doc['has_deps'] == true and redis.call('EXISTS', job_prefix .. id .. ':blocked_by') == 1 then
          drop[#drop + 1] = {id, ready}
        elseif redis.call('SISMEMBER', pending, id) == 1 then
          taken = taken + 1
          local patched = job_patch(read.raw or read.tail, claim_changes)
          if patched and not read.raw and not job_tail_fits(read, patched) then patched = nil end
          if patched then
            local deb = null_to_nil(doc['debounce_key'])
            local deb_key = nil
            if deb ~= nil then
              local seg = '-'
              if ns ~= nil then seg = #ns .. ':' .. ns end
              deb_key = debounce_prefix .. seg .. ':' .. deb
              if not key_fits(deb_key, 'zset') then return refuse(deb_key .. ' is not a zset') end
            end
            take[#take + 1] = {id, patched, deb_key, ready, {task,
                                                             priority_text or tostring(tonumber(doc['priority']) or 0),
                                                             at_text or tostring(tonumber(doc['scheduled_at']) or 0)},
                               read}
          else
            deferred[#deferred + 1] = read.raw or redis.call('GET', job_prefix .. id)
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
-- The claimed jobs' writes, each command once for all of them: their
-- documents (the new form first), their moves from pending to running and
-- out of their indexes, then their execution claims.
local docs, claimed_epochs, ids, places = {}, {}, {}, {}
local texts, unindexed, index_keys = {}, {}, {}
local function unindex(key, id)
  local l = unindexed[key]
  if not l then
    l = {}
    unindexed[key] = l
    index_keys[#index_keys + 1] = key
  end
  l[#l + 1] = id
end
for i, c in ipairs(take) do
  local id = c[1]
  ids[i] = id
  for _, v in ipairs(c[5]) do places[#places + 1] = v end
  if c[6].raw then
    texts[#texts + 1] = job_prefix .. id
    texts[#texts + 1] = c[2]
    docs[i] = c[2]
  else
    job_set_tail(job_prefix .. id, c[6], c[2])
    docs[i] = ''
  end
  unindex(c[4], id)
  if c[3] then unindex(c[3], id) end
end
for i = 1, #texts, 1000 do redis.call('MSET', unpack(texts, i, math.min(i + 999, #texts))) end
for i = 1, #ids, 1000 do
  local last = math.min(i + 999, #ids)
  redis.call('SREM', pending, unpack(ids, i, last))
  redis.call('SADD', running, unpack(ids, i, last))
end
for _, key in ipairs(index_keys) do
  local l = unindexed[key]
  for i = 1, #l, 1000 do redis.call('ZREM', key, unpack(l, i, math.min(i + 999, #l))) end
end
local held_claims = {}
for i, id in ipairs(ids) do
  claimed_epochs[i] = ''
  if owner ~= '' then
    local e = epochs[i]
    if redis.call('SET', claim_prefix .. id, owner .. ':' .. now .. '.' .. e, 'NX') then
      held_claims[#held_claims + 1] = now
      held_claims[#held_claims + 1] = id
      claimed_epochs[i] = e
    end
  end
end
for i = 1, #held_claims, 1000 do
  redis.call('ZADD', claims_by_time, unpack(held_claims, i, math.min(i + 999, #held_claims)))
end
for _, s in ipairs(opened) do
  local best = redis.call('ZRANGE', s.key, 0, 0, 'WITHSCORES')
  if #best == 0 then
    redis.call('ZREM', heads, s.task)
  else
    redis.call('ZADD', heads, best[2], s.task)
  end
end
return {docs, expired, deferred, claimed_epochs, ids, places, expired_docs}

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
-- it opened to that index's best score (or drops it): the best as step
-- two met it in rank order where it read the index with its scores, read
-- again where not (a LIFO scope; the one task a FIFO claim opens).
--
-- KEYS: pending, running
-- ARGV: job_prefix, debounce_prefix, pending_word, running_word, now,
--   ns_given, ns, budget, scan, lifo, owner, claim_prefix, claims_by_time,
--   promote_cap, expire_cap, prefix, queue, excluded_count, excluded...,
--   epochs...
-- owner is "" for none; lifo "1" for newest first; epochs holds `budget`
-- values, one per claim it may write. The jobs of an excluded task are
-- never read.
-- Reply: the lists claimed documents, expired ids, deferred documents,
-- epochs, claimed ids, claimed places, expired documents, in one list,
-- each as its length and then its values; no epoch where
-- every claimed document's claim was written with the epoch of its place
-- (the usual case, and the one without an owner), else one epoch per
-- claimed document ("" where a claim already existed), and three place
-- entries per claimed document: task, priority, scheduled_at. A claimed
-- document is "" where the document is long (job_read): the caller reads
-- it.
-- Uses: claim_index, write_checks, job_text, list_from, placement_readers, queue_placement, key_groups
-- Uses: candidate_verdict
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
-- The first page's last rank (made where a first page is read) and the
-- heads' page as texts: a number passed to redis.call is formatted by the
-- server at every call.
local FIRST_LAST = nil
local PAGE_LAST = '63' -- PAGE - 1
local function page_size(offset)
  if offset == 0 then return FIRST_PAGE end
  return PAGE
end
local scope = claim_scope(prefix, want_ns, queue)
local scheduled, heads = scope .. 'scheduled', scope .. 'heads'
local held = prefix .. 'jobs:held'

local status_tok = '"status":"' .. pending_word .. '"'

-- The checks (write_checks.lua), each before the first write. A read the
-- claim makes anyway is the check of its key: the schedule's read first,
-- the heads' first page and the pending set's SMISMEMBER before anything is
-- written when nothing has come due (the usual call), the keys only
-- written (running, the claims' time index) just before step three, and
-- every key step one writes before step one when something has come due.
-- A debounce index is checked once its job is known to be taken.
local due = redis.pcall('ZRANGEBYSCORE', scheduled, '-inf', now, 'LIMIT', '0', promote_cap)
if due.err then return refuse(unfit_type(scheduled, 'zset') or due.err) end
checked_types[scheduled] = 'zset'

-- Step one.
if #due > 0 then
  local unfit = first_unfit({{pending, 'set'}, {running, 'set'}, {heads, 'zset'}, {claims_by_time, 'zset'},
                            {held, 'zset'}})
  if unfit then return refuse(unfit) end
end
for _, id in ipairs(due) do
  local read = job_read(job_prefix .. id, true)
  local at = nil
  if read and string.find(read.text, status_tok, 1, true) then at = placement_of_raw(read.text) end
  if at == nil then
    -- Gone or no longer pending: nor is it held any more.
    redis.call('ZREM', scheduled, id)
    redis.call('ZREM', held, id)
  elseif at.scheduled_at > now_ms then
    redis.call('ZADD', scheduled, string.format('%.17g', at.scheduled_at), id)
  else
    at.ns, at.queue = want_ns, queue
    place_pending(prefix, id, at, now_ms)
  end
end

-- Step two: the candidates, lazily, task by task.
-- Dispatch order of two entries {id, score, band}.
local function score_of(e)
  local v = e.score
  if not v then
    v = tonumber(e.text)
    e.score = v
  end
  return v
end
local function before(a, b)
  if lifo then
    if a.band ~= b.band then return a.band < b.band end
    if a.score ~= b.score then return a.score > b.score end
    return a.id > b.id
  end
  local sa, sb = score_of(a), score_of(b)
  if sa ~= sb then return sa < sb end
  return a.id < b.id
end
-- The first place a task whose head is at `h` could have a job in.
local function lower_bound(h)
  if lifo then return {id = '', score = math.huge, band = math.floor(h / BAND) * BAND} end
  return {id = '', score = h}
end

-- In rank order; an entry keeps its score's text as the server gave it.
-- A page shorter than asked for is the index's last. The index of the one
-- task a claim opens is read without its scores (each a number the server
-- formats): no other entry is ordered against its entries.
local function fifo_next(s)
  local step = s.noscores and 1 or 2
  if s.at > #s.page then
    if s.last then return false end
    local size = page_size(s.offset)
    local first, last = s.offset, s.offset + size - 1
    if first == 0 then
      FIRST_LAST = FIRST_LAST or tostring(FIRST_PAGE - 1)
      first, last = '0', FIRST_LAST
    end
    if s.noscores then
      s.page = redis.call('ZRANGE', s.key, first, last)
    else
      s.page = redis.call('ZRANGE', s.key, first, last, 'WITHSCORES')
    end
    s.offset = s.offset + #s.page / step
    s.at = 1
    s.last = #s.page < step * size
    if #s.page == 0 then return false end
  end
  if s.noscores then
    -- Its entries are ordered against no other: one entry, its id set in
    -- place (a table made costs the server more than a job's other reads).
    local cur = s.cur
    if not cur then
      cur = {}
      s.cur = cur
    end
    cur.id = s.page[s.at]
  else
    s.cur = {id = s.page[s.at], text = s.page[s.at + 1]}
  end
  s.at = s.at + step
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

-- The heads in order, the excluded tasks' passed over. The first page is
-- read here, its read the check of the heads' key.
local head_page = redis.pcall('ZRANGE', heads, '0', PAGE_LAST, 'WITHSCORES')
if head_page.err then return refuse(unfit_type(heads, 'zset') or head_page.err) end
checked_types[heads] = 'zset'
-- A page shorter than PAGE is the last (head_offset -1).
local head_at, head_offset = 1, #head_page / 2
if #head_page < 2 * PAGE then head_offset = -1 end
local function peek_head()
  while true do
    if head_at > #head_page then
      if head_offset < 0 then return nil end
      head_page = redis.call('ZRANGE', heads, head_offset, head_offset + PAGE - 1, 'WITHSCORES')
      head_at = 1
      if #head_page < 2 * PAGE then
        head_offset = -1
      else
        head_offset = head_offset + #head_page / 2
      end
      if #head_page == 0 then return nil end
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

-- The next candidate: its entry, its task's stream and its id (read
-- before the stream moves on: an entry without a score is the stream's
-- one entry, set in place). A stream whose
-- index has no entry left is marked done. Once the heads have none left
-- (heads_done) they are not looked at again: none comes after.
local heads_done = false
local function next_candidate()
  while not heads_done do
    local task, h = peek_head()
    if not task then
      heads_done = true
      break
    end
    if #heap > 0 and before(heap[1].cur, lower_bound(h)) then break end
    head_at = head_at + 2
    local s = {task = task, key = scope .. 'ready:' .. task, page = {}, at = 1, offset = 0, lo = '-inf'}
    s.noscores = not lifo and #opened == 0 and head_offset < 0 and not peek_head()
    opened[#opened + 1] = s
    if advance(s) then push(s) else s.done = true end
  end
  if #heap == 0 then return nil end
  local s = heap[1]
  local e = s.cur
  local id = e.id
  if advance(s) then
    -- A heap of one stream is in order as it is.
    if #heap > 1 then sift_down(1) end
  else
    s.done = true
    heap[1] = heap[#heap]
    heap[#heap] = nil
    if #heap > 0 then sift_down(1) end
  end
  return e, s, id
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
  if t == '0' then return t end
  local first = string.byte(t, 1)
  if #t <= 14 and first ~= 48 and not (first == 45 and string.byte(t, 2) == 48) then return t end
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

-- The usual candidate read in a few plain searches: a short document in
-- the layout the store writes (job_document.h), pending, of this
-- namespace, with no debounce key, its members in the plain forms. The
-- payload's "]" is followed by the status, priority, created_at,
-- scheduled_at and started_at, and expires_at by result_ttl_ms, the
-- namespace, has_deps and debounce_key, each directly; a text that is
-- not so (another layout, an escape in a text the claim compares, a value
-- of another form) is read by claim_fields instead, so this reading
-- answers as that one does wherever it answers. fast_read(raw) answers
-- nil for such a text, else the texts of its priority and scheduled_at,
-- its expires_at (nil for none), whether it has dependencies, and where
-- its status's value starts, its started_at's value starts and where that
-- ends (the claim's patch), and its `head` (below).
local fast_status = '],"status":"' .. pending_word .. '","priority":'
local fast_status_at = 11
local fast_status_end = fast_status_at + #pending_word + 2
local FAST_HEAD = '^(%-?%d+),"created_at":%-?%d+,"scheduled_at":(%-?%d+),"started_at":()[%-%dnul]*(),"completed_at":'
local FAST_TAIL = '^,"expires_at":([%-%dnul]*),"result_ttl_ms":[%-%dnul]*,"namespace":()'
local fast_ns = nil
if want_ns == nil then
  fast_ns = 'null,"has_deps":'
elseif not string.find(want_ns, '[%c"\\/]') then
  fast_ns = '"' .. want_ns .. '","has_deps":'
end
local fast_no_deps = fast_ns and fast_ns .. 'false,"debounce_key":null,'
local fast_deps = fast_ns and fast_ns .. 'true,"debounce_key":null,'
-- The usual tail whole: no expiry, no result lifetime, no dependencies.
local fast_plain_tail = fast_ns and ',"expires_at":null,"result_ttl_ms":null,"namespace":' .. fast_no_deps
-- The text FAST_HEAD last matched (from just after the priority's name to
-- the end of its match) and what the match found in it, its positions from
-- that start, as `head`: the candidates of one claim mostly share that
-- text (one enqueue's priority and times), and every item of the pattern
-- stops at a character of it, so a text that starts with it there is
-- matched alike: one comparison, where the pattern costs the server
-- several times that. `mid` is the claim's patch between the status and
-- started_at, the same text for every candidate of one head.
local last_head = nil
local function fast_read(raw)
  if not fast_ns then return nil end
  local close, after = string.find(raw, fast_status, 1, true)
  if not close then return nil end
  local head = last_head
  -- The head's text compared where it stands, not cut out: a text made
  -- costs the server a hash of every byte of it.
  if not head or string.find(raw, head.text, after + 1, true) ~= after + 1 then
    local _, head_end, priority_text, at_text, started, started_end = string.find(raw, FAST_HEAD, after + 1)
    if not head_end then return nil end
    local at = integer_text(at_text)
    head = {text = string.sub(raw, after + 1, head_end), priority = integer_text(priority_text), at = at,
            at_ms = tonumber(at), started = started - after, started_end = started_end - after, mid = false}
    last_head = head
  end
  local head_end, started, started_end = after + #head.text, after + head.started, after + head.started_end
  -- The usual tail searched for whole: a member's name stands in the text
  -- only as that member, so where it is found it is the expires_at there is.
  if string.find(raw, fast_plain_tail, head_end, true) then
    return head.priority, head.at, nil, false, close + fast_status_at, started, started_end, head
  end
  local tail = string.find(raw, ',"expires_at":', head_end, true)
  if not tail then return nil end
  local _, _, exp_text, ns_at = string.find(raw, FAST_TAIL, tail)
  if not ns_at then return nil end
  local deps
  if string.find(raw, fast_no_deps, ns_at, true) == ns_at then
    deps = false
  elseif string.find(raw, fast_deps, ns_at, true) == ns_at then
    deps = true
  else
    return nil
  end
  local exp = nil
  if exp_text ~= 'null' then
    exp = tonumber(exp_text)
    if not exp or not string.find(exp_text, '^%-?%d+$') then return nil end
  end
  return head.priority, head.at, exp, deps, close + fast_status_at, started, started_end, head
end

-- What step two decided, a list per kind (the claimed jobs' in step
-- with each other). The kinds a usual call has none of (candidates to
-- drop, to put back to the schedule, expired, deferred or long) start as
-- NONE, one empty list they all share, and get a list of their own from
-- grown() at their first value (drop, a gathering, where first needed):
-- a table made costs the server more than a claimed job's other reads,
-- and most calls would make them for nothing.
local NONE = {}
local function grown(l)
  if l == NONE then return {} end
  return l
end
local drop, later, expired, expired_docs, deferred = nil, NONE, NONE, NONE, NONE
-- The claimed jobs' lists are made with room for the claim's budget (up to
-- a page of them) at once: a list grown a value at a time is resized at
-- every doubling, which costs a claim of a few jobs more than their values.
local room = math.min(budget, PAGE)
local ids, docs, places, patched_texts, tails = sized_list(room), sized_list(room), sized_list(3 * room),
  sized_list(2 * room), NONE
local unindex = key_groups()
local running_text = '"' .. running_word .. '"'
local taken, looked, met = 0, 0, 0
-- The candidates that passed every test but their membership of the
-- pending set, which one SMISMEMBER then answers for all of them; the ids
-- met so far (a job in two tasks' indexes is claimed once). A candidate is
-- a list, made whole at once (a table with named members costs the server
-- twice as much to make): its id, key, stream, entry, rank met, the texts
-- of its priority and scheduled_at, its patched text (nil where it cannot
-- be patched), then where the general reading found them its debounce
-- index, its long read and its document as read.
local maybe, seen = sized_list(room), {}

-- An entry that stays in its index: the first of them in rank order (the
-- order the entries of one index are met in) is the index's best after
-- this call.
local function stays(s, e, at)
  if not s.kept_at or at < s.kept_at then
    s.kept_at = at
    s.kept = e.text or true
  end
end

-- The candidates in `maybe` that are pending taken (their place, their
-- new text, written as a whole or in place of its tail for a long one,
-- and their moves), the others left where they are. The first read of
-- the pending set is its check, and the debounce index of a job taken is
-- checked here: nothing is written yet, or step one checked the set.
-- Answers the text of a check that failed, nil when none did.
local function settle_maybe()
  local members = sized_list(#maybe)
  -- Windows as call_windows sends them, each read protected: the read is
  -- the pending set's check.
  for i = 1, #maybe, WINDOW do
    local part = sized_list(math.min(WINDOW, #maybe - i + 1))
    for j = i, math.min(i + WINDOW - 1, #maybe) do part[#part + 1] = maybe[j][1] end
    local got = redis.pcall('SMISMEMBER', pending, unpack(part))
    if got.err then return unfit_type(pending, 'set') or got.err end
    local n = #members
    for k = 1, #got do members[n + k] = got[k] end
  end
  for i = 1, #maybe do
    local c = maybe[i]
    if members[i] == 1 and c[8] and c[9] and not key_fits(c[9], 'zset') then
      return c[9] .. ' is not a zset'
    end
  end
  for i = 1, #maybe do
    local c = maybe[i]
    if members[i] ~= 1 then
      stays(c[3], c[4], c[5])
    elseif not c[8] then
      deferred = grown(deferred)
      deferred[#deferred + 1] = c[11]
      stays(c[3], c[4], c[5])
    else
      taken = taken + 1
      ids[taken] = c[1]
      places[#places + 1] = c[3].task
      places[#places + 1] = c[6]
      places[#places + 1] = c[7]
      if c[10] then
        tails = grown(tails)
        tails[#tails + 1] = {c[2], c[10], c[8]}
        docs[taken] = ''
      else
        patched_texts[#patched_texts + 1] = c[2]
        patched_texts[#patched_texts + 1] = c[8]
        docs[taken] = c[8]
      end
      group_add(unindex, c[3].key, c[1])
      if c[9] then group_add(unindex, c[9], c[1]) end
    end
  end
  maybe = sized_list(room)
  return nil
end

-- The text after started_at's value of the candidate patched last.
local last_tail = nil
local more = true
while more do
  while taken + #maybe < budget and looked < scan and #expired < expire_cap do
    local e, s, id = next_candidate()
    if not e then
      more = false
      break
    end
    met = met + 1
    local key = job_prefix .. id
    local got = redis.call('GETRANGE', key, JOB_WHOLE_FROM, '-1')
    local counted, kept = true, true
    local p_text, a_text, exp, deps, status_at, started, started_end, head = nil, nil, nil, nil, nil, nil, nil, nil
    if #got < JOB_WHOLE_BYTES and not seen[id] then
      p_text, a_text, exp, deps, status_at, started, started_end, head = fast_read(got)
    end
    if p_text then
      local at = head.at_ms
      local verdict = candidate_verdict(at, exp, deps, key, now_ms)
      if verdict == 'later' then
        later = grown(later)
        later[#later + 1] = {id, at, s.key}
        kept = false
      elseif verdict == 'expire' then
        expired, expired_docs = grown(expired), grown(expired_docs)
        expired[#expired + 1] = id
        expired_docs[#expired_docs + 1] = got
        counted = false
      elseif verdict == 'block' then
        drop = drop or key_groups()
        group_add(drop, s.key, id)
        kept = false
      else
        seen[id] = true
        -- The patch's texts after the status taken from the candidate before
        -- where they are the same: a text made costs the server a hash of
        -- every byte of it, a comparison far less.
        local mid = head.mid
        if not mid then
          mid = string.sub(got, status_at + fast_status_end - fast_status_at, started - 1)
          head.mid = mid
        end
        local tail = last_tail
        if not (tail and #got - started_end + 1 == #tail and string.find(got, tail, started_end, true)) then
          tail = string.sub(got, started_end)
          last_tail = tail
        end
        maybe[#maybe + 1] = {id, key, s, e, met, p_text, a_text,
                             string.sub(got, 1, status_at - 1) .. running_text .. mid .. now .. tail}
        kept = false
      end
    elseif seen[id] then
      -- A job met again in another task's index this call: it is claimed once.
    else
      local read = got ~= '' and job_read(key, false, got)
      local raw = read and read.text
      if not raw or not string.find(raw, status_tok, 1, true) then
        drop = drop or key_groups()
        group_add(drop, s.key, id)
        kept = false
      else
        local _, close = job_payload_span(raw)
        local from = close or 1
        if worth_decoding(raw) then
          local doc, priority_text, at_text = claim_fields(raw, from)
          local ns = null_to_nil(doc['namespace'])
          if doc['status'] == pending_word and ns == want_ns then
            local at, exp = tonumber(doc['scheduled_at']), null_to_nil(doc['expires_at'])
            local verdict = candidate_verdict(at, exp and tonumber(exp), doc['has_deps'] == true, key, now_ms)
            if verdict == 'later' then
              later = grown(later)
              later[#later + 1] = {id, at, s.key}
              kept = false
            elseif verdict == 'expire' then
              expired, expired_docs = grown(expired), grown(expired_docs)
              expired[#expired + 1] = id
              expired_docs[#expired_docs + 1] = read.raw or redis.call('GET', key)
              counted = false
            elseif verdict == 'block' then
              drop = drop or key_groups()
              group_add(drop, s.key, id)
              kept = false
            else
              local patched = job_patch(read.raw or read.tail, {{'status', running_text}, {'started_at', now}})
              if patched and not read.raw and not job_tail_fits(read, patched) then patched = nil end
              local deb_key = nil
              local deb = null_to_nil(doc['debounce_key'])
              if patched and deb ~= nil then
                local seg = '-'
                if ns ~= nil then seg = #ns .. ':' .. ns end
                deb_key = debounce_prefix .. seg .. ':' .. deb
              end
              seen[id] = true
              local long, doc_read = nil, nil
              if not read.raw then long = read end
              if not patched then doc_read = read.raw or redis.call('GET', key) end
              maybe[#maybe + 1] = {id, key, s, e, met, priority_text or tostring(tonumber(doc['priority']) or 0),
                                   at_text or tostring(tonumber(doc['scheduled_at']) or 0), patched, deb_key, long,
                                   doc_read}
              kept = false
            end
          end
        end
      end
    end
    if kept then stays(s, e, met) end
    if counted then looked = looked + 1 end
  end
  if #maybe == 0 then break end
  local why = settle_maybe()
  if why then return refuse(why) end
end

-- Step three. Its keys were checked before it: step one's when something
-- came due, else as step two read them, but for the two it only writes:
-- the claims' time index by its type, and the running set by the first
-- write itself, made first, which a refusal leaves unmade (nothing else
-- is written yet).
if taken > 0 and owner ~= '' then
  local unfit = unfit_type(claims_by_time, 'zset')
  if unfit then return refuse(unfit) end
end
if taken > 0 then
  local added = redis.pcall('SADD', running, unpack(ids, 1, math.min(WINDOW, taken)))
  if type(added) == 'table' then return refuse(unfit_type(running, 'set') or added.err) end
end
if drop then group_send(drop, 'ZREM') end
for _, l in ipairs(later) do
  redis.call('ZADD', scheduled, string.format('%.17g', l[2]), l[1])
  redis.call('ZREM', l[3], l[1])
end
-- The claimed jobs' writes, each command once for all of them: their
-- documents (the new form first), their moves from pending to running and
-- out of their indexes, then their execution claims.
-- In windows as call_windows sends them, the loops written out: a Lua
-- call costs the server more than the loop, and every claim runs these.
for i = 1, #patched_texts, WINDOW do
  redis.call('MSET', unpack(patched_texts, i, math.min(i + WINDOW - 1, #patched_texts)))
end
for _, t in ipairs(tails) do job_set_tail(t[1], t[2], t[3]) end
for i = 1, taken, WINDOW do
  local last = math.min(i + WINDOW - 1, taken)
  redis.call('SREM', pending, unpack(ids, i, last))
  -- The running set took the first window as the first write.
  if i > 1 then redis.call('SADD', running, unpack(ids, i, last)) end
end
group_send(unindex, 'ZREM')
-- The claims: each written only where none is held. None is, the usual
-- case, when one MSETNX writes them all (a claim of up to 500 jobs; for a
-- larger one, when one EXISTS over their keys counts none and MSET writes
-- them): then the reply's epochs are left empty (each claimed job holds the
-- epoch drawn for its place); else, nothing written yet, each with SET NX,
-- and the reply names each claim's epoch, "" for a job whose claim was
-- held already.
local claimed_epochs = NONE
if owner ~= '' and taken > 0 then
  local claim_keys, values = sized_list(taken), sized_list(2 * taken)
  local stamp = owner .. ':' .. now .. '.'
  for i = 1, taken do claim_keys[i] = claim_prefix .. ids[i] end
  local function fill_values()
    for i = 1, taken do
      values[2 * i - 1] = claim_keys[i]
      values[2 * i] = stamp .. epochs[i]
    end
  end
  local all_written = false
  if taken <= 500 then
    fill_values()
    all_written = redis.call('MSETNX', unpack(values, 1, 2 * taken)) == 1
  else
    if call_windows('EXISTS', false, claim_keys, 1, taken) == 0 then
      fill_values()
      call_windows('MSET', false, values, 1, 2 * taken)
      all_written = true
    end
  end
  local by_time = sized_list(2 * taken)
  if all_written then
    for i = 1, taken do
      by_time[2 * i - 1] = now
      by_time[2 * i] = ids[i]
    end
  else
    claimed_epochs = {}
    for i = 1, taken do
      local id = ids[i]
      claimed_epochs[i] = ''
      if redis.call('SET', claim_keys[i], stamp .. epochs[i], 'NX') then
        by_time[#by_time + 1] = now
        by_time[#by_time + 1] = id
        claimed_epochs[i] = epochs[i]
      end
    end
  end
  for i = 1, #by_time, WINDOW do
    redis.call('ZADD', claims_by_time, unpack(by_time, i, math.min(i + WINDOW - 1, #by_time)))
  end
end
-- Each opened index's best entry now: in rank order (FIFO) the first met
-- that stays, or the next one not met, or none when it was read to its end
-- and nothing of it stays; read again otherwise.
for _, s in ipairs(opened) do
  local best = nil
  if lifo or s.noscores then
    local got = redis.call('ZRANGE', s.key, '0', '0', 'WITHSCORES')
    best = got[2] or false
  elseif s.kept then
    best = s.kept
  elseif s.done then
    best = false
  else
    best = s.cur.text
  end
  if best then
    redis.call('ZADD', heads, best, s.task)
  else
    redis.call('ZREM', heads, s.task)
  end
end
-- The lists in one: a list in a script's reply costs the server more than
-- many values in one, so each goes as its length and then its values. The
-- reply is made at its full length at once (a table grown a value at a
-- time is resized at every doubling).
local reply = sized_list(7 + #docs + #expired + #deferred + #claimed_epochs + #ids + #places + #expired_docs)
local at = 0
local function put(l)
  local n = #l
  reply[at + 1] = n
  for i = 1, n do reply[at + 1 + i] = l[i] end
  at = at + 1 + n
end
put(docs)
put(expired)
put(deferred)
put(claimed_epochs)
put(ids)
put(places)
put(expired_docs)
return reply

-- Shared: a job document (job_document.h) read and patched as text, its
-- payload never decoded nor searched member by member, so that a status
-- change, claim or outcome costs what it changes, not what the job carries.
-- The members come in fixed order and the payload, the fourth, is an array
-- of byte values, digits and commas only: its end is the first "]" after
-- its "[", one plain search, and every member but id, queue, task_name and
-- the payload comes after it. A member name appears in the text only as
-- that member (every quotation mark inside a text is escaped), so a member
-- is found by a plain search from the payload's end (from the start for
-- the four before it).
-- job_fields(raw) decodes the document with its payload left out (an empty
-- array); a document of another layout is decoded whole; text that is no
-- JSON raises the decoder's error. job_member(raw, name) answers member
-- `name`'s JSON text as stored (nil when absent). job_patch(doc, changes)
-- answers the document with the value of each {name, value} of `changes`
-- (members after the payload only) replaced in turn by the JSON text
-- `value`, the document copied once whatever their number (nil when the
-- document holds no such member): only those members' bytes change, so
-- members written by others in between (a cancel request, progress) are
-- kept, and the payload's text is carried over as it is. job_plain(raw,
-- needle, from) reads the member that `needle` (the text ',"name":') names,
-- searched from `from`, where it stands in a plain form the store writes: a
-- text without an escape (answered as the text), an integer (its number),
-- null (cjson.null), true or false; it answers the value and true, nil and
-- true where the document holds no such member (as its decoding answers),
-- and nil and false for any other form, which the caller decodes; for an
-- integer, its text as a third value. A reader of a few members so pays a
-- search each, not a decoding of the document.
local JOB_HEAD_MEMBERS = {id = true, queue = true, task_name = true, payload = true}
local function job_payload_span(raw)
  local _, open = string.find(raw, '"payload":[', 1, true)
  if not open then return nil end
  local close = string.find(raw, ']', open + 1, true)
  if not close then return nil end
  return open, close
end
local function job_fields(raw)
  local open, close = job_payload_span(raw)
  if not open or close - open < 1024 then return cjson.decode(raw) end
  return cjson.decode(string.sub(raw, 1, open) .. string.sub(raw, close))
end
-- The first and last positions of member `name`'s value, searched from
-- `from`; nil when absent.
local function job_member_span_from(doc, name, from)
  local i, j = string.find(doc, ',"' .. name .. '":', from, true)
  if not i and name == 'id' then i, j = string.find(doc, '{"id":', 1, true) end
  if not i then return nil end
  local first = j + 1
  local c = string.sub(doc, first, first)
  if c == '"' then
    local k = first + 1
    while true do
      local q = string.find(doc, '[\\"]', k)
      if not q then return nil end
      if string.sub(doc, q, q) == '"' then return first, q end
      k = q + 2
    end
  end
  local stop
  if c == '[' then
    stop = string.find(doc, ']', first, true)
    if not stop then return nil end
    return first, stop
  end
  stop = string.find(doc, '[,}]', first)
  if not stop then return nil end
  return first, stop - 1
end
local function job_plain(raw, needle, from)
  local _, j = string.find(raw, needle, from, true)
  if not j then return nil, true end
  local c = string.byte(raw, j + 1)
  if c == 34 then
    -- The first quotation mark after the opening one closes a text without
    -- an escape; in any other text a backslash comes before it.
    local q = string.find(raw, '"', j + 2, true)
    if not q then return nil, false end
    local v = string.sub(raw, j + 2, q - 1)
    if string.find(v, '\\', 1, true) then return nil, false end
    return v, true
  end
  if c == 110 or c == 116 or c == 102 then
    local last = j + 4
    if c == 102 then last = j + 5 end
    local after = string.byte(raw, last + 1)
    if after == 44 or after == 125 then
      local v = string.sub(raw, j + 1, last)
      if v == 'null' then return cjson.null, true end
      if v == 'true' then return true, true end
      if v == 'false' then return false, true end
    end
    return nil, false
  end
  local v = string.match(raw, '^(%-?%d+)[,}]', j + 1)
  if v then return tonumber(v), true, v end
  return nil, false
end
local function job_member_span(doc, name)
  local from = 1
  if not JOB_HEAD_MEMBERS[name] then
    local _, close = job_payload_span(doc)
    from = close or 1
  end
  return job_member_span_from(doc, name, from)
end
local function job_member(raw, name)
  local first, last = job_member_span(raw, name)
  if not first then return nil end
  return string.sub(raw, first, last)
end
local function job_patch(doc, changes)
  local _, close = job_payload_span(doc)
  local tail = doc
  if close then tail = string.sub(doc, close) end
  for _, c in ipairs(changes) do
    local first, last = job_member_span_from(tail, c[1], 1)
    if not first then return nil end
    tail = string.sub(tail, 1, first - 1) .. c[2] .. string.sub(tail, last + 1)
  end
  if close then return string.sub(doc, 1, close - 1) .. tail end
  return tail
end
-- The stored text of a long document is never read whole where its members
-- are all a script needs: job_read(key, with_head) reads the last
-- JOB_WHOLE_BYTES of it (one GETRANGE, the cost of a GET for a short
-- document) and answers nil when there is no document, else {text, raw,
-- tail}. A document no longer than that: text and raw are the document. A
-- longer one: tail is its text from the "]" that ends the payload, and text
-- is the document with an empty payload, its members after the payload
-- (and with with_head, those before it: one GETRANGE more) for job_fields,
-- job_member and placement_of_raw to read; raw is nil. Where even the text
-- after the payload is longer (a long error, notes or result), the document
-- is read whole as for a short one. job_tail_fits(r, tail) tells whether a
-- patched tail can be written in place of r.tail (not when it is the
-- shorter one: a string cannot shrink in place); job_set_tail(key, r, tail)
-- writes one that fits (STRLEN, then SETRANGE: the payload's bytes are not
-- touched). A caller that has read those last bytes itself (its own
-- GETRANGE of the same range) passes them as `got`: job_read then reads
-- only what more it needs.
local JOB_WHOLE_BYTES = 65536
local JOB_HEAD_BYTES = 32768
-- The range of that read as texts: a number passed to redis.call is
-- formatted by the server at every call.
local JOB_WHOLE_FROM = '-65536'
local function job_read(key, with_head, got)
  got = got or redis.call('GETRANGE', key, JOB_WHOLE_FROM, '-1')
  if got == '' then return nil end
  if #got < JOB_WHOLE_BYTES then return {text = got, raw = got} end
  local at = string.find(got, '],"status":', 1, true)
  local head = '{"payload":['
  if at and with_head then
    local h = redis.call('GETRANGE', key, 0, JOB_HEAD_BYTES - 1)
    local _, open = string.find(h, '"payload":[', 1, true)
    if open then head = string.sub(h, 1, open) else at = nil end
  end
  if not at then
    local raw = redis.call('GET', key)
    if not raw then return nil end
    return {text = raw, raw = raw}
  end
  local tail = string.sub(got, at)
  return {text = head .. tail, tail = tail}
end
local function job_tail_fits(r, tail)
  return #tail >= #r.tail
end
local function job_set_tail(key, r, tail)
  redis.call('SETRANGE', key, redis.call('STRLEN', key) - #r.tail, tail)
end

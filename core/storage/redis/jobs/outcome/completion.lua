-- The completion of one job, a batch or a fenced batch, in one step: each
-- element applies only while the job's document is still exactly the text
-- its caller read and, for a fenced element, while the claim guard
-- (claim_guard.lua) passes. A completed job releases, in the same run, each
-- pending dependent that waited for it alone (release_dependents), and its
-- unique-key entry while that still names it.
--
-- KEYS: none
-- ARGV: mode, running_word, element_count, prefix, now, pending_word,
--   elements...
-- mode "all": every element must pass or nothing is written; "each": one
-- verdict per element. Each element: id, job key, claim key, the document
-- as read, read_at, "1" fenced, owner, attempt, "1" namespace given,
-- namespace, epoch, unique-key entry or "", dependents key, staged key or
-- "", command count, then per command its argument count and arguments.
-- The staged key holds the archived document the client wrote ahead (a
-- long one: its text never passes through the script); the commands rename
-- it into place, and an element that does not apply deletes it. read_at "": the
-- document as read is the whole text; else it is the text from byte
-- read_at (from 0) to the end, the payload's end on (a long document: the
-- text before it, id, queue, task name and payload, is never rewritten
-- while the job lives, so the rest of the text decides), compared without
-- the payload passing through the script.
-- Reply: "each": per element {"done", released dependent ids} / {"lost"} /
-- {"gone"} / {"changed"}; "all": the same when every element passed, else
-- {{"refused", element number}}.
local mode = ARGV[1]
local running_word = ARGV[2]
local element_count = tonumber(ARGV[3])
local prefix = ARGV[4]
local now = tonumber(ARGV[5])
local pending_word = ARGV[6]
local elements = list_from(ARGV, 7)
local blocks = {}
local i = 1
for e = 1, element_count do
  local b = {id = elements[i], job = elements[i + 1], claim = elements[i + 2], raw = elements[i + 3],
             read_at = elements[i + 4], fenced = elements[i + 5], owner = elements[i + 6], attempt = elements[i + 7],
             ns_given = elements[i + 8], ns = elements[i + 9], epoch = elements[i + 10], uk = elements[i + 11],
             deps = elements[i + 12], staged = elements[i + 13], first = i + 15}
  local j = b.first
  for c = 1, tonumber(elements[i + 14]) do j = j + tonumber(elements[j]) + 1 end
  b.after = j
  i = j
  blocks[e] = b
end
-- The document read first: gone (completed or ended a moment ago), changed
-- (read again by the client), else the claim guard of a fenced element.
local function verdict(b)
  local now_raw
  if b.read_at == '' then
    now_raw = redis.call('GET', b.job)
  else
    now_raw = redis.call('GETRANGE', b.job, b.read_at, -1)
    if now_raw == '' and redis.call('EXISTS', b.job) == 0 then now_raw = false end
  end
  if not now_raw then return 'gone' end
  if now_raw ~= b.raw then return 'changed' end
  if b.fenced == '1' and not claim_guard_check(b.job, b.claim, b.owner, b.attempt, running_word, b.ns_given, b.ns,
                                               b.epoch) then
    return 'lost'
  end
  return 'ok'
end
local function apply(b)
  local j = b.first
  while j < b.after do
    local argc = tonumber(elements[j])
    redis.call(unpack(elements, j + 1, j + argc))
    j = j + argc + 1
  end
  if b.uk ~= '' and redis.call('GET', b.uk) == b.id then redis.call('DEL', b.uk) end
  return {'done', release_dependents(prefix, b.id, redis.call('SMEMBERS', b.deps), now, pending_word)}
end
local function drop_staged(b)
  if b.staged ~= '' then redis.call('DEL', b.staged) end
end
if mode == 'all' then
  local seen = {}
  for e, b in ipairs(blocks) do
    if seen[b.id] or verdict(b) ~= 'ok' then
      for _, other in ipairs(blocks) do drop_staged(other) end
      return {{'refused', e}}
    end
    seen[b.id] = true
  end
end
local out = {}
for e, b in ipairs(blocks) do
  local v = verdict(b)
  if v == 'ok' then
    out[e] = apply(b)
  else
    drop_staged(b)
    out[e] = {v}
  end
end
return out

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
-- verdict per element. Each element is its fields in the order of the
-- ELEMENT line (CompletionElementArgs::pack writes them so), then its commands:
-- ELEMENT: id, job, claim, read, read_at, fenced, owner, attempt, ns_given,
--   ns, epoch, unique_entry, dependents, staged, command_count, commands...
-- read: the document as read; fenced "1": the claim guard applies (owner,
-- attempt, epoch; ns_given "1": the namespace ns); unique_entry: the
-- unique-key entry or ""; staged: the staged key or ""; commands: per
-- command its argument count and arguments.
-- The staged key holds the archived document the client wrote ahead (a
-- long one: its text never passes through the script); the commands rename
-- it into place first, and an element that does not apply deletes it. A
-- staged key gone before the script (expired, evicted, removed) makes its
-- element "changed" before anything is written: the client stages it again.
-- read_at "": the document as read is the whole text; else it is the text
-- from byte read_at (from 0) to the end, the payload's end on (a long
-- document: the text before it, id, queue, task name and payload, is never
-- rewritten while the job lives, so the rest of the text decides), compared
-- without the payload passing through the script.
-- Every element's verdict and the keys its commands write are checked
-- before the first write (write_checks.lua): a key of another type refuses
-- the whole run, nothing written.
-- Reply: "each": per element {"done", released dependent ids} ({"done"}
-- when it released none) / {"lost"} /
-- {"gone"} / {"changed"}; "all": the same when every element passed, else
-- {{"refused", element number}}.
-- Uses: write_checks, claim_guard, job_text, list_from, placement_readers, run_packed_commands
local mode = ARGV[1]
local running_word = ARGV[2]
local element_count = tonumber(ARGV[3])
local prefix = ARGV[4]
local now = tonumber(ARGV[5])
local pending_word = ARGV[6]
local elements = list_from(ARGV, 7)
local ELEMENT = {'id', 'job', 'claim', 'read', 'read_at', 'fenced', 'owner', 'attempt', 'ns_given', 'ns', 'epoch',
                 'unique_entry', 'dependents', 'staged', 'command_count'}
local width = #ELEMENT
local blocks = {}
local i = 1
for e = 1, element_count do
  -- Made with room for every field it gets (the ELEMENT names and the
  -- three below), so that filling it never grows it.
  local b = {first = i + width, after = false, dependent_ids = false, id = false, job = false, claim = false,
             read = false, read_at = false, fenced = false, owner = false, attempt = false, ns_given = false,
             ns = false, epoch = false, unique_entry = false, dependents = false, staged = false,
             command_count = false}
  for f = 1, width do b[ELEMENT[f]] = elements[i + f - 1] end
  local j = b.first
  local count = tonumber(b.command_count)
  if count == nil then return refuse('element ' .. e .. ' has no command count') end
  for c = 1, count do j = j + packed_count(elements[j]) + 1 end
  b.after = j
  i = j
  blocks[e] = b
end
-- The documents and claims the verdicts read, read for all elements at
-- once: each short element's document and each fenced one's claim, by key:
-- the value, false when the key is absent, true when it is of another type
-- (a key MGET finds no string at has its type read; one it finds is a
-- string, the type the checks after read). Reads only.
local read_values = {}
local function read_all()
  local keys = {}
  for _, b in ipairs(blocks) do
    if b.read_at == '' and read_values[b.job] == nil then
      read_values[b.job] = false
      keys[#keys + 1] = b.job
    end
    if b.fenced == '1' and read_values[b.claim] == nil then
      read_values[b.claim] = false
      keys[#keys + 1] = b.claim
    end
  end
  for c = 1, #keys, 1000 do
    local last = math.min(c + 999, #keys)
    local values = redis.call('MGET', unpack(keys, c, last))
    for k = c, last do
      local key, v = keys[k], values[k - c + 1]
      if v then
        read_values[key] = v
        checked_types[key] = 'string'
      else
        read_values[key] = key_type(key) ~= 'none'
      end
    end
  end
end
-- The document read first: gone (completed or ended a moment ago), changed
-- (read again by the client, or its staged document gone), else the claim
-- guard of a fenced element. Reads only.
local function verdict(b)
  local now_raw
  if b.read_at == '' then
    now_raw = read_values[b.job]
    if now_raw == true then return 'changed' end
  else
    if not key_fits(b.job, 'string') then return 'changed' end
    now_raw = redis.call('GETRANGE', b.job, b.read_at, -1)
    if now_raw == '' and redis.call('EXISTS', b.job) == 0 then now_raw = false end
  end
  if not now_raw then return 'gone' end
  if now_raw ~= b.read then return 'changed' end
  if b.staged ~= '' and not key_is(b.staged, 'string') then return 'changed' end
  if b.fenced == '1' then
    local claim = read_values[b.claim]
    if claim == true then return 'lost' end
    -- The whole text in hand is what the guard would read again.
    local read = nil
    if b.read_at == '' and #now_raw < JOB_WHOLE_BYTES then read = {text = now_raw, raw = now_raw} end
    if not claim_guard_check(b.job, b.claim, b.owner, b.attempt, running_word, b.ns_given, b.ns, b.epoch, read, claim) then
      return 'lost'
    end
  end
  return 'ok'
end
-- What the writes of an applying element read: none of another type.
local function unfit(b)
  local why = commands_fit(elements, b.first, tonumber(b.command_count))
  if why then return why end
  if b.unique_entry ~= '' and not key_fits(b.unique_entry, 'string') then
    return 'the unique-key entry ' .. b.unique_entry .. ' is not a string'
  end
  -- Read once: the writes before the release leave every dependents set as it is.
  if not b.dependent_ids then b.dependent_ids = read_set(b.dependents) end
  if not b.dependent_ids then return b.dependents .. ' is not a set' end
  return dependents_unfit(prefix, b.id, b.dependent_ids)
end
-- Most jobs have no dependents: one EXISTS over the applying elements'
-- dependents sets that finds none settles them all as absent (their type
-- read as none), where a read of each would cost a call each.
local function settle_no_dependents(applying)
  local keys, named = {}, {}
  for _, b in ipairs(applying) do
    if not named[b.dependents] and not checked_types[b.dependents] then
      named[b.dependents] = true
      keys[#keys + 1] = b.dependents
    end
  end
  if #keys < 2 then return end
  for c = 1, #keys, 1000 do
    if redis.call('EXISTS', unpack(keys, c, math.min(c + 999, #keys))) > 0 then return end
  end
  for _, key in ipairs(keys) do checked_types[key] = 'none' end
  for _, b in ipairs(applying) do
    if checked_types[b.dependents] == 'none' then b.dependent_ids = {} end
  end
end
-- After every applying element's commands (run_packed_gathered: each
-- element names its own job's keys and its own id).
local function release(b)
  if b.unique_entry ~= '' and redis.call('GET', b.unique_entry) == b.id then redis.call('DEL', b.unique_entry) end
  -- Without released dependents the verdict alone: each list in a reply
  -- costs the server a conversion of its own.
  if #b.dependent_ids == 0 then return {'done'} end
  local released = release_dependents(prefix, b.id, b.dependent_ids, now, pending_word)
  if #released == 0 then return {'done'} end
  return {'done', released}
end
local function drop_staged(b)
  if b.staged ~= '' then redis.call('DEL', b.staged) end
end
-- Every verdict before the first write: an id named twice applies once,
-- the later ones find it gone as they would after the first applied.
read_all()
local verdicts = {}
local seen = {}
for e, b in ipairs(blocks) do
  if seen[b.id] then verdicts[e] = 'gone' else verdicts[e] = verdict(b) end
  if verdicts[e] == 'ok' then seen[b.id] = true end
  if mode == 'all' and (verdicts[e] ~= 'ok') then
    for _, other in ipairs(blocks) do drop_staged(other) end
    return {{'refused', e}}
  end
end
local applying = {}
for e, b in ipairs(blocks) do
  if verdicts[e] == 'ok' then applying[#applying + 1] = b end
end
settle_no_dependents(applying)
for _, b in ipairs(applying) do
  local why = unfit(b)
  if why then return refuse(why) end
end
local runs = {}
for k, b in ipairs(applying) do runs[k] = {b.first, tonumber(b.command_count)} end
run_packed_gathered(elements, runs)
local out = {}
for e, b in ipairs(blocks) do
  if verdicts[e] == 'ok' then
    out[e] = release(b)
  else
    drop_staged(b)
    out[e] = {verdicts[e]}
  end
end
return out

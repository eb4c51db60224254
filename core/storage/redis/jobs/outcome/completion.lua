-- The completion of one job, a batch or a fenced batch, in one step: each
-- element applies only while the job's document is still exactly the text
-- its caller read and, for a fenced element, while the claim guard
-- (claim_guard.lua) passes. A completed job releases, in the same run, each
-- pending dependent that waited for it alone (release_dependents).
--
-- KEYS: none
-- ARGV: mode, running_word, element_count, prefix, now, pending_word,
--   shape_args, shapes..., elements...
-- mode "all": every element must pass or nothing is written; "each": one
-- verdict per element. An element is its fields in the order of the
-- ELEMENT line (CompletionElementArgs::pack writes them so), then its
-- commands, each its argument count and arguments:
-- ELEMENT: id, job, claim, read, read_at, fenced, owner, attempt, ns_given,
--   ns, epoch, dependents, staged, command_count, commands...
-- The elements of a batch are alike but for a few values (the id, the
-- keys named after it, the documents), so they travel as shapes: a shape
-- is the element's values in that order, each either the same for every
-- element of the shape (sent once, in the shape) or one of the shape's
-- slots (sent per element; a value that equals another of its element in
-- every element of the shape shares that one's slot). shapes... (shape_args
-- of them): per shape its position count, its slot count, its layout (a
-- character per position: "0" for a value of the shape, the next of its
-- values; else the slot, the character's code less that of "0") and its
-- values. elements...: runs of
-- elements of one shape, each the shape's number (from 1), the run's
-- length, then per element its slots' values. A command's count and name
-- are always of the shape (elements of one shape have the same commands).
-- read: the document as read; fenced "1": the claim guard applies (owner,
-- attempt, epoch; ns_given "1": the namespace ns); staged: the staged key
-- or "".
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
-- Reply: "each": first a text of one letter per element, its verdict: "d"
-- done, "l" lost, "g" gone, "c" changed; then, for each element that
-- released dependents, its number and the list of their ids. "all": the
-- same when every element passed, else {"refused", element number}.
-- Uses: write_checks, claim_guard, job_text, list_from, placement_readers, run_packed_commands
local mode = ARGV[1]
local running_word = ARGV[2]
local element_count = tonumber(ARGV[3])
local prefix = ARGV[4]
local now = tonumber(ARGV[5])
local pending_word = ARGV[6]
local shape_args = ARGV[7]
local shapes = list_from(ARGV, 8, tonumber(shape_args))
local elements = list_from(ARGV, 8 + tonumber(shape_args))
local ELEMENT = {'id', 'job', 'claim', 'read', 'read_at', 'fenced', 'owner', 'attempt', 'ns_given', 'ns', 'epoch',
                 'dependents', 'staged', 'command_count'}
local width = #ELEMENT
local key_types = command_key_types()
-- Each shape read once: `lit` its values by position, `slot` its slots by
-- position; its commands, each with the position of its count (at), its
-- argument count (n), name, the type its key must have (want) and whether
-- that key is the shape's (key_lit: checked once for the call) or a slot
-- (checked per element: slot_checks).
local shape_list = {}
do
  local at = 1
  while at <= #shapes do
    local n, slots, layout = tonumber(shapes[at]), tonumber(shapes[at + 1]), shapes[at + 2]
    at = at + 3
    if n == nil or slots == nil or layout == nil then return refuse('a shape without its counts') end
    if #layout ~= n or n < width then return refuse('a shape of ' .. #layout .. ' positions, not ' .. n) end
    -- Both made at their full length at once (a table grown a value at a
    -- time is resized at every doubling); false where the other holds
    -- the position.
    local slot, lit = {string.byte(layout, 1, n)}, {string.byte(layout, 1, n)}
    for p = 1, n do
      local k = slot[p] - 48
      if k == 0 then
        slot[p] = false
        lit[p] = shapes[at]
        at = at + 1
      else
        slot[p] = k
        lit[p] = false
      end
    end
    local s = {slots = slots, lit = lit, slot = slot, commands = {}, slot_checks = {}, checked = false,
               stable = true, plan = false}
    local count = tonumber(lit[width])
    if count == nil then return refuse('a shape without its command count') end
    local i = width + 1
    for c = 1, count do
      local cn, name = tonumber(lit[i]), lit[i + 1]
      if cn == nil or cn < 1 or not name then return refuse('a shape command without its count and name') end
      if i + cn > n then return refuse('a shape command past the shape') end
      -- The store packs command names in capitals: the table answers them.
      local want = key_types[name]
      if want == nil then
        name, want = command_form(name)
        if not name then return refuse(want) end
      end
      if cn < 2 then
        local why = command_unfit(name, want, nil)
        if why then return refuse(why) end
      end
      local cmd = {at = i, n = cn, name = name, want = want, key_lit = lit[i + 2], key_slot = slot[i + 2],
                   gathered = GATHERED_COUNTS[name] == cn, from = GATHERED_FROM[name]}
      s.commands[c] = cmd
      if cmd.key_slot and want ~= 'any' and want ~= 'channel' then s.slot_checks[#s.slot_checks + 1] = cmd end
      if not cmd.gathered or (cmd.from == 3 and cmd.key_slot) then s.stable = false end
      i = i + cn + 1
    end
    if i ~= n + 1 then return refuse('a shape whose commands do not fill it') end
    shape_list[#shape_list + 1] = s
  end
end
-- Each element as its shape and the position before its first slot value.
-- The lists of one value per element are made at their full length at
-- once (sized_list): one grown a value at a time is resized at every
-- doubling, which costs a batch more than the values themselves.
local el_shape, el_base = sized_list(element_count), sized_list(element_count)
do
  local i, e = 1, 0
  while e < element_count do
    local s, run = shape_list[tonumber(elements[i] or '')], tonumber(elements[i + 1] or '')
    if s == nil or run == nil then return refuse('element ' .. (e + 1) .. ' has no shape') end
    i = i + 2
    for r = 1, run do
      e = e + 1
      el_shape[e] = s
      el_base[e] = i - 1
      i = i + s.slots
    end
  end
  if i ~= #elements + 1 then return refuse('elements that do not fill their list') end
end
-- The fields of the elements: field(e, f) the value of field number `f`
-- (its place on the ELEMENT line) of element `e`; those read in every
-- pass, one list each, filled once.
local F = {}
for f = 1, width do F[ELEMENT[f]] = f end
local function field(e, f)
  local s = el_shape[e]
  local k = s.slot[f]
  if k then return elements[el_base[e] + k] end
  return s.lit[f]
end
local ids, jobs, claims, read_ats, fenceds, stageds, dependents_keys = sized_list(element_count),
  sized_list(element_count), sized_list(element_count), sized_list(element_count), sized_list(element_count),
  sized_list(element_count), sized_list(element_count)
local reads, owners, epochs = sized_list(element_count), sized_list(element_count), sized_list(element_count)
do
  local lists = {ids, jobs, claims, read_ats, fenceds, stageds, dependents_keys, reads, owners, epochs}
  local at = {F.id, F.job, F.claim, F.read_at, F.fenced, F.staged, F.dependents, F.read, F.owner, F.epoch}
  if #shape_list == 1 then
    -- One shape, the usual call: a field is its value for every element
    -- or one slot of each, filled field by field.
    local s = shape_list[1]
    for r = 1, #lists do
      local list, f = lists[r], at[r]
      local k = s.slot[f]
      if k then
        for e = 1, element_count do list[e] = elements[el_base[e] + k] end
      else
        local v = s.lit[f]
        for e = 1, element_count do list[e] = v end
      end
    end
  else
    for e = 1, element_count do
      local s, base = el_shape[e], el_base[e]
      local slot, lit = s.slot, s.lit
      for r = 1, #lists do
        local f = at[r]
        local k = slot[f]
        if k then lists[r][e] = elements[base + k] else lists[r][e] = lit[f] end
      end
    end
  end
end
-- The documents and claims the verdicts read, read for all elements at
-- once: each short element's document and each fenced one's claim, by key:
-- the value, false when the key is absent, true when it is of another type
-- (a key MGET finds no string at has its type read; one it finds is a
-- string, the type the checks after read). Reads only.
local read_values = {}
local function read_all()
  local keys = {}
  for e = 1, element_count do
    local job = jobs[e]
    if read_ats[e] == '' and read_values[job] == nil then
      read_values[job] = false
      keys[#keys + 1] = job
    end
    local claim = claims[e]
    if fenceds[e] == '1' and read_values[claim] == nil then
      read_values[claim] = false
      keys[#keys + 1] = claim
    end
  end
  -- In windows as call_windows sends them, the loop written out: a Lua
  -- call costs the server more than the loop, and every completion reads.
  for c = 1, #keys, WINDOW do
    local last = math.min(c + WINDOW - 1, #keys)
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
-- Whether claim value `claim` is the attempt's: held by `owner` and, when
-- it names an epoch and `epoch` is given, under that one (claim_owner_of
-- and claim_epoch_of decide). Where the value is `owner` ":" and a text
-- without another ":", the owner is `owner` and the epoch named is the
-- text after its "." only where that text is digits: so a value with no
-- "." there, or whose text after it is `epoch`, is held, found with plain
-- searches (a pattern costs the server far more a character); any other
-- is read with the readers.
local owner_heads = {}
local function claim_held(claim, owner, epoch)
  local head = owner_heads[owner]
  if not head then
    head = owner .. ':'
    owner_heads[owner] = head
  end
  local from = #head + 1
  if string.find(claim, head, 1, true) == 1 and not string.find(claim, ':', from, true) then
    if epoch == '' then return true end
    local dot = string.find(claim, '.', from, true)
    if not dot or string.sub(claim, dot + 1) == epoch then return true end
  end
  if claim_owner_of(claim) ~= owner then return false end
  local held = claim_epoch_of(claim)
  return held == nil or epoch == '' or held == epoch
end
-- The document read first: gone (completed or ended a moment ago), changed
-- (read again by the client, or its staged document gone), else the claim
-- guard of a fenced element. Reads only.
local function verdict(e)
  local job, read_at = jobs[e], read_ats[e]
  local now_raw
  if read_at == '' then
    now_raw = read_values[job]
    if now_raw == true then return 'changed' end
  else
    if not key_fits(job, 'string') then return 'changed' end
    now_raw = redis.call('GETRANGE', job, read_at, -1)
    if now_raw == '' and redis.call('EXISTS', job) == 0 then now_raw = false end
  end
  if not now_raw then return 'gone' end
  if now_raw ~= reads[e] then return 'changed' end
  local staged = stageds[e]
  if staged ~= '' and not key_is(staged, 'string') then return 'changed' end
  if fenceds[e] == '1' then
    local claim_key = claims[e]
    local claim = read_values[claim_key]
    if claim == true then return 'lost' end
    local owner, epoch = owners[e], epochs[e]
    if read_at == '' then
      -- The whole document is the text the caller read and built the
      -- element from only while it was running, of this attempt and of
      -- the namespace named: of the guard, the claim is left to read.
      if claim and not claim_held(claim, owner, epoch) then return 'lost' end
    elseif not claim_guard_check(job, claim_key, owner, field(e, F.attempt), running_word, field(e, F.ns_given),
                                 field(e, F.ns), epoch, nil, claim) then
      return 'lost'
    end
  end
  return 'ok'
end
-- What the writes of the applying elements read: none of another type
-- (commands_fit's check of each command). A key of the shape is read once
-- for the call; a key of a slot per element.
local function shape_unfit(s)
  s.checked = true
  for _, c in ipairs(s.commands) do
    if c.key_lit and c.want ~= 'any' and c.want ~= 'channel' then
      local why = command_unfit(c.name, c.want, c.key_lit)
      if why then return why end
    end
  end
  return nil
end
local dependent_ids = {}
local function unfit(e)
  local s = el_shape[e]
  local why
  if not s.checked then
    why = shape_unfit(s)
    if why then return why end
  end
  local checks = s.slot_checks
  for k = 1, #checks do
    local c = checks[k]
    why = command_unfit(c.name, c.want, elements[el_base[e] + c.key_slot])
    if why then return why end
  end
  -- Read once: the writes before the release leave every dependents set as it is.
  local dependents = dependents_keys[e]
  if not dependent_ids[e] then dependent_ids[e] = read_set(dependents) end
  if not dependent_ids[e] then return dependents .. ' is not a set' end
  -- No dependent, no release to fail.
  if #dependent_ids[e] == 0 then return nil end
  return dependents_unfit(prefix, ids[e], dependent_ids[e])
end
-- Most jobs have no dependents: one EXISTS over the applying elements'
-- dependents sets that finds none settles them all as absent (their type
-- read as none), where a read of each would cost a call each. A key two
-- elements name is counted twice, which changes nothing where none
-- exists: it is not looked for among the others (a table of the keys met
-- costs the server more than the rare key named again).
local NO_IDS = {}
local function settle_no_dependents(applying)
  local keys = sized_list(#applying)
  for i = 1, #applying do
    local key = dependents_keys[applying[i]]
    if not checked_types[key] then keys[#keys + 1] = key end
  end
  if #keys < 2 then return end
  for c = 1, #keys, WINDOW do
    if redis.call('EXISTS', unpack(keys, c, math.min(c + WINDOW - 1, #keys))) > 0 then return end
  end
  for i = 1, #keys do
    local key = keys[i]
    checked_types[key] = 'none'
  end
  for i = 1, #applying do
    local e = applying[i]
    if checked_types[dependents_keys[e]] == 'none' then dependent_ids[e] = NO_IDS end
  end
end
-- The usual call: every applying element of one shape whose commands all
-- gather. Then each gathering takes the same values of every element, so
-- gatherings fed alike (the id for each index the job leaves or joins, the
-- score and id for each of its sorted sets) share one list, filled once an
-- element: a value taken per element costs the script far more than a
-- member more in a call. Answers false where the elements are not so (the
-- general run_shaped writes them), else true once written, the commands
-- called in the order of their first command in the shape, as run_shaped
-- calls them.
local function run_one_shape(applying)
  if #applying == 0 then return true end
  local s = el_shape[applying[1]]
  if not s.stable then return false end
  for i = 2, #applying do
    if el_shape[applying[i]] ~= s then return false end
  end
  local lit, slot = s.lit, s.slot
  -- Per gathering (command and key, in first-met order) its words and,
  -- in its own list part, its sources in command order: a value's slot (a
  -- number) or its literal (a text) per argument; then the lists, one per
  -- distinct run of sources. A table made costs the server more than many
  -- values set, so a gathering holds its sources itself.
  local steps, by_name = {}, {}
  for i = 1, #s.commands do
    local c = s.commands[i]
    local key = nil
    if c.from == 3 then key = c.key_lit end
    local named = by_name[c.name]
    if not named then
      named = {}
      by_name[c.name] = named
    end
    local g = named[key or '']
    if not g then
      g = {name = c.name == 'SET' and 'MSET' or c.name, key = key, width = 0, values = false}
      named[key or ''] = g
      steps[#steps + 1] = g
    end
    local w = g.width
    for a = c.from, c.n do
      w = w + 1
      g[w] = slot[c.at + a] or lit[c.at + a]
    end
    g.width = w
  end
  -- The releases of one unique entry an element (DELEX key IFEQ id, the
  -- usual one) are fed as two gatherings of their own, the entries and the
  -- ids they must name: the ids' list is the one the indexes the job
  -- leaves take already, and the release reads the two as they are
  -- (delete_each_held).
  local fed = {}
  for i = 1, #steps do
    local g = steps[i]
    if g.name == 'DELEX' and g.width == 3 then
      g.entries, g.ids = {width = 1, values = false, g[1]}, {width = 1, values = false, g[3]}
      fed[#fed + 1] = g.entries
      fed[#fed + 1] = g.ids
    else
      fed[#fed + 1] = g
    end
  end
  -- Gatherings fed alike found through a tree of their sources (a number
  -- and a text are never the same key), without a text made of them; a
  -- node's list is kept at its key true, which no source is.
  local lists, tree = {}, {}
  local count = #applying
  for i = 1, #fed do
    local g = fed[i]
    local node = tree
    for a = 1, g.width do
      local source = g[a]
      local next_node = node[source]
      if not next_node then
        next_node = {}
        node[source] = next_node
      end
      node = next_node
    end
    local values = node[true]
    if not values then
      values = sized_list(g.width * count)
      node[true] = values
      lists[#lists + 1] = g
    end
    g.values = values
  end
  -- Filled a value of the shape at a time, for every element in turn.
  local bases = sized_list(count)
  for i = 1, count do bases[i] = el_base[applying[i]] end
  for u = 1, #lists do
    local l = lists[u]
    local values, w = l.values, l.width
    for a = 1, w do
      local source, at = l[a], a
      if type(source) == 'number' then
        for i = 1, count do
          values[at] = elements[bases[i] + source]
          at = at + w
        end
      else
        for i = 1, count do
          values[at] = source
          at = at + w
        end
      end
    end
  end
  -- Sent in windows as call_windows sends them, the loop written out: this
  -- is every worker's completion, and a Lua call more per gathering costs
  -- the server more than the loop.
  for i = 1, #steps do
    local g = steps[i]
    local values = g.values
    local n = g.width * count
    if g.entries then
      delete_each_held(g.entries.values, g.ids.values, count)
      n = 0
    elseif g.name == 'DELEX' then
      delete_held(values, 1, n)
      n = 0
    end
    for c = 1, n, WINDOW do
      local last = math.min(c + WINDOW - 1, n)
      if g.key then
        redis.call(g.name, g.key, unpack(values, c, last))
      else
        redis.call(g.name, unpack(values, c, last))
      end
    end
  end
  return true
end
-- The writes of the applying elements, in their order, with fewer calls:
-- the plain forms that add or remove one member are gathered by command
-- and key, DEL and DELEX by command (the unique entries the elements
-- release, read together and deleted together: delete_held) and a plain
-- SET into one MSET, each gathering
-- called once where its first command stands (run_gathering); every
-- other command runs in its place. Each element names its own
-- job's keys and its own id, so a gathered command run ahead of its
-- element's place changes nothing another command reads.
local function run_shaped(applying)
  local steps, groups, lengths = {}, {SADD = {}, SREM = {}, ZREM = {}, ZADD = {}, DEL = {}, SET = {}, DELEX = {}}, {}
  -- The gathering command `c` of the element at `base` joins, made (and
  -- its step placed) where it is first met.
  local function gathering(c, base)
    local key = ''
    if c.from == 3 then key = c.key_slot and elements[base + c.key_slot] or c.key_lit end
    local g = groups[c.name][key]
    if not g then
      -- Made with room for this command's arguments of every applying
      -- element, its `head` in the same constructor: a list grown a value
      -- at a time is resized at every doubling, and a key added to a list
      -- made without one resizes it to the values it holds.
      local room = math.min(c.from - 1 + (c.n - c.from + 1) * #applying, LIST_FROM_UNPACK)
      if c.from == 3 then
        g = {head = 2, unpack(NO_VALUES, 1, room)}
        g[1], g[2] = c.name, key
      else
        g = {head = 1, unpack(NO_VALUES, 1, room)}
        g[1] = c.name == 'SET' and 'MSET' or c.name
      end
      groups[c.name][key] = g
      lengths[g] = g.head
      steps[#steps + 1] = g
    end
    return g
  end
  for _, e in ipairs(applying) do
    local s, base = el_shape[e], el_base[e]
    local lit, slot = s.lit, s.slot
    if s.stable and not s.plan then
      -- Every command of the shape joins the same gathering for each of
      -- its elements: per argument gathered, its gathering and where its
      -- value is, found once.
      local plan = {n = 0, gathering = {}, slot = {}, lit = {}}
      for _, c in ipairs(s.commands) do
        local g = gathering(c, base)
        for a = c.from, c.n do
          local i = plan.n + 1
          plan.n = i
          plan.gathering[i], plan.slot[i], plan.lit[i] = g, slot[c.at + a], lit[c.at + a]
        end
      end
      s.plan = plan
    end
    local plan = s.plan
    if plan then
      local pg, ps, pl = plan.gathering, plan.slot, plan.lit
      for i = 1, plan.n do
        local g = pg[i]
        local len = lengths[g] + 1
        lengths[g] = len
        local k = ps[i]
        if k then g[len] = elements[base + k] else g[len] = pl[i] end
      end
    else
      for _, c in ipairs(s.commands) do
        local at, n = c.at, c.n
        if c.gathered then
          local g = gathering(c, base)
          local len = lengths[g]
          for a = c.from, n do
            local k = slot[at + a]
            len = len + 1
            if k then g[len] = elements[base + k] else g[len] = lit[at + a] end
          end
          lengths[g] = len
        else
          local args = {}
          for a = 1, n do
            local k = slot[at + a]
            if k then args[a] = elements[base + k] else args[a] = lit[at + a] end
          end
          steps[#steps + 1] = {args = args}
        end
      end
    end
  end
  for _, g in ipairs(steps) do
    local args = g.args
    if not args then
      run_gathering(g)
    else
      redis.call(unpack(args))
    end
  end
end
-- After every applying element's commands.
local released_out = {}
local function release(e)
  local id = ids[e]
  local deps = dependent_ids[e]
  if #deps == 0 then return end
  local released = release_dependents(prefix, id, deps, now, pending_word)
  if #released > 0 then
    released_out[#released_out + 1] = e
    released_out[#released_out + 1] = released
  end
end
local function drop_staged(e)
  local staged = stageds[e]
  if staged ~= '' then redis.call('DEL', staged) end
end
-- Every verdict before the first write: an id named twice applies once,
-- the later ones find it gone as they would after the first applied.
read_all()
local verdicts = sized_list(element_count)
local seen = {}
for e = 1, element_count do
  local id = ids[e]
  if seen[id] then verdicts[e] = 'gone' else verdicts[e] = verdict(e) end
  if verdicts[e] == 'ok' then seen[id] = true end
  if mode == 'all' and (verdicts[e] ~= 'ok') then
    for other = 1, element_count do drop_staged(other) end
    return {'refused', e}
  end
end
local applying = {}
for e = 1, element_count do
  if verdicts[e] == 'ok' then applying[#applying + 1] = e end
end
settle_no_dependents(applying)
-- An element of a shape already checked, with no key of its own to check,
-- and no dependents (the usual one) has nothing left
-- to check: passed over without a call.
for i = 1, #applying do
  local e = applying[i]
  local s = el_shape[e]
  if not (s.checked and dependent_ids[e] == NO_IDS and #s.slot_checks == 0) then
    local why = unfit(e)
    if why then return refuse(why) end
  end
end
if not run_one_shape(applying) then run_shaped(applying) end
local LETTERS = {ok = 'd', lost = 'l', gone = 'g', changed = 'c'}
local letters = sized_list(element_count)
for e = 1, element_count do
  if verdicts[e] == 'ok' then release(e) else drop_staged(e) end
  letters[e] = LETTERS[verdicts[e]]
end
local out = {table.concat(letters)}
for k = 1, #released_out do out[k + 1] = released_out[k] end
return out

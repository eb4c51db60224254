-- Shared: the rule every script of the store keeps, and its helpers.
-- Redis applies a script's writes as they run and never undoes them: a
-- script that stops after its first write (an error raised, a key missing
-- or of another type, an argument that does not parse, a redis.call that
-- fails) leaves what it wrote, a job half moved. So a script checks all it
-- needs before its first write: the keys it renames or reads exist with
-- their type, its guards hold, its arguments parse. A failed check writes
-- nothing and answers so that its caller can act (a verdict such as
-- "changed", which the caller meets by reading again, or refuse(why)).
-- After the checks no write can fail on what was checked; the one failure
-- left, memory refused under noeviction, can refuse only a script's first
-- write (the server lets a script that wrote go on), so a script whose
-- first write is one of several makes it the one that leaves a state the
-- store already finishes: a job's new form written before its old one
-- goes, never a job without either.
--
-- Every check reads a key's type through key_type(key), once per key per
-- call of the script: the types read are kept in one table for the call
-- (its checks come before its first write, so a type read stays true; a
-- check after a write names only keys the script has not written).
-- key_fits(key, want) whether `key` is absent or of type `want`
-- ("string", "set", "zset", "hash", "list", "stream"); key_is(key, want)
-- whether it exists with that type; unfit_type(key, want) nil when
-- key_fits, else the text naming the key and its type; first_unfit(wants)
-- checks each {key, type} of `wants` so: nil when all fit, else the text
-- naming the first that does not. commands_fit(list, at, count) checks the
-- `count` commands packed into `list` from position `at`
-- (run_packed_commands' form): nil when each can run on the key it names as
-- that key stands, else the text of the first that cannot (a key of another
-- type, a RENAME without its source, a command of no known form). Given
-- `mostly_new` (a caller whose commands name many keys that do not exist
-- yet, such as a batch's new jobs' sets), it first settles those keys with
-- one EXISTS per 1,000 (settle_absent) instead of a TYPE each.
-- command_form(name) reads a packed command's name: the name as the
-- checks know it and the type its key must have (command_key_types), or nil
-- and the text of the refusal for a command of no known form.
-- command_unfit(name, want, key) is commands_fit's check of one command
-- whose key must have type `want` (command_form's): nil when it can run on
-- `key` as it stands, else the text of why not.
-- packed_count(text) reads a packed command's argument count, as tonumber
-- does; a batch repeats a few counts many times, so each text is parsed
-- once per call and looked up after.
-- call_windows(command, key, values, first, last, each) calls `command`
-- (on `key`; none when `key` is false) with values[first..last], WINDOW
-- of them a call (an even count: a ZADD's or MSET's pairs stay whole), so
-- that no call is too long for Lua's stack nor holds the server long. It
-- answers the sum of the replies that are numbers (EXISTS counts); given
-- `each`, it hands each reply to each(reply, at), `at` the position in
-- `values` of the call's first value.
-- read_string(key) reads a key that should be a string: its value, false
-- when it is absent, nil when it is of another type; read_set(key) its
-- members ({} when absent), nil when of another type: one command each, the
-- read a check would make and the type it settles for the checks after it.
-- refuse(why) is the error reply a script answers with when a check
-- failed (nothing written): the one refusal of the store.
-- delete_if_holds(key, value) is the packed command DELEX key IFEQ value
-- (the server's own form from Redis 8.4, run by the scripts on any server):
-- `key` deleted only while it holds `value`, 1 deleted, 0 not. A job's end
-- releases its unique entry so: only while the entry names that job, in
-- the step that ends it, so that an entry a later job took stays its own.
-- A key of another type holds no value and is left.
-- delete_each_held(keys, values, n) is that rule for many keys at once, the
-- way a step that ends many jobs releases their entries: keys[1..n] read
-- with one MGET a window of them, then one DEL a window of those that
-- still hold their values[i] (MGET answers no value for a key of another
-- type); the number deleted. delete_held(list, first, last) is the same for
-- the packed commands' key, "IFEQ", value triples at list[first..last].
local checked_types = {}
local function key_type(key)
  local t = checked_types[key]
  if not t then
    t = redis.call('TYPE', key)['ok']
    checked_types[key] = t
  end
  return t
end
local function key_fits(key, want)
  local t = key_type(key)
  return t == 'none' or t == want
end
local function key_is(key, want)
  return key_type(key) == want
end
local function unfit_type(key, want)
  local t = key_type(key)
  if t == 'none' or t == want then return nil end
  return key .. ' is a ' .. t .. ', not a ' .. want
end
local function read_string(key)
  local v = redis.pcall('GET', key)
  if type(v) == 'table' then return nil end
  checked_types[key] = v and 'string' or 'none'
  return v
end
local function read_set(key)
  local v = redis.pcall('SMEMBERS', key)
  if v.err then return nil end
  checked_types[key] = #v > 0 and 'set' or 'none'
  return v
end
local function first_unfit(wants)
  for _, w in ipairs(wants) do
    local why = unfit_type(w[1], w[2])
    if why then return why end
  end
  return nil
end
local packed_counts = {}
local function packed_count(text)
  local n = packed_counts[text]
  if n == nil then
    n = tonumber(text)
    if n ~= nil then packed_counts[text] = n end
  end
  return n
end
-- The type each command's key (its first argument) must have, 'any' for a
-- command that takes a key of any type; RENAME's must exist ('source'), and
-- PUBLISH names a channel. Built by the first commands_fit of a call: most
-- calls of most scripts check no packed command, and the table costs more
-- to build than many checks.
local COMMAND_KEY_TYPES
local function command_key_types()
  if COMMAND_KEY_TYPES then return COMMAND_KEY_TYPES end
  COMMAND_KEY_TYPES = {
    RENAME = 'source', PUBLISH = 'channel',
    SET = 'any', MSET = 'any', DEL = 'any', DELEX = 'any', UNLINK = 'any', PERSIST = 'any', EXPIRE = 'any', PEXPIRE = 'any',
    PEXPIREAT = 'any',
    GET = 'string', SETRANGE = 'string', APPEND = 'string', INCR = 'string', INCRBY = 'string', SETNX = 'string',
    SADD = 'set', SREM = 'set', SISMEMBER = 'set', SMEMBERS = 'set', SCARD = 'set',
    ZADD = 'zset', ZREM = 'zset', ZINCRBY = 'zset', ZREMRANGEBYSCORE = 'zset', ZREMRANGEBYRANK = 'zset',
    HSET = 'hash', HDEL = 'hash', HINCRBY = 'hash', HSETNX = 'hash',
    RPUSH = 'list', LPUSH = 'list', LREM = 'list', LTRIM = 'list',
    XADD = 'stream', XDEL = 'stream', XACK = 'stream', XTRIM = 'stream',
  }
  return COMMAND_KEY_TYPES
end
local function command_form(name)
  local key_types = command_key_types()
  local want = key_types[name]
  if want == nil then
    name = string.upper(name)
    want = key_types[name]
    if want == nil then return nil, 'a packed command of no known form: ' .. name end
  end
  return name, want
end
local function command_unfit(name, want, key)
  if want == 'source' then
    if key == nil or (checked_types[key] or key_type(key)) == 'none' then
      return 'RENAME of a missing key ' .. tostring(key)
    end
  elseif want ~= 'channel' then
    if key == nil then return name .. ' without its key' end
    if want ~= 'any' then
      local t = checked_types[key] or key_type(key)
      if t ~= 'none' and t ~= want then return name .. ' on ' .. key .. ', a ' .. t .. ', not a ' .. want end
    end
  end
  return nil
end
local WINDOW = 1000
local function call_windows(command, key, values, first, last, each)
  local sum = 0
  for c = first, last, WINDOW do
    local reply
    if key then
      reply = redis.call(command, key, unpack(values, c, math.min(c + WINDOW - 1, last)))
    else
      reply = redis.call(command, unpack(values, c, math.min(c + WINDOW - 1, last)))
    end
    if type(reply) == 'number' then sum = sum + reply end
    if each then each(reply, c) end
  end
  return sum
end
-- settle_absent(keys) reads the types of `keys` (distinct, none read yet)
-- with one EXISTS per window and, in a window where some exist, a TYPE for
-- each key in turn until as many as EXISTS counted are found: the keys
-- after them are absent. Worth it only where most keys are absent.
local function settle_absent(keys)
  call_windows('EXISTS', false, keys, 1, #keys, function(left, c)
    for k = c, math.min(c + WINDOW - 1, #keys) do
      if left == 0 then
        checked_types[keys[k]] = 'none'
      elseif key_type(keys[k]) ~= 'none' then
        left = left - 1
      end
    end
  end)
end
-- Fewer keys to read than this are read with a TYPE each.
local SETTLE_ABSENT_FROM = 8
local function commands_fit(list, at, count, mostly_new)
  local key_types = command_key_types()
  if mostly_new then
    local keys, named = {}, {}
    local i = at
    for c = 1, count do
      local n = packed_count(list[i])
      if n == nil or n < 1 then break end
      local key = list[i + 2]
      local want = key_types[list[i + 1] or '']
      if key ~= nil and want ~= nil and want ~= 'any' and want ~= 'channel' and not named[key]
          and not checked_types[key] then
        named[key] = true
        keys[#keys + 1] = key
      end
      i = i + n + 1
    end
    if #keys >= SETTLE_ABSENT_FROM then settle_absent(keys) end
  end
  local i = at
  for c = 1, count do
    local n = packed_count(list[i])
    if n == nil or n < 1 then return 'a packed command without its argument count' end
    -- The store packs command names in capitals: the table answers most at once.
    local name = list[i + 1] or ''
    local want = key_types[name]
    if want == nil then
      name, want = command_form(name)
      if not name then return want end
    end
    -- A command on a key of any type has nothing to check but its key.
    local key = list[i + 2]
    if want ~= 'any' or key == nil then
      local why = command_unfit(name, want, key)
      if why then return why end
    end
    i = i + n + 1
  end
  return nil
end
local function delete_each_held(keys, values, n)
  local gone, m = {}, 0
  for c = 1, n, WINDOW do
    local l = math.min(c + WINDOW - 1, n)
    local held = redis.call('MGET', unpack(keys, c, l))
    for k = c, l do
      if held[k - c + 1] == values[k] then
        m = m + 1
        gone[m] = keys[k]
      end
    end
  end
  if m == 0 then return 0 end
  return call_windows('DEL', false, gone, 1, m)
end
local function delete_held(list, first, last)
  local keys, values, n = {}, {}, 0
  for i = first, last, 3 do
    n = n + 1
    keys[n], values[n] = list[i], list[i + 2]
  end
  return delete_each_held(keys, values, n)
end
local function delete_if_holds(key, value)
  return delete_each_held({key}, {value}, 1)
end
local function refuse(why)
  return redis.error_reply('refused before any write: ' .. why)
end

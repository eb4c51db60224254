#include "core/storage/redis/redis_scripts_jobs.h"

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
namespace {

// The dependency test shared by the scripts that store a job: a live job of
// the same namespace that is neither dead nor cancelled, or an archived
// complete one of the same namespace. The namespace of a document counts
// as absent when missing or null.
//
// first_refused reads the n dependency triples of ARGV after ARGV[base] and
// the tail the enqueue side appends after them (the wake channel and its
// payload, the archived prefix, whether a namespace is given, the
// namespace, the running backlog); it returns the first dependency refused
// (nil when none is) and where that tail starts.
constexpr const char* kDependencyTest = R"LUA(
local function doc_ns(doc)
  local n = doc['namespace']
  if n == nil or n == cjson.null then return nil end
  return n
end
local function dependency_ok(job_prefix, archived_prefix, dep, want_ns)
  local raw = redis.call('GET', job_prefix .. dep)
  if raw then
    local d = cjson.decode(raw)
    if d['status'] == 'Dead' or d['status'] == 'Cancelled' then return false end
    return doc_ns(d) == want_ns
  end
  raw = redis.call('GET', archived_prefix .. dep)
  if not raw then return false end
  local d = cjson.decode(raw)
  return d['status'] == 'Complete' and doc_ns(d) == want_ns
end
local function first_refused(job_prefix, base, n)
  local tail = base + 3 * n
  local archived_prefix = ARGV[tail + 2]
  local want_ns = nil
  if ARGV[tail + 3] == '1' then want_ns = ARGV[tail + 4] end
  for i = 0, n - 1 do
    local dep = ARGV[base + 3 * i + 1]
    if not dependency_ok(job_prefix, archived_prefix, dep, want_ns) then return dep, tail end
  end
  return nil, tail
end
)LUA";

// The writes that store a new job, shared by the scripts that store one
// (after their checks): the document (KEYS[2]), the entries of the status,
// queue, task, all and namespace indexes (KEYS 3 to 8), the subscription
// backlog entry when `backlog` is its KEYS slot (leaving the running
// backlog named at ARGV[tail + 5], if any), the dependency links (n
// triples of ARGV from `links`) and, last, the wake on ARGV[tail].
constexpr const char* kStoreNewJob = R"LUA(
local function store_new_job(id, doc, queue_score, created_at, backlog, links, n, tail)
  redis.call('SET', KEYS[2], doc)
  redis.call('SADD', KEYS[3], id)
  redis.call('ZADD', KEYS[4], queue_score, id)
  redis.call('SADD', KEYS[5], id)
  redis.call('SADD', KEYS[6], id)
  redis.call('ZADD', KEYS[7], '-' .. created_at, id)
  redis.call('SADD', KEYS[8], id)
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

constexpr const char* kEnqueueBody = R"LUA(
local holder = unique_holder(ARGV[6], ARGV[7], ARGV[8])
if holder then return holder end
local n = tonumber(ARGV[5])
local refused, tail = first_refused(ARGV[6], 10, n)
if refused then return {'refused', refused} end
local id = ARGV[1]
redis.call('SET', KEYS[1], id)
local slot = tonumber(ARGV[9])
if slot > 0 then redis.call('ZADD', KEYS[slot], ARGV[4], id) end
local backlog = nil
if KEYS[9] and slot ~= 9 then backlog = 9 end
store_new_job(id, ARGV[2], ARGV[3], ARGV[4], backlog, 10, n, tail)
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
  local pending = redis.call('SINTERCARD', 2, KEYS[5], KEYS[3])
  if pending + 1 > maxp then return {pending} end
end
local n = tonumber(ARGV[9])
local refused, tail = first_refused(ARGV[1], 11, n)
if refused then return {'refused', refused} end
local id = ARGV[5]
redis.call('ZADD', KEYS[1], ARGV[8], id)
local backlog = nil
if KEYS[9] then backlog = 9 end
store_new_job(id, ARGV[6], ARGV[7], ARGV[8], backlog, 11, n, tail)
return nil
)LUA";

constexpr const char* kDebounceSlide = R"LUA(
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
if ARGV[5] then redis.pcall('PUBLISH', ARGV[5], ARGV[6]) end
return 1
)LUA";

// The claim of one queue. Phase one reads: the candidates in dispatch order
// (ascending score; newest first within each priority band for a LIFO
// queue), each tested on its raw text first and decoded only when it may
// be claimable. A job of an excluded task (ARGV[16] counts the live-job
// sets of those tasks that follow it, then come the epochs) is passed over
// by its id, unread, without counting against the window: the list is read
// again, longer, until the window holds `scan` others or the index ends.
// Phase two writes what phase one decided.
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
local n_excluded = tonumber(ARGV[16])
local excluded_sets = {}
for i = 1, n_excluded do excluded_sets[i] = ARGV[16 + i] end
local epoch_base = 16 + n_excluded
local BAND = 1e13

-- The first `limit` candidates in dispatch order.
local function candidates(limit)
  if not lifo then return redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '+inf', 'LIMIT', 0, limit) end
  local out = {}
  local lo = '-inf'
  while #out < limit do
    local first = redis.call('ZRANGEBYSCORE', KEYS[1], lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #first == 0 then break end
    local base = math.floor(tonumber(first[2]) / BAND) * BAND
    local hi = math.min(base + now, base + BAND - 1)
    local part = redis.call('ZREVRANGEBYSCORE', KEYS[1], string.format('%.17g', hi),
                            string.format('%.17g', base), 'LIMIT', 0, limit - #out)
    for _, id in ipairs(part) do out[#out + 1] = id end
    lo = string.format('%.17g', base + BAND)
  end
  return out
end

local status_tok = '"status":"' .. PENDING .. '"'
local run_tok = '"status":"' .. RUNNING .. '"'

-- Is the job one of an excluded task's live jobs?
local function excluded_job(id)
  for i = 1, n_excluded do
    if redis.call('SISMEMBER', excluded_sets[i], id) == 1 then return true end
  end
  return false
end

local function worth_decoding(raw)
  if not string.find(raw, status_tok, 1, true) then return false end
  local s = string.match(raw, '"scheduled_at":(%-?%d+)')
  if s and tonumber(s) > now then return false end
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

-- A dependency the store no longer knows counts as complete.
local function dependency_done(dep)
  local raw = redis.call('GET', job_prefix .. dep)
  if not raw then raw = redis.call('GET', arch_prefix .. dep) end
  if not raw then return true end
  return cjson.decode(raw)['status'] == COMPLETE
end

local function ready(id, doc)
  if doc['has_deps'] ~= true then return true end
  for _, dep in ipairs(redis.call('SMEMBERS', job_prefix .. id .. ':depends_on')) do
    if not dependency_done(dep) then return false end
  end
  return true
end

local stale, take, expired, deferred = {}, {}, {}, {}
local taken, seen, skipped, limit = 0, 0, 0, scan
local list = candidates(limit)
while taken < budget and seen - skipped < scan do
  if seen >= #list then
    if #list < limit then break end
    limit = math.max(2 * limit, scan + skipped)
    list = candidates(limit)
    if seen >= #list then break end
  end
  seen = seen + 1
  local id = list[seen]
  local excluded = excluded_job(id)
  local raw = not excluded and redis.call('GET', job_prefix .. id)
  if excluded then
    skipped = skipped + 1
  elseif not raw then
    stale[#stale + 1] = id
  elseif worth_decoding(raw) then
    local doc = cjson.decode(raw)
    local ns = null_to_nil(doc['namespace'])
    if doc['status'] == PENDING and tonumber(doc['scheduled_at']) <= now and ns == want_ns then
      local exp = null_to_nil(doc['expires_at'])
      if exp ~= nil and now > tonumber(exp) then
        expired[#expired + 1] = id
      elseif ready(id, doc) and redis.call('SISMEMBER', KEYS[2], id) == 1 then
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
          take[#take + 1] = {id, patched, deb_key, redis.call('ZSCORE', KEYS[1], id)}
        else
          deferred[#deferred + 1] = raw
        end
      end
    end
  end
end

for _, id in ipairs(stale) do redis.call('ZREM', KEYS[1], id) end
local docs, epochs, ids, scores = {}, {}, {}, {}
for i, c in ipairs(take) do
  ids[i] = c[1]
  scores[i] = c[4] or ''

  local id = c[1]
  redis.call('SET', job_prefix .. id, c[2])
  redis.call('SREM', KEYS[2], id)
  redis.call('SADD', KEYS[3], id)
  redis.call('ZREM', KEYS[1], id)
  if c[3] then redis.call('ZREM', c[3], id) end
  docs[i] = c[2]
  epochs[i] = ''
  if owner ~= '' then
    local e = ARGV[epoch_base + i]
    if redis.call('SET', claim_prefix .. id, owner .. ':' .. now_text .. '.' .. e, 'NX') then
      redis.call('ZADD', by_time, now_text, id)
      epochs[i] = e
    end
  end
end
return {docs, expired, deferred, epochs, ids, scores}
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

}  // namespace

const RedisScript& enqueue_script() { return joined_script<kUniqueHolder, kDependencyTest, kStoreNewJob, kEnqueueBody>(); }

const RedisScript& unique_lookup_script() { return joined_script<kUniqueHolder, kUniqueLookup>(); }

const RedisScript& unique_release_script() { return joined_script<kUniqueRelease>(); }

const RedisScript& debounce_lookup_script() { return joined_script<kDebouncePickBody, kDebounceLookupEnd>(); }

const RedisScript& debounce_insert_script() {
  return joined_script<kDependencyTest, kStoreNewJob, kDebouncePickBody, kDebounceInsertBody>();
}

const RedisScript& debounce_slide_script() { return joined_script<kDebounceSlide>(); }

const RedisScript& claim_due_script() { return joined_script<kClaimDue>(); }

const RedisScript& job_claim_script() { return joined_script<kJobClaim>(); }

const RedisScript& guarded_move_script() { return joined_script<kLuaRunPackedCommands, kGuardedMove>(); }

}  // namespace tarvon

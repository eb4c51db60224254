-- Shared: the claim guard (redis_claim_guard.h says what it decides) and
-- the claim value's readers. claim_owner_of(value) and claim_epoch_of(value)
-- (its digits or nil) read a claim value; claim_guard_check(job_key,
-- claim_key, owner, attempt, want_status, ns_given, ns, epoch, read, claim)
-- answers false when the attempt lost the job, else true, the job's
-- namespace ('' for none), the claim value (nil when there is none) and the
-- raw document (nil for a long one: job_read of job_text.lua, joined
-- before this file, reads the members without the payload); `read` and
-- `claim`, when given, are the job as job_read reads it and the claim value
-- (false for none), already read by the caller. It reads the document's
-- status, retry_count and namespace as text where they stand in the plain
-- forms the store writes (a word, digits, null, a text without an escape),
-- and decodes the document for any other form: a batch pays no decode per
-- job. Scripts that guard many jobs (the fenced batch completion) call it
-- per job. claim_restore(claim, claim_key, by_time, id, owner, now,
-- epoch) (the durable-step commits): when the guard found no claim, writes
-- one for the attempt (owner ":" now, then "." and the epoch when there is
-- one), with no expiry (a stale claim is the claim purge's to remove), and
-- enters it in the time index at now.
-- Redis hands a missing key to Lua as false, a JSON null decodes as
-- cjson.null: both read as "none" here.
-- Uses: job_text
local function claim_owner_of(value)
  local owner = string.match(value, '^(.*):')
  if owner == nil then return value end
  return owner
end
local function claim_epoch_of(value)
  return string.match(value, ':%d+%.(%d+)$')
end
-- The status, retry_count and namespace of a document's text, as its
-- decoding would answer them (a JSON null as cjson.null).
local function claim_guard_members(text)
  local _, close = job_payload_span(text)
  local from = close or 1
  local status, s_ok = job_plain(text, ',"status":', from)
  local retries, r_ok = job_plain(text, ',"retry_count":', from)
  local ns, n_ok = job_plain(text, ',"namespace":', from)
  if s_ok and r_ok and n_ok and type(status) == 'string' and type(retries) == 'number' and retries >= 0 and
      (ns == cjson.null or type(ns) == 'string') then
    return status, retries, ns
  end
  local doc = job_fields(text)
  return doc['status'], doc['retry_count'], doc['namespace']
end
local function claim_guard_check(job_key, claim_key, owner, attempt, want_status, ns_given, ns, epoch, read, claim)
  read = read or job_read(job_key, false)
  if not read then return false end
  local raw = read.raw
  local status, retries, job_ns = claim_guard_members(read.text)
  if status ~= want_status then return false end
  if tonumber(retries) ~= tonumber(attempt) then return false end
  local has_ns = job_ns ~= nil and job_ns ~= cjson.null
  if not has_ns then job_ns = '' end
  if ns_given == '1' and (not has_ns or job_ns ~= ns) then return false end
  if claim == nil then claim = redis.call('GET', claim_key) end
  if claim then
    if claim_owner_of(claim) ~= owner then return false end
    local held = claim_epoch_of(claim)
    if held ~= nil and epoch ~= '' and held ~= epoch then return false end
  else
    claim = nil
  end
  return true, job_ns, claim, raw
end
local function claim_restore(claim, claim_key, by_time, id, owner, now, epoch)
  if claim ~= nil then return end
  local restored = owner .. ':' .. now
  if epoch ~= '' then restored = restored .. '.' .. epoch end
  redis.call('SET', claim_key, restored)
  redis.call('ZADD', by_time, now, id)
end

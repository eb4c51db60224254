-- The upgrade's removal of what jobs that ended under an earlier build
-- left in place: of `ids`, each member of jobs:cancel_requested whose job
-- is no longer pending or running leaves it; of `entries`, each unique-key
-- entry whose job is no longer pending or running is deleted (as the
-- unique-key lookup deletes one it meets). Each is judged as the script
-- runs, so a job flagged or keyed since the caller read the page stays.
--
-- KEYS: none
-- ARGV: cancel_requested, job_prefix, pending_word, running_word, id_count,
--   ids..., entries...
-- Reply: the number removed.
-- Uses: write_checks, job_text, list_from, unique_holder
local cancel_requested = ARGV[1]
local job_prefix = ARGV[2]
local pending_word = ARGV[3]
local running_word = ARGV[4]
local id_count = tonumber(ARGV[5])
local ids = list_from(ARGV, 6, id_count)
local entries = list_from(ARGV, 6 + id_count)
if id_count > 0 and not key_fits(cancel_requested, 'set') then return refuse(cancel_requested .. ' is not a set') end
local function live(id)
  local read = job_read(job_prefix .. id, false)
  if not read then return false end
  local st = job_fields(read.text)['status']
  return st == pending_word or st == running_word
end
local ended, stale = {}, {}
for _, id in ipairs(ids) do
  if not live(id) then ended[#ended + 1] = id end
end
for _, entry in ipairs(entries) do
  if key_is(entry, 'string') then
    local holder, held = unique_holder(entry, job_prefix, pending_word, running_word)
    if held and not holder then stale[#stale + 1] = entry end
  end
end
call_windows('SREM', cancel_requested, ended, 1, #ended)
call_windows('DEL', false, stale, 1, #stale)
return #ended + #stale

-- Shared: debounce_pick(index, job_prefix, claim_prefix, pending, width),
-- the slide-target scan: the oldest members of the debounce index, up to
-- `width` live ones; members without a document or no longer pending are
-- stale and do not count toward the width. A member holding an execution
-- claim is passed over and kept. Reads only: answers the first unclaimed
-- pending member's document (or nil) and the stale members, which the
-- caller drops with drop_stale(index, stale) once its checks passed. A
-- member's status is read without its payload (job_read of job_text.lua,
-- joined before this file).
-- Uses: job_text
local function debounce_pick(index, job_prefix, claim_prefix, pending, width)
  width = tonumber(width)
  local seen = 0
  local start = 0
  local stale = {}
  local found = nil
  while seen < width and not found do
    local page = redis.call('ZRANGE', index, start, start + width - 1)
    if #page == 0 then break end
    start = start + #page
    for _, id in ipairs(page) do
      local read = job_read(job_prefix .. id, false)
      if not read or job_fields(read.text)['status'] ~= pending then
        stale[#stale + 1] = id
      else
        seen = seen + 1
        if redis.call('EXISTS', claim_prefix .. id) == 0 then
          found = read.raw or redis.call('GET', job_prefix .. id)
          break
        end
        if seen >= width then break end
      end
    end
  end
  return found, stale
end
local function drop_stale(index, stale)
  for _, id in ipairs(stale) do redis.call('ZREM', index, id) end
end

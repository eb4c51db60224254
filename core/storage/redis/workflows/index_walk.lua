-- Shared: the walks of a run index newest first (as ZREVRANGE orders it:
-- by score, then the greater id first within one score), from a cursor.
-- index_position(n) is the text of the position `n` as the server reads an
-- integer (a Lua number passed as it is goes back in float form past 10^14,
-- which ZREVRANGE refuses). index_walk_start(index, after_score, after_id)
-- is the position of the first member of `index` after the cursor (0 for
-- none, after_id ""): one past the cursor's own rank while it stands in the
-- index at its score; else past every member of a greater score and every
-- member of its score whose id is not below after_id, read a hundred at a
-- time (as many as one instant holds), so that a walk never reads the same
-- members again however many share the cursor's instant.
local function index_position(n) return string.format('%d', n) end
local function index_walk_start(index, after_score, after_id)
  if after_id == '' then return 0 end
  local score = tonumber(after_score)
  local at = redis.call('ZSCORE', index, after_id)
  if at and tonumber(at) == score then return redis.call('ZREVRANK', index, after_id) + 1 end
  local pos = redis.call('ZCOUNT', index, '(' .. after_score, '+inf')
  while true do
    local flat = redis.call('ZREVRANGE', index, index_position(pos), index_position(pos + 99), 'WITHSCORES')
    for i = 1, #flat, 2 do
      if tonumber(flat[i + 1]) ~= score or flat[i] < after_id then return pos end
      pos = pos + 1
    end
    if #flat < 200 then return pos end
  end
end

-- Shared: list_from(t, first, count) is the list of the values of `t` (a
-- script's KEYS or ARGV) from position `first` on: `count` of them, or all
-- to its end without a count. A script names a list of its KEYS or ARGV
-- with it once, at its top; a loop, not unpack, so that no list is too long
-- for Lua's stack.
local function list_from(t, first, count)
  local last = #t
  if count then last = first + count - 1 end
  local out = {}
  local at = 1 - first
  for i = first, last do out[at + i] = t[i] end
  return out
end

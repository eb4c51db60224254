-- Shared: list_from(t, first, count) is the list of the values of `t` (a
-- script's KEYS or ARGV) from position `first` on: `count` of them, or all
-- to its end without a count. A script names a list of its KEYS or ARGV
-- with it once, at its top. The first LIST_FROM_UNPACK values are unpacked
-- into the new table at once, which sizes it once (a table grown one value
-- at a time is resized at every doubling, which costs a batch's script more
-- than its checks); a loop takes the rest, so that no list is too long for
-- Lua's stack.
local LIST_FROM_UNPACK = 4000
local function list_from(t, first, count)
  local last = #t
  if count then last = first + count - 1 end
  if last - first < LIST_FROM_UNPACK then return {unpack(t, first, last)} end
  local out = {unpack(t, first, first + LIST_FROM_UNPACK - 1)}
  local at = 1 - first
  for i = first + LIST_FROM_UNPACK, last do out[at + i] = t[i] end
  return out
end
-- sized_list(n) is an empty list made with room for `n` values (at most
-- LIST_FROM_UNPACK; a list filled past its room grows as any), for a caller
-- that fills it by index: its room is made once, not at every doubling.
local NO_VALUES = {}
local function sized_list(n)
  if n > LIST_FROM_UNPACK then n = LIST_FROM_UNPACK end
  if n < 1 then return {} end
  return {unpack(NO_VALUES, 1, n)}
end

-- Shared: run_packed_commands(list, at, count) runs the `count` commands
-- packed into `list` (a script's named list of its ARGV) from position
-- `at`, each as its argument count and then its arguments
-- (ScriptArgs::commands writes them so). It answers the position after the
-- last one. The short commands, most of them, are called with their
-- arguments named: unpack is a call of its own.
-- Uses: write_checks
local function run_packed_commands(list, at, count)
  local i = at
  for c = 1, count do
    local n = packed_count(list[i])
    if n == 3 then
      redis.call(list[i + 1], list[i + 2], list[i + 3])
    elseif n == 2 then
      redis.call(list[i + 1], list[i + 2])
    elseif n == 4 then
      redis.call(list[i + 1], list[i + 2], list[i + 3], list[i + 4])
    else
      redis.call(unpack(list, i + 1, i + n))
    end
    i = i + n + 1
  end
  return i
end

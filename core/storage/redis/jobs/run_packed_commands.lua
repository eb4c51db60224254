-- Shared: run_packed_commands(list, at, count) runs the `count` commands
-- packed into `list` (a script's named list of its ARGV) from position
-- `at`, each as its argument count and then its arguments
-- (ScriptArgs::commands writes them so). It answers the position after the
-- last one.
-- Uses: write_checks
local function run_packed_commands(list, at, count)
  local i = at
  for c = 1, count do
    local n = packed_count(list[i])
    redis.call(unpack(list, i + 1, i + n))
    i = i + n + 1
  end
  return i
end

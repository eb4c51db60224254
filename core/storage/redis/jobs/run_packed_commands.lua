-- Shared: run_packed_commands(at, count) runs the `count` commands packed
-- into ARGV from position `at`, each as its argument count and then its
-- arguments (ScriptArgs::commands writes them so).
local function run_packed_commands(at, count)
  local i = at
  for c = 1, count do
    local n = tonumber(ARGV[i])
    redis.call(unpack(ARGV, i + 1, i + n))
    i = i + n + 1
  end
end

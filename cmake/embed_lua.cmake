# Turns one Lua file of the Redis store into a C++ source that holds its text
# (a raw string literal), so the engine carries its scripts without reading
# files at run time. Run by the build (see CMakeLists.txt):
#   cmake -DLUA_FILE=<.lua> -DLUA_PATH=<path shown in errors> -DLUA_NAME=<identifier> -DOUT=<.cc> -P embed_lua.cmake
# The leading comment lines (the header: what the script does, its KEYS and
# ARGV by name) are kept apart from the code: the server gets the code alone,
# byte for byte, and the line the code starts on in the file, so that a line
# the server names in an error maps back to the file's.
file(READ "${LUA_FILE}" text)
if(NOT text MATCHES "\n$")
  # Joined scripts rely on it: each file then starts on a line of its own.
  message(FATAL_ERROR "${LUA_PATH}: the file does not end in a newline")
endif()
if(text MATCHES "\\)LUA\"")
  message(FATAL_ERROR "${LUA_PATH}: the text )LUA\" would end the embedded string early")
endif()
string(REGEX MATCH "^(--[^\n]*\n)*" header "${text}")
string(LENGTH "${header}" header_length)
string(SUBSTRING "${text}" ${header_length} -1 code)
string(REGEX MATCHALL "\n" header_lines "${header}")
list(LENGTH header_lines first_line)
math(EXPR first_line "${first_line} + 1")
set(out "// Made by the build from ${LUA_PATH} (cmake/embed_lua.cmake): edit the .lua file.\n")
string(APPEND out "#include \"core/storage/redis/lua_file.h\"\n\n")
string(APPEND out "namespace tarvon::redis_lua {\n\n")
string(APPEND out "extern const LuaFile ${LUA_NAME};\n")
string(APPEND out "constexpr LuaFile ${LUA_NAME}{\"${LUA_PATH}\",\n    R\"LUA(${header})LUA\",\n    R\"LUA(${code})LUA\", ${first_line}};\n\n")
string(APPEND out "}  // namespace tarvon::redis_lua\n")
file(WRITE "${OUT}" "${out}")

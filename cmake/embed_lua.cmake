# Turns one Lua file of the Redis store into a C++ source that holds its text
# (a raw string literal), so the engine carries its scripts without reading
# files at run time. Run by the build (see CMakeLists.txt):
#   cmake -DLUA_FILE=<.lua> -DLUA_PATH=<path shown in errors> -DLUA_NAME=<identifier>
#         -DLUA_ALL=<file listing every .lua of the store, one path a line> -DOUT=<.cc> -P embed_lua.cmake
# The leading comment lines (the header: what the script does, its KEYS and
# ARGV by name) are kept apart from the code: the server gets the code alone,
# byte for byte, and the line the code starts on in the file, so that a line
# the server names in an error maps back to the file's.
#
# The header's "-- Uses: a, b" lines name the helper files (by base name) the
# file calls into; the source lists them, and store_script joins a script's
# helpers in an order taken from those lists. The build fails when the file
# names a helper that does not exist, when its helpers lead back to it (a
# cycle), when its code uses a name a helper defines (a local function or
# constant at the helper's top level) without naming that helper, or when it
# calls a name that nothing defines for it (below, at "A name called and
# defined nowhere"). cmake/embed_lua_test.cmake holds these refusals to
# their messages on small bad files.
# A script run with -P starts with every policy unset: take the project's,
# so that if(... IN_LIST ...) works on the CMake of Debian 12 (3.25) as well.
cmake_policy(VERSION 3.24)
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

# The helpers a header names.
function(lua_uses header out)
  string(REGEX MATCHALL "(^|\n)-- Uses:[^\n]*" lines "${header}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n?-- Uses:" "" line "${line}")
    string(REGEX MATCHALL "[A-Za-z0-9_]+" found "${line}")
    list(APPEND names ${found})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Every file of the store: its header, and for a helper (a file whose header
# names no KEYS: it only defines) the names it defines at its top level.
file(STRINGS "${LUA_ALL}" all_paths)
set(all_names "")
foreach(path IN LISTS all_paths)
  get_filename_component(name "${path}" NAME_WE)
  list(APPEND all_names ${name})
  file(READ "${path}" other)
  string(REGEX MATCH "^(--[^\n]*\n)*" other_header "${other}")
  lua_uses("${other_header}" other_uses)
  set(uses_of_${name} "${other_uses}")
  set(defines_of_${name} "")
  if(NOT other_header MATCHES "(^|\n)-- KEYS:")
    string(REGEX MATCHALL "\nlocal function [A-Za-z_][A-Za-z0-9_]*" found "\n${other}")
    foreach(f IN LISTS found)
      string(REGEX REPLACE "^\nlocal function " "" f "${f}")
      list(APPEND defines_of_${name} ${f})
    endforeach()
    string(REGEX MATCHALL "\nlocal [A-Za-z_][A-Za-z0-9_, ]*=" found "\n${other}")
    foreach(f IN LISTS found)
      string(REGEX REPLACE "^\nlocal " "" f "${f}")
      string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" f "${f}")
      list(APPEND defines_of_${name} ${f})
    endforeach()
  endif()
endforeach()

lua_uses("${header}" uses)
foreach(u IN LISTS uses)
  if(NOT u IN_LIST all_names)
    message(FATAL_ERROR "${LUA_PATH}: its header uses ${u}, which is no Lua file of the store")
  endif()
endforeach()

# A cycle: a helper named, or one named by those, is the file itself.
set(walk "${uses}")
set(seen "")
while(walk)
  list(POP_FRONT walk u)
  if(u STREQUAL LUA_NAME)
    message(FATAL_ERROR "${LUA_PATH}: its helpers lead back to it (a cycle of \"-- Uses:\" declarations)")
  endif()
  if(NOT u IN_LIST seen)
    list(APPEND seen ${u})
    list(APPEND walk ${uses_of_${u}})
  endif()
endwhile()

# A helper used and not named: the code (its comments and string literals
# left out) uses a name a helper defines, and does not define it itself.
string(REGEX REPLACE "--[^\n]*" "" bare "${code}")
string(REGEX REPLACE "'([^'\\\n]|\\\\.)*'" "''" bare "${bare}")
string(REGEX REPLACE "\"([^\"\\\n]|\\\\.)*\"" "\"\"" bare "${bare}")
string(REPLACE ";" " " bare "${bare}")
set(bare "\n${bare}\n")
foreach(helper IN LISTS all_names)
  if(helper STREQUAL LUA_NAME OR helper IN_LIST uses)
    continue()
  endif()
  foreach(n IN LISTS defines_of_${helper})
    if(bare MATCHES "[^A-Za-z0-9_.:]${n}[^A-Za-z0-9_]"
       AND NOT bare MATCHES "local[^\n=]*[^A-Za-z0-9_]${n}[^A-Za-z0-9_]"
       AND NOT bare MATCHES "function[ A-Za-z0-9_.:]*\\(([^)]*[^A-Za-z0-9_])?${n}[^A-Za-z0-9_]")
      # Another helper it names may define the same name.
      set(named_elsewhere OFF)
      foreach(u IN LISTS uses)
        if(n IN_LIST defines_of_${u})
          set(named_elsewhere ON)
        endif()
      endforeach()
      if(NOT named_elsewhere)
        message(FATAL_ERROR "${LUA_PATH}: uses ${n} of ${helper}.lua without naming it in its header (-- Uses: ${helper})")
      endif()
    endif()
  endforeach()
endforeach()

# A name called and defined nowhere: every name the code calls as a
# function, name(...), is a global Lua or Redis gives a script, or is
# defined in the file itself (a local, a function, a parameter or a loop
# variable, in any scope), or at the top level of a helper its header names.
# Else the server would answer "attempt to call a nil value" only when
# the call runs, perhaps on a path no test takes. A call through a table
# (redis.call, s:method) is the table's, and no call of the file uses the
# string or table call forms.
set(lua_callable_globals assert error getmetatable ipairs next pairs pcall rawequal rawget rawset select
    setmetatable tonumber tostring type unpack xpcall)
set(lua_keywords and break do else elseif end false for function if in local nil not or repeat return then
    true until while)
set(defined "")
string(REGEX MATCHALL "local[ \t]+function[ \t]+[A-Za-z_][A-Za-z0-9_]*" found "${bare}")
foreach(f IN LISTS found)
  string(REGEX REPLACE "^local[ \t]+function[ \t]+" "" f "${f}")
  list(APPEND defined ${f})
endforeach()
string(REGEX MATCHALL "local[ \t]+[A-Za-z_][A-Za-z0-9_]*([ \t]*,[ \t]*[A-Za-z_][A-Za-z0-9_]*)*" found "${bare}")
foreach(f IN LISTS found)
  string(REGEX REPLACE "^local[ \t]+" "" f "${f}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" f "${f}")
  list(APPEND defined ${f})
endforeach()
string(REGEX MATCHALL "function[ \t]*[A-Za-z0-9_.:]*[ \t]*\\([^)]*\\)" found "${bare}")
foreach(f IN LISTS found)
  # The group is not optional: CMake before 3.28 refuses \1 for a group
  # that may not take part (Debian 12 has 3.25); an empty name matches it.
  string(REGEX REPLACE "^function[ \t]*([A-Za-z0-9_]*)[A-Za-z0-9_.:]*[ \t]*\\(" "\\1," f "${f}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" f "${f}")
  list(APPEND defined ${f})
endforeach()
string(REGEX MATCHALL "for[ \t]+[A-Za-z_][A-Za-z0-9_, \t]*(=|[ \t]in[ \t])" found "${bare}")
foreach(f IN LISTS found)
  string(REGEX REPLACE "^for[ \t]+" "" f "${f}")
  string(REGEX REPLACE "[ \t]in[ \t]$" "" f "${f}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" f "${f}")
  list(APPEND defined ${f})
endforeach()
foreach(u IN LISTS uses)
  list(APPEND defined ${defines_of_${u}})
endforeach()
# Line by line, so that the error names the line: the code's lines are the
# file's from first_line on (the comments and strings blanked above keep
# their line breaks). Brackets are blanked too: a list element holding one
# would keep CMake from splitting the lines where it should.
string(REGEX REPLACE "[][]" " " lines "${bare}")
string(REGEX REPLACE "^\n" "" lines "${lines}")
string(REPLACE "\n" ";" lines "${lines}")
set(line_no ${first_line})
foreach(line IN LISTS lines)
  # A name with what leads to it through a table, then "(": the leftmost
  # match starts at the table's name or at the "." or ":" before the name.
  string(REGEX MATCHALL "[.:]?[A-Za-z_][A-Za-z0-9_.:]*[ \t]*\\(" calls "${line}")
  foreach(c IN LISTS calls)
    if(c MATCHES "[.:]")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]*\\($" "" c "${c}")
    if(NOT c IN_LIST defined AND NOT c IN_LIST lua_callable_globals AND NOT c IN_LIST lua_keywords)
      message(FATAL_ERROR "${LUA_PATH}:${line_no}: calls ${c}, which is no Lua or Redis global and is defined "
                          "neither in the file nor in a helper its header names (-- Uses:)")
    endif()
  endforeach()
  math(EXPR line_no "${line_no} + 1")
endforeach()

set(out "// Made by the build from ${LUA_PATH} (cmake/embed_lua.cmake): edit the .lua file.\n")
string(APPEND out "#include \"core/storage/redis/lua_file.h\"\n\n")
string(APPEND out "namespace tarvon::redis_lua {\n\n")
set(uses_list "")
foreach(u IN LISTS uses)
  string(APPEND out "extern const LuaFile ${u};\n")
  string(APPEND uses_list "&${u}, ")
endforeach()
string(APPEND out "extern const LuaFile ${LUA_NAME};\n")
if(uses)
  string(APPEND out "constexpr const LuaFile* kUses[] = {${uses_list}};\n")
  set(uses_arg ", kUses")
else()
  set(uses_arg "")
endif()
string(APPEND out "constexpr LuaFile ${LUA_NAME}{\"${LUA_PATH}\",\n    R\"LUA(${header})LUA\",\n    R\"LUA(${code})LUA\", ${first_line}${uses_arg}};\n\n")
string(APPEND out "}  // namespace tarvon::redis_lua\n")
# Rewritten only when its text changed: every file is embedded again when
# any .lua file changes, and only the changed ones are compiled again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" before)
  if(before STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${out}")

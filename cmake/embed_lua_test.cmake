# The checks embed_lua.cmake makes of a Lua file, run on the small files of
# cmake/testdata/lua_names (a helper and scripts that call into it) as the
# build runs them on the store's: a file that calls only what it may is
# embedded, and each bad one fails with the message that names its file,
# line and name. Run by ctest (CMakeLists.txt):
#   cmake -DSOURCE_DIR=<the tree> -DWORK_DIR=<a folder of its own> -P embed_lua_test.cmake
cmake_policy(VERSION 3.24)
set(dir "${SOURCE_DIR}/cmake/testdata/lua_names")
file(GLOB files "${dir}/*.lua")
list(JOIN files "\n" all)
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/files.txt" "${all}\n")

# Each case: the file, then what its embedding must print ("" for none: it
# must succeed).
set(cases
    "calls_known" ""
    "helper_defs" ""
    "calls_undefined"
    "cmake/testdata/lua_names/calls_undefined.lua:7: calls helper_triple, which is no Lua or Redis global and is defined neither in the file nor in a helper its header names (-- Uses:)"
    "calls_a_global_it_lacks" "cmake/testdata/lua_names/calls_a_global_it_lacks.lua:6: calls dofile,"
    "calls_unnamed_helper"
    "cmake/testdata/lua_names/calls_unnamed_helper.lua: uses helper_double of helper_defs.lua without naming it")
set(failed "")
while(cases)
  list(POP_FRONT cases name want)
  set(out "${WORK_DIR}/${name}.lua.cc")
  file(REMOVE "${out}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DLUA_FILE=${dir}/${name}.lua"
                          "-DLUA_PATH=cmake/testdata/lua_names/${name}.lua" "-DLUA_NAME=${name}"
                          "-DLUA_ALL=${WORK_DIR}/files.txt" "-DOUT=${out}" -P "${SOURCE_DIR}/cmake/embed_lua.cmake"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  # CMake folds a long message over lines: compare its words.
  string(REGEX REPLACE "[ \t\n]+" " " said "${said}")
  if(want STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${out}")
      list(APPEND failed "${name}.lua: refused, or not embedded: ${said}")
    endif()
  else()
    string(FIND "${said}" "${want}" at)
    if(rc EQUAL 0 OR at LESS 0 OR EXISTS "${out}")
      list(APPEND failed "${name}.lua: wanted a failure saying \"${want}\", got (exit ${rc}): ${said}")
    endif()
  endif()
endwhile()
if(failed)
  list(JOIN failed "\n" failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "every fixture embedded or refused as it should")

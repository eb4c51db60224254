// One Lua file of the Redis store as the engine carries it: the build turns
// every .lua file under core/storage/redis into a constant of this type
// (cmake/embed_lua.cmake), named after the file's base name, in the
// namespace tarvon::redis_lua. A source that builds a script declares its
// file (extern const LuaFile name;) beside it; the helpers come with it.
#pragma once

#include <span>
#include <string_view>

namespace tarvon {

// A file is its header, the comment lines it starts with (what it does,
// for a script its KEYS and ARGV by name, and the helpers it uses), then its
// code, which is what the server gets. first_line: the line of the file the
// code starts on. uses: the helper files its header names ("-- Uses: a,
// b"), in that order; the build checks that they name every helper whose
// functions the code calls and lead back to no file.
struct LuaFile {
  std::string_view path;  // from the top of the tree, as errors name it
  std::string_view header;
  std::string_view text;  // the code, byte for byte as in the file
  int first_line = 1;
  std::span<const LuaFile* const> uses = {};
};

namespace redis_lua {
// Every Lua file of the store (made by the build: the script test walks it).
std::span<const LuaFile* const> all_files();
}  // namespace redis_lua

}  // namespace tarvon

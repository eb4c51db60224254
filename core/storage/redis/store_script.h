// StoreScript: a Lua script of the Redis store, made of its .lua files.
//
// A script's text is its files joined in order: the helpers it rests on
// first (files that only define local functions and constants), its own
// file last. Each file's header names the helpers it uses ("-- Uses:"), and
// store_script<file>() joins them from those names: every helper after the
// helpers it uses itself, write_checks.lua (the checks before the first
// write, the one type reader and the one refusal) first of all where it is
// used; a helper sees the locals of the files joined before it. Its own
// file's header comment names its KEYS and ARGV in order; its caller builds
// them through one packer (a struct whose pack() writes each under that
// name, script_args.h), and a test holds the two lists equal.
//
// A server error names a line of the joined text ("user_script:<n>", or
// "@user_script:<n>" for an error raised while the script ran); where()
// maps it back to the file and line it came from, and every call of a
// store script (eval_call, eval_write) hands its error on so located.
//
// A script whose own header holds the line "-- Reads only." is called with
// EVALSHA_RO (RedisScript::reads_only).
//
// Thread-safe once built: each accessor builds its script on first use (a
// thread-safe static) and hands out that one copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/lua_file.h"

namespace tarvon {

class StoreScript : public RedisScript {
 public:
  // The script of exactly `files`, the script's own last (write_checks.lua
  // moved first when it is among them).
  explicit StoreScript(std::vector<const LuaFile*> files);

  // The files the script of `own` joins, from the helpers its header and
  // theirs name: each helper once, after the helpers it uses, `own` last.
  static std::vector<const LuaFile*> joined_files(const LuaFile& own);

  // The files in order, the script's own last.
  const std::vector<const LuaFile*>& files() const { return files_; }
  const LuaFile& own() const { return *files_.back(); }

  // "<file>:<line>" for line `line` (from 1) of the joined text; the text
  // alone when no file holds that line.
  std::string where(int64_t line) const;
  // `error` with its first "user_script:<n>" or "@user_script:<n>" (the
  // server's name for the script) replaced by where(n).
  std::string located(std::string_view error) const;
  // An error reply of a call of this script with its text located; any
  // other failure as it is.
  RedisError located(RedisError error) const;

 private:
  std::vector<const LuaFile*> files_;
};

// The script of the file `Own` and the helpers it uses, built once per
// process.
template <const LuaFile& Own>
const StoreScript& store_script() {
  static const StoreScript script(StoreScript::joined_files(Own));
  return script;
}

}  // namespace tarvon

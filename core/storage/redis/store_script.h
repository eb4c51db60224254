// StoreScript: a Lua script of the Redis store, made of its .lua files.
//
// A script's text is its files joined in order: the shared ones it rests on
// first (placement, the key helpers: files that only define local
// functions), its own file last. Its own file's header comment names its
// KEYS and ARGV in order; its caller builds them through one packer (a
// struct whose pack() writes each under that name, script_args.h), and a
// test holds the two lists equal.
//
// A server error names a line of the joined text ("user_script:<n>", or
// "@user_script:<n>" for an error raised while the script ran); where()
// maps it back to the file and line it came from, and every call of a
// store script (eval_call, eval_write) hands its error on so located.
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
  explicit StoreScript(std::vector<const LuaFile*> files);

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

// The script made of `Files`, built once per process.
template <const LuaFile&... Files>
const StoreScript& store_script() {
  static const StoreScript script({&Files...});
  return script;
}

}  // namespace tarvon

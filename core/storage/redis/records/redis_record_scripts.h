// The Lua script of the side records on Redis: the audit append
// (audit_append.lua), whose KEYS and ARGV are named in its file's header in
// the order its packer writes them (script_args.h).
#pragma once

#include <string>
#include <vector>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// keys and args: per record, as audit_append.lua's header gives them.
struct AuditAppendCall {
  [[no_unique_address]] NamedFields<AuditAppendCall> by_name = {};
  static const StoreScript& script();
  std::vector<std::string> keys;
  std::vector<std::string> args;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon

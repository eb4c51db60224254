// The Lua scripts of leased delivery on Redis, one packer each: the lease
// of a log subscription's messages (lease_messages.lua, on the server's
// clock through decimal.lua) and a message's delivery value
// (delivery_state.lua). Each script's KEYS and ARGV are named in its file's
// header, in the order its packer writes them (script_args.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

struct LeaseMessagesCall {
  [[no_unique_address]] NamedFields<LeaseMessagesCall> by_name = {};
  static const StoreScript& script();
  std::string stream, deliveries;
  int64_t limit = 0, visibility_ms = 0, page_size = 0;
  void pack(ScriptArgs& out) const;
};

struct DeliveryStateCall {
  [[no_unique_address]] NamedFields<DeliveryStateCall> by_name = {};
  static const StoreScript& script();
  std::string deliveries;
  std::string message_id, state;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon

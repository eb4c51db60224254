// RecordStamps: where record builders get new record ids and "now".
//
// Production callers use system_record_stamps() (UUIDv7 ids and the wall
// clock in milliseconds since the Unix epoch, 0 before it, saturating);
// tests pass fixed sources. Each call of `new_id` must give a fresh id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvon {

using NewIdFn = std::function<std::string()>;
using NowMsFn = std::function<int64_t()>;

struct RecordStamps {
  NewIdFn new_id;
  NowMsFn now_ms;
};

// new_uuid7 and now_unix_ms.
const RecordStamps& system_record_stamps();

}  // namespace tarvon

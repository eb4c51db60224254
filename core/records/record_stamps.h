// RecordStamps: where record builders get new record ids and "now".
//
// Production callers pass the UUIDv7 generator and the wall clock
// (milliseconds since the Unix epoch, 0 before it, saturating); tests pass
// fixed sources. Each call of `new_id` must give a fresh id.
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

}  // namespace tarvon

/*
 * Hands out one shared RecordStamps, built on the first call and reused by later ones.
 */
#include "core/records/record_stamps.h"

#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {

const RecordStamps& system_record_stamps() {
  static const RecordStamps stamps{[] { return new_uuid7(); }, [] { return now_unix_ms(); }};
  return stamps;
}

}  // namespace tarvon

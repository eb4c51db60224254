// libFuzzer entry point; built only with -DTARVON_FUZZ=ON (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>

#include "core/events/fuzz/events_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvon::fuzzing::run_events_input(data, size);
  return 0;
}

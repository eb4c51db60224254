#include "python/py/gil.h"

#include <chrono>
#include <thread>

namespace tarvon::py {

void park_until_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tarvon::py

/*
 * Builds the folder string on the first call and returns a reference to that one copy.
 */
#include "core/testing/source_dir.h"

namespace tarvon::testing_support {

const std::string& source_dir() {
  static const std::string dir = TARVON_SOURCE_DIR;
  return dir;
}

}  // namespace tarvon::testing_support

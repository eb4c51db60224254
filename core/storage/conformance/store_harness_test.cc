// The harness's own guard: a harness that holds no store fails the test
// that asks for it, with a message, instead of crashing the binary.
#include "core/storage/conformance/store_harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tarvon::conformance {
namespace {

// Reaches the protected guard; never instantiated.
struct GuardProbe : StoreHarness {
  using StoreHarness::require_front;
};

TEST(StoreHarnessGuard, AnUnopenedStoreFailsTheTestWithAMessage) {
  const std::optional<Storage> none;
  try {
    (void)GuardProbe::require_front(none);
    FAIL() << "an empty harness gave a store";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the store harness holds no store: it was not opened (see the skip or failure above)");
  }
}

}  // namespace
}  // namespace tarvon::conformance

/*
 * Runs a table of requests through validate_debounce, expecting either the key back or a Config
 * error with the exact text.
 */
#include "core/storage/validate_debounce.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

struct Case {
  std::optional<std::string> key;
  DebounceOptions options;
  const char* error;  // nullptr: valid
};

TEST(ValidateDebounceTest, RulesInOrder) {
  // Rows that break several rules pin the order: the one with no key, a zero window and a
  // max_pending of -1 must report the key, and {-5, 1000, -1} must report the window before
  // max_pending.
  const Case cases[] = {
      {"k", {1000, 1000, std::nullopt, false}, nullptr},
      {"k", {1000, 5000, 0, true}, nullptr},
      {std::nullopt, {0, 0, -1, false}, "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"", {1000, 1000, std::nullopt, false}, "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"k", {0, 1000, std::nullopt, false}, "config error: debounce window_ms must be positive, got 0"},
      {"k", {-5, 1000, -1, false}, "config error: debounce window_ms must be positive, got -5"},
      {"k", {1000, 500, std::nullopt, false},
       "config error: debounce max_wait_ms (500) must be at least window_ms (1000)"},
      {"k", {1000, 1000, -1, false}, "config error: debounce max_pending must be non-negative, got -1"},
  };
  for (const Case& c : cases) {
    EnqueueRequest r;
    r.debounce_key = c.key;
    auto out = validate_debounce(r, c.options);
    if (c.error == nullptr) {
      // Fatal on failure, since reading *out below needs a value.
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.key);
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().kind(), CoreError::Kind::Config);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvon

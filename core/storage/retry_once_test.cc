#include "core/storage/retry_once.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon {
namespace {

TEST(RetryOnceTest, RetriesOnlyAUniqueViolationAndOnlyOnce) {
  const CoreError unique = CoreError::storage("UNIQUE constraint failed", 2067, true);
  const CoreError other = CoreError::storage("disk I/O error", 10, false);
  struct Case {
    std::vector<Result<int>> answers;
    int calls;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      {{1}, 1, 1, ""},
      {{fail(unique), 2}, 2, 2, ""},
      {{fail(unique), fail(unique)}, 2, std::nullopt, "storage error: UNIQUE constraint failed"},
      {{fail(unique), fail(other)}, 2, std::nullopt, "storage error: disk I/O error"},
      {{fail(other), 3}, 1, std::nullopt, "storage error: disk I/O error"},
      {{fail(CoreError::claim_lost("j")), 3}, 1, std::nullopt, "execution claim lost for job j"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto r = retry_once_on_unique_violation([&] { return c.answers[static_cast<size_t>(calls++)]; });
    EXPECT_EQ(calls, c.calls);
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvon

/*
 * Plays scripted answers to the two retry helpers, with no database behind them. Each row of a
 * table lists what a step returns call by call, how often it should be called, and the value or
 * error text that should come out. Both tests hand their rows to expect_answers and differ only in
 * the helper they wrap and the errors they build. Answers left over in a row show that the helper
 * stopped in time.
 */
#include "core/storage/retry_once.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon {
namespace {

// The answers a store step gives, call by call; how many calls the retry
// made, and its result: the value, or the error's text.
struct Case {
  // Needs an entry for each call the helper makes, since the scripted step indexes it by call
  // number.
  std::vector<Result<int>> answers;
  int calls;
  // Absent when the row expects a failure; only then is the error text compared.
  std::optional<int> value;
  std::string error;
};

template <typename Retry>
void expect_answers(const Case& c, Retry retry) {
  int calls = 0;
  // The step holds the counter by reference, so calls made through a copy of it are still counted
  // here.
  auto r = retry([&] { return c.answers[static_cast<size_t>(calls++)]; });
  EXPECT_EQ(calls, c.calls);
  if (c.value) {
    // Stops this helper before the dereference below; the remaining rows of the table still run.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RetryOnceTest, RetriesOnlyAUniqueViolationAndOnlyOnce) {
  const CoreError unique = CoreError::storage("UNIQUE constraint failed", 2067, true);
  const CoreError other = CoreError::storage("disk I/O error", 10, false);
  const Case cases[] = {
      {{1}, 1, 1, ""},
      {{fail(unique), 2}, 2, 2, ""},
      {{fail(unique), fail(unique)}, 2, std::nullopt, "storage error: UNIQUE constraint failed"},
      {{fail(unique), fail(other)}, 2, std::nullopt, "storage error: disk I/O error"},
      {{fail(other), 3}, 1, std::nullopt, "storage error: disk I/O error"},
      {{fail(CoreError::claim_lost("j")), 3}, 1, std::nullopt, "execution claim lost for job j"},
  };
  for (const auto& c : cases) expect_answers(c, [](auto op) { return retry_once_on_unique_violation(op); });
}

TEST(RetryOnConflictTest, RepeatsOnlyATransactionTheDatabaseUndidForAConflictABoundedNumberOfTimes) {
  StoreCondition lost;
  lost.conflict = true;
  // The unique-violation flag is false, so the conflict condition alone has to cause the repeat.
  const CoreError deadlock = CoreError::storage("deadlock detected", 0, false).with_store_condition(lost);
  const CoreError other = CoreError::storage("disk I/O error", 10, false);
  // One answer more than the helper may use: with 4 retries it makes 5 calls and the list holds 6,
  // so a call too many shows up as a wrong count.
  std::vector<Result<int>> always_lost(kConflictRetries + 2, fail(deadlock));
  // Four conflicts and then 7, so the success arrives on the very last call allowed.
  std::vector<Result<int>> lost_then_done(kConflictRetries, fail(deadlock));
  lost_then_done.push_back(7);
  const Case cases[] = {
      {{1}, 1, 1, ""},
      {{fail(deadlock), 2}, 2, 2, ""},
      {lost_then_done, kConflictRetries + 1, 7, ""},
      {always_lost, kConflictRetries + 1, std::nullopt, "storage error: deadlock detected"},
      {{fail(deadlock), fail(other), 3}, 2, std::nullopt, "storage error: disk I/O error"},
      {{fail(other), 3}, 1, std::nullopt, "storage error: disk I/O error"},
  };
  for (const auto& c : cases) expect_answers(c, [](auto op) { return retry_on_conflict(op); });
}

}  // namespace
}  // namespace tarvon

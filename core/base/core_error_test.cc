/*
 * Pins what callers and users can observe of a CoreError: its display text, its kind numbers and
 * its passage through Result. The display table builds each error through its public factory and
 * compares the whole message, so a slot filled in the wrong order shows up as a wrong text. The
 * last test hands one error through two functions and checks that kind and payload survive.
 */
#include "core/base/core_error.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

struct DisplayCase {
  CoreError error;
  std::string text;
};

TEST(CoreErrorTest, EveryKindDisplaysItsTemplate) {
  // Aggregate initialisation follows the declaration order: job id, position, recorded, running,
  // was, now. Reordering the struct's fields would silently swap the four texts.
  StepSequenceChanged seq{"j1", 3, "run:a, run:b", "run:a, sleep:c", "run:b", "sleep:c"};
  // Every kind has at least one row, but nothing enforces that, so a new kind needs its row added
  // by hand. Negative counts and positions check that signed values print as given, and the
  // largest uint64_t checks the trip through a signed slot.
  const DisplayCase cases[] = {
      {CoreError::storage("disk I/O error"), "storage error: disk I/O error"},
      {CoreError::pool("timed out waiting for connection"), "connection pool error: timed out waiting for connection"},
      {CoreError::pool("timed out waiting for connection: refused"),
       "connection pool error: timed out waiting for connection: refused"},
      {CoreError::redis("Connection refused"), "redis error: Connection refused"},
      {CoreError::json("missing field `id` at line 1 column 2"), "json error: missing field `id` at line 1 column 2"},
      {CoreError::job_not_found("abc"), "job not found: abc"},
      {CoreError::task_not_registered("send"), "task not registered: send"},
      {CoreError::serialization("bad"), "serialization error: bad"},
      {CoreError::worker("w"), "worker error: w"},
      {CoreError::scheduler("s"), "scheduler error: s"},
      {CoreError::rate_limited("ns"), "rate limit exceeded for: ns"},
      {CoreError::queue_full("emails", 12, 10), "queue 'emails' is full: 12 pending >= max_pending 10"},
      {CoreError::queue_full("q", -5, -1), "queue 'q' is full: -5 pending >= max_pending -1"},
      {CoreError::timeout("t"), "job timed out: t"},
      {CoreError::config("bad cron"), "config error: bad cron"},
      {CoreError::dependency_not_found("dependency not found or already dead/cancelled"),
       "dependency not found: dependency not found or already dead/cancelled"},
      {CoreError::lock_not_acquired("maint"), "lock not acquired: maint"},
      {CoreError::setting_contended("quota:default"),
       "setting 'quota:default' was changed by another writer on every attempt"},
      {CoreError::contract_too_old(3, 2),
       "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower the "
       "floor from one that is already current"},
      {CoreError::claim_lost("j9"), "execution claim lost for job j9"},
      {CoreError::step_divergence("j1", -2, "run:a", "sleep:b"),
       "step divergence on job j1 at position -2: expected run:a, found sleep:b"},
      {CoreError::step_sequence_changed(seq),
       "step sequence changed for job j1 at position 3\n"
       "  recorded: run:a, run:b\n"
       "  running:  run:a, sleep:c\n"
       "  step 3 was run:b, now sleep:c\n"
       "A memoized result would answer a different question than the step asking for it. Drain or dead-letter this "
       "task's in-flight jobs before deploying a change to its step sequence."},
      {CoreError::step_limit_exceeded("k", "result size", 18446744073709551615ull, 1024),
       "step 'k' exceeds the result size limit: 18446744073709551615 > 1024"},
      {CoreError::refused("refused for good"), "refused for good"},
      {CoreError::other("progress must be between 0 and 100"), "progress must be between 0 and 100"},
      {CoreError::refused(""), ""},
      {CoreError::other(""), ""},
      {CoreError::storage(""), "storage error: "},
  };
  for (const auto& c : cases) {
    // The kind number is printed because a text alone may not identify the row: refused and other
    // both display an empty string here.
    EXPECT_EQ(c.error.message(), c.text) << "kind " << static_cast<int>(c.error.kind());
  }
}

TEST(CoreErrorTest, KindsKeepTheirNumbers) {
  // These are samples from the start, middle and end of the range, so a kind inserted with
  // renumbering would shift at least the last of them.
  EXPECT_EQ(static_cast<int>(CoreError::storage("").kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::queue_full("", 0, 0).kind()), 10);
  EXPECT_EQ(static_cast<int>(CoreError::claim_lost("").kind()), 17);
  EXPECT_EQ(static_cast<int>(CoreError::refused("").kind()), 21);
  EXPECT_EQ(static_cast<int>(CoreError::other("").kind()), 22);
}

TEST(CoreErrorTest, ResultCarriesErrorUnchanged) {
  auto f = []() -> Result<int> { return fail(CoreError::claim_lost("j")); };
  auto g = [&]() -> Result<int> {
    auto r = f();
    // The error is copied out of r, an lvalue, and wrapped again. Both functions return
    // Result<int> here, but the same step works between different value types, since only the
    // error is passed on.
    if (!r) return fail(r.error());
    return *r + 1;
  };
  auto r = g();
  // An assertion that ends the test is needed, because calling error() on a result that holds a
  // value is undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
  // text() is the bare payload; message() would put "execution claim lost for job " before it.
  EXPECT_EQ(r.error().text(), "j");
}

}  // namespace
}  // namespace tarvon

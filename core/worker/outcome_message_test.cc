#include <gtest/gtest.h>

#include "core/worker/job_frame.h"

namespace tarvon {
namespace {

// Every field reaches the message, nothing carries a lease, and a success
// announces its result's length: null without a result, 0 for an empty one.
// Read back, each message gives the outcome it came from.
TEST(OutcomeMessageTest, OutcomesBecomeResultMessagesAndBack) {
  using namespace executor_msg;
  struct Case {
    TaskOutcome outcome;
    ExecutorMessage message;
    Bytes bytes;
  };
  const Case cases[] = {
      {TaskSuccess{"j", "t", Bytes("ok"), 11}, Success{"j", 2, "t", 11, std::nullopt}, "ok"},
      {TaskSuccess{"j", "t", Bytes(""), 1}, Success{"j", 0, "t", 1, std::nullopt}, ""},
      {TaskSuccess{"j", "t", std::nullopt, 1}, Success{"j", std::nullopt, "t", 1, std::nullopt}, ""},
      {TaskFailure{"j", "boom", "t", 5, 1, 3, false, true},
       Failure{"j", "boom", 1, 3, "t", 5, false, true, std::nullopt}, ""},
      {TaskCancelled{"j", "t", 8}, Cancelled{"j", "t", 8, std::nullopt}, ""},
      {TaskSlept{"j", "t", 1700000000000, 9}, Slept{"j", "t", 1700000000000, 9, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(executor_message_type(c.message));
    EXPECT_EQ(outcome_to_executor_message(c.outcome), c.message);
    auto back = executor_message_to_outcome(c.message, c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(outcome_to_executor_message(*back), c.message);
  }
}

}  // namespace
}  // namespace tarvon

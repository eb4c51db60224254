/*
 * Checks the rules for step names and keys at their exact byte limits, the shortened form used in
 * messages, and how step limits and stored step kinds are read. Tables of inputs are run through
 * one function each, and refusals are compared with their full message, so a change of wording or
 * of the order of checks fails here.
 */
#include "core/step/step_key.h"

#include <gtest/gtest.h>

#include <string>

#include "core/records/step_record.h"

namespace tarvon {
namespace {

struct NameCase {
  std::string name;
  std::string error;  // empty: valid
};

TEST(StepKey, NameRules) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string sixty_four_wide;
  // 64 characters of two bytes make 128 bytes, which is exactly the limit. One more would be
  // refused, although it is only the 65th character.
  for (int i = 0; i < 64; ++i) sixty_four_wide += two_byte;
  // The name with a NUL is given its length of 4, because a std::string built from the bare
  // literal would stop at "ab" and be a valid name.
  const NameCase cases[] = {
      {"fetch", ""},
      {std::string(128, 'a'), ""},
      {sixty_four_wide, ""},
      {"", "config error: a step name must not be empty"},
      {std::string(129, 'a'),
       "config error: step name '" + std::string(24, 'a') + "\xE2\x80\xA6' is 129 bytes, over the 128 byte limit"},
      {"a:b#c", "config error: step name 'a:b#c' contains '#', which separates a name from its key"},
      {"a#b:c", "config error: step name 'a#b:c' contains '#', which separates a name from its key"},
      {"a:b", "config error: step name 'a:b' contains ':', which separates a name from its key"},
      {std::string("ab\0c", 4), "config error: step name 'ab\\x00...' holds a NUL character at byte 2"},
  };
  for (const NameCase& c : cases) {
    auto r = validate_step_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

struct KeyCase {
  std::string name;
  std::string key;
  std::string want;  // the step key, or the error message
  bool ok;
};

TEST(StepKey, KeyedAndNumberedForms) {
  const KeyCase cases[] = {
      {"charge", "order-17", "charge:order-17", true},
      {"step", "a#b", "step:a#b", true},
      {"step", "x:y", "step:x:y", true},
      {"step", std::string(256, 'k'), "step:" + std::string(256, 'k'), true},
      {"step", "", "config error: step 'step' was given an empty key; omit the key to number it by occurrence",
       false},
      {"step", std::string(257, 'k'),
       "config error: key '" + std::string(24, 'k') + "\xE2\x80\xA6' of step 'step' is 257 bytes, over the 256 byte limit",
       false},
      {"bad#name", "k", "config error: step name 'bad#name' contains '#', which separates a name from its key", false},
      {"step", std::string("ab\0c", 4),
       "config error: key 'ab\\x00...' of step 'step' holds a NUL character at byte 2", false},
  };
  for (const KeyCase& c : cases) {
    auto r = derive_keyed_step_key(c.name, c.key);
    // Has to stop the test on a mismatch, since the next line dereferences r when ok is set and
    // reads its error when it is not.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << "/" << c.key;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
  }
  EXPECT_EQ(derive_numbered_step_key("fetch", 0).value(), "fetch#0");
  // The largest uint32_t is printed in full, without wrapping or a sign.
  EXPECT_EQ(derive_numbered_step_key("fetch", 4294967295u).value(), "fetch#4294967295");
  // The numbered form applies the name rules too.
  EXPECT_FALSE(derive_numbered_step_key("", 0));
}

TEST(StepKey, ShortFormCutsAfterTwentyFourCharacters) {
  const std::string omega = "\xCE\xA9";  // Ω, two bytes
  std::string thirty, twenty_four;
  // Thirty of these take 60 bytes and are cut after 48, on a character boundary. Twenty-four take
  // 48 bytes and come back unchanged, which a count of bytes would not allow.
  for (int i = 0; i < 30; ++i) thirty += omega;
  for (int i = 0; i < 24; ++i) twenty_four += omega;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string(24, 'x'), std::string(24, 'x')},
      {std::string(25, 'x'), std::string(24, 'x') + "\xE2\x80\xA6"},
      {thirty, twenty_four + "\xE2\x80\xA6"},
      {twenty_four, twenty_four},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(display_step_name(text), want);
}

TEST(StepKey, EffectiveLimitsAreCappedByTheCeilings) {
  EXPECT_EQ(StepLimits{}.effective(), (StepLimits{262144, 4194304, 1000}));
  // The fields are bytes per step, total bytes and step count, and each is capped on its own: 1 <<
  // 40 comes down to 1048576, 67108864 and 100000. Values below the ceilings, the defaults among
  // them, pass unchanged.
  EXPECT_EQ((StepLimits{1ull << 40, 1ull << 40, 1ull << 40}.effective()),
            (StepLimits{1048576, 67108864, 100000}));
  EXPECT_EQ((StepLimits{1, 2, 3}.effective()), (StepLimits{1, 2, 3}));
  EXPECT_EQ(step_kind_from_stored("sleep"), StepKind::Sleep);
  // Only the exact text "sleep" reads as a sleep. Another case, a trailing space or an empty text
  // reads as Run, and none of them is an error.
  for (const char* run : {"run", "Sleep", "", "sleep "}) EXPECT_EQ(step_kind_from_stored(run), StepKind::Run) << run;
}

}  // namespace
}  // namespace tarvon

/*
 * Pins how the retention windows are chosen and the exact JSON text they are published in. A
 * config, when there is one, decides alone; without it the result lifetime fills all five windows,
 * and with neither the recommended values apply. In both sources a negative number means no
 * window, while zero is a real one.
 */
#include "core/records/retention.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(RetentionTest, EffectiveWindows) {
  RetentionConfig only_dead;
  // The four windows left unset are expected to stay absent, not to be filled from the recommended
  // values or the lifetime.
  only_dead.dead_letter_ttl_ms = 86400000;
  RetentionConfig with_negative;
  // Next to the 0 below, this separates the two edge values: -1 becomes absent and 0 is kept.
  with_negative.archived_jobs_ttl_ms = -1;
  with_negative.task_logs_ttl_ms = 0;
  struct Case {
    std::string name;
    std::optional<RetentionConfig> config;
    std::optional<int64_t> result_ttl_ms;
    RetentionWindows want;
  };
  // In days, the values of the first case are 7, 30, 3, 7 and 7; for example 259200000 / 86400000
  // = 3.
  const Case cases[] = {
      {"nothing configured", std::nullopt, std::nullopt,
       RetentionWindows{604800000, 2592000000, 259200000, 604800000, 604800000}},
      {"config wins over lifetime", only_dead, 5, RetentionWindows{std::nullopt, 86400000, std::nullopt, std::nullopt, std::nullopt}},
      {"config without lifetime", only_dead, std::nullopt, RetentionWindows{std::nullopt, 86400000, std::nullopt, std::nullopt, std::nullopt}},
      {"negative configured window is absent", with_negative, std::nullopt,
       RetentionWindows{std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}},
      {"empty config purges nothing", RetentionConfig{}, std::nullopt, RetentionWindows{}},
      {"negative lifetime turns retention off", std::nullopt, -1, RetentionWindows{}},
      {"lifetime for every window", std::nullopt, 3600000,
       RetentionWindows{3600000, 3600000, 3600000, 3600000, 3600000}},
      {"zero lifetime", std::nullopt, 0, RetentionWindows{0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_retention_windows(c.config, c.result_ttl_ms), c.want) << c.name;
  }
}

TEST(RetentionTest, PublishedDocument) {
  EffectiveRetention rec{true, true, "default", 1700000000000, recommended_retention_windows()};
  // The text is compared whole, so member order and the lack of spaces are fixed as well as the
  // values.
  EXPECT_EQ(rec.serialize(),
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1700000000000,)"
            R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
            R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})");
  // The quote in the namespace must come out escaped, and absent windows are written as null
  // instead of being left out.
  EffectiveRetention off{false, false, "t\"1", -5, RetentionWindows{}};
  EXPECT_EQ(off.serialize(),
            R"({"enabled":false,"defaulted":false,"namespace":"t\"1","reported_at":-5,)"
            R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
}

}  // namespace
}  // namespace tarvon

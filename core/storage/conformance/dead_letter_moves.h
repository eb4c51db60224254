// What the dead-letter family and a SQL store's own cascade tests stage and
// do: a pending job waiting on others, and the move of a stored job to the
// dead-letter queue. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {

// Moves the stored job `id` to the dead-letter queue; the dependents the
// cascade cancelled.
inline std::vector<Job> dead_letter(const StoreHarness& h, const std::string& id, const std::string& error = "boom",
                                    const std::optional<std::string>& note = std::nullopt, bool shed = false) {
  const auto job = h.live_row(id);
  EXPECT_TRUE(job) << id;
  auto r = h.store().move_to_dead_letter(job.value_or(Job{}), error, note, shed);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

// A pending job waiting on `deps`.
inline void waiting(StoreHarness& h, const std::string& id, const std::vector<std::string>& deps) {
  Job j = testing::pending_job(id);
  j.has_deps = true;
  h.put_job(j);
  for (const auto& d : deps) h.put_dependency(id, d);
}

}  // namespace tarvon::conformance

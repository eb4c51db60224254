// What the retention family and the SQL stores' own purge batches stage and
// look for: an archived job, a dead-letter entry (of the original job
// "orig-<id>"), whether each is still stored, and the row-cap scenario that
// both trim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/sample_records.h"

namespace tarvon::conformance {

// An archived job of `status`, completed at `completed_at`.
inline Job archived_job_at(const std::string& id, JobStatus status, std::optional<int64_t> completed_at,
                           std::optional<int64_t> ttl = std::nullopt,
                           const std::optional<std::string>& ns = std::nullopt) {
  Job j = testing::pending_job(id);
  j.status = status;
  j.completed_at = completed_at;
  j.result_ttl_ms = ttl;
  j.ns = ns;
  return j;
}

// A dead-letter entry "boom" of queue "q", task "t", failed at `failed_at`.
inline DeadJobEntry dead_entry_at(const std::string& id, int64_t failed_at, std::optional<int64_t> ttl = std::nullopt,
                                  const std::optional<std::string>& ns = std::nullopt) {
  DeadJobEntry e = testing::minimal_dead_entry(id, "orig-" + id, "q", "t", failed_at);
  e.error = "boom";
  e.result_ttl_ms = ttl;
  e.ns = ns;
  return e;
}

inline bool has_archived_job(StoreHarness& h, const std::string& id) { return h.archived_row(id).has_value(); }
inline bool has_dead_entry(StoreHarness& h, const std::string& id) {
  return h.count_records(Records::DeadLetters, "orig-" + id) == 1;
}

// The row-cap scenario: in namespace "acme", 40 archived jobs "a-100" to
// "a-139" and 40 dead letters "d-100" to "d-139", two at each time from
// 1000 on, so that the 29th oldest shares its time with the 30th; one of
// each ("a-default", "d-default", older than all) in the default scope.
inline void put_row_cap_scenario(StoreHarness& h) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    h.put_archived(archived_job_at("a-" + n, JobStatus::Complete, 1000 + i / 2, std::nullopt, std::string("acme")));
    h.put_dead_letter(dead_entry_at("d-" + n, 1000 + i / 2, std::nullopt, std::string("acme")));
  }
  h.put_archived(archived_job_at("a-default", JobStatus::Complete, 1));
  h.put_dead_letter(dead_entry_at("d-default", 1));
}

// After a trim of 29 of each in "acme": its 29 oldest of each, ties broken
// by id, are gone; the rest and the default scope's are kept.
inline void expect_row_cap_scenario_trimmed(StoreHarness& h) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    EXPECT_EQ(has_archived_job(h, "a-" + n), i >= 29) << n;
    EXPECT_EQ(has_dead_entry(h, "d-" + n), i >= 29) << n;
  }
  EXPECT_TRUE(has_archived_job(h, "a-default"));
  EXPECT_TRUE(has_dead_entry(h, "d-default"));
}

}  // namespace tarvon::conformance

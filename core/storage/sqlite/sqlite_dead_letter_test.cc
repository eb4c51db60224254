// Dead-lettering under SQLite's oldest bind limit (999): the cascade over
// more dependents than one statement may bind. The store behaviours are in
// the conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::SqliteTestStore;
using testing::running_job;

std::vector<Job> dead_letter(const SqliteTestStore& s, const std::string& id) {
  const auto job = s.live_row(id);
  EXPECT_TRUE(job) << id;
  auto r = s.store().move_to_dead_letter(job.value_or(Job{}), "boom", std::nullopt, false);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

// A pending job waiting on `deps`.
void waiting(SqliteTestStore& s, const std::string& id, std::vector<std::string> deps) {
  Job j = pending_job(id);
  j.has_deps = true;
  s.put_job(j);
  for (const auto& d : deps) s.put_dependency(id, d);
}

TEST(SqliteDeadLetter, CascadeOverAThousandDependents) {
  SqliteTestStore s(1);
  s.put_job(running_job("root"));
  for (int i = 0; i < 1000; ++i) waiting(s, "d" + std::to_string(i), {"root"});
  s.limit_binds_to_999();  // one IN list of 1,000 ids would now fail
  const std::vector<Job> cancelled = dead_letter(s, "root");
  EXPECT_EQ(cancelled.size(), 1000u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs WHERE error = 'dependency failed: root'"), 1000);
}

}  // namespace
}  // namespace tarvon

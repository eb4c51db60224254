// Dead-lettering on a real SQLite file where only SQLite can stage the
// case: the cascade under SQLite's bind limit, and a fault staged by a
// trigger. The store behaviours are in the conformance suite
// (core/storage/conformance).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

std::vector<std::string> sorted_ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Job> dead_letter(const RunStore& s, const std::string& id) {
  const auto job = s.live(id);
  EXPECT_TRUE(job) << id;
  auto r = s.store().move_to_dead_letter(job.value_or(Job{}), "boom", std::nullopt, false);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

// A pending job waiting on `deps`.
void waiting(const RunStore& s, const std::string& id, std::vector<std::string> deps) {
  Job j = pending_job(id);
  j.has_deps = true;
  s.insert(j);
  for (const auto& d : deps) s.depend(id, d);
}

TEST(SqliteDeadLetter, CascadeOverAThousandDependents) {
  RunStore s(1);
  s.insert(running_job("root"));
  for (int i = 0; i < 1000; ++i) waiting(s, "d" + std::to_string(i), {"root"});
  s.limit_binds_to_999();  // one IN list of 1,000 ids would now fail
  const std::vector<Job> cancelled = dead_letter(s, "root");
  EXPECT_EQ(cancelled.size(), 1000u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs WHERE error = 'dependency failed: root'"), 1000);
}

TEST(SqliteDeadLetter, AFailingCascadeLeavesNothingHalfDone) {
  RunStore s;
  s.insert(running_job("A"));
  waiting(s, "B", {"A"});
  s.exec(
      "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs WHEN NEW.id = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'cascade refused'); END");
  auto r = s.store().move_to_dead_letter(*s.live("A"), "boom", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cascade refused"), std::string::npos);
  // The move and the cascade are one transaction: neither happened, so the
  // caller can try again and B is not left waiting behind a dead job.
  EXPECT_EQ(s.live("A")->status, JobStatus::Running);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(s.live("B")->status, JobStatus::Pending);
  s.exec("DROP TRIGGER refuse_cascade");
  EXPECT_EQ(sorted_ids(dead_letter(s, "A")), (std::vector<std::string>{"B"}));
}

}  // namespace
}  // namespace tarvon

// Dead-lettering under SQLite's oldest bind limit (999): the cascade over
// more dependents than one statement may bind. The store behaviours are in
// the conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/conformance/dead_letter_moves.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using conformance::dead_letter;
using conformance::waiting;
using testing::SqliteTestStore;
using testing::running_job;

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

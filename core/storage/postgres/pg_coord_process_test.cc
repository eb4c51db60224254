// Eight processes, each with its own connection, racing for one named lock
// on PostgreSQL over many rounds: at no moment do two of them hold it.
//
// Each holder writes "E <racer>" to a pipe they all share once it has the
// lock and "L <racer>" before it lets go, so the pipe's order is the order
// of the holds: a second holder would show as an "E" between another's "E"
// and "L". Holders let go by releasing the row or by expiring it in place,
// so the next one comes in through the insert path and through the
// takeover of an expired row alike. Needs TARVON_TEST_PG_URL; skips without
// it, except where servers are required.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/child_processes.h"
#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;
using testing_support::ChildProcess;
using testing_support::ChildRun;
using testing_support::run_child_processes;

constexpr int kRacers = 8;
// Holds each racer must reach, and the attempts it may spend on them.
constexpr int kHoldsEach = 15;
constexpr int kMaxAttempts = 200'000;
constexpr int64_t kTtlMs = 600'000;

// Why a racer process stopped, as its exit status.
enum RacerExit : int {
  kDone = 0,
  kNoStore = 90,
  kNoStart = 91,
  kStoreError = 92,
  kLostWhileHolding = 93,
  kLetGoRefused = 94,
  kTooFewHolds = 95,
  kReportFailed = 96,
};

bool report(const ChildProcess& child, char what) {
  return child.report(std::string(1, what) + " " + std::to_string(child.index()));
}

// The body of one racer process.
int race(const std::string& url, const std::string& schema, const ChildProcess& child) {
  auto store = PostgresStorage::open(url, 1, schema, false);
  if (!store) return kNoStore;
  if (!child.await_start()) return kNoStart;
  const int racer = child.index();
  const std::string owner = "racer-" + std::to_string(racer);
  int holds = 0;
  for (int attempt = 0; attempt < kMaxAttempts && holds < kHoldsEach; ++attempt) {
    auto got = store->acquire_lock("one", owner, kTtlMs);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", owner.c_str(), got.error().message().c_str());
      return kStoreError;
    }
    if (!*got) continue;
    if (!report(child, 'E')) return kReportFailed;
    // While held, the row names this racer.
    auto held = store->get_lock_info("one");
    if (!held || !*held || (*held)->owner_id != owner) return kLostWhileHolding;
    if (!report(child, 'L')) return kReportFailed;
    // Every other hold ends by expiring the row in place instead of
    // deleting it: the next holder then takes an expired row over.
    auto let_go = holds % 2 == 0 ? store->release_lock("one", owner) : store->extend_lock("one", owner, 0);
    if (!let_go || !*let_go) return kLetGoRefused;
    ++holds;
  }
  return holds == kHoldsEach ? kDone : kTooFewHolds;
}

class PgLockProcessRaceTest : public PgStoreFixture<::testing::Test, 1> {
 protected:
  void SetUp() override {
    // Migrated here, then closed: the racers are forked from a process that
    // holds no connection.
    ASSERT_NO_FATAL_FAILURE(PgStoreFixture::SetUp());
    if (IsSkipped()) return;
    close_store();
  }
};

TEST_F(PgLockProcessRaceTest, EightProcessesRacingForOneLockNeverHoldItTogether) {
  // Each racer opens its connection, then waits for the release that frees
  // them all at once.
  const ChildRun run =
      run_child_processes(kRacers, [&](const ChildProcess& child) { return race(url(), schema_, child); });
  for (int r = 0; r < kRacers; ++r) {
    EXPECT_EQ(run.exits[static_cast<size_t>(r)], kDone) << "racer process " << r;
  }
  std::string log;
  for (const std::string& line : run.lines) log += line + "\n";
  // Replay the holds in pipe order: each "E" must find the lock free and
  // each "L" must come from the racer that holds it.
  std::istringstream lines(log);
  std::optional<int> holder;
  std::vector<int> holds(kRacers, 0);
  int line_no = 0;
  char what = 0;
  int racer = -1;
  while (lines >> what >> racer) {
    ++line_no;
    ASSERT_GE(racer, 0);
    ASSERT_LT(racer, kRacers);
    if (what == 'E') {
      ASSERT_EQ(holder, std::nullopt) << "line " << line_no << ": racer " << racer << " entered while racer "
                                      << holder.value_or(-1) << " held the lock";
      holder = racer;
      ++holds[static_cast<size_t>(racer)];
    } else {
      ASSERT_EQ(what, 'L') << "line " << line_no;
      ASSERT_EQ(holder, racer) << "line " << line_no;
      holder.reset();
    }
  }
  EXPECT_EQ(holder, std::nullopt);
  EXPECT_EQ(line_no, 2 * kRacers * kHoldsEach);
  for (int r = 0; r < kRacers; ++r) EXPECT_EQ(holds[static_cast<size_t>(r)], kHoldsEach) << "racer " << r;
}

}  // namespace
}  // namespace tarvon

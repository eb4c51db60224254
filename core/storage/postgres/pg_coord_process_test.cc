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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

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

bool report(int fd, char what, int racer) {
  // One short write per line: the pipe keeps it whole and in order.
  const std::string line = std::string(1, what) + " " + std::to_string(racer) + "\n";
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The body of one racer process.
int race(const std::string& url, const std::string& schema, int racer, int go_fd, int report_fd) {
  auto store = PostgresStorage::open(url, 1, schema, false);
  if (!store) return kNoStore;
  char byte = 0;
  if (read(go_fd, &byte, 1) != 1) return kNoStart;
  const std::string owner = "racer-" + std::to_string(racer);
  int holds = 0;
  for (int attempt = 0; attempt < kMaxAttempts && holds < kHoldsEach; ++attempt) {
    auto got = store->acquire_lock("one", owner, kTtlMs);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", owner.c_str(), got.error().message().c_str());
      return kStoreError;
    }
    if (!*got) continue;
    if (!report(report_fd, 'E', racer)) return kReportFailed;
    // While held, the row names this racer.
    auto held = store->get_lock_info("one");
    if (!held || !*held || (*held)->owner_id != owner) return kLostWhileHolding;
    if (!report(report_fd, 'L', racer)) return kReportFailed;
    // Every other hold ends by expiring the row in place instead of
    // deleting it: the next holder then takes an expired row over.
    auto let_go = holds % 2 == 0 ? store->release_lock("one", owner) : store->extend_lock("one", owner, 0);
    if (!let_go || !*let_go) return kLetGoRefused;
    ++holds;
  }
  return holds == kHoldsEach ? kDone : kTooFewHolds;
}

class PgLockProcessRaceTest : public PgStoreFixture<::testing::Test> {
 protected:
  void SetUp() override {
    TARVON_REQUIRE_PG_URL();
    // Migrated here, then closed: the racers are forked from a process that
    // holds no connection.
    ASSERT_NO_FATAL_FAILURE(open_store(1));
    close_store();
  }
};

TEST_F(PgLockProcessRaceTest, EightProcessesRacingForOneLockNeverHoldItTogether) {
  int go[2];
  int reports[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(reports), 0);
  std::vector<pid_t> racers;
  for (int racer = 0; racer < kRacers; ++racer) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(reports[0]);
      _exit(race(url(), schema_, racer, go[0], reports[1]));
    }
    racers.push_back(pid);
  }
  close(go[0]);
  close(reports[1]);
  // All of them start together, once each has its connection.
  const std::string start(kRacers, 'g');
  ASSERT_EQ(write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  close(go[1]);

  std::string log;
  char buf[4096];
  for (ssize_t n; (n = read(reports[0], buf, sizeof buf)) != 0;) {
    ASSERT_GT(n, 0);
    log.append(buf, static_cast<size_t>(n));
  }
  close(reports[0]);
  for (pid_t pid : racers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kDone) << "racer process " << pid;
  }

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

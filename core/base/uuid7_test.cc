#include "core/base/uuid7.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"

namespace tarvon {
namespace {

using uuid7_detail::next_stamp;
using uuid7_detail::Stamp;

// Checks the textual shape and the version and variant fields.
void expect_well_formed(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

int64_t stamp_of(const std::string& id) {
  const std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return std::stoll(hex, nullptr, 16);
}

TEST(Uuid7Test, ShapeVersionAndVariant) {
  for (int i = 0; i < 1000; ++i) expect_well_formed(new_uuid7());
}

TEST(Uuid7Test, CarriesTheGivenMillisecond) {
  // A little ahead of any earlier id; not far, so later ids stay near the clock.
  const int64_t ms = now_unix_ms() + 20;
  const std::string id = new_uuid7_at(ms);
  expect_well_formed(id);
  EXPECT_EQ(stamp_of(id), ms);
}

TEST(Uuid7Test, CarriesTheCurrentTime) {
  const int64_t before = now_unix_ms();
  const std::string id = new_uuid7();
  EXPECT_GE(stamp_of(id), before);
  EXPECT_LE(stamp_of(id), now_unix_ms() + 1000);
}

TEST(Uuid7Test, StrictlyIncreasingInATightLoop) {
  std::vector<std::string> ids;
  ids.reserve(100000);
  for (int i = 0; i < 100000; ++i) ids.push_back(new_uuid7());
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  expect_well_formed(ids.back());
}

TEST(Uuid7Test, ClockSteppingBackStillIncreases) {
  const std::string later = new_uuid7_at(now_unix_ms() + 30);
  const std::string earlier_clock = new_uuid7_at(1000);
  const std::string before_epoch = new_uuid7_at(-5);
  EXPECT_LT(later, earlier_clock);
  EXPECT_LT(earlier_clock, before_epoch);
  EXPECT_EQ(stamp_of(earlier_clock), stamp_of(later));
  expect_well_formed(before_epoch);
}

TEST(Uuid7Test, ThreadsNeverDuplicate) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_uuid7());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> all;
  for (const auto& ids : made) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(Uuid7StampTest, NextStampRules) {
  constexpr uint64_t kLimit = uint64_t{1} << 42;
  constexpr int64_t kMaxStamp = (int64_t{1} << 48) - 1;
  struct Case {
    Stamp last;
    int64_t now;
    uint64_t fresh;
    int64_t want_ms;
    uint64_t want_counter;
  };
  const Case cases[] = {
      {{-1, 0}, 0, 9, 0, 9},                     // first id ever
      {{100, 5}, 101, 3, 101, 3},                // new millisecond starts over
      {{100, 5}, 100, 3, 100, 6},                // same millisecond counts up
      {{100, 5}, 40, 3, 100, 6},                 // clock stepped back
      {{100, kLimit - 2}, 100, 3, 100, kLimit - 1},
      {{100, kLimit - 1}, 100, 3, 101, 3},       // counter exhausted: borrow a millisecond
      {{100, kLimit - 1}, 50, 3, 101, 3},
  };
  for (const auto& c : cases) {
    const Stamp s = next_stamp(c.last, c.now, c.fresh);
    EXPECT_EQ(s.ms, c.want_ms) << c.last.ms << "/" << c.last.counter << " at " << c.now;
    EXPECT_EQ(s.counter, c.want_counter) << c.last.ms << "/" << c.last.counter << " at " << c.now;
  }
  const Stamp at_end = next_stamp({kMaxStamp, kLimit - 1}, kMaxStamp, 3);
  EXPECT_EQ(at_end.ms, kMaxStamp);
}

// A forked child draws its own random bits: with the parent's generator
// state it would repeat the parent's next ids (same random tail).
TEST(Uuid7, AForkedChildDoesNotRepeatItsParentsRandomBits) {
  (void)new_uuid7();  // the parent's generator is seeded before the fork
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = new_uuid7();
    _exit(write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(out[1]);
  const std::string mine = new_uuid7();
  std::string theirs(36, '\0');
  ASSERT_EQ(read(out[0], theirs.data(), theirs.size()), 36);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(mine.substr(28), theirs.substr(28));
}

// A child forked while other threads draw ids draws its own: a thread of
// the parent inside the draw at the fork must not leave the child waiting
// for it.
TEST(Uuid7, AChildForkedWhileOtherThreadsDrawIdsDrawsItsOwn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> drawers;
  for (int i = 0; i < 4; ++i) {
    drawers.emplace_back([&] {
      while (!stop.load()) (void)new_uuid7();
    });
  }
  std::vector<pid_t> children;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(new_uuid7().size() == 36 ? 0 : 1);
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  for (auto& t : drawers) t.join();
  // Only a hang guard: a child that found the lock held never ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int hung = 0;
  int failed = 0;
  for (const pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ++hung;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(children.size(), 200u);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace tarvon

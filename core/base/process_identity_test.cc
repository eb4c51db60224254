#include "core/base/process_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <unistd.h>

#include <string>

namespace tarvon {
namespace {

// A child that waits to be killed, so that its pid names it while read.
struct Child {
  pid_t pid = fork();
  Child() {
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(ProcessIdentityTest, NamesAProcessByItsScopeAndStart) {
  const std::optional<std::string> self = this_process_identity();
  if (!self) GTEST_SKIP() << "this system tells no process identity";
  // The same text read again, and as the pid's.
  EXPECT_EQ(this_process_identity(), self);
  EXPECT_EQ(process_identity(static_cast<int32_t>(getpid())), self);
  const std::string_view scope = identity_scope(*self);
  // boot id:pid namespace inode:time namespace inode
  ASSERT_NE(scope.find(':'), std::string_view::npos) << *self;
  EXPECT_EQ(scope.find(':', scope.find(':') + 1), scope.rfind(':')) << *self;

  // Another process of this boot and namespace: the same scope, a process
  // of its own.
  const auto parent = process_identity(static_cast<int32_t>(getppid()));
  ASSERT_TRUE(parent);
  EXPECT_EQ(identity_scope(*parent), scope);
  EXPECT_NE(*parent, *self);
}

TEST(ProcessIdentityTest, AForkedChildReadsItsOwnAndAGonePidHasNone) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  int32_t gone = 0;
  {
    Child child;
    ASSERT_GT(child.pid, 0);
    const auto read = process_identity(child.pid);
    ASSERT_TRUE(read);
    EXPECT_NE(read, this_process_identity());
    EXPECT_EQ(identity_scope(*read), identity_scope(*this_process_identity()));
    gone = child.pid;
  }
  EXPECT_EQ(process_identity(gone), std::nullopt);
  EXPECT_EQ(process_identity(0), std::nullopt);
  // Ended, not yet waited for: it runs nothing.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_identity(ended), std::nullopt);
  EXPECT_TRUE(process_ended(ended));
  EXPECT_FALSE(process_ended(static_cast<int32_t>(getpid())));
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  EXPECT_FALSE(process_ended(ended));
  EXPECT_EQ(process_identity(-1), std::nullopt);

  // In a child, this_process_identity() is the child's own, as its parent
  // reads it.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string before = *this_process_identity();
  const pid_t child = fork();
  if (child == 0) {
    const std::string own = this_process_identity().value_or("");
    (void)!write(pipe_fds[1], own.data(), own.size());
    _exit(own.empty() || own == before ? 1 : 0);
  }
  close(pipe_fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said, before);
}

// A zombie leader is an ended process when it is the last thread, or when
// its group ended with it (killed, or exit_group() with a nonzero code)
// and its other threads are still on their way out; a leader that ended
// alone (exit code 0) while other threads run is a running process.
TEST(ProcessIdentityTest, AStatLineTellsAnEndedProcess) {
  // Fields 3 to 52 after the command, with a state, a thread count (field
  // 20) and an exit code (field 52) of the case's.
  auto line = [](const char* state, const char* threads, const char* exit_code) {
    std::string out = "4242 (py (thr) x) ";
    out += state;
    for (int at = 4; at <= 52; ++at) {
      out += ' ';
      out += at == 20 ? threads : at == 52 ? exit_code : at == 22 ? "123456" : "0";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string stat;
    bool ended;
  };
  const Case cases[] = {
      {"Running", line("R", "5", "0"), false},
      {"Sleeping", line("S", "1", "0"), false},
      {"ZombieAlone", line("Z", "1", "9"), true},
      {"ZombieAloneExitedCleanly", line("Z", "1", "0"), true},
      {"KilledLeaderWhileThreadsEnd", line("Z", "7", "9"), true},
      {"GroupExitWithACode", line("Z", "3", "256"), true},
      {"LeaderEndedAloneThreadsRun", line("Z", "3", "0"), false},
      {"Dead", line("X", "1", "0"), true},
      // A kernel before field 52: the thread count alone decides.
      {"NoExitCodeField", "1 (a) Z 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4 0 99", false},
      {"NoExitCodeFieldLastThread", "1 (a) Z 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 99", true},
      {"Truncated", "1 (a) Z 0 0", false},
      {"NoCommandEnd", "1 (a Z 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 99", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_line_shows_ended(c.stat), c.ended) << c.name << ": " << c.stat;
}

// A process in a time namespace of its own reads every start shifted by
// its boot time offset: its identity is of another scope than the one a
// process outside reads for it, so neither compares the other's start.
TEST(ProcessIdentityTest, ATimeNamespaceIsPartOfTheScope) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  if (geteuid() != 0) GTEST_SKIP() << "a time namespace needs root";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int hold_fds[2];
  ASSERT_EQ(pipe(hold_fds), 0);
  const pid_t helper = fork();
  if (helper == 0) {
    close(pipe_fds[0]);
    close(hold_fds[1]);
    // Only children of the caller enter the new namespace.
    if (unshare(CLONE_NEWTIME) != 0) _exit(3);
    FILE* offsets = fopen("/proc/self/timens_offsets", "w");
    if (offsets == nullptr || fputs("boottime 1000 0\n", offsets) < 0 || fclose(offsets) != 0) _exit(4);
    const pid_t inside = fork();
    if (inside == 0) {
      const std::string own = this_process_identity().value_or("");
      const std::string line = std::to_string(getpid()) + " " + own;
      (void)!write(pipe_fds[1], line.data(), line.size());
      close(pipe_fds[1]);
      char c;
      (void)!read(hold_fds[0], &c, 1);
      _exit(0);
    }
    close(pipe_fds[1]);
    int status = 0;
    waitpid(inside, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  close(pipe_fds[1]);
  close(hold_fds[0]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  const size_t space = said.find(' ');
  std::optional<std::string> outside;
  if (space != std::string::npos) outside = process_identity(std::stoi(said.substr(0, space)));
  close(hold_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "this kernel makes no time namespace";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_NE(space, std::string::npos) << said;
  const std::string inside = said.substr(space + 1);
  ASSERT_FALSE(inside.empty());
  ASSERT_TRUE(outside);
  EXPECT_NE(identity_scope(inside), identity_scope(*outside)) << inside << " / " << *outside;
  // The same boot and pid namespace.
  EXPECT_EQ(identity_scope(identity_scope(inside)), identity_scope(identity_scope(*outside)));
}

TEST(ProcessIdentityTest, TheScopeIsAllBeforeTheLastColon) {
  EXPECT_EQ(identity_scope("b-1:4026531836:4026531834:777"), "b-1:4026531836:4026531834");
  EXPECT_EQ(identity_scope("b-1:4026531836:777"), "b-1:4026531836");
  EXPECT_EQ(identity_scope("nothing"), "");
  EXPECT_EQ(identity_scope(""), "");
}

}  // namespace
}  // namespace tarvon

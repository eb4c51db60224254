#include "core/base/process_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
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
  // boot id:namespace inode
  ASSERT_NE(scope.find(':'), std::string_view::npos) << *self;
  EXPECT_EQ(scope.find(':'), scope.rfind(':')) << *self;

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
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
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

TEST(ProcessIdentityTest, TheScopeIsAllBeforeTheLastColon) {
  EXPECT_EQ(identity_scope("b-1:4026531836:777"), "b-1:4026531836");
  EXPECT_EQ(identity_scope("nothing"), "");
  EXPECT_EQ(identity_scope(""), "");
}

}  // namespace
}  // namespace tarvon

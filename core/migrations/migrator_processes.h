// Test helper of the migration runners: two processes migrating one store
// at once. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon::testing_support {

// What one migrator does in its child process: the names it applied.
using MigrateInChild = std::function<Result<std::vector<std::string>>()>;

// Runs `migrate` in two child processes at once and adds the names both
// applied to `seen`. A child whose migration fails fails the test with the
// error it wrote.
inline void run_two_migrators(const MigrateInChild& migrate, std::multiset<std::string>& seen) {
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    if (pids[i] == 0) {
      auto r = migrate();
      std::string out;
      if (r) {
        for (const auto& n : *r) out += n + "\n";
      } else {
        out = "error: " + r.error().message() + "\n";
      }
      const bool written = write(pipes[i][1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      _exit(written && r ? 0 : 2);
    }
    close(pipes[i][1]);
  }
  for (int i = 0; i < 2; ++i) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipes[i][0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(pipes[i][0]);
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "migrator " << i << " failed: " << text;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      seen.insert(text.substr(at, nl - at));
    }
  }
}

}  // namespace tarvon::testing_support

// The threads a test starts, joined however the test leaves. A failed
// ASSERT returns from the test at once, and a std::thread still joinable
// when it is destroyed aborts the whole test binary, taking every later
// test's report with it. Declared before what the threads may wait for
// (a lock the test holds through a std::unique_lock, a channel), so that
// on the way out that is let go first and the threads can end. Header-only;
// tests only.
#pragma once

#include <list>
#include <thread>
#include <utility>

namespace tarvon::testing_support {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { join_all(); }

  // Starts `body` on a thread of its own; the test may join it early.
  template <typename Body>
  std::thread& start(Body&& body) {
    return threads_.emplace_back(std::forward<Body>(body));
  }

  void join_all() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // A list: a thread's place never moves, so the reference start() gave stays good.
  std::list<std::thread> threads_;
};

}  // namespace tarvon::testing_support

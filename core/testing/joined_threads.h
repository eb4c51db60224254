// The threads a test starts, joined however the test leaves. A failed
// ASSERT returns from the test at once, and a std::thread still joinable
// when it is destroyed aborts the whole test binary, taking every later
// test's report with it. Declared before what the threads may wait for
// (a lock the test holds through a std::unique_lock, a channel), so that
// on the way out that is let go first and the threads can end; or, where
// what ends them is a step of the test (a stop flag set, a shutdown
// signalled, a channel closed), given that step as `let_go`, which runs
// before the joins if a thread is still joinable then, and declared after
// what the step touches. Header-only; tests only.
#pragma once

#include <functional>
#include <list>
#include <thread>
#include <utility>

namespace tarvon::testing_support {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  explicit JoinedThreads(std::function<void()> let_go) : let_go_(std::move(let_go)) {}
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    if (let_go_ && any_joinable()) let_go_();
    join_all();
  }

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
  bool any_joinable() const {
    for (const std::thread& t : threads_) {
      if (t.joinable()) return true;
    }
    return false;
  }

  std::function<void()> let_go_;
  // A list: a thread's place never moves, so the reference start() gave stays good.
  std::list<std::thread> threads_;
};

}  // namespace tarvon::testing_support

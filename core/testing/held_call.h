// A call that must wait for what another party holds (a lock, an open
// write transaction): run on a thread of its own, found still waiting, then
// let go. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace tarvon::testing_support {

// Runs `call` on a thread of its own, expects it still running 300 ms later,
// then runs `release` (which lets it go on) and answers what `call`
// returned.
template <typename Call>
auto call_held_until_released(Call call, const std::function<void()>& release) {
  std::atomic<bool> done{false};
  std::optional<decltype(call())> answer;
  std::thread runner([&] {
    answer.emplace(call());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the call did not wait for what was held";
  release();
  runner.join();
  return std::move(*answer);
}

}  // namespace tarvon::testing_support

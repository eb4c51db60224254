/*
 * Names short-lived threads through name_this_thread and compares what the kernel reports back
 * with a table of inputs and expected names.
 */
#include "core/base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace tarvon {
namespace {

// The name a new thread reads back after naming itself.
std::string named_as(const std::string& name) {
  std::string seen;
  // A fresh thread takes the name, so the test runner's thread keeps its own; join finishes the
  // write before seen is returned.
  std::thread([&] {
    name_this_thread(name);
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  return seen;
}

TEST(ThreadNameTest, KeepsTheFirstFifteenBytes) {
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {
      {"tarvon-beat", "tarvon-beat"},
      {"tarvon-sqlwatch", "tarvon-sqlwatch"},  // exactly 15
      {"tarvon-prefork-watchdog", "tarvon-prefork-"},
      {"tarvon-prefork-cancel-router", "tarvon-prefork-"},
      {"tarvon-executor-heartbeat", "tarvon-executor"},
  };
  for (const auto& c : cases) EXPECT_EQ(named_as(c.name), c.seen) << c.name;
}

}  // namespace
}  // namespace tarvon

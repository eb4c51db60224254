#include "core/events/outbound/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvon {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

SharedOutboundPolicy policy(const char* allow, bool allow_loopback = false) {
  return std::make_shared<const OutboundPolicy>(OutboundPolicy{*Allowlist::parse(allow), allow_loopback});
}

// A lookup that answers from a fixed table, as the system resolver would.
LookupFn table_lookup(std::map<std::string, std::vector<IpAddress>> table) {
  return [table = std::move(table)](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
    auto it = table.find(host);
    if (it == table.end()) return std::unexpected(std::string("Name or service not known"));
    return it->second;
  };
}

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 5s; }

struct ResolveRow {
  const char* host;
  const char* allow;
  bool allow_loopback;
  std::vector<IpAddress> answer;
  const char* error;  // nullptr: every address of the answer is accepted, in order
};

TEST(PolicyResolverTest, AnswersAreJudgedByThePolicy) {
  const ResolveRow rows[] = {
      {"hooks.example.net", "hooks.example.net", false, {ip("10.0.0.5")}, nullptr},
      {"hooks.example.net", "hooks.example.net", false, {ip("169.254.169.254")},
       "host 'hooks.example.net' resolves to 169.254.169.254, which is never a valid destination"},
      {"hooks.example.net", "hooks.example.net", false, {ip("64:ff9b::a9fe:a9fe")},
       "host 'hooks.example.net' resolves to 64:ff9b::a9fe:a9fe, which is never a valid destination"},
      {"hooks.example.net", "hooks.example.net", false, {ip("203.0.113.10"), ip("127.0.0.1")},
       "host 'hooks.example.net' resolves to 127.0.0.1, which is never a valid destination"},
      {"hooks.example.net", "hooks.example.net", true, {ip("203.0.113.10"), ip("127.0.0.1")}, nullptr},
      {"localhost", "localhost", false, {ip("::1"), ip("127.0.0.1")},
       "host 'localhost' resolves to ::1, which is never a valid destination"},
      {"hooks.example.net", "hooks.example.net", false, {},
       "could not resolve 'hooks.example.net': no addresses"},
      // admitted only through the CIDR rules: every address must lie inside them
      {"hooks.internal", "10.0.0.0/8", false, {ip("10.1.1.1"), ip("10.2.2.2")}, nullptr},
      {"hooks.internal", "10.0.0.0/8", false, {ip("10.1.1.1"), ip("192.168.1.1"), ip("172.16.0.1")},
       "host 'hooks.internal' resolves to 192.168.1.1, which is not on the allowlist"},
      {"hooks.internal.", "10.0.0.0/8,.internal", false, {ip("192.168.1.1")}, nullptr},
  };
  for (const ResolveRow& row : rows) {
    PolicyResolver resolver(policy(row.allow, row.allow_loopback), table_lookup({{row.host, row.answer}}));
    const auto got = resolver.resolve(row.host, soon());
    ASSERT_TRUE(got.has_value()) << row.host;
    if (row.error == nullptr) {
      ASSERT_TRUE(got->has_value()) << row.host << ": " << got->error().text();
      EXPECT_EQ(**got, row.answer);
    } else {
      ASSERT_FALSE(got->has_value()) << row.host;
      EXPECT_EQ(got->error().text(), row.error);
    }
  }
}

TEST(PolicyResolverTest, LookupFailuresCarryTheirText) {
  PolicyResolver resolver(policy("hooks.example.net"), table_lookup({}));
  const auto got = resolver.resolve("hooks.example.net", soon());
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error(), (ResolverError{ResolverError::Kind::Resolve, "hooks.example.net", "Name or service not known"}));

  PolicyResolver throwing(policy("a.example"), [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    throw std::runtime_error("boom");
  });
  const auto none = throwing.resolve("a.example", soon());
  ASSERT_TRUE(none && !none->has_value());
  EXPECT_EQ(none->error().text(), "could not resolve 'a.example': lookup thread exited without an answer");
}

TEST(PolicyResolverTest, TheSystemLookupAnswersLiteralsAndLocalhost) {
  const auto literal = system_lookup("10.0.0.5");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, std::vector<IpAddress>{ip("10.0.0.5")});
  PolicyResolver resolver(policy("localhost"));
  const auto refused = resolver.resolve("localhost", soon());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, ResolverError::Kind::NeverRoutable);
}

// 32 lookups that hang hold every permit; a 33rd waits for one until its
// deadline and never starts its lookup. The permits come back only when the
// hanging lookups end.
TEST(PolicyResolverTest, TheThirtyThirdHangingLookupEndsAtItsDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  PolicyResolver resolver(policy("hooks.example.net"),
                          [released, started](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
                            started->fetch_add(1);
                            released.wait();
                            return std::vector<IpAddress>{ip("10.0.0.5")};
                          });
  for (size_t i = 0; i < PolicyResolver::kPermits; ++i) {
    EXPECT_FALSE(resolver.resolve("hooks.example.net", std::chrono::steady_clock::now() + 1ms).has_value());
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolver.resolve("hooks.example.net", t0 + 150ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // Give the 33rd a chance to have (wrongly) started a lookup of its own.
  while (started->load() < static_cast<int>(PolicyResolver::kPermits)) std::this_thread::yield();
  EXPECT_EQ(started->load(), static_cast<int>(PolicyResolver::kPermits));

  release->set_value();
  const auto after = resolver.resolve("hooks.example.net", soon());
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(started->load(), static_cast<int>(PolicyResolver::kPermits) + 1);
}

TEST(FairSemaphoreTest, WaitersAreServedInArrivalOrder) {
  FairSemaphore sem(1);
  ASSERT_TRUE(sem.acquire_until(soon()));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(sem.acquire_until(soon()));
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // Waiter i is in line before waiter i + 1 arrives.
    while (sem.waiting() <= static_cast<size_t>(i)) std::this_thread::yield();
  }
  sem.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace tarvon

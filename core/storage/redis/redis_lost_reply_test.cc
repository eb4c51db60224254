// Replies the store never reads: the server runs a write, then the
// connection drops before its answer arrives. A loopback proxy between the
// store and the test server forwards every byte, except that, once armed,
// it swallows the answer to the next request carrying a marker and closes
// both sides, as a dropped connection does after the server acted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/job_fixtures.h"

namespace tarvon {
namespace {

class ReplyDroppingProxy {
 public:
  ReplyDroppingProxy(std::string upstream_host, int upstream_port)
      : host_(std::move(upstream_host)), port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the proxy could not listen";
      return;
    }
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ReplyDroppingProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
  }

  // The answer to the next request that carries `marker` is dropped.
  void arm(std::string marker) {
    marker_ = std::move(marker);
    armed_ = true;
  }
  bool fired() const { return fired_; }

  int port = 0;

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(up);
        continue;
      }
      pumps_.emplace_back([this, client, up] { pump(client, up); });
    }
  }

  void pump(int client, int up) {
    bool dropping = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        if (armed_ && std::string_view(buf, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
          armed_ = false;
          dropping = true;
        }
        if (::write(up, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(up, buf, sizeof buf);
        if (n <= 0) break;
        if (dropping) {  // the server acted; its answer is lost with the connection
          fired_ = true;
          break;
        }
        if (::write(client, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(up);
  }

  std::string host_;
  int port_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::string marker_;
};

class RedisLostReplyTest : public testing_support::RedisStoreTest {
 protected:
  // A store of its own that reaches the test server through `proxy`.
  std::optional<RedisStorage> store_via(const ReplyDroppingProxy& proxy) {
    auto s = RedisStorage::open(std::string("redis://127.0.0.1:" + std::to_string(proxy.port) + "/" + std::to_string(db_->db())),
                                "tarvon:");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return std::nullopt;
    return std::move(*s);
  }
};

TEST_F(RedisLostReplyTest, JobsOfAClaimWhoseAnswerIsLostArePendingAgain) {
  const RedisSettings server = db_->settings();
  ASSERT_EQ(server.transport, RedisSettings::Transport::Tcp);
  ReplyDroppingProxy proxy(server.host, server.port);
  auto via = store_via(proxy);
  ASSERT_TRUE(via);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  // The owner's name travels only in the claim's request.
  proxy.arm("lost-answer-owner");
  const int64_t now = now_unix_ms();
  auto lost = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_TRUE(proxy.fired());
  ASSERT_FALSE(lost);
  // The worker whose call failed is alive and dispatched nothing: its next
  // round, or any worker's, finds the jobs due again, none left running
  // under a claim nobody acts on.
  auto again = store().claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("next-round"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->claimed.size(), 3u);
  for (size_t i = 0; i < again->claimed.size(); ++i) {
    ASSERT_LT(i, again->epochs.size());
    EXPECT_TRUE(again->epochs[i].has_value()) << again->claimed[i].id;
  }
  for (const std::string& id : ids) {
    auto claim = run({"GET", keys().exec_claim(id)});
    ASSERT_FALSE(claim.is_nil()) << id;
    EXPECT_EQ(std::string(claim.text()).rfind("next-round:", 0), 0u) << id;
  }
}

}  // namespace
}  // namespace tarvon

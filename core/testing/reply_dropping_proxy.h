// ReplyDroppingProxy: a loopback TCP proxy between a store and its test
// server that forwards every byte, except that, once armed, it swallows the
// answer to the next request carrying a marker and closes both sides, as a
// connection that drops after the server acted does; armed to refuse, it
// then turns every new connection away until admit(), as a server that went
// away with the answer does. Tests only.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvon::testing_support {

class ReplyDroppingProxy {
 public:
  // Listens on a free loopback port (`port`) and forwards to the upstream.
  ReplyDroppingProxy(std::string upstream_host, int upstream_port);
  ~ReplyDroppingProxy();
  ReplyDroppingProxy(const ReplyDroppingProxy&) = delete;
  ReplyDroppingProxy& operator=(const ReplyDroppingProxy&) = delete;

  // The answer to the next request that carries `marker` is dropped; with
  // `then_refuse`, new connections are closed at once from then on.
  void arm(std::string marker, bool then_refuse = false) {
    marker_ = std::move(marker);
    refuse_after_ = then_refuse;
    armed_ = true;
  }
  // Takes new connections again.
  void admit() { refusing_ = false; }
  bool fired() const { return fired_; }

  int port = 0;

 private:
  void accept_loop();
  void pump(int client, int up);

  std::string host_;
  int port_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::atomic<bool> refuse_after_{false};
  std::atomic<bool> refusing_{false};
  std::string marker_;
};

}  // namespace tarvon::testing_support

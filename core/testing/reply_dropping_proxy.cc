/*
 * Relays TCP between clients on a loopback port and an upstream server, and can lose one reply on
 * purpose. One thread accepts connections and starts a pump thread for each. When a pump sees the
 * marker while armed, it still forwards the request, then discards the next bytes from upstream
 * and closes both sides, so the client cannot tell whether its request took effect.
 */
#include "core/testing/reply_dropping_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace tarvon::testing_support {

ReplyDroppingProxy::ReplyDroppingProxy(std::string upstream_host, int upstream_port)
    : host_(std::move(upstream_host)), port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left at 0 in the bind, so the kernel picks a free one and getsockname reads it
  // back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "the proxy could not listen";
    return;
  }
  port = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ReplyDroppingProxy::~ReplyDroppingProxy() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The acceptor is joined first because it alone adds to pumps_; after that the vector can be
  // walked without a race.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : pumps_) t.join();
}

void ReplyDroppingProxy::accept_loop() {
  while (!stop_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    if (refusing_) {
      ::close(client);
      continue;
    }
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

void ReplyDroppingProxy::pump(int client, int up) {
  bool dropping = false;
  char buf[65536];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    // The 100 ms limit lets an idle pump notice stop_, so the destructor's join can finish.
    if (::poll(p, 2, 100) <= 0) continue;
    // Hangups and errors count too: the read then returns 0 or less and ends the pump.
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
        // Set before the sockets close, so a client that reconnects on seeing the break is already
        // turned away.
        if (refuse_after_) refusing_ = true;
        fired_ = true;
        break;
      }
      if (::write(client, buf, static_cast<size_t>(n)) != n) break;
    }
  }
  ::close(client);
  ::close(up);
}

}  // namespace tarvon::testing_support

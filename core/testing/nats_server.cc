/*
 * Runs a private nats-server process on loopback. The constructor picks two ports and writes the
 * configuration file, start() launches the process with it and waits for both ports, and stop() or
 * the destructor ends it. Ports and file are settled at construction, so a restarted server comes
 * back at the same address.
 */
#include "core/testing/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/testing/stopped_process.h"

namespace tarvon::testing_support {

namespace {

// A completed TCP connect is the whole test; the connection is closed at once with nothing sent.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The port left at zero in the bind makes the kernel choose a free one, which getsockname then
// reads back.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

OwnNatsServer::OwnNatsServer(bool jetstream, std::string config)
    : port_(free_loopback_port()), monitor_(free_loopback_port()) {
  const std::string& dir = process_.dir();
  std::ofstream conf(dir + "/server.conf");
  conf << "host: 127.0.0.1\nport: " << port_ << "\nhttp_port: " << monitor_ << "\n";
  if (jetstream) conf << "jetstream { store_dir: \"" << dir << "/js\" }\n";
  conf << config << "\n";
}

OwnNatsServer::~OwnNatsServer() { stop(); }

bool OwnNatsServer::start() {
  if (process_.running()) return true;
  const std::string& dir = process_.dir();
  // Ready needs the client port and the monitoring port both accepting, so a test may use either
  // straight after start().
  return process_.start({"nats-server", "-c", dir + "/server.conf", "-l", dir + "/server.log"},
                        [this] { return accepts(port_) && accepts(monitor_); }, 200,
                        std::chrono::milliseconds(25)) == ServerProcess::Start::Ready;
}

void OwnNatsServer::stop() { process_.stop(SIGTERM); }

bool OwnNatsServer::pause() { return process_.running() && stop_process(process_.pid()); }

void OwnNatsServer::resume() {
  if (process_.running()) kill(process_.pid(), SIGCONT);
}

std::string http_get_loopback(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  // An HTTP/1.0 request without keep-alive has the server close the connection after its response,
  // which is what ends the read loop below.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, request.data(), request.size()) < 0) {
    close(fd);
    return "";
  }
  std::string response;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
  close(fd);
  // The body starts four bytes past the blank line's match: in "HTTP/1.0 200 OK\r\n\r\nok" the
  // match is at 15 and the body at 19. The status is not looked at, so an error page's body is
  // returned too.
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace tarvon::testing_support

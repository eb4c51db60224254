// NATS servers for the tests: the shared one that scripts/test-services.sh
// starts (TARVON_TEST_NATS_URL, with JetStream), and servers a test runs on
// its own (to stop, restart or configure them), each a nats-server process
// on free loopback ports that the test kills when it ends. Tests only.
#pragma once

#include <cstdint>
#include <string>

#include "core/testing/server_process.h"
#include "core/testing/test_support.h"

namespace tarvon::testing_support {

inline std::string nats_test_url() { return test_server_url("TARVON_TEST_NATS_URL"); }

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();

class OwnNatsServer {
 public:
  // `config` is added to the server's configuration file (e.g.
  // "max_payload: 2048"); jetstream keeps its store in a temp directory.
  explicit OwnNatsServer(bool jetstream = false, std::string config = "");
  ~OwnNatsServer();
  OwnNatsServer(const OwnNatsServer&) = delete;
  OwnNatsServer& operator=(const OwnNatsServer&) = delete;

  // Starts on the same ports as before; true once it accepts connections.
  bool start();
  // SIGTERM, and waits for the process to end.
  void stop();
  // SIGSTOP / SIGCONT: the server keeps its connections but answers nothing.
  // pause returns once every thread of the server has stopped.
  bool pause();
  void resume();

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int monitor_port() const { return monitor_; }

 private:
  int port_;
  int monitor_;
  ServerProcess process_{"tarvon-nats-"};
};

// The body of an HTTP GET to 127.0.0.1:port, or empty.
std::string http_get_loopback(int port, const std::string& path);

}  // namespace tarvon::testing_support

// Skips locally, fails where servers are required, when the NATS test server
// is not configured.
#define TARVON_REQUIRE_NATS_URL() TARVON_REQUIRE_TEST_SERVER("TARVON_TEST_NATS_URL")

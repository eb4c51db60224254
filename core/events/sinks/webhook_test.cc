/*
 * Checks the two helper functions by value, then drives the real client over sockets against a
 * small server on the loopback interface. Each client test starts its server first, because the
 * URL needs the port the kernel chose, and then builds a client with its own policy and, where
 * names matter, its own lookup function. Results are judged from both ends: what post returns, and
 * how many lookups or connections were counted.
 */
#include "core/events/sinks/webhook.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tarvon {
namespace {

TEST(WebhookSinkTest, BearerHeaderValueTakesVisibleAsciiAndTabsOnly) {
  EXPECT_EQ(bearer_header_value("abc.DEF-123"), "Bearer abc.DEF-123");
  // Nothing is trimmed: a token of three spaces gives four after "Bearer", the first being the
  // separator.
  EXPECT_EQ(bearer_header_value("   "), "Bearer    ");
  EXPECT_EQ(bearer_header_value("a\tb"), "Bearer a\tb");
  EXPECT_EQ(bearer_header_value("a\nb"), std::nullopt);
  EXPECT_EQ(bearer_header_value("a\rb"), std::nullopt);
  EXPECT_EQ(bearer_header_value("a\x7f"), std::nullopt);
  // The length 3 keeps the NUL in the string; built from the literal alone it would end after "a",
  // which is accepted.
  EXPECT_EQ(bearer_header_value(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(bearer_header_value("caf\xc3\xa9"), std::nullopt);
}

TEST(WebhookSinkTest, SignatureIsHmacSha256OverTimestampDotBody) {
  // HMAC-SHA256 with key "key" over "1700000000000.{}", as any receiver computes it.
  // The digest Python's hmac module gives for key "key" and message "1700000000000.{}".
  EXPECT_EQ(webhook_signature("key", "1700000000000", "{}"),
            "v1=36a72f4525d3323bd0f238fe82098164fb77b1e42288ff8e07b074c686178ad3");
  // Only the timestamp's last digit differs, so equal signatures would mean it was left out of the
  // signed text.
  EXPECT_NE(webhook_signature("key", "1700000000001", "{}"), webhook_signature("key", "1700000000000", "{}"));
}

TEST(WebhookSinkTest, StructuredModeRefusesABatchOfSeveralEvents) {
  HttpSinkConfig config;
  config.name = "hook";
  config.url = "http://127.0.0.1:9/x";
  config.allow = {"127.0.0.1"};
  config.allow_loopback = true;
  auto sink = HttpSink::create(config, "/tarvon");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto e = std::make_shared<const JobEvent>(JobEvent::make(JobEventKind::Completed, "j", std::nullopt, "q", "t"));
  EXPECT_EQ((*sink)->deliver({e, e}),
            DeliveryOutcome::rejected("structured mode sends one event per request, got 2"));
}

// A loopback server that answers every request with `response` and counts
// the connections it accepted.
class TinyServer {
 public:
  explicit TinyServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, so the kernel picks a free one and getsockname has to read it
    // back. EXPECT is used because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so that serve finds the socket already listening; a client that connects
    // sooner waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A std::thread destroyed while joinable ends the program, and serve uses the members, so they
    // must outlive it.
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  // Takes one connection at a time and closes it after one response, so a further request needs a
  // new connection.
  void serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      accepted_.fetch_add(1);
      std::string got;
      char buf[4096];
      // npos means that the end of the headers has not been seen yet, so reading goes on.
      size_t need = std::string::npos;
      while (need == std::string::npos || got.size() < need) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const size_t cl = got.find("Content-Length: ");
          // With the blank line found at offset 150 and "Content-Length: 2", need is 150 + 4 + 2 =
          // 156. The 16 skips the header's name, colon and space; without that header the request
          // ends at the blank line.
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16)));
        }
      }
      (void)!::write(conn, response_.data(), response_.size());
      ::close(conn);
    }
  }

  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

SharedOutboundPolicy policy(const char* allow, bool allow_loopback) {
  return std::make_shared<const OutboundPolicy>(OutboundPolicy{*Allowlist::parse(allow), allow_loopback});
}

ParsedUrl url(const std::string& text) { return *parse_url(text); }

// The client reaches a name only at the addresses its own resolver accepted:
// "hooks.test" exists in no DNS, so a delivery that arrives was pinned.
TEST(WebhookClientTest, NamesAreReachedOnlyThroughTheResolversAnswer) {
  TinyServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  std::atomic<int> lookups{0};
  // ".test" admits both names used below and the flag admits loopback, so only the address the
  // lookup returns separates success from refusal.
  auto client = build_http_client(policy(".test", true), std::chrono::milliseconds(5000),
                                  [&](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
                                    lookups.fetch_add(1);
                                    if (host == "hooks.test") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
                                    return std::vector<IpAddress>{*IpAddress::parse("169.254.169.254")};
                                  });
  ASSERT_TRUE(client.has_value());
  const std::string port = std::to_string(server.port());
  const auto ok = (*client)->post(url("http://hooks.test:" + port + "/x?token=t"), {}, "{}", std::chrono::seconds(5));
  EXPECT_EQ(ok.status, 204) << ok.error;
  const auto again = (*client)->post(url("http://hooks.test:" + port + "/x"), {}, "{}", std::chrono::seconds(5));
  EXPECT_EQ(again.status, 204) << again.error;
  EXPECT_EQ(lookups.load(), 2);  // no cache: every delivery resolves again

  const auto meta = (*client)->post(url("http://meta.test:" + port + "/x"), {}, "{}", std::chrono::seconds(5));
  EXPECT_FALSE(meta.status.has_value());
  // The words before the first colon are libcurl's own text for the error, so this match also
  // depends on the wording of the libcurl in use.
  EXPECT_EQ(meta.error,
            "Couldn't resolve host name: host 'meta.test' resolves to 169.254.169.254, which is never a valid "
            "destination");
}

// A literal the policy does not allow is refused at the socket, should a
// caller ever get one past the URL check.
TEST(WebhookClientTest, TheSocketCheckRefusesAddressesTheDeliveryDidNotAccept) {
  TinyServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  auto client = build_http_client(policy("10.0.0.0/8", true), std::chrono::milliseconds(5000));
  ASSERT_TRUE(client.has_value());
  const auto refused = (*client)->post(url("http://127.0.0.1:" + std::to_string(server.port()) + "/x"), {}, "{}",
                                       std::chrono::seconds(5));
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.error, "Couldn't connect to server: connecting to 127.0.0.1 is refused by the outbound policy");
  // The server is listening, so a count of zero shows that the refusal came before any connection,
  // not from a closed port.
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace tarvon

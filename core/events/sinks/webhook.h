// HttpSink: the event sink of kind "http". It posts job events as
// CloudEvents 1.0 JSON to one configured URL, one event per request
// ("application/cloudevents+json") or, when the sink's max_batch is above 1,
// a JSON array of them ("application/cloudevents-batch+json"), with an
// optional bearer token and an optional HMAC-SHA256 signature over
// timestamp "." body, and answers delivered, retryable or rejected:
//
//   2xx                    delivered
//   408, 429, 5xx          retryable, "HTTP {status}"
//   any other status       rejected, "HTTP {status}" (3xx included: redirects are never followed)
//   transport failure      retryable, the client's text (resolution, connect, TLS, time limit)
//
// Only hosts the sink's outbound policy admits are reached (policy.h), and
// names are resolved only by the sink's PolicyResolver: its accepted
// addresses are pinned for the client for each delivery, and a socket check
// refuses any other address the client might try. No proxy (the
// environment's proxy variables are ignored), no cookies, no redirects, no
// retries of the client's own, TLS always verified against the system's
// trust store. The response body is never read or kept.
//
// The token and the signing key are read from the environment when the sink
// is built and appear in no reason or message; the key's bytes are wiped
// when the sink goes. Reasons and messages name the host, never the URL's
// path or query.
//
// Built on the thread that starts the worker; afterwards used only by its
// own delivery thread (one curl handle, reused across deliveries so that
// connections are kept).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/events_config.h"
#include "core/events/outbound/policy.h"
#include "core/events/outbound/resolver.h"
#include "core/events/sink.h"

namespace tarvon {

// "Bearer " + token when every byte is visible ASCII (32 to 126) or a tab;
// nullopt otherwise.
std::optional<std::string> bearer_header_value(std::string_view token);

// "v1=" and the lower-case hex HMAC-SHA256 of `secret` over
// timestamp "." body; nullopt when it cannot be formed.
std::optional<std::string> webhook_signature(std::string_view secret, std::string_view timestamp,
                                             std::string_view body);

class HttpClient;

// The client of one sink, over its policy: a curl handle set up once (no
// redirects, no proxy, http and https only, TLS verified, the connect time
// limit), whose names only `lookup` resolves, through a PolicyResolver.
// ClientBuild when curl cannot be set up.
std::expected<std::unique_ptr<HttpClient>, HttpSinkError> build_http_client(
    SharedOutboundPolicy policy, std::chrono::milliseconds connect_timeout, LookupFn lookup = system_lookup);

// The HTTP client of one sink: a curl handle set up once, and the resolver.
// Used by one thread at a time.
class HttpClient {
 public:
  struct Result {
    std::optional<long> status;  // the final response's status
    std::string error;           // when there is no status: the transport failure
  };

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST `body` with `headers` ("Name: value") to `url`, within `timeout`
  // on the whole request (name resolution and connect within the client's
  // connect time limit too).
  Result post(const ParsedUrl& url, const std::vector<std::string>& headers, const std::string& body,
              std::chrono::milliseconds timeout);

 private:
  friend std::expected<std::unique_ptr<HttpClient>, HttpSinkError> build_http_client(
      SharedOutboundPolicy policy, std::chrono::milliseconds connect_timeout, LookupFn lookup);
  HttpClient(SharedOutboundPolicy policy, std::chrono::milliseconds connect_timeout, LookupFn lookup);
  friend struct HttpClientAccess;  // the socket check curl calls

  SharedOutboundPolicy policy_;
  std::chrono::milliseconds connect_timeout_;
  PolicyResolver resolver_;
  void* curl_ = nullptr;  // CURL*
  std::vector<IpAddress> accepted_;  // the addresses this delivery may connect to
  std::string refused_;              // the socket check's refusal during this delivery
};

class HttpSink final : public EventSink {
 public:
  // The sink, or SinkBuild with the sink's name and the first failure of:
  // the allowlist, the client, the URL, the bearer token variable and its
  // header form, the signing key variable. Connects nowhere.
  static std::expected<std::unique_ptr<HttpSink>, EventsConfigError> create(const HttpSinkConfig& config,
                                                                            std::string source);
  ~HttpSink() override;

  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override;

 private:
  HttpSink() = default;

  std::string source_;
  std::unique_ptr<HttpClient> client_;
  ParsedUrl url_;
  std::optional<std::string> bearer_token_;
  std::optional<std::string> hmac_secret_;
  std::chrono::milliseconds timeout_{0};
  bool include_payload_ = false;
  bool batch_ = false;
};

}  // namespace tarvon

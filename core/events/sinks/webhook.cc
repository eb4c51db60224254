#include "core/events/sinks/webhook.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base/clock.h"
#include "core/base/utf8_chars.h"
#include "core/events/cloud_event.h"

namespace tarvon {

namespace {

constexpr size_t kErrorBufferSize = CURL_ERROR_SIZE;

// The value of the variable an "_env" key names: unset, empty or not UTF-8
// refuses it; a value of only white space is kept as it is.
std::expected<std::string, std::string> read_env(std::string_view key, const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0' || !is_well_formed_utf8(value)) {
    return std::unexpected(std::string(key) + " names '" + variable + "', which is unset or empty");
  }
  return std::string(value);
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Frees a header or resolve list, wiping each entry first: header lists
// carry the token and the signature.
void free_wiped(curl_slist* list) {
  for (curl_slist* it = list; it != nullptr; it = it->next) {
    if (it->data != nullptr) OPENSSL_cleanse(it->data, std::strlen(it->data));
  }
  curl_slist_free_all(list);
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

CURL* handle(void* p) { return static_cast<CURL*>(p); }

long clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<int64_t>(ms.count(), 1, int64_t{1} << 40));
}

std::string curl_failure(CURLcode rc, const char* detail) {
  std::string out = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    std::string d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (!d.empty() && d != out) out += ": " + d;
  }
  return out;
}

}  // namespace

std::optional<std::string> bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 32 && c <= 126))) {
      wipe(value);
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::string> webhook_signature(std::string_view secret, std::string_view timestamp,
                                             std::string_view body) {
  std::string message;
  message.reserve(timestamp.size() + 1 + body.size());
  message.append(timestamp).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char* ok = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  if (ok == nullptr || len != 32) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string out = "v1=";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// The socket check: curl asks it for every socket it opens, and it opens one
// only to an address this delivery accepted (the URL's allowed literal, or
// an address the resolver accepted), whatever host curl thinks it reaches.
struct HttpClientAccess {
  static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<HttpClient*>(clientp);
    IpAddress a;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, 4);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, 16);
    } else {
      self->refused_ = "a socket of address family " + std::to_string(address->family) +
                       " is refused by the outbound policy";
      return CURL_SOCKET_BAD;
    }
    const IpAddress wanted = a.canonical();
    const bool accepted = std::any_of(self->accepted_.begin(), self->accepted_.end(),
                                      [&](const IpAddress& ok) { return ok.canonical() == wanted; });
    if (purpose != CURLSOCKTYPE_IPCXN || !accepted) {
      self->refused_ = "connecting to " + address_text(a) + " is refused by the outbound policy";
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
  }
};

HttpClient::HttpClient(SharedOutboundPolicy policy, std::chrono::milliseconds connect_timeout, LookupFn lookup)
    : policy_(policy), connect_timeout_(connect_timeout), resolver_(std::move(policy), std::move(lookup)) {}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(handle(curl_));
}

std::expected<std::unique_ptr<HttpClient>, HttpSinkError> build_http_client(SharedOutboundPolicy policy,
                                                                           std::chrono::milliseconds connect_timeout,
                                                                           LookupFn lookup) {
  using K = HttpSinkError::Kind;
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(HttpSinkError(K::ClientBuild, curl_easy_strerror(global)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(HttpSinkError(K::ClientBuild, "libcurl was built without TLS"));
  }

  std::unique_ptr<HttpClient> client(new HttpClient(std::move(policy), connect_timeout, std::move(lookup)));
  client->curl_ = curl_easy_init();
  if (client->curl_ == nullptr) return std::unexpected(HttpSinkError(K::ClientBuild, "curl_easy_init failed"));
  CURL* c = handle(client->curl_);
  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_MAXREDIRS, 0L);
  set(CURLOPT_PROXY, "");  // no proxy, and none taken from the environment
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_POST, 1L);
  set(CURLOPT_WRITEFUNCTION, &discard_body);
  set(CURLOPT_OPENSOCKETFUNCTION, &HttpClientAccess::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(client.get()));
  set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(connect_timeout));
  if (rc != CURLE_OK) return std::unexpected(HttpSinkError(K::ClientBuild, curl_easy_strerror(rc)));
  return client;
}

HttpClient::Result HttpClient::post(const ParsedUrl& url, const std::vector<std::string>& headers,
                                    const std::string& body, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto connect_deadline = start + connect_timeout_;
  const auto total_deadline = start + timeout;
  accepted_.clear();
  refused_.clear();

  curl_slist* pinned = nullptr;
  const std::string host_port = url.host + ":" + std::to_string(url.effective_port());
  if (url.host_kind == ParsedUrl::HostKind::Name) {
    const auto answer = resolver_.resolve(url.host, std::min(connect_deadline, total_deadline));
    if (!answer) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return {std::nullopt, curl_failure(CURLE_OPERATION_TIMEDOUT, ("Resolving '" + url.host + "' timed out after " +
                                                                    std::to_string(waited.count()) + " milliseconds")
                                                                       .c_str())};
    }
    if (!answer->has_value()) {
      return {std::nullopt, curl_failure(CURLE_COULDNT_RESOLVE_HOST, answer->error().text().c_str())};
    }
    accepted_ = **answer;
    std::string entry = host_port + ":";
    for (size_t i = 0; i < accepted_.size(); ++i) {
      if (i > 0) entry += ",";
      entry += accepted_[i].v6 ? "[" + address_text(accepted_[i]) + "]" : address_text(accepted_[i]);
    }
    pinned = curl_slist_append(pinned, ("-" + host_port).c_str());
    pinned = curl_slist_append(pinned, entry.c_str());
  } else if (url.address && address_allowed(*policy_, *url.address)) {
    accepted_.push_back(*url.address);
  }

  curl_slist* header_list = nullptr;
  for (const std::string& h : headers) header_list = curl_slist_append(header_list, h.c_str());
  // curl would add "Accept: */*" to every request and "Expect: 100-continue"
  // to large bodies; a header named with nothing after its colon is one curl
  // leaves out, so the request carries the sink's own headers alone.
  header_list = curl_slist_append(header_list, "Accept:");
  header_list = curl_slist_append(header_list, "Expect:");

  char error_buffer[kErrorBufferSize] = {0};
  const auto now = Clock::now();
  CURL* c = handle(curl_);
  const std::string target = url.request_url();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_RESOLVE, pinned);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - now)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(total_deadline - now)));
  const CURLcode rc = curl_easy_perform(c);

  Result result;
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
  } else if (!refused_.empty()) {
    result.error = curl_failure(rc, refused_.c_str());
  } else {
    result.error = curl_failure(rc, error_buffer);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  free_wiped(header_list);
  free_wiped(pinned);
  return result;
}

std::expected<std::unique_ptr<HttpSink>, EventsConfigError> HttpSink::create(const HttpSinkConfig& config,
                                                                            std::string source) {
  const auto fail = [&](std::string message) {
    return std::unexpected(EventsConfigError::sink_build(config.name, std::move(message)));
  };
  std::string joined;
  for (size_t i = 0; i < config.allow.size(); ++i) {
    if (i > 0) joined += ",";
    joined += config.allow[i];
  }
  auto allowlist = Allowlist::parse(joined);
  if (!allowlist) return fail("allow: " + allowlist.error().text());
  auto policy = std::make_shared<const OutboundPolicy>(OutboundPolicy{std::move(*allowlist), config.allow_loopback});

  const auto ms = [](uint64_t v) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(v, uint64_t{1} << 40)));
  };
  auto client = build_http_client(policy, ms(config.connect_timeout_ms));
  if (!client) return fail(client.error().text());
  auto url = validate_sink_url(config.url, *policy);
  if (!url) return fail(url.error().text());

  std::unique_ptr<HttpSink> sink(new HttpSink());
  if (config.bearer_token_env) {
    auto token = read_env("bearer_token_env", *config.bearer_token_env);
    if (!token) return fail(token.error());
    auto header = bearer_header_value(*token);
    if (!header) {
      wipe(*token);
      return fail("bearer token is not a valid header value");
    }
    wipe(*header);
    sink->bearer_token_ = std::move(*token);
  }
  if (config.hmac_secret_env) {
    auto secret = read_env("hmac_secret_env", *config.hmac_secret_env);
    if (!secret) return fail(secret.error());
    sink->hmac_secret_ = std::move(*secret);
  }
  sink->source_ = std::move(source);
  sink->client_ = std::move(*client);
  sink->url_ = std::move(*url);
  sink->timeout_ = ms(config.timeout_ms);
  sink->include_payload_ = config.include_payload;
  sink->batch_ = config.delivery.max_batch > 1;
  return sink;
}

HttpSink::~HttpSink() {
  if (bearer_token_) wipe(*bearer_token_);
  if (hmac_secret_) wipe(*hmac_secret_);
}

DeliveryOutcome HttpSink::deliver(const std::vector<SharedJobEvent>& events) {
  nlohmann::json document;
  const char* content_type;
  if (batch_) {
    document = nlohmann::json::array();
    for (const SharedJobEvent& e : events) document.push_back(build_cloud_event(*e, source_, include_payload_));
    content_type = "Content-Type: application/cloudevents-batch+json";
  } else {
    if (events.size() != 1) {
      return DeliveryOutcome::rejected("structured mode sends one event per request, got " +
                                       std::to_string(events.size()));
    }
    document = build_cloud_event(*events.front(), source_, include_payload_);
    content_type = "Content-Type: application/cloudevents+json";
  }
  const std::string body = cloud_event_text(document);

  std::vector<std::string> headers{content_type};
  if (bearer_token_) {
    auto value = bearer_header_value(*bearer_token_);
    if (!value) return DeliveryOutcome::rejected("bearer token is not a valid header");
    headers.push_back("Authorization: " + *value);
    wipe(*value);
  }
  if (hmac_secret_) {
    // A fresh time stamp and signature on every attempt: a retried delivery
    // is signed anew.
    const std::string timestamp = std::to_string(now_unix_ms());
    auto signature = webhook_signature(*hmac_secret_, timestamp, body);
    if (!signature) return DeliveryOutcome::rejected("could not sign the request");
    headers.push_back("x-tarvon-event-timestamp: " + timestamp);
    headers.push_back("x-tarvon-event-signature: " + *signature);
  }

  const HttpClient::Result result = client_->post(url_, headers, body, timeout_);
  for (std::string& h : headers) wipe(h);
  if (!result.status) return DeliveryOutcome::retryable(result.error);
  const long status = *result.status;
  if (status >= 200 && status <= 299) return DeliveryOutcome::delivered();
  const std::string reason = "HTTP " + std::to_string(status);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return DeliveryOutcome::retryable(reason);
  return DeliveryOutcome::rejected(reason);
}

}  // namespace tarvon

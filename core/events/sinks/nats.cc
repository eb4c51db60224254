#include "core/events/sinks/nats.h"

#include <nats/nats.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/attach/tls_config.h"
#include "core/base/deadline.h"
#include "core/base/log.h"
#include "core/base/utf8_chars.h"
#include "core/events/cloud_event.h"
#include "core/events/hub.h"

namespace tarvon {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kConnectionName = "tarvon-events";
constexpr const char* kContentType = "application/cloudevents+json";

// One delivery's budget: every client call gets what is left of it.
struct Deadline {
  Steady::time_point at;
  int64_t left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Steady::now()).count();
    return left < 1 ? 1 : left;
  }
  bool passed() const { return Steady::now() >= at; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A value the rule of the events configuration accepts: set, UTF-8 (the
// environment is bytes; a value that is not UTF-8 counts as unset) and not
// only white space.
std::optional<std::string> nats_read_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (trim(value).empty()) return std::nullopt;
  if (!is_well_formed_utf8(value)) return std::nullopt;
  return value;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 0 && n <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool valid_host_port(std::string_view hp) {
  if (hp.empty()) return false;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    auto rest = hp.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
  }
  auto colon = hp.rfind(':');
  std::string_view host = colon == std::string_view::npos ? hp : hp.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (is_space(c) || c == '/' || c == '@' || c == ':' || c == '?' || c == '#') return false;
  }
  return colon == std::string_view::npos || valid_port(hp.substr(colon + 1));
}

struct ServerParts {
  std::string scheme;
  std::string host;
  bool password = false;
};

// A server address as the client takes it; nothing when it is none.
std::optional<ServerParts> split_server(std::string_view url) {
  ServerParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  parts.scheme = std::string(url.substr(0, sep));
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.scheme != "nats" && parts.scheme != "tls") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return std::nullopt;  // a path is not a server address
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    parts.password = user.find(':') != std::string_view::npos;
    rest = rest.substr(at + 1);
  }
  if (!valid_host_port(rest)) return std::nullopt;
  std::string_view host = rest;
  if (host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  parts.host = std::string(host);
  return parts;
}

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The ascending-order text of the client's description of a status.
std::string status_text(int status) { return natsStatus_GetText(static_cast<natsStatus>(status)); }

std::string js_error_text(int status, int js_code) {
  switch (js_code) {
    case JSStreamNotFoundErr:
      return "stream not found";
    case JSStreamWrongLastMsgIDErr:
      return "wrong last msg ID";
    case JSStreamWrongLastSequenceErr:
      return "wrong last sequence";
    case JSStreamMessageExceedsMaximumErr:
      return "message size exceeds maximum allowed";
    default:
      break;
  }
  if (status == NATS_ERR && js_code != 0) return "jetstream error " + std::to_string(js_code);
  return status_text(status);
}

std::string did_not_answer(uint64_t timeout_ms) {
  return "nats did not answer within " + std::to_string(timeout_ms) + " ms";
}

// The closure of the credentials callbacks: the sink's credentials, which
// outlive its client.
natsStatus answer_jwt(char** jwt, char** custom_error, void* closure) {
  (void)custom_error;
  const auto* creds = static_cast<const NatsCredentials*>(closure);
  *jwt = strdup(creds->jwt.c_str());
  return *jwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
}

natsStatus answer_signature(char** custom_error, unsigned char** signature, int* length, const char* nonce,
                            void* closure) {
  (void)custom_error;
  const auto* creds = static_cast<const NatsCredentials*>(closure);
  return nats_Sign(creds->seed.c_str(), nonce, signature, length);
}

struct OptionsGuard {
  natsOptions* opts = nullptr;
  ~OptionsGuard() { natsOptions_Destroy(opts); }
};

struct MsgGuard {
  natsMsg* msg = nullptr;
  ~MsgGuard() { natsMsg_Destroy(msg); }
};

}  // namespace

// The outcomes of the current JetStream batch, filled by the client's
// callback thread: each message's index until its acknowledgement (or
// failure) arrives. It lives as long as the client, so that a late answer
// to an abandoned batch finds its message unknown and only frees it (a
// message still alive cannot share its address with one of a later batch).
// Outside the anonymous namespace: NatsSink::Client holds one.
struct JsBatch {
  std::mutex mu;
  std::unordered_map<natsMsg*, size_t> index;
  std::vector<int> status;   // -1 pending, NATS_OK or the failure
  std::vector<int> js_code;  // the server's error code of a failure
};

namespace {

void on_js_ack(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure) {
  (void)js;
  auto* batch = static_cast<JsBatch*>(closure);
  {
    std::lock_guard lock(batch->mu);
    auto it = batch->index.find(msg);
    if (it != batch->index.end()) {
      size_t i = it->second;
      batch->index.erase(it);
      if (ack != nullptr || err == nullptr) {
        batch->status[i] = NATS_OK;
      } else {
        batch->status[i] = err->Err == NATS_OK ? NATS_ERR : err->Err;
        batch->js_code[i] = static_cast<int>(err->ErrCode);
      }
    }
  }
  natsMsg_Destroy(msg);
}

// Ends a JetStream context whose acknowledgements may still be pending: the
// pending messages are taken back first, so that no callback can reach the
// batch after this returns.
void end_js(jsCtx* js) {
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
  jsCtx_Destroy(js);
}

}  // namespace

struct NatsSink::Client {
  natsConnection* conn = nullptr;
  JsBatch acks;
  ~Client() { natsConnection_Destroy(conn); }
};

std::optional<NatsCredentials> parse_nats_credentials(std::string_view text) {
  // Blocks are framed by lines of three or more dashes at both ends
  // ("-----BEGIN NATS USER JWT-----" ... "------END NATS USER JWT------");
  // the text between a frame's opening and closing line is the block.
  std::vector<std::string> blocks;
  bool inside = false;
  std::string current;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    bool frame = line.size() >= 6 && line.substr(0, 3) == "---" && line.substr(line.size() - 3) == "---";
    if (frame) {
      if (inside) {
        blocks.push_back(current);
        current.clear();
      }
      inside = !inside;
      if (blocks.size() == 2) break;
      continue;
    }
    if (inside) current += line;
  }
  if (blocks.size() < 2 || blocks[0].empty() || blocks[1].empty()) return std::nullopt;
  NatsCredentials creds{blocks[0], blocks[1]};
  // The seed must be one the client can sign with (the client decodes keys
  // only once it is initialised; opening it again is a no-op).
  if (nats_Open(-1) != NATS_OK) return std::nullopt;
  unsigned char* signature = nullptr;
  int length = 0;
  natsStatus s = nats_Sign(creds.seed.c_str(), "tarvon", &signature, &length);
  free(signature);
  if (s != NATS_OK) return std::nullopt;
  return creds;
}

std::optional<std::vector<std::string>> parse_nats_servers(std::string_view value) {
  std::vector<std::string> servers;
  size_t pos = 0;
  while (true) {
    size_t comma = value.find(',', pos);
    std::string_view piece = trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    std::string url = piece.find("://") == std::string_view::npos ? "nats://" + std::string(piece) : std::string(piece);
    if (piece.empty() || !split_server(url)) return std::nullopt;
    servers.push_back(std::move(url));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return servers;
}

NatsMessage nats_message(const JobEvent& event, const SubjectTemplate& subject, std::string_view source,
                         bool include_payload) {
  return NatsMessage{subject.render(event), cloud_event_id(event),
                     cloud_event_text(build_cloud_event(event, source, include_payload))};
}

DeliveryOutcome nats_failure_outcome(NatsStep step, int status, int js_error_code) {
  switch (step) {
    case NatsStep::Connect:
      switch (status) {
        case NATS_ADDRESS_MISSING:
        case NATS_INVALID_ARG:
        case NATS_CONNECTION_AUTH_FAILED:
        case NATS_NOT_PERMITTED:
        case NATS_SSL_ERROR:
        case NATS_SECURE_CONNECTION_WANTED:
        case NATS_SECURE_CONNECTION_REQUIRED:
          return DeliveryOutcome::rejected("nats refused to connect: " + status_text(status));
        default:  // name resolution, time-out, I/O, no server left, reconnects spent
          return DeliveryOutcome::retryable("nats unreachable: " + status_text(status));
      }
    case NatsStep::CorePublish:
      if (status == NATS_MAX_PAYLOAD || status == NATS_INVALID_SUBJECT) {
        return DeliveryOutcome::rejected("nats refused the message: " + status_text(status));
      }
      return DeliveryOutcome::retryable("nats publish failed: " + status_text(status));
    case NatsStep::Flush:
      return DeliveryOutcome::retryable("nats flush failed");
    case NatsStep::JetStream:
      switch (status) {
        case NATS_TIMEOUT:                  // no acknowledgement in time, or pending acknowledgements at the limit
        case NATS_IO_ERROR:                 // broken pipe
        case NATS_CONNECTION_CLOSED:
        case NATS_CONNECTION_DISCONNECTED:
        case NATS_STALE_CONNECTION:
          return DeliveryOutcome::retryable("jetstream publish failed: " + js_error_text(status, js_error_code));
        default:  // no stream, wrong last id or sequence, payload too big, any other refusal
          return DeliveryOutcome::rejected("jetstream refused the message: " + js_error_text(status, js_error_code));
      }
  }
  return DeliveryOutcome::rejected("nats refused the message");
}

std::expected<std::unique_ptr<NatsSink>, EventsConfigError> build_nats_sink_with(const NatsSinkConfig& config,
                                                                                 const std::string& source,
                                                                                 NatsClientKnobs knobs) {
  auto fail = [&](std::string message) {
    return std::unexpected(EventsConfigError::sink_build(config.name, std::move(message)));
  };
  auto url = nats_read_env(config.url_env);
  if (!url) return fail("url_env names '" + config.url_env + "', which is unset or empty");
  auto servers = parse_nats_servers(*url);
  if (!servers) return fail("url is not a usable NATS server URL or comma-separated list");
  std::optional<NatsCredentials> credentials;
  if (config.credentials_env) {
    auto text = nats_read_env(*config.credentials_env);
    if (!text) return fail("credentials_env names '" + *config.credentials_env + "', which is unset or empty");
    credentials = parse_nats_credentials(*text);
    if (!credentials) return fail("credentials are not a valid .creds file");
  }
  auto subject = SubjectTemplate::parse(config.subject);
  if (!subject) return fail(subject.error());
  auto tls = load_ca_certificates(config.ca_file);
  if (!tls) return fail(tls.error());

  std::unique_ptr<NatsSink> sink(new NatsSink());
  sink->servers_ = std::move(*servers);
  sink->ca_file_ = config.ca_file;
  sink->credentials_ = std::move(credentials);
  sink->subject_ = std::move(*subject);
  sink->source_ = source;
  sink->timeout_ms_ = config.timeout_ms;
  sink->mode_ = config.mode;
  sink->include_payload_ = config.include_payload;
  sink->knobs_ = knobs;
  for (const auto& server : sink->servers_) {
    auto parts = split_server(server);
    if (parts && parts->password && parts->scheme == "nats" && !loopback_host(parts->host)) {
      log_warn(kEventsHubLogTarget, "[tarvon] events sink '" + config.name +
                                        "': the NATS password travels unencrypted over plain nats://; use tls:// "
                                        "or reach the server through a private network");
      break;
    }
  }
  return sink;
}

SinkBuildResult build_nats_sink(const NatsSinkConfig& config, const std::string& source) {
  auto sink = build_nats_sink_with(config, source, {});
  if (!sink) return std::unexpected(sink.error());
  return std::unique_ptr<EventSink>(std::move(*sink));
}

NatsSink::~NatsSink() { client_.reset(); }

bool NatsSink::has_client() const { return client_ != nullptr; }

bool NatsSink::client_closed() const { return client_ && natsConnection_IsClosed(client_->conn); }

DeliveryOutcome NatsSink::deliver(const std::vector<SharedJobEvent>& events) {
  // A budget too long for the clock ends at the clock's last instant.
  const Deadline deadline{
      deadline_after(std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(timeout_ms_, INT64_MAX))))};

  // A client that nats.c has closed (its reconnect attempts spent) never
  // comes back: drop it and connect anew.
  if (client_ && natsConnection_IsClosed(client_->conn)) client_.reset();

  if (!client_) {
    OptionsGuard opts;
    natsStatus s = natsOptions_Create(&opts.opts);
    std::vector<const char*> urls;
    bool secure = false;
    for (const auto& server : servers_) {
      urls.push_back(server.c_str());
      // A scheme is read without regard to case ("TLS://" asks for TLS
      // too), as the server list was checked.
      if (auto parts = split_server(server); parts && parts->scheme == "tls") secure = true;
    }
    if (s == NATS_OK) s = natsOptions_SetName(opts.opts, kConnectionName);
    if (s == NATS_OK) s = natsOptions_SetServers(opts.opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts.opts, deadline.left_ms());
    // The trust anchors (the CA file's, or the system's) serve whenever the
    // connection runs over TLS: asked for by a tls:// address, or by a
    // server that requires it.
    if (s == NATS_OK && secure) s = natsOptions_SetSecure(opts.opts, true);
    if (s == NATS_OK && ca_file_) {
      s = natsOptions_LoadCATrustedCertificates(opts.opts, ca_file_->c_str());
    } else if (s == NATS_OK) {
      // The system's trust store, where OpenSSL keeps its default bundle.
      const char* bundle = X509_get_default_cert_file();
      if (bundle != nullptr && access(bundle, R_OK) == 0) s = natsOptions_LoadCATrustedCertificates(opts.opts, bundle);
    }
    if (s == NATS_OK && knobs_.max_reconnect) s = natsOptions_SetMaxReconnect(opts.opts, *knobs_.max_reconnect);
    if (s == NATS_OK && knobs_.reconnect_wait_ms) s = natsOptions_SetReconnectWait(opts.opts, *knobs_.reconnect_wait_ms);
    if (s != NATS_OK) return nats_failure_outcome(NatsStep::Connect, s, 0);
    if (credentials_ &&
        natsOptions_SetUserCredentialsCallbacks(opts.opts, answer_jwt, &*credentials_, answer_signature,
                                                &*credentials_) != NATS_OK) {
      return DeliveryOutcome::rejected("credentials are not valid");
    }
    natsConnection* conn = nullptr;
    s = natsConnection_Connect(&conn, opts.opts);
    if (s != NATS_OK) {
      natsConnection_Destroy(conn);
      // The connect's own time limit is what was left of the budget: its
      // time-out is the delivery's.
      if (s == NATS_TIMEOUT || deadline.passed()) return DeliveryOutcome::retryable(did_not_answer(timeout_ms_));
      return nats_failure_outcome(NatsStep::Connect, s, 0);
    }
    client_ = std::make_unique<Client>();
    client_->conn = conn;
    ++connects_;
  }
  natsConnection* conn = client_->conn;

  if (mode_ == NatsMode::Core) {
    for (const auto& event : events) {
      NatsMessage m = nats_message(*event, subject_, source_, include_payload_);
      MsgGuard msg;
      natsStatus s = natsMsg_Create(&msg.msg, m.subject.c_str(), nullptr, m.payload.data(),
                                    static_cast<int>(m.payload.size()));
      if (s == NATS_OK) s = natsMsgHeader_Set(msg.msg, "content-type", kContentType);
      if (s == NATS_OK) s = natsMsgHeader_Set(msg.msg, "Nats-Msg-Id", m.msg_id.c_str());
      if (s == NATS_OK) s = natsConnection_PublishMsg(conn, msg.msg);
      if (s != NATS_OK) return nats_failure_outcome(NatsStep::CorePublish, s, 0);
    }
    natsStatus s = natsConnection_FlushTimeout(conn, deadline.left_ms());
    if (s != NATS_OK) {
      if (deadline.passed()) return DeliveryOutcome::retryable(did_not_answer(timeout_ms_));
      return nats_failure_outcome(NatsStep::Flush, s, 0);
    }
    return DeliveryOutcome::delivered();
  }

  JsBatch& batch = client_->acks;
  {
    std::lock_guard lock(batch.mu);
    batch.index.clear();
    batch.status.assign(events.size(), -1);
    batch.js_code.assign(events.size(), 0);
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = deadline.left_ms();
  jo.PublishAsync.AckHandler = on_js_ack;
  jo.PublishAsync.AckHandlerClosure = &batch;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, conn, &jo);
  if (s != NATS_OK) return nats_failure_outcome(NatsStep::JetStream, s, 0);

  for (size_t i = 0; i < events.size(); ++i) {
    NatsMessage m = nats_message(*events[i], subject_, source_, include_payload_);
    MsgGuard msg;
    s = natsMsg_Create(&msg.msg, m.subject.c_str(), nullptr, m.payload.data(), static_cast<int>(m.payload.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg.msg, "content-type", kContentType);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg.msg, "Nats-Msg-Id", m.msg_id.c_str());
    if (s == NATS_OK) {
      natsMsg* raw = msg.msg;
      {
        std::lock_guard lock(batch.mu);
        batch.index[raw] = i;
      }
      // No time limit per message: the wait for the acknowledgements below
      // carries the delivery's deadline, and what is still pending then is
      // taken back.
      s = js_PublishMsgAsync(js, &msg.msg, nullptr);
      if (s != NATS_OK) {
        std::lock_guard lock(batch.mu);
        batch.index.erase(raw);
      }
    }
    if (s != NATS_OK) {
      end_js(js);
      if (s == NATS_TIMEOUT && deadline.passed()) return DeliveryOutcome::retryable(did_not_answer(timeout_ms_));
      return nats_failure_outcome(NatsStep::JetStream, s, 0);
    }
  }

  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = deadline.left_ms();
  natsStatus waited = js_PublishAsyncComplete(js, &wait);
  end_js(js);
  std::lock_guard lock(batch.mu);
  for (size_t i = 0; i < events.size(); ++i) {
    int status = batch.status[i];
    if (status == NATS_OK) continue;
    if (status == -1) {
      if (deadline.passed() || waited == NATS_TIMEOUT) return DeliveryOutcome::retryable(did_not_answer(timeout_ms_));
      return nats_failure_outcome(NatsStep::JetStream, waited == NATS_OK ? NATS_ERR : waited, 0);
    }
    return nats_failure_outcome(NatsStep::JetStream, status, batch.js_code[i]);
  }
  return DeliveryOutcome::delivered();
}

}  // namespace tarvon

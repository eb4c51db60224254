// The NATS sink: every job event of a batch becomes one NATS message on the
// subject its template renders, carrying the event's CloudEvents document
// and the headers "content-type" and "Nats-Msg-Id" (the event id).
//
// Mode core publishes the batch and flushes the client once: at most once,
// since a flush says only that the server took the bytes. Mode jetstream
// publishes the whole batch asynchronously, then awaits the acknowledgements
// together; the first failure in batch order decides. A batch sent again
// carries the same "Nats-Msg-Id" values, which JetStream deduplicates, so
// JetStream delivery is at least once without repeats in the stream.
//
// Construction reads the environment (servers, credentials) and the CA file
// but connects nowhere. The first delivery connects (connection name
// "tarvon-events"); the client is kept across deliveries and failures and
// replaced only once the client itself has closed it (its reconnect attempts
// spent). Every delivery has one deadline, its `timeout_ms`; each client call
// gets what is left of it.
//
// The server URLs (they may carry a password) and the credentials never
// appear in a reason or a log record: reasons carry the client's short error
// text only.
//
// Thread rule: deliver() is called by the sink's one delivery thread; the
// client's own threads run its connection in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/sink.h"
#include "core/events/subject_template.h"

namespace tarvon {

// Knobs of the client that production leaves at the client's defaults; the
// tests shorten the reconnect budget so that a closed client can be seen.
struct NatsClientKnobs {
  std::optional<int> max_reconnect;            // attempts after a lost connection
  std::optional<int64_t> reconnect_wait_ms;    // wait between attempts
};

// The user JWT and the NKey seed of a NATS credentials (".creds") text:
// the first and the second block framed by dashed lines.
struct NatsCredentials {
  std::string jwt;
  std::string seed;
};

// The two blocks of a .creds text, or nothing when it holds fewer than two
// non-empty blocks or when the seed cannot sign.
std::optional<NatsCredentials> parse_nats_credentials(std::string_view text);

// The server list of a url_env value: cut at every ",", each piece trimmed,
// a bare "host[:port]" read as "nats://host[:port]". Nothing when a piece is
// not a NATS server address.
std::optional<std::vector<std::string>> parse_nats_servers(std::string_view value);

// The headers and payload of one event's message.
struct NatsMessage {
  std::string subject;
  std::string msg_id;   // the "Nats-Msg-Id" header
  std::string payload;  // the CloudEvents document, compact
};

// Which step of a delivery failed, for the mapping of client statuses.
enum class NatsStep : uint8_t { Connect, CorePublish, Flush, JetStream };

// The answer for a client status (the nats.c status code, and for JetStream
// the server's error code or 0) at a step; the reason carries the client's
// short description of the status.
DeliveryOutcome nats_failure_outcome(NatsStep step, int status, int js_error_code);

class NatsSink final : public EventSink {
 public:
  ~NatsSink() override;
  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override;

  const std::vector<std::string>& servers() const { return servers_; }
  NatsMode mode() const { return mode_; }

  // For the tests: whether a client is held now, and how many connects
  // succeeded over the sink's life.
  bool has_client() const;
  bool client_closed() const;
  uint64_t connects() const { return connects_; }

  struct Client;  // the nats.c handles

 private:
  friend std::expected<std::unique_ptr<NatsSink>, EventsConfigError> build_nats_sink_with(const NatsSinkConfig&,
                                                                                           const std::string&,
                                                                                           NatsClientKnobs);
  NatsSink() = default;

  std::vector<std::string> servers_;
  std::optional<std::string> ca_file_;  // checked at construction
  std::optional<NatsCredentials> credentials_;
  SubjectTemplate subject_;
  std::string source_;
  uint64_t timeout_ms_ = 10000;
  NatsMode mode_ = NatsMode::Jetstream;
  bool include_payload_ = false;
  NatsClientKnobs knobs_{};
  uint64_t connects_ = 0;
  std::unique_ptr<Client> client_;
};

NatsMessage nats_message(const JobEvent& event, const SubjectTemplate& subject, std::string_view source,
                         bool include_payload);

std::expected<std::unique_ptr<NatsSink>, EventsConfigError> build_nats_sink_with(const NatsSinkConfig& config,
                                                                                 const std::string& source,
                                                                                 NatsClientKnobs knobs);

// The factory's branch for "nats".
SinkBuildResult build_nats_sink(const NatsSinkConfig& config, const std::string& source);

}  // namespace tarvon

// AttachStream: the connection an executor dialed to its scheduler — a TCP
// socket, a TLS session over one, or a unix stream socket — and its split
// into the reader, the writer and the controls the attachment uses.
//
// After split() the reader belongs to one thread and the writer to whoever
// holds the attachment's writer lock; a blocked read never blocks a write.
// A TLS session is shared by both under a short lock of its own: its socket
// is non-blocking and each side waits for readiness without the lock. The
// controls may be used from any thread, also while another blocks in a read
// or a write: shutdown() ends both directions and wakes them.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/attach/net_error.h"
#include "core/worker/byte_stream.h"

namespace tarvon {

struct TlsContext;  // the shared client configuration (tls_config.h)

class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // nullopt clears the timeout (reads or writes then wait without limit).
  virtual NetResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> t) = 0;
  virtual NetResult<void> set_write_timeout(std::optional<std::chrono::milliseconds> t) = 0;
  // Ends the connection in both directions; on TLS the close notification
  // goes first unless the session is busy on another thread.
  virtual void shutdown() = 0;
};

struct StreamParts {
  std::unique_ptr<ByteSource> reader;
  std::unique_ptr<ByteSink> writer;
  std::shared_ptr<StreamControl> control;
};

class AttachStream {
 public:
  enum class Kind : uint8_t { Tcp, Tls, Unix };

  // Takes ownership of `fd` (and of `ssl`, a finished client session).
  static AttachStream tcp(int fd);
  static AttachStream unix_socket(int fd);
  static AttachStream tls(int fd, SSL* ssl, std::shared_ptr<TlsContext> context);

  AttachStream(AttachStream&& other) noexcept;
  AttachStream& operator=(AttachStream&&) = delete;
  ~AttachStream();

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  // "tcp:{addr}", "tls:{addr}" ("...:unknown" without one), "unix:{path}"
  // or "unix:unnamed".
  std::string peer_label() const;
  // True when the peer is a loopback address (127.0.0.0/8, ::1, or either
  // mapped) or a unix socket; false when it cannot be told.
  bool peer_is_local() const;
  // The reader, the writer and the controls; the stream is consumed.
  NetResult<StreamParts> split() &&;

 private:
  AttachStream(Kind kind, int fd, SSL* ssl, std::shared_ptr<TlsContext> context)
      : kind_(kind), fd_(fd), ssl_(ssl), context_(std::move(context)) {}

  Kind kind_;
  int fd_;
  SSL* ssl_;
  std::shared_ptr<TlsContext> context_;
};

}  // namespace tarvon

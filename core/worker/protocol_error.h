// ProtocolError: the one error of every frame reader and writer of the
// executor protocol, and IoError, the stream fault it may carry.
//
// Readers and writers return these as values; after any ProtocolError from
// a reader the stream's position is unknown and the caller ends the
// connection (a writer's Io failure leaves it mid-frame in the same way).
// Values are owned and may be copied to any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tarvon {

struct IoError {
  enum class Kind : uint8_t {
    Os,             // a failed system call; code is its errno
    UnexpectedEof,  // the stream ended where more bytes were due
  };
  Kind kind = Kind::Os;
  int code = 0;
  std::string text;

  static IoError os(int errno_value);
  static IoError unexpected_eof(std::string text) { return IoError{Kind::UnexpectedEof, 0, std::move(text)}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

class ProtocolError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    PeerClosed = 1,
    HeaderTooLong = 2,
    PayloadTooLarge = 3,
    MalformedHeader = 4,
    PayloadLengthMismatch = 5,
    VersionMismatch = 6,
    UnexpectedFrame = 7,
  };

  static ProtocolError io(IoError e);
  static ProtocolError peer_closed();
  static ProtocolError header_too_long();
  static ProtocolError payload_too_large(uint64_t announced);
  // `message` is the JSON reader's or writer's; line and column where known.
  static ProtocolError malformed_header(std::string message, std::optional<std::pair<size_t, size_t>> position);
  static ProtocolError payload_length_mismatch(uint64_t declared, uint64_t supplied);
  static ProtocolError version_mismatch(uint32_t ours, uint32_t peer);
  static ProtocolError unexpected_frame(std::string expected_type);

  Kind kind() const { return kind_; }
  // Io: the stream's fault.
  const IoError& io_error() const { return io_; }
  // PayloadTooLarge: the announced length. PayloadLengthMismatch: declared,
  // supplied. VersionMismatch: ours, the peer's.
  uint64_t first() const { return n1_; }
  uint64_t second() const { return n2_; }

  // The display text, e.g. "frame header exceeds 65536 bytes".
  std::string text() const;

  bool operator==(const ProtocolError& o) const { return kind_ == o.kind_ && text() == o.text(); }

 private:
  explicit ProtocolError(Kind kind, uint64_t n1 = 0, uint64_t n2 = 0) : kind_(kind), n1_(n1), n2_(n2) {}

  Kind kind_ = Kind::Io;
  IoError io_;
  std::string message_;  // MalformedHeader: the JSON message; UnexpectedFrame: the type
  std::optional<std::pair<size_t, size_t>> position_;
  uint64_t n1_ = 0;
  uint64_t n2_ = 0;
};

template <typename T>
using ProtoResult = std::expected<T, ProtocolError>;

inline std::unexpected<ProtocolError> proto_fail(ProtocolError e) {
  return std::unexpected<ProtocolError>(std::move(e));
}

}  // namespace tarvon

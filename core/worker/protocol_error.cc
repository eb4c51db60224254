/*
 * Builds the protocol's error values and turns them into display text. Each factory picks a kind
 * and fills just the members that kind uses: the stream fault, a message with an optional
 * position, or one or two numbers. text() later reads the same members back by kind, so a factory
 * and its case in text() must change together.
 */
#include "core/worker/protocol_error.h"

#include <cstring>

#include "core/worker/frame_limits.h"

namespace tarvon {

IoError IoError::os(int errno_value) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not live in `buf`.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  // For example, errno 2 gives "No such file or directory (os error 2)" on Linux. The text is
  // copied into the string, so nothing refers to buf after the return.
  return IoError{Kind::Os, errno_value, std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

ProtocolError ProtocolError::io(IoError e) {
  ProtocolError p(Kind::Io);
  p.io_ = std::move(e);
  return p;
}

ProtocolError ProtocolError::peer_closed() { return ProtocolError(Kind::PeerClosed); }

ProtocolError ProtocolError::header_too_long() { return ProtocolError(Kind::HeaderTooLong); }

ProtocolError ProtocolError::payload_too_large(uint64_t announced) {
  return ProtocolError(Kind::PayloadTooLarge, announced);
}

ProtocolError ProtocolError::malformed_header(std::string message,
                                              std::optional<std::pair<size_t, size_t>> position) {
  ProtocolError p(Kind::MalformedHeader);
  p.message_ = std::move(message);
  p.position_ = position;
  return p;
}

ProtocolError ProtocolError::payload_length_mismatch(uint64_t declared, uint64_t supplied) {
  // The order is fixed: declared goes to n1_ and supplied to n2_, which is how text() and the
  // first() and second() accessors read them.
  return ProtocolError(Kind::PayloadLengthMismatch, declared, supplied);
}

ProtocolError ProtocolError::version_mismatch(uint32_t ours, uint32_t peer) {
  return ProtocolError(Kind::VersionMismatch, ours, peer);
}

ProtocolError ProtocolError::unexpected_frame(std::string expected_type) {
  ProtocolError p(Kind::UnexpectedFrame);
  p.message_ = std::move(expected_type);
  return p;
}

// operator== compares this text, so the wording takes part in equality and a member that is not
// printed does not. The switch has no default, which lets a compiler warn about an unhandled kind;
// the last return serves values outside the enum.
std::string ProtocolError::text() const {
  switch (kind_) {
    case Kind::Io: return "protocol I/O error: " + io_.text;
    case Kind::PeerClosed: return "peer closed the connection";
    case Kind::HeaderTooLong: return "frame header exceeds " + std::to_string(kMaxFrameHeaderBytes) + " bytes";
    case Kind::PayloadTooLarge:
      return "frame payload of " + std::to_string(n1_) + " bytes exceeds the " +
             std::to_string(kMaxFramePayloadBytes) + " byte limit";
    case Kind::MalformedHeader: {
      std::string t = "malformed frame header: " + message_;
      if (position_) {
        t += " at line " + std::to_string(position_->first) + " column " + std::to_string(position_->second);
      }
      return t;
    }
    case Kind::PayloadLengthMismatch:
      return "frame declared " + std::to_string(n1_) + " payload bytes but " + std::to_string(n2_) +
             " were supplied";
    case Kind::VersionMismatch:
      return "protocol version mismatch: we speak " + std::to_string(n1_) + ", peer speaks " + std::to_string(n2_);
    case Kind::UnexpectedFrame: return "expected a " + message_ + " frame";
  }
  return "protocol error";
}

}  // namespace tarvon

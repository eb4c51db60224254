// The frame layer of the executor protocol, below both message sets.
//
// A stream is a plain sequence of frames: one compact JSON header line
// ("type" first, then the kind's fields), one newline byte (0x0A), then
// exactly the number of raw bytes the header announces. Readers enforce
// kMaxFrameHeaderBytes and kMaxFramePayloadBytes before they reserve any
// memory; writers enforce neither, but refuse a frame whose announced length
// and bytes disagree before writing anything.
//
// End of stream is told apart by position: at a frame boundary it is
// PeerClosed, inside a header Io "peer closed mid-header", inside the
// trailing bytes Io "failed to fill whole buffer".
//
// Plain functions; no lock. The caller holds the stream's writer lock around
// a whole write and lets one thread read a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/doc_reader.h"
#include "core/base/doc_writer.h"
#include "core/records/job.h"
#include "core/worker/byte_stream.h"
#include "core/worker/protocol_error.h"

namespace tarvon {

// The header line, its newline included (and a CR before it, if any).
ProtoResult<std::string> read_frame_header_line(BufferedReader& reader);

// Exactly `length` trailing bytes in a buffer of that size, after the limit
// check (PayloadTooLarge, nothing read).
ProtoResult<Bytes> read_trailing_bytes(BufferedReader& reader, uint64_t length);

// Steps over `length` trailing bytes of a frame nobody reads, after the same
// limit check.
ProtoResult<void> skip_trailing_bytes(BufferedReader& reader, uint64_t length);

// PayloadLengthMismatch unless `supplied` equals `announced`.
ProtoResult<void> check_announced_length(uint64_t announced, uint64_t supplied);

// Hands the header line (newline included), then the bytes, to the writer
// and flushes it; every failure is Io and may leave part of the frame sent.
ProtoResult<void> send_frame(BufferedWriter& writer, std::string_view header_line, std::string_view bytes);

// One whole frame of a message set: `parse(line)` reads the header into a
// message (or a DocError, reported as MalformedHeader) and `announced(m)`
// names its trailing length. Returns {message, bytes}.
template <typename Frame, typename Parse, typename Announced>
ProtoResult<Frame> read_message_frame(BufferedReader& reader, Parse parse, Announced announced);

// Writes `m` with `bytes` after it: the length check first (nothing written
// on a mismatch), then `serialize(m)`, then the frame.
template <typename Message, typename Serialize, typename Announced>
ProtoResult<void> write_message_frame(BufferedWriter& writer, const Message& m, std::string_view bytes,
                                      Serialize serialize, Announced announced) {
  if (auto st = check_announced_length(announced(m), bytes.size()); !st) return st;
  auto header = serialize(m);
  if (!header) return proto_fail(header.error());
  return send_frame(writer, *header, bytes);
}

// A reader error as the frame layer reports it.
ProtocolError malformed_header(const DocError& e);

template <typename Frame, typename Parse, typename Announced>
ProtoResult<Frame> read_message_frame(BufferedReader& reader, Parse parse, Announced announced) {
  auto line = read_frame_header_line(reader);
  if (!line) return proto_fail(line.error());
  auto msg = parse(*line);
  if (!msg) return proto_fail(malformed_header(msg.error()));
  auto bytes = read_trailing_bytes(reader, announced(*msg));
  if (!bytes) return proto_fail(bytes.error());
  return Frame{std::move(*msg), std::move(*bytes)};
}

// Builds one header line: "type" first, then members in the order added.
// Texts must be valid UTF-8, so that no frame the peer cannot read is ever
// sent: finish() refuses one that is not with MalformedHeader naming the
// member.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::string_view type);

  HeaderWriter& str(std::string_view key, std::string_view v);
  HeaderWriter& null(std::string_view key);
  HeaderWriter& str_list(std::string_view key, const std::vector<std::string>& v);
  HeaderWriter& i64(std::string_view key, int64_t v);
  HeaderWriter& u64(std::string_view key, uint64_t v);
  HeaderWriter& boolean(std::string_view key, bool v);

  // The header line with its newline.
  ProtoResult<std::string> finish() &&;

 private:
  void check_text(std::string_view key, std::string_view v);

  DocWriter doc_;
  std::optional<std::string> bad_member_;
};

}  // namespace tarvon

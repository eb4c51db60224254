/*
 * Turns a buffered byte stream into header lines and payloads, and sends them the other way. A
 * reader takes the header line first and then either reads or skips the announced bytes, so that
 * the stream stands at the next header. HeaderWriter collects members and notes bad text as it
 * goes, but reports it only when the line is finished. Stream failures come back as ProtocolError
 * values.
 */
#include "core/worker/frame_io.h"

#include "core/worker/frame_limits.h"

namespace tarvon {

namespace {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80
    // decodes to 0, below kMin[2] = 0x80. The surrogate test catches ED A0 80, which decodes to
    // 0xD800.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

ProtoResult<std::string> read_frame_header_line(BufferedReader& reader) {
  std::string line;
  auto got = reader.read_line(line, kMaxFrameHeaderBytes);
  if (!got) return proto_fail(ProtocolError::io(got.error()));
  if (*got) return line;
  if (line.empty()) return proto_fail(ProtocolError::peer_closed());
  // No newline was found, so a full-length line means the limit stopped the read. A shorter,
  // non-empty one means the stream ended inside the header.
  if (line.size() == kMaxFrameHeaderBytes) return proto_fail(ProtocolError::header_too_long());
  return proto_fail(ProtocolError::io(IoError::unexpected_eof("peer closed mid-header")));
}

ProtoResult<Bytes> read_trailing_bytes(BufferedReader& reader, uint64_t length) {
  // Must come before the buffer is made: length is the peer's number, and it would otherwise set
  // the size of the allocation.
  if (length > kMaxFramePayloadBytes) return proto_fail(ProtocolError::payload_too_large(length));
  Bytes bytes(static_cast<size_t>(length), '\0');
  auto st = reader.read_exact(bytes.data(), bytes.size());
  if (!st) return proto_fail(ProtocolError::io(st.error()));
  return bytes;
}

ProtoResult<void> skip_trailing_bytes(BufferedReader& reader, uint64_t length) {
  if (length > kMaxFramePayloadBytes) return proto_fail(ProtocolError::payload_too_large(length));
  auto st = reader.discard(length);
  if (!st) return proto_fail(ProtocolError::io(st.error()));
  return {};
}

ProtocolError malformed_header(const DocError& e) {
  return ProtocolError::malformed_header(e.message, std::make_pair(e.line, e.column));
}

ProtoResult<void> check_announced_length(uint64_t announced, uint64_t supplied) {
  if (announced != supplied) return proto_fail(ProtocolError::payload_length_mismatch(announced, supplied));
  return {};
}

ProtoResult<void> send_frame(BufferedWriter& writer, std::string_view header_line, std::string_view bytes) {
  auto st = writer.write(header_line);
  // Each step runs only if the one before succeeded, so st holds the first failure.
  if (st && !bytes.empty()) st = writer.write(bytes);
  if (st) st = writer.flush();
  if (!st) return proto_fail(ProtocolError::io(st.error()));
  return {};
}

HeaderWriter::HeaderWriter(std::string_view type) { doc_.str("type", type); }

void HeaderWriter::check_text(std::string_view key, std::string_view v) {
  // Keeps the first bad member only, and copies its key because the view may not live until
  // finish().
  if (!bad_member_ && !is_valid_utf8(v)) bad_member_ = std::string(key);
}

HeaderWriter& HeaderWriter::str(std::string_view key, std::string_view v) {
  check_text(key, v);
  doc_.str(key, v);
  return *this;
}

HeaderWriter& HeaderWriter::null(std::string_view key) {
  doc_.null(key);
  return *this;
}

HeaderWriter& HeaderWriter::str_list(std::string_view key, const std::vector<std::string>& v) {
  for (const std::string& s : v) check_text(key, s);
  doc_.str_list(key, v);
  return *this;
}

HeaderWriter& HeaderWriter::i64(std::string_view key, int64_t v) {
  doc_.i64(key, v);
  return *this;
}

HeaderWriter& HeaderWriter::u64(std::string_view key, uint64_t v) {
  doc_.u64(key, v);
  return *this;
}

HeaderWriter& HeaderWriter::boolean(std::string_view key, bool v) {
  doc_.boolean(key, v);
  return *this;
}

// Moves the document out, so a writer yields one line. The chained setters return an lvalue
// reference, so callers need std::move to call this.
ProtoResult<std::string> HeaderWriter::finish() && {
  if (bad_member_) {
    return proto_fail(
        ProtocolError::malformed_header("member `" + *bad_member_ + "` is not valid UTF-8", std::nullopt));
  }
  std::string line = std::move(doc_).finish();
  line += '\n';
  return line;
}

}  // namespace tarvon

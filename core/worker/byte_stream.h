// Byte streams under the executor protocol: a source and a sink of raw
// bytes (a pipe or socket file descriptor; later a TLS session), and the
// buffered reader and writer the frame functions work through.
//
// The buffered reader never reserves memory from a length it was told: a
// line is read up to a caller's limit, and read_exact fills a buffer the
// caller sized after checking its own limit.
//
// Thread rule: one thread reads a BufferedReader and one thread (holding
// the stream's writer lock) writes a BufferedWriter at a time; neither
// takes a lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker/frame_limits.h"
#include "core/worker/protocol_error.h"

namespace tarvon {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `cap` bytes (cap > 0) into `buf`: the count read, 0 at the
  // end of the stream, or the stream's fault. Interrupted reads are resumed.
  virtual IoResult<size_t> read_some(char* buf, size_t cap) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails. Interrupted writes are resumed.
  virtual IoResult<void> write_all(std::string_view data) = 0;
  // Pushes what the sink itself holds back (nothing for a descriptor).
  virtual IoResult<void> flush() { return {}; }
};

// A file descriptor the caller owns and closes.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override;

 private:
  int fd_;
};

// Writes to a socket do not raise SIGPIPE: a peer that went away is the
// error EPIPE, not the death of the process. On a pipe that guard is the
// process's: CPython ignores SIGPIPE, so a closed child pipe is EPIPE too.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  IoResult<void> write_all(std::string_view data) override;

 private:
  int fd_;
  bool is_socket_ = true;  // cleared at the first ENOTSOCK
};

// Bytes held in memory, handed out at most `chunk` at a time (as a pipe
// may), then the end of the stream. The bytes must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, size_t chunk = SIZE_MAX) : rest_(bytes), chunk_(chunk) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override;
  // Bytes not yet read.
  size_t remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;
  size_t chunk_;
};

// Appends everything written to a string the caller owns.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  IoResult<void> write_all(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, size_t capacity = kStreamBufferBytes);

  // Appends to `out` the bytes up to and including the first newline,
  // taking at most `limit` bytes. Returns whether the newline came; when it
  // did not, either `limit` bytes were taken or the stream ended (fewer).
  IoResult<bool> read_line(std::string& out, size_t limit);

  // Fills `dst` with exactly `n` bytes, buffered ones first; the stream
  // ending first is UnexpectedEof "failed to fill whole buffer".
  IoResult<void> read_exact(char* dst, size_t n);

  // Reads and drops exactly `n` bytes without reserving them.
  IoResult<void> discard(uint64_t n);

  // Hands over the bytes read from the source but not yet taken, so that
  // another reader of the same stream can start where this one stopped.
  std::string take_buffered();

 private:
  IoResult<bool> refill();  // false at the end of the stream

  ByteSource& source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink, size_t capacity = kStreamBufferBytes);

  // Buffers `data`; what does not fit is written through.
  IoResult<void> write(std::string_view data);
  // Writes out the buffer, then flushes the sink.
  IoResult<void> flush();

 private:
  ByteSink& sink_;
  std::string buf_;
  size_t capacity_;
};

}  // namespace tarvon

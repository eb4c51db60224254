/*
 * Moves raw bytes between descriptors or memory and the buffered reader and writer. The reader
 * refills its buffer only once it is used up, so its unread bytes are those from pos_ up to end_.
 * The writer collects small pieces and hands them to its sink in the order they were written.
 * Faults travel up as IoResult errors, while a source reports the end of its stream as a count of
 * 0.
 */
#include "core/worker/byte_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvon {

IoResult<size_t> FdSource::read_some(char* buf, size_t cap) {
  while (true) {
    ssize_t n = ::read(fd_, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<void> FdSink::write_all(std::string_view data) {
  // One call may accept only part of the data, so the loop goes on with what is left.
  while (!data.empty()) {
    ssize_t n;
    if (is_socket_) {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // The first send doubles as a probe. On a pipe it fails with nothing sent, so the same data
      // is retried with write, and later calls go straight there.
      if (n < 0 && errno == ENOTSOCK) {
        is_socket_ = false;
        continue;
      }
    } else {
      n = ::write(fd_, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    // No progress on non-empty data would make this loop spin forever, so it counts as a broken
    // pipe.
    if (n == 0) return std::unexpected(IoError::os(EPIPE));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoResult<size_t> MemorySource::read_some(char* buf, size_t cap) {
  // With 6 bytes left, a chunk of 4 and a cap of 10, successive calls give 4, 2 and then 0.
  size_t n = std::min({cap, chunk_, rest_.size()});
  if (n == 0) return n;
  std::memcpy(buf, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

// At least one byte of capacity: a read with no room would return 0 and look like the end of the
// stream.
BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source), buf_(std::max<size_t>(capacity, 1)) {}

// Call only when the buffer is used up, since unread bytes would be lost. The positions are reset
// first, so a failed read leaves an empty buffer.
IoResult<bool> BufferedReader::refill() {
  pos_ = 0;
  end_ = 0;
  auto n = source_.read_some(buf_.data(), buf_.size());
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return *n > 0;
}

IoResult<bool> BufferedReader::read_line(std::string& out, size_t limit) {
  size_t taken = 0;
  while (taken < limit) {
    if (pos_ == end_) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    // The search is capped by the limit too: from "ab\n" with limit 2 the line reader takes "ab"
    // and returns false, leaving the newline unread.
    size_t avail = std::min(end_ - pos_, limit - taken);
    const char* start = buf_.data() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : avail;
    out.append(start, take);
    pos_ += take;
    taken += take;
    if (nl != nullptr) return true;
  }
  return false;
}

IoResult<void> BufferedReader::read_exact(char* dst, size_t n) {
  if (n == 0) return {};
  size_t from_buf = std::min(end_ - pos_, n);
  std::memcpy(dst, buf_.data() + pos_, from_buf);
  pos_ += from_buf;
  size_t done = from_buf;
  // Large remainders go straight into the caller's buffer.
  while (done < n) {
    auto got = source_.read_some(dst + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    done += *got;
  }
  return {};
}

IoResult<void> BufferedReader::discard(uint64_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    }
    // The minimum is taken in 64 bits, so the cast is of a value no larger than the buffer.
    size_t take = static_cast<size_t>(std::min<uint64_t>(end_ - pos_, n));
    pos_ += take;
    n -= take;
  }
  return {};
}

std::string BufferedReader::take_buffered() {
  std::string rest(buf_.data() + pos_, end_ - pos_);
  pos_ = 0;
  end_ = 0;
  return rest;
}

BufferedWriter::BufferedWriter(ByteSink& sink, size_t capacity) : sink_(sink), capacity_(capacity) {
  buf_.reserve(capacity_);
}

// With capacity 8 and 5 bytes held, 3 more fit; 4 more send the 5 first and are then held; 9 more
// send the 5 and go straight to the sink.
IoResult<void> BufferedWriter::write(std::string_view data) {
  if (buf_.size() + data.size() <= capacity_) {
    buf_.append(data);
    return {};
  }
  if (!buf_.empty()) {
    auto st = sink_.write_all(buf_);
    // Cleared on failure too: part of it may already be out, and a later flush must not send it
    // twice.
    buf_.clear();
    if (!st) return st;
  }
  if (data.size() <= capacity_) {
    buf_.append(data);
    return {};
  }
  return sink_.write_all(data);
}

IoResult<void> BufferedWriter::flush() {
  if (!buf_.empty()) {
    auto st = sink_.write_all(buf_);
    buf_.clear();
    if (!st) return st;
  }
  return sink_.flush();
}

}  // namespace tarvon

/*
 * Plays the scheduler's side over a connected socket pair: the reader and writer share one
 * descriptor, and the other waits in executor_fd_ until the test takes it. A test normally takes
 * that stream, reads the executor's frames and answers with messages.
 */
#include "core/testing/scheduler_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tarvon::testing {

namespace {

int make_pair(int* other) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  *other = fds[1];
  return fds[0];
}

}  // namespace

SchedulerHarness::SchedulerHarness(std::chrono::milliseconds read_limit)
    : fd_(make_pair(&executor_fd_)), source_(fd_), sink_(fd_), reader_(source_), writer_(sink_) {
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
  // 0 would make reads wait without end.
  timeval tv{static_cast<time_t>(read_limit.count() / 1000), static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SchedulerHarness::~SchedulerHarness() {
  if (fd_ >= 0) ::close(fd_);
  if (executor_fd_ >= 0) ::close(executor_fd_);
}

// Leaves -1 behind, so the destructor does not close a descriptor that was handed over.
AttachStream SchedulerHarness::take_executor_stream() { return AttachStream::unix_socket(std::exchange(executor_fd_, -1)); }

std::string SchedulerHarness::read_header_line() {
  std::string line;
  (void)reader_.read_line(line, 1 << 16);
  return line;
}

ProtoResult<ExecutorFrame> SchedulerHarness::next_frame() { return read_executor_frame(reader_); }

// The read limit applies to each wait, not to the whole search; max_frames bounds a steady run of
// unwanted frames.
std::optional<ExecutorFrame> SchedulerHarness::frame_where(const std::function<bool(const ExecutorFrame&)>& want,
                                                           size_t max_frames) {
  for (size_t i = 0; i < max_frames; ++i) {
    auto f = next_frame();
    if (!f) return std::nullopt;
    if (want(*f)) return std::move(*f);
  }
  return std::nullopt;
}

bool SchedulerHarness::send(const SchedulerMessage& m, std::string_view bytes) {
  return static_cast<bool>(write_scheduler_message(writer_, m, bytes));
}

bool SchedulerHarness::send_raw(std::string_view bytes) {
  return writer_.write(bytes).has_value() && writer_.flush().has_value();
}

bool SchedulerHarness::send_hello_ack(std::vector<std::string> capabilities, uint32_t protocol_version) {
  return send(SchedulerMessage{scheduler_msg::HelloAck{"sched-1", protocol_version, std::move(capabilities)}});
}

// Shuts down both directions but keeps the descriptor open, since the reader and writer still
// refer to it; the destructor closes it.
void SchedulerHarness::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarvon::testing

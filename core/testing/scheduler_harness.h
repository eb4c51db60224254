// SchedulerHarness: the scheduler end of an executor attachment, for tests.
// The scheduler that accepts attachments is not part of this system; this
// one speaks the protocol's frames over one end of a unix socket pair and
// hands the other end to the executor as its dialed stream.
//
// Reads wait at most `read_limit` (so a test that expects a frame that never
// comes fails instead of hanging). One test thread drives it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/attach/stream.h"
#include "core/worker/byte_stream.h"
#include "core/worker/executor_message.h"
#include "core/worker/scheduler_message.h"

namespace tarvon::testing {

class SchedulerHarness {
 public:
  explicit SchedulerHarness(std::chrono::milliseconds read_limit = std::chrono::milliseconds(10000));
  ~SchedulerHarness();

  // The executor's end; taken once.
  AttachStream take_executor_stream();

  // One raw header line, newline included ("" when the stream ended).
  std::string read_header_line();
  ProtoResult<ExecutorFrame> next_frame();
  // Frames until one satisfies `want` (others are passed over), at most
  // `max_frames` of them.
  std::optional<ExecutorFrame> frame_where(const std::function<bool(const ExecutorFrame&)>& want,
                                           size_t max_frames = 1000);
  bool send(const SchedulerMessage& m, std::string_view bytes = {});
  // A raw line, for frames of a type the protocol does not know.
  bool send_raw(std::string_view bytes);
  // Acknowledges a hello: scheduler "sched-1", protocol 1, `capabilities`.
  bool send_hello_ack(std::vector<std::string> capabilities, uint32_t protocol_version = 1);
  void close();

 private:
  int executor_fd_;  // set by the constructor of fd_, so declared first and without a default
  int fd_;
  FdSource source_;
  FdSink sink_;
  BufferedReader reader_;
  BufferedWriter writer_;
};

}  // namespace tarvon::testing

// One prefork child: start it, complete the protocol handshake within a time
// limit, and end it.
//
// A child is the interpreter running tarvon.prefork's main() on the
// application path, as "-m tarvon.prefork" would, with the one difference
// that `tarvon` comes from the parent's package root: a short program given
// with "-P -c", so that nothing is put ahead of that root while `tarvon` is
// imported; the working directory goes first on the path only afterwards,
// where "-m" puts it, for the application's own imports. Its standard input carries the parent's frames, its
// standard output the child's; its standard error is relayed to the
// parent's standard error by a small thread ("tarvon-prefork-err") that also
// keeps the last few KiB, so that a child that fails to start can be named
// with what it said. TARVON_CLAIM_OWNER is set to the claim owner, or
// removed when there is none, and TARVON_RESULT_BOUND to the store's bound
// of a result; everything else is inherited.
//
// A failed start never leaves a running or unreaped child behind.
// ChildProcess is not thread-safe: the pool keeps it under the child's
// process lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/worker/byte_stream.h"
#include "core/worker/frame_limits.h"

namespace tarvon::py {

class StderrTail;

class ChildProcess {
 public:
  ChildProcess(pid_t pid, std::shared_ptr<StderrTail> tail);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the child has exited (reaping it), or when the question
  // itself failed; never waits.
  bool exited();
  // SIGKILL unless reaped, then waits for the exit.
  void kill_and_reap();
  // The last bytes the child wrote to its standard error, waiting up to
  // `settle` for the relay to reach the end of the stream.
  std::string stderr_tail(std::chrono::milliseconds settle) const;

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::shared_ptr<StderrTail> tail_;
};

// A descriptor sink that counts the bytes it wrote.
class CountingFdSink final : public ByteSink {
 public:
  explicit CountingFdSink(int fd) : sink_(fd) {}
  IoResult<void> write_all(std::string_view data) override;
  uint64_t written() const { return written_; }

 private:
  FdSink sink_;
  uint64_t written_ = 0;
};

// The parent's end of a child's standard input; closes it when destroyed.
// It counts what it wrote, so that once the child is gone the pool can
// tell whether the child read a frame: what the pipe still holds was not.
class ChildWriter {
 public:
  explicit ChildWriter(int fd) : fd_(fd), sink_(fd), writer_(sink_) {}
  ~ChildWriter();
  ChildWriter(const ChildWriter&) = delete;
  ChildWriter& operator=(const ChildWriter&) = delete;
  BufferedWriter& writer() { return writer_; }
  // Bytes that reached the pipe (a frame is flushed whole).
  uint64_t written() const { return sink_.written(); }
  // Bytes the child has taken from the pipe; none when the pipe cannot say.
  std::optional<uint64_t> taken() const;

 private:
  int fd_;
  CountingFdSink sink_;
  BufferedWriter writer_;
};

// The parent's end of a child's standard output. Reads wait at most until
// the deadline, when one is set (the handshake), and then fail.
class ChildReader final : public ByteSource {
 public:
  explicit ChildReader(int fd) : fd_(fd), reader_(*this) {}
  ~ChildReader() override;
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  IoResult<size_t> read_some(char* buf, size_t cap) override;
  BufferedReader& reader() { return reader_; }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_ = false;
  BufferedReader reader_;
};

struct PreforkChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<ChildWriter> writer;
  std::unique_ptr<ChildReader> reader;
  bool has_steps = false;
  bool has_lease = false;
};

struct ChildSpec {
  std::string python;
  std::string app_path;
  std::string package_root;  // see PreforkSettings
  std::vector<std::string> import_path;  // see PreforkSettings
  std::optional<std::string> claim_owner;
  bool relays_steps = false;
  std::chrono::milliseconds handshake_limit{10000};
  // The store's bound of a result, which the child applies itself
  // (TARVON_RESULT_BOUND), so that its refusal names the store's bound.
  uint64_t result_bound = kMaxFramePayloadBytes;
};

// The started child after its handshake, or the error text ("failed to
// spawn child: ...", "child handshake failed: ...", ...), which ends with
// the child's standard-error tail when it wrote any. A child that ended
// before its hello is told by its last line of standard error, first:
// "child handshake failed: the child ended before its hello:
// ModuleNotFoundError: ...; its standard error before that line: ...".
std::expected<PreforkChild, std::string> spawn_prefork_child(const ChildSpec& spec);

}  // namespace tarvon::py

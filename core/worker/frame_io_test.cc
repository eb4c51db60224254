/*
 * Checks the frame layer at its edges: header and payload limits, each place a stream can end, and
 * real file descriptors. The limit and end-of-stream tests feed bytes from memory or from a
 * generated source through a BufferedReader and compare the error kind or its exact text. The
 * descriptor tests run the message writers over a pipe and a socket pair, and the last test looks
 * at BufferedWriter's ordering alone.
 */
#include "core/worker/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/worker/executor_message.h"
#include "core/testing/joined_threads.h"
#include "core/worker/frame_limits.h"
#include "core/worker/scheduler_message.h"

namespace tarvon {
namespace {

// A header, then `zeros` zero bytes produced on demand (no 64 MiB copy),
// counting how many of them were handed out.
class ZeroTailSource final : public ByteSource {
 public:
  ZeroTailSource(std::string head, uint64_t zeros) : head_(std::move(head)), zeros_(zeros) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override {
    // One call never returns header and tail bytes together. A reader that finds the newline in
    // the header bytes therefore leaves tail_read_ at 0 until it asks for payload, which is what
    // the limit tests rely on.
    if (pos_ < head_.size()) {
      size_t n = std::min(cap, head_.size() - pos_);
      head_.copy(buf, n, pos_);
      pos_ += n;
      return n;
    }
    // The minimum is taken in 64 bits before narrowing, and tail_read_ cannot pass zeros_. Once
    // the tail is used up this returns 0, the end of the stream.
    size_t n = static_cast<size_t>(std::min<uint64_t>(cap, zeros_ - tail_read_));
    std::fill(buf, buf + n, '\0');
    tail_read_ += n;
    return n;
  }
  uint64_t tail_read() const { return tail_read_; }

 private:
  std::string head_;
  size_t pos_ = 0;
  uint64_t zeros_;
  uint64_t tail_read_ = 0;
};

ProtoResult<std::string> header_of(const std::string& stream, size_t chunk = SIZE_MAX) {
  MemorySource src(stream, chunk);
  BufferedReader r(src);
  return read_frame_header_line(r);
}

TEST(FrameHeaderLineTest, LimitsAndEndOfStream) {
  // The limit counts the newline: 65535 letters and "\n" make 65536 bytes and pass, while one more
  // letter puts the newline out of reach.
  const std::string at_limit = std::string(kMaxFrameHeaderBytes - 1, 'x') + "\n";
  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // the line, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"exactly 65536 with newline", at_limit, at_limit, true},
      {"65536 without newline", std::string(kMaxFrameHeaderBytes, 'x') + "\n", "frame header exceeds 65536 bytes",
       false},
      {"empty stream", "", "peer closed the connection", false},
      {"ends after an opening brace", "{", "protocol I/O error: peer closed mid-header", false},
      {"ends after 10 header bytes", R"({"type":"h)", "protocol I/O error: peer closed mid-header", false},
      {"CRLF kept for the parser", "{}\r\nnext", "{}\r\n", true},
      {"empty line", "\n", "\n", true},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes arrive, so each case runs with small reads and
    // with no cap on a read.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      auto got = header_of(c.stream, chunk);
      if (c.ok) {
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a success.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.name;
      } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().text(), c.want) << c.name << " chunk " << chunk;
      }
    }
  }
}

TEST(FrameHeaderLineTest, TooLongConsumesExactlyTheLimit) {
  std::string stream = std::string(kMaxFrameHeaderBytes + 5, 'x');
  MemorySource src(stream);
  // A 100-byte buffer makes the header span many refills, and 65536 is not a multiple of 100, so
  // the limit falls inside a buffer. The 5 letters past it must still be there for the next read.
  BufferedReader r(src, 100);
  auto got = read_frame_header_line(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ProtocolError::Kind::HeaderTooLong);
  std::string rest;
  // No newline follows, so this read ends at the end of the stream. That counts as a value, not an
  // error, and the text gathered so far is left in rest.
  ASSERT_TRUE(r.read_line(rest, 100).has_value());
  EXPECT_EQ(rest, "xxxxx");
}

TEST(FrameHeaderLineTest, ClosedRightAfterACompleteFrame) {
  std::string stream = "{\"type\":\"heartbeat\",\"free_slots\":1}\n";
  MemorySource src(stream);
  BufferedReader r(src);
  ASSERT_TRUE(read_executor_frame(r).has_value());
  // Has to use the same reader, since it may already hold bytes from beyond the first frame. Here
  // the stream ends on a frame boundary with an empty line, hence PeerClosed and not an Io error.
  auto next = read_executor_frame(r);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), ProtocolError::Kind::PeerClosed);
}

TEST(TrailingBytesTest, LimitIsCheckedBeforeAnyByteIsRead) {
  const std::string header = R"({"type":"success","job_id":"j","result_len":67108865,"task_name":"t","wall_time_ns":1})"
                             "\n";
  // The source really holds all 67108865 bytes, so the failure can only come from the announced
  // number and not from a stream that ends early.
  ZeroTailSource src(header, kMaxFramePayloadBytes + 1);
  BufferedReader r(src);
  auto got = read_executor_frame(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(src.tail_read(), 0u);
}

TEST(TrailingBytesTest, ExactlyTheLimitIsRead) {
  const std::string header =
      R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":67108864})"
      "\n";
  ZeroTailSource src(header, kMaxFramePayloadBytes);
  BufferedReader r(src);
  auto got = read_executor_frame(r);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->bytes.size(), kMaxFramePayloadBytes);
  // Every announced byte was taken from the source, none left over for the next header to trip on.
  EXPECT_EQ(src.tail_read(), kMaxFramePayloadBytes);
}

// The executor's stream reader steps over an unknown kind of the largest
// allowed size, and refuses one byte more before reading any of it.
TEST(TrailingBytesTest, UnknownKindIsSkippedUpToTheLimit) {
  const struct {
    uint64_t announced;
    bool ok;
  } cases[] = {{kMaxFramePayloadBytes, true}, {kMaxFramePayloadBytes + 1, false}};
  for (const auto& c : cases) {
    std::string header = R"({"type":"metrics","payload_len":)" + std::to_string(c.announced) + "}\n";
    ZeroTailSource src(header, c.announced);
    BufferedReader r(src);
    auto got = read_scheduler_frame(r);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(std::get<UnknownFrame>(*got).type, "metrics");
      // Skipping still has to consume the whole payload, or the next header would be looked for
      // inside it.
      EXPECT_EQ(src.tail_read(), c.announced);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ProtocolError::Kind::PayloadTooLarge);
      EXPECT_EQ(src.tail_read(), 0u);
    }
  }
}

TEST(TrailingBytesTest, StreamEndingInsideThePayloadIsAnIoError) {
  // Announces 5 bytes but supplies 3. The header line is complete, so the failure belongs to the
  // payload read and is neither PeerClosed nor "peer closed mid-header".
  std::string stream =
      R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":5})"
      "\nabc";
  MemorySource src(stream);
  BufferedReader r(src);
  auto got = read_executor_frame(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ProtocolError::Kind::Io);
  EXPECT_EQ(got.error().io_error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(got.error().text(), "protocol I/O error: failed to fill whole buffer");
}

// Frames over a real pipe: a reader thread blocks between writes, and the
// payload crosses the reader's 8192-byte buffer.
TEST(FdStreamTest, FramesCrossAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  BufferedWriter w(sink);
  // More than two full buffers of 8192 bytes (16384), so the payload cannot be served from a
  // single fill.
  std::string big(20000, 'p');
  // What it writes fits in the pipe's buffer: a reader that stopped early
  // does not hold it up.
  testing_support::JoinedThreads writer;
  writer.start([&] {
    // The announced length must equal big.size(), or the writer refuses the frame before sending
    // anything.
    executor_msg::StepCommit c{"j", 1, "k", StepKind::Run, std::nullopt, big.size(), std::nullopt};
    // EXPECT rather than ASSERT: a failed ASSERT would return from the lambda before the close
    // below, and the reader would wait for ever.
    EXPECT_TRUE(write_executor_message(w, c, big).has_value());
    EXPECT_TRUE(write_executor_message(w, executor_msg::Heartbeat{3}, {}).has_value());
    // Closing the only write end is what gives the third read its end of stream.
    close(fds[1]);
  });
  FdSource src(fds[0]);
  BufferedReader r(src);
  auto first = read_executor_frame(r);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->bytes, big);
  auto second = read_executor_frame(r);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<executor_msg::Heartbeat>(second->message).free_slots, 3u);
  auto end = read_executor_frame(r);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), ProtocolError::Kind::PeerClosed);
  writer.join_all();
  close(fds[0]);
}

// A peer that went away is an Io error for the writer, not SIGPIPE.
TEST(FdStreamTest, WritingToAClosedPeerFailsWithEpipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  FdSink sink(sv[0]);
  BufferedWriter w(sink);
  // The frame is tiny and would fit in the writer's buffer; the error shows up here because
  // sending a frame ends with a flush.
  auto st = write_executor_message(w, executor_msg::Heartbeat{1}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ProtocolError::Kind::Io);
  EXPECT_EQ(st.error().io_error().code, EPIPE);
  // rfind from position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(st.error().text().rfind("protocol I/O error: ", 0), 0u) << st.error().text();
  close(sv[0]);
}

TEST(BufferedWriterTest, LargeWritesGoThroughAndOrderIsKept) {
  std::string out;
  StringSink sink(out);
  BufferedWriter w(sink, 8);
  ASSERT_TRUE(w.write("abc").has_value());
  EXPECT_EQ(out, "");  // buffered
  // Ten bytes do not fit the 8-byte buffer. The waiting "abc" has to go out ahead of them, and
  // both reach the sink without a flush.
  ASSERT_TRUE(w.write("0123456789").has_value());
  EXPECT_EQ(out, "abc0123456789");
  ASSERT_TRUE(w.write("xy").has_value());
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(out, "abc0123456789xy");
}

}  // namespace
}  // namespace tarvon

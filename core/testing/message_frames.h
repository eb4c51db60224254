// Test helpers for the two executor-protocol message sets: write one message
// as a whole frame into a string, check golden frames both ways, and check
// that a writer refuses a length mismatch without sending anything.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/worker/byte_stream.h"
#include "core/worker/protocol_error.h"

namespace tarvon::testing_frames {

// The stream `write(writer, m, bytes)` sends, and what it returned.
template <typename Message, typename Write>
std::pair<std::string, ProtoResult<void>> write_frame(Write write, const Message& m, std::string_view bytes) {
  std::string out;
  StringSink sink(out);
  BufferedWriter w(sink);
  ProtoResult<void> st = write(w, m, bytes);
  EXPECT_TRUE(w.flush().has_value());
  return {std::move(out), std::move(st)};
}

// The frame of `m` with `bytes`, which the writer must accept.
template <typename Message, typename Write>
std::string frame_bytes(Write write, const Message& m, std::string_view bytes) {
  auto [out, st] = write_frame(write, m, bytes);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  return out;
}

template <typename Message>
struct GoldenFrame {
  const char* name;
  Message message;
  std::string bytes;
  std::string wire;
};

// Each message is written as exactly its wire text, and `read(reader)` gives
// the message and its bytes back from that text.
template <typename Message, typename Write, typename Read>
void expect_golden_frames(std::span<const GoldenFrame<Message>> cases, Write write, Read read) {
  for (const GoldenFrame<Message>& c : cases) {
    EXPECT_EQ(frame_bytes(write, c.message, c.bytes), c.wire) << c.name;
    MemorySource src(c.wire);
    BufferedReader r(src);
    auto back = read(r);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    EXPECT_EQ(back->message, c.message) << c.name;
    EXPECT_EQ(back->bytes, c.bytes) << c.name;
  }
}

template <typename Message>
struct LengthMismatch {
  Message message;
  std::string bytes;
  std::string text;
};

// The writer refuses bytes that disagree with the announced length, with
// `text`, and sends nothing.
template <typename Message, typename Write>
void expect_length_mismatches_refused(std::span<const LengthMismatch<Message>> cases, Write write) {
  for (const LengthMismatch<Message>& c : cases) {
    auto [out, st] = write_frame(write, c.message, c.bytes);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().kind(), ProtocolError::Kind::PayloadLengthMismatch);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(out, "");
  }
}

}  // namespace tarvon::testing_frames

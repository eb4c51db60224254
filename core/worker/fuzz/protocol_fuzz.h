// One fuzz input through every reader of the executor protocol: the prefork
// parent's executor-frame reader, the executor's stream and handshake
// readers, the step-snapshot parser and the two text rules.
//
// Shared by the libFuzzer target (protocol_fuzzer.cc, built with
// -DTARVON_FUZZ=ON under clang) and the replay test of the normal build,
// which runs the kept inputs in fuzz/corpus and fuzz/regressions.
//
// Besides "no crash, no leak, no overflow" it checks that every message a
// reader accepts is written back by its writer into a frame that reads
// back equal; a mismatch aborts, so the fuzzer reports it as a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/worker/executor_message.h"
#include "core/worker/scheduler_message.h"
#include "core/worker/step_snapshot.h"
#include "core/worker/text_rules.h"

namespace tarvon::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Message, typename Write, typename Read>
void check_round_trip(const Message& m, const Bytes& bytes, Write write, Read read) {
  std::string wire;
  StringSink sink(wire);
  BufferedWriter w(sink);
  auto st = write(w, m, bytes);
  check(st.has_value());
  MemorySource src(wire);
  BufferedReader r(src);
  auto back = read(r);
  check(back.has_value() && back->message == m && back->bytes == bytes && src.remaining() == 0);
}

// What the readers accepted from one input.
struct FuzzCounts {
  size_t executor_frames = 0;
  size_t scheduler_frames = 0;  // known kinds
  size_t skipped_frames = 0;    // unknown kinds stepped over
  size_t snapshot_steps = 0;
  bool cursor = false;
};

inline size_t read_executor_stream(std::string_view input, size_t chunk) {
  MemorySource src(input, chunk);
  BufferedReader r(src, 64);
  for (size_t n = 0;; ++n) {
    auto f = read_executor_frame(r);
    if (!f) return n;
    check_round_trip(f->message, f->bytes, write_executor_message, read_executor_frame);
  }
}

inline void read_scheduler_stream(std::string_view input, size_t chunk, FuzzCounts& counts) {
  MemorySource src(input, chunk);
  BufferedReader r(src, 64);
  while (true) {
    auto f = read_scheduler_frame(r);
    if (!f) return;
    if (auto* known = std::get_if<SchedulerFrame>(&*f)) {
      check_round_trip(known->message, known->bytes, write_scheduler_message, read_handshake_frame);
      ++counts.scheduler_frames;
    } else {
      ++counts.skipped_frames;
    }
  }
}

inline FuzzCounts run_protocol_input(const uint8_t* data, size_t size) {
  FuzzCounts counts;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the stream is cut into reads.
  size_t chunk = size > 0 ? (static_cast<unsigned char>(input[0]) % 17) + 1 : 1;
  counts.executor_frames = read_executor_stream(input, chunk);
  read_scheduler_stream(input, chunk, counts);
  {
    MemorySource src(input);
    BufferedReader r(src);
    (void)read_handshake_frame(r);
  }
  if (auto steps = parse_step_snapshot("j", input)) {
    auto again = parse_step_snapshot("j", encode_step_snapshot(*steps));
    check(again.has_value() && *again == *steps);
    counts.snapshot_steps = steps->size();
  }
  if (auto cursor = parse_page_cursor(input)) {
    check(cursor->first >= 0 && !cursor->second.empty());
    counts.cursor = true;
  }
  std::vector<std::string> pieces;
  (void)push_subject_literal(pieces, input);
  return counts;
}

}  // namespace tarvon::fuzzing

// Readers of the durable-step documents: a recorded step as the Redis step
// store keeps it (StepDoc), and the metadata line of a step snapshot sent to
// the process running a job (SnapshotEntry, read_snapshot_list).
//
// The writers belong to the step store and the executor protocol. Every
// failure is CoreError::Json carrying the reader's message and position;
// callers other than the step store wrap its text() in errors of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/base/doc_reader.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct StepDoc {
  std::string step_key;
  std::string kind;  // "run" or "sleep" as written; any text is kept
  std::optional<std::string> result;  // the encoded result; the key is required, null means absent
  std::optional<int64_t> wake_at;

  bool operator==(const StepDoc&) const = default;
};

// CoreError::Json on any fault.
template <>
Result<StepDoc> read_record<StepDoc>(std::string_view document);

enum class StepKind : uint8_t { Run = 0, Sleep = 1 };

// "run" / "sleep".
std::string_view step_kind_word(StepKind k);

// Reads a step kind: "run" or "sleep", or {"sleep":null}.
Result<StepKind> deserialize_step_kind(std::string_view document);

struct SnapshotEntry {
  int32_t seq = 0;  // position in the job's step sequence
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<uint64_t> result_len;  // bytes of this step's result that follow the line
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;

  bool operator==(const SnapshotEntry&) const = default;
};

// One element of the metadata line.
template <>
Result<SnapshotEntry> read_record<SnapshotEntry>(std::string_view document);

// Reads one snapshot entry at the reader's position (for readers of larger
// documents).
DocStatus read_snapshot_entry(DocReader& r, SnapshotEntry& out);

// The metadata line: a JSON array of entries, read in order; the first
// element that fails ends the reading with its error.
Result<std::vector<SnapshotEntry>> read_snapshot_list(std::string_view line);

}  // namespace tarvon

/*
 * Reads recorded steps and snapshot metadata from JSON. Each struct has a field table whose index
 * drives a switch over its members, and the same snapshot table and switch serve a single
 * document, an entry inside a larger one and the elements of a list. A step's kind stays free text
 * in StepDoc but must be a known word in SnapshotEntry.
 */
#include "core/records/step_doc.h"

#include <array>

#include "core/base/doc_reader_ext.h"

namespace tarvon {

namespace {

// Indexed by the value of StepKind, so the order must follow the enum: Sleep = 1 gives "sleep". A
// new kind needs its word at the matching index.
constexpr std::array<std::string_view, 2> kStepKindWords = {"run", "sleep"};

// The order sets the case numbers in read_step_doc_field and the places in the array form.
constexpr FieldDef kStepDocFields[] = {
    {"step_key", Presence::Required},
    {"kind", Presence::Required},
    {"result", Presence::Required},  // null allowed, see below
    {"wake_at", Presence::Optional},
};

// `result` must be present, but null stands for no result.
DocStatus read_result(DocReader& r, std::optional<std::string>& out) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  // Clearing the target keeps a result it already held from surviving a null.
  if (*is_null) {
    out.reset();
    return {};
  }
  return read_opt(r, out, &DocReader::read_string);
}

DocStatus read_step_doc_field(DocReader& r, StepDoc& d, size_t i) {
  switch (i) {
    case 0: return r.read_string(d.step_key);
    case 1: return r.read_string(d.kind);
    case 2: return read_result(r, d.result);
    default: return read_opt(r, d.wake_at, &DocReader::read_i64);
  }
}

DocStatus read_step_kind(DocReader& r, StepKind& out) { return read_word(r, kStepKindWords, out); }

constexpr FieldDef kSnapshotFields[] = {
    {"seq", Presence::Required},        {"step_key", Presence::Required}, {"kind", Presence::Required},
    {"result_len", Presence::Optional}, {"wake_at", Presence::Optional},  {"created_at", Presence::Required},
};

DocStatus read_snapshot_field(DocReader& r, SnapshotEntry& e, size_t i) {
  switch (i) {
    case 0: return r.read_i32(e.seq);
    case 1: return r.read_string(e.step_key);
    case 2: return read_step_kind(r, e.kind);
    case 3: return read_opt(r, e.result_len, &DocReader::read_usize);
    case 4: return read_opt(r, e.wake_at, &DocReader::read_i64);
    default: return r.read_i64(e.created_at);
  }
}

}  // namespace

template <>
Result<StepDoc> read_record<StepDoc>(std::string_view document) {
  // Passing the full table size makes the array form need all four values, although an object may
  // leave out wake_at.
  return read_record<StepDoc>(document, "StepDoc", kStepDocFields, std::size(kStepDocFields), read_step_doc_field);
}

std::string_view step_kind_word(StepKind k) { return kStepKindWords[static_cast<size_t>(k)]; }

Result<StepKind> deserialize_step_kind(std::string_view document) {
  // Run is just the starting value to read into; a failed read returns its error, not Run.
  return read_whole_document(document, StepKind::Run, read_step_kind);
}

DocStatus read_snapshot_entry(DocReader& r, SnapshotEntry& out) {
  // Resets the target first, so that optional members the document leaves out do not keep values
  // from an earlier read.
  out = SnapshotEntry{};
  return r.read_struct("SnapshotEntry", kSnapshotFields, std::size(kSnapshotFields),
                       [&](size_t i) { return read_snapshot_field(r, out, i); });
}

template <>
Result<SnapshotEntry> read_record<SnapshotEntry>(std::string_view document) {
  return read_record<SnapshotEntry>(document, "SnapshotEntry", kSnapshotFields, std::size(kSnapshotFields),
                                    read_snapshot_field);
}

Result<std::vector<SnapshotEntry>> read_snapshot_list(std::string_view line) {
  return read_whole_document(line, std::vector<SnapshotEntry>{},
                             [](DocReader& r, std::vector<SnapshotEntry>& entries) {
                               return r.read_seq([&]() -> DocStatus {
                                 SnapshotEntry e;
                                 // Leaves the lambda on failure, so an entry is appended only once
                                 // it has been read completely.
                                 TARVON_DOC_TRY(read_snapshot_entry(r, e));
                                 entries.push_back(std::move(e));
                                 return {};
                               });
                             });
}

}  // namespace tarvon

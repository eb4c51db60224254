#include "core/records/replay.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kReplayFields[] = {
    {"id", Presence::Required},              {"original_job_id", Presence::Required},
    {"replay_job_id", Presence::Required},   {"replayed_at", Presence::Required},
    {"original_result", Presence::Optional}, {"replay_result", Presence::Optional},
    {"original_error", Presence::Optional},  {"replay_error", Presence::Optional},
};

DocStatus read_replay_field(DocReader& r, ReplayHistoryEntry& e, size_t i) {
  switch (i) {
    case 0: return r.read_string(e.id);
    case 1: return r.read_string(e.original_job_id);
    case 2: return r.read_string(e.replay_job_id);
    case 3: return r.read_i64(e.replayed_at);
    case 4: return read_opt(r, e.original_result, &DocReader::read_bytes);
    case 5: return read_opt(r, e.replay_result, &DocReader::read_bytes);
    case 6: return read_opt(r, e.original_error, &DocReader::read_string);
    default: return read_opt(r, e.replay_error, &DocReader::read_string);
  }
}

}  // namespace

Result<ReplayHistoryEntry> ReplayHistoryEntry::deserialize(std::string_view document) {
  return read_record<ReplayHistoryEntry>(document, "ReplayHistoryEntry", kReplayFields, std::size(kReplayFields), read_replay_field);
}

std::string write_replay_entry_document(const ReplayHistoryEntry& e) {
  DocWriter w;
  w.str("id", e.id)
      .str("original_job_id", e.original_job_id)
      .str("replay_job_id", e.replay_job_id)
      .i64("replayed_at", e.replayed_at)
      .opt_bytes("original_result", e.original_result)
      .opt_bytes("replay_result", e.replay_result)
      .opt_str("original_error", e.original_error)
      .opt_str("replay_error", e.replay_error);
  return std::move(w).finish();
}

}  // namespace tarvon

/*
 * Turns a replay entry into its JSON document and back, both directions driven by the one
 * description, replay_entry_fields.
 */
#include "core/records/replay.h"

namespace tarvon {

Result<ReplayHistoryEntry> ReplayHistoryEntry::deserialize(std::string_view document) {
  return read_described_document<replay_entry_fields>(document, "ReplayHistoryEntry", std::size(replay_entry_fields));
}

std::string write_replay_entry_document(const ReplayHistoryEntry& e) { return write_described_document<replay_entry_fields>(e); }

}  // namespace tarvon

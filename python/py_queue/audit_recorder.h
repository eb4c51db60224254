// AuditRecorder: records a dashboard's answered requests into the store's
// audit log without ever making the request wait on storage.
//
// A queue object owns one AuditSlot. start() puts a recorder in it (a
// bounded buffer of 4096 records and a detached writer thread appending
// them in batches of up to 256); record() classifies one request and offers
// its records to the buffer without waiting (a full buffer, a stopped writer
// or a closed recorder drops the record with a log line); close() empties
// the slot and waits at most ten seconds for the writer to store what was
// buffered. All three are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/storage.h"

namespace tarvon::py {

struct AuditState;

struct AuditSlot {
  std::mutex mutex;
  std::shared_ptr<AuditState> recorder;
};

// Fills an empty slot with a running recorder for `ns` ("default" when
// absent); a slot already holding one is left as it is. The error text when
// the writer thread cannot be started.
std::optional<std::string> start_audit(AuditSlot& slot, Storage storage, std::optional<std::string> ns,
                                       uint64_t retention_seconds);

void record_dashboard_action(AuditSlot& slot, std::string_view method, std::string_view path, uint16_t status,
                             const std::optional<std::string>& username);

void close_audit(AuditSlot& slot);

}  // namespace tarvon::py

#include "python/py_queue/audit_recorder.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/records/dashboard_route.h"

namespace tarvon::py {

constexpr const char* kAuditTarget = "tarvon_core::audit::recorder";
// Records that never reached the store go to the log here, whole.
constexpr const char* kUnstoredTarget = "tarvon::audit";
constexpr std::size_t kAuditBufferSize = 4096;
constexpr std::size_t kAuditBatchSize = 256;
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kPruneEvery = std::chrono::seconds(3600);

struct AuditState {
  Storage storage;
  std::string ns;
  uint64_t retention_seconds = 0;
  std::mutex mutex;
  std::condition_variable wake;      // the writer: records arrived or the buffer closed
  std::condition_variable finished;  // close(): the writer has stored everything
  std::deque<AuditRecord> buffer;
  bool closed = false;
  bool writer_done = false;
};

namespace {

void log_unstored_audit_record(const AuditRecord& record, std::string_view reason) {
  log_warn(kUnstoredTarget, std::string(reason) + ": " + write_record(record));
}

// The path as the routes know it: a query string or fragment (which may
// carry a token) never takes part in matching and never reaches a record or
// a log line.
std::string_view route_path(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

// Drops the namespace's records older than the retention, read accesses
// included; a failure is logged and tried again at the next prune.
void prune(const AuditState& state) {
  const int64_t retention_ms =
      sat_mul(static_cast<int64_t>(std::min<uint64_t>(state.retention_seconds, INT64_MAX)), 1000);
  const int64_t cutoff = sat_sub(now_unix_ms(), retention_ms);
  auto r = state.storage.prune_audit_log(state.ns, AuditCutoffs{cutoff, cutoff});
  if (!r) {
    log_warn(kAuditTarget, "audit: pruning '" + state.ns + "' failed: " + r.error().message());
  } else if (*r > 0) {
    log_info(kAuditTarget, "audit: pruned " + std::to_string(*r) + " record(s) past the retention window in '" +
                               state.ns + "'");
  }
}

// Prunes when it starts and then every hour, and takes batches until the
// buffer is closed and drained. A failed append is logged and its records
// are lost: the dashboard must never wait on, or fail because of, its audit
// trail.
void write_loop(const std::shared_ptr<AuditState>& state) {
  name_this_thread("tarvon-audit");
  std::vector<AuditRecord> batch;
  auto next_prune = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_prune) {
      prune(*state);
      next_prune = std::chrono::steady_clock::now() + kPruneEvery;
    }
    {
      std::unique_lock lock(state->mutex);
      const bool ready =
          state->wake.wait_until(lock, next_prune, [&] { return !state->buffer.empty() || state->closed; });
      if (!ready) continue;
      if (state->buffer.empty()) {
        state->writer_done = true;
        state->finished.notify_all();
        return;
      }
      batch.clear();
      while (!state->buffer.empty() && batch.size() < kAuditBatchSize) {
        batch.push_back(std::move(state->buffer.front()));
        state->buffer.pop_front();
      }
    }
    if (auto r = state->storage.append_audit_records(batch); !r) {
      log_error(kAuditTarget, "audit: could not store " + std::to_string(batch.size()) +
                                  " record(s): " + r.error().message());
      for (const AuditRecord& record : batch) log_unstored_audit_record(record, "audit write failed");
    }
  }
}

}  // namespace

std::optional<std::string> start_audit(AuditSlot& slot, Storage storage, std::optional<std::string> ns,
                                       uint64_t retention_seconds) {
  std::lock_guard slot_lock(slot.mutex);
  if (slot.recorder) return std::nullopt;
  auto state = std::make_shared<AuditState>(std::move(storage), ns.value_or("default"), retention_seconds);
  try {
    std::thread([state] { write_loop(state); }).detach();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  slot.recorder = std::move(state);
  return std::nullopt;
}

void record_dashboard_action(AuditSlot& slot, std::string_view method, std::string_view path, uint16_t status,
                             const std::optional<std::string>& username) {
  std::lock_guard slot_lock(slot.mutex);
  const std::shared_ptr<AuditState>& state = slot.recorder;
  if (!state) return;
  const AuditPrincipal principal = dashboard_principal(username);
  for (AuditRecord& record :
       build_dashboard_audit_record(state->ns, principal, method, route_path(path), status)) {
    std::lock_guard lock(state->mutex);
    if (state->closed) {
      log_unstored_audit_record(record, "audit recorder closed");
    } else if (state->writer_done) {
      log_unstored_audit_record(record, "audit writer stopped");
    } else if (state->buffer.size() >= kAuditBufferSize) {
      log_unstored_audit_record(record, "audit buffer full");
    } else {
      state->buffer.push_back(std::move(record));
      state->wake.notify_one();
    }
  }
}

void close_audit(AuditSlot& slot) {
  std::shared_ptr<AuditState> state;
  {
    std::lock_guard slot_lock(slot.mutex);
    state = std::move(slot.recorder);
  }
  if (!state) return;
  std::unique_lock lock(state->mutex);
  state->closed = true;
  state->wake.notify_one();
  if (!state->finished.wait_for(lock, kCloseWait, [&] { return state->writer_done; })) {
    log_warn(kAuditTarget, "audit: the writer was still appending 10s after close; records it had not stored are lost");
  }
}

}  // namespace tarvon::py

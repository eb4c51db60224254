/*
 * Collects log records by swapping its own sink into the process-wide slot and restoring the
 * previous one on destruction; one mutex guards both the sink's appends and the readers.
 */
#include "core/testing/log_capture.h"

namespace tarvon::testing {

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  previous_ = exchange_log_sink({[store = store_](const LogRecord& r) {
                                   std::lock_guard<std::mutex> lock(store->mu);
                                   store->records.push_back(r);
                                 },
                                 LogLevel::Trace});
}

// Each capture reinstates the sink it displaced, so nested captures must end innermost first.
LogCapture::~LogCapture() { exchange_log_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->records;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard<std::mutex> lock(store_->mu);
  for (const auto& r : store_->records) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarvon::testing

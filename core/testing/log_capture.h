// LogCapture: collects the engine's log records for a test.
//
// While alive it is the process-wide log sink (every level); on destruction
// the previous sink is put back. Captures nest. records() and contains() may
// be called while other threads still log.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base/log.h"

namespace tarvon::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the records seen so far, in arrival order.
  std::vector<LogRecord> records() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<LogRecord> records;
  };
  // Shared with the installed sink, which may outlive this object briefly.
  std::shared_ptr<Store> store_;
  LogSinkSetting previous_;
};

}  // namespace tarvon::testing

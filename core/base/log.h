// Log records and the one process-wide sink they go to.
//
// The engine never writes to standard error itself: a record reaches the
// outside world only through the installed sink (the Python bridge installs
// one; tests install LogCapture). With no sink installed, the default,
// records are dropped and log_enabled() is false, so callers can skip
// building messages nobody will read:
//
//   if (log_enabled(LogLevel::Debug)) log_debug(kTarget, "claimed " + id);
//
// A target names the emitting module, e.g. "tarvon_core::storage::sqlite".
// Lifecycle lines start with "[tarvon] "; callers write that prefix.
//
// Thread-safe. The sink may be replaced while other threads log; a thread
// that picked up the old sink just before the swap may still deliver one
// record to it, so a sink must be safe to call from any thread, concurrently,
// and for a moment after it was replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvon {

// Most severe first: a record at level L passes a threshold T when L <= T.
enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// The installed sink together with the least severe level it receives.
struct LogSinkSetting {
  LogSink sink;
  LogLevel max_level = LogLevel::Trace;
};

// Installs `sink` for records at `max_level` or more severe; nullptr drops
// every record.
void set_log_sink(LogSink sink, LogLevel max_level = LogLevel::Trace);

// Installs `next` and gives back the setting it replaced.
LogSinkSetting exchange_log_sink(LogSinkSetting next);

// True when a record at `level` would reach a sink.
bool log_enabled(LogLevel level);

// Hands the record to the sink, or drops it.
void log(LogLevel level, std::string_view target, std::string message);

inline void log_error(std::string_view target, std::string message) {
  log(LogLevel::Error, target, std::move(message));
}
inline void log_warn(std::string_view target, std::string message) {
  log(LogLevel::Warn, target, std::move(message));
}
inline void log_info(std::string_view target, std::string message) {
  log(LogLevel::Info, target, std::move(message));
}
inline void log_debug(std::string_view target, std::string message) {
  log(LogLevel::Debug, target, std::move(message));
}

}  // namespace tarvon

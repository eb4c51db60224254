#include "core/base/fork_guard.h"
#include "core/base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tarvon {
namespace {

// Below every level: nothing is enabled.
constexpr int kNothing = -1;

struct Installed {
  std::mutex mu;
  std::shared_ptr<const LogSinkSetting> setting;
  // Mirrors `setting` so that log_enabled() never takes the mutex.
  std::atomic<int> max_level{kNothing};
};

Installed& installed() {
  // Never destroyed: logging may run during exit. Its mutex is taken
  // around a fork (fork_guard.h), so that a child finds it free.
  static Installed* state = [] {
    auto* s = new Installed;
    fork_guard::enroll(&s->mu);
    return s;
  }();
  return *state;
}

std::shared_ptr<const LogSinkSetting> snapshot() {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.setting;
}

}  // namespace

LogSinkSetting exchange_log_sink(LogSinkSetting next) {
  std::shared_ptr<const LogSinkSetting> fresh;
  int level = kNothing;
  if (next.sink) {
    level = static_cast<int>(next.max_level);
    fresh = std::make_shared<const LogSinkSetting>(std::move(next));
  }
  std::shared_ptr<const LogSinkSetting> old;
  {
    Installed& s = installed();
    std::lock_guard<std::mutex> lock(s.mu);
    old = std::move(s.setting);
    s.setting = std::move(fresh);
    s.max_level.store(level);
  }
  return old ? *old : LogSinkSetting{};
}

void set_log_sink(LogSink sink, LogLevel max_level) { exchange_log_sink({std::move(sink), max_level}); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= installed().max_level.load(); }

void log(LogLevel level, std::string_view target, std::string message) {
  if (!log_enabled(level)) return;
  const auto setting = snapshot();
  // The sink runs outside the mutex: it may log or swap the sink itself.
  if (!setting || level > setting->max_level) return;
  setting->sink(LogRecord{level, std::string(target), std::move(message)});
}

}  // namespace tarvon

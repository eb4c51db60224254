// PgWakeTicker: the PostgreSQL store's change watch. PostgreSQL tells no
// file watcher of commits made elsewhere, so the watch ticks: every 250 ms
// it calls back "look now", and a push-mode worker polls the store for jobs
// other processes enqueued. A slow callback never builds a backlog: ticks
// missed while it ran are not made up.
//
// Destroying the ticker stops it at once (it does not sleep out the tick);
// no callback runs after the destructor returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/storage/change_watch.h"

namespace tarvon {

inline constexpr std::chrono::milliseconds kPgWakeTick{250};

class PgWakeTicker final : public ChangeWatch {
 public:
  static std::unique_ptr<PgWakeTicker> start(std::function<void()> on_tick,
                                             std::chrono::milliseconds period = kPgWakeTick);
  ~PgWakeTicker() override;

 private:
  PgWakeTicker() = default;
  void run(std::function<void()> on_tick, std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvon

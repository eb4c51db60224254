#include "core/storage/postgres/pg_wake_ticker.h"

#include <utility>

namespace tarvon {

std::unique_ptr<PgWakeTicker> PgWakeTicker::start(std::function<void()> on_tick, std::chrono::milliseconds period) {
  std::unique_ptr<PgWakeTicker> ticker(new PgWakeTicker());
  ticker->thread_ = std::thread([t = ticker.get(), on_tick = std::move(on_tick), period]() mutable {
    t->run(std::move(on_tick), period);
  });
  return ticker;
}

PgWakeTicker::~PgWakeTicker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PgWakeTicker::run(std::function<void()> on_tick, std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stop_cv_.wait_until(lk, next, [this] { return stop_; })) return;
    lk.unlock();
    on_tick();
    lk.lock();
    // Skip the ticks the callback overran rather than firing them back to back.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next = now + period;
  }
}

}  // namespace tarvon

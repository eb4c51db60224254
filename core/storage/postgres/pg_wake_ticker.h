// PgWakeTicker: the PostgreSQL store's change watch. PostgreSQL tells no
// file watcher of commits made elsewhere, so the watch ticks: every 250 ms
// it calls back "look now", and a push-mode worker polls the store for jobs
// other processes enqueued. A slow callback never builds a backlog: ticks
// missed while it ran are not made up.
//
// With a server to listen on, the watch also LISTENs on its own connection
// for the wake notice an enqueue of a job due now sends (kPgWakeChannel,
// the payload naming the schema) and calls back at once when one for its
// schema arrives, so such a job does not wait for the next tick. A lost
// listening connection is made again at the next tick, or, while the server
// refuses it, at the first tick after the outage schedule's pause
// (core/base/backoff.h); until then the ticks alone carry on.
//
// The watch runs on a thread of its own, "tarvon-pgwake".
//
// Destroying the watch stops it at once (it does not sleep out the tick);
// no callback runs after the destructor returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/sql/catalog_store.h"
#include "core/storage/change_watch.h"

namespace tarvon {

inline constexpr std::chrono::milliseconds kPgWakeTick{250};
inline constexpr std::string_view kPgWakeChannel = sql::kPgWakeChannel;

// Where the watch listens: the server and the schema whose notices count.
struct PgWakeListen {
  std::string url;
  std::string schema;
};

class PgWakeTicker final : public ChangeWatch {
 public:
  // nullptr when the thread's stop signal cannot be made.
  static std::unique_ptr<PgWakeTicker> start(std::function<void()> on_tick,
                                             std::chrono::milliseconds period = kPgWakeTick,
                                             std::optional<PgWakeListen> listen = std::nullopt);
  ~PgWakeTicker() override;

 private:
  explicit PgWakeTicker(int stop_fd) : stop_fd_(stop_fd) {}
  void run(const std::function<void()>& on_tick, std::chrono::milliseconds period,
           const std::optional<PgWakeListen>& listen);

  int stop_fd_;
  std::thread thread_;
};

}  // namespace tarvon

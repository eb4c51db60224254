// SqliteChangeWatch: notices the commits other connections make to one
// SQLite database file (in this process or in any other on the machine), so
// an idle worker claims a job that another process enqueued at once instead
// of at its next poll.
//
// A thread of its own ("tarvon-sqlwatch") sleeps on the inotify events of
// the database's directory. When the database file or its write-ahead log
// was written, it reads PRAGMA data_version on a connection of its own
// (which never writes) and calls `on_change` when the value moved since the
// last reading. A commit's log write can come before its new version is
// readable, so after events the version is read again a few times over the
// next few seconds (most in the first ~100 ms). Idle, the thread is blocked
// in poll(2) and spends nothing; busy, it reads the version at most about
// once a millisecond, however many events came. A write by the watching process's own connections
// counts as a change too: the caller treats a call as "look now", never as
// proof that a job is due.
//
// start() answers null when the watch cannot be set up (no inotify, its
// limits reached, the file not openable); the caller's polling is then the
// only way jobs are found, as it always is the fallback. Destruction stops
// the thread and waits for it; `on_change` is never called after that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/storage/change_watch.h"

namespace tarvon {

class SqliteChangeWatch final : public ChangeWatch {
 public:
  static std::unique_ptr<SqliteChangeWatch> start(const std::string& db_path, std::function<void()> on_change);
  ~SqliteChangeWatch() override;
  SqliteChangeWatch(const SqliteChangeWatch&) = delete;
  SqliteChangeWatch& operator=(const SqliteChangeWatch&) = delete;

  struct Watch;

 private:
  SqliteChangeWatch(std::unique_ptr<Watch> watch, int stop_fd);

  std::unique_ptr<Watch> watch_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace tarvon

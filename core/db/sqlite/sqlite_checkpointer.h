// SqliteCheckpointer: copies the write-ahead log back into the database
// file on a thread of its own ("tarvon-ckpoint"), instead of inside the
// commit that crosses the checkpoint threshold.
//
// SQLite checkpoints automatically in the committing connection, two
// fdatasync calls long; the committing thread is then still inside its
// transaction frame, and with the store's write gate every other writer of
// the process waits for those syncs too. install() replaces a connection's
// automatic checkpoint with a hook that, after a commit that leaves at
// least kCheckpointFrames frames in the log (SQLite's own default
// threshold), asks this checkpointer for a PASSIVE checkpoint: the same
// cadence and mode as SQLite's, run on another thread and connection. The
// thread and its connection start with the first request.
//
// Destruction stops and joins the thread. Thread-safe; it must outlive the
// connections it was installed on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

inline constexpr int kCheckpointFrames = 1000;

class SqliteCheckpointer {
 public:
  explicit SqliteCheckpointer(std::string path) : path_(std::move(path)) {}
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  void install(SqliteConn& conn);
  // Asks for one checkpoint; requests made before it runs are merged.
  void request();
  // Checkpoints run so far (a probe for tests).
  uint64_t runs() const;

 private:
  void run();

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace tarvon

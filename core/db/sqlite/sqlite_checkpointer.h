// SqliteCheckpointer: copies the write-ahead log back into the database
// file on a thread of its own ("tarvon-ckpoint"), instead of inside the
// commit that crosses the checkpoint threshold, and keeps the log's file
// bounded.
//
// SQLite checkpoints automatically in the committing connection, two
// fdatasync calls long; the committing thread is then still inside its
// transaction frame, and with the store's write gate every other writer of
// the process waits for those syncs too. install() replaces a connection's
// automatic checkpoint with a hook that asks this checkpointer for a
// PASSIVE checkpoint once per kCheckpointFrames frames written (SQLite's own
// default threshold): after a commit that leaves at least that many frames
// in the log, and, while the log does not start over, again only once it
// has grown by as many since the commit that last asked (after every commit
// once the log passes half its bound, below). The same cadence
// and mode as SQLite's, run on another thread and connection: a commit
// that adds a few frames to a log already past the threshold asks for
// nothing (SQLite's own checkpoint, run inside that commit, would have
// started the log over; a pass on another thread never does). The
// thread and its connection start with the first request; the connection
// reads the schema once before its first checkpoint, because SQLite opens
// a connection's log only with its first read and a checkpoint on a
// connection without an open log copies nothing.
//
// A log starts over from its beginning (instead of growing) only when a
// writer begins while every frame in it is already copied back. A busy
// writer always outruns a pass on another thread: it appends while the pass
// syncs, so the log never starts over. Once the log holds
// catch_up_frames() frames (4 x kCheckpointFrames by default) a pass is
// therefore followed by a second one under the write gate (catch_up()),
// which copies what the writers added meanwhile; the next writer then starts
// the log over. The writers wait for the frames of one pass and its two
// syncs, a few times per catch_up_frames() frames written, instead of the
// log growing until the TRUNCATE below holds them for all of it.
//
// A PASSIVE checkpoint never waits, so readers that keep a snapshot of the
// log keep it from starting over all the same, and the file grows. To keep
// it under the bound (wal_size_bound(), 64 MiB by default), once the log
// file passes half the bound after a PASSIVE pass the checkpointer takes
// the write gate (when one is set: the writers of this process wait for its
// turn) and runs a TRUNCATE checkpoint, which waits briefly for readers and
// writers of other processes, copies every frame and cuts the file to
// nothing. Should the log reach three quarters of the bound all the same
// (the thread fell behind a fast writer on a loaded machine), the commit
// that takes it there runs the TRUNCATE checkpoint itself, before its
// writer goes on; when a reader's snapshot outlasts that commit's wait, the
// commits after it leave the log to the thread until it is under three
// quarters of the bound again. A fork of the process ends the wait of
// either TRUNCATE at once (sqlite_fork.h); a later pass cuts the log. A
// failed write for lack of space (request_truncate()) asks for the same,
// so that a log grown into a full disk gives its space back once any is
// free.
//
// Destruction stops and joins the thread. Thread-safe; it must outlive the
// connections it was installed on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/db/sqlite/sqlite_conn.h"
#include "core/db/sqlite/sqlite_write_gate.h"

namespace tarvon {


inline constexpr int kCheckpointFrames = 1000;
inline constexpr uint64_t kWalSizeBound = 64ull * 1024 * 1024;
inline constexpr int kCatchUpFrames = 4 * kCheckpointFrames;

// The log size past which a TRUNCATE checkpoint runs: kWalSizeBound unless
// set otherwise (operators with little disk, and tests).
uint64_t wal_size_bound();
void set_wal_size_bound(uint64_t bytes);

// The log's frames past which a pass is followed by a catch-up pass under
// the write gate: kCatchUpFrames unless set otherwise (tests).
int catch_up_frames();
void set_catch_up_frames(int frames);

class SqliteCheckpointer {
 public:
  explicit SqliteCheckpointer(std::string path) : path_(std::move(path)) {}
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  void install(SqliteConn& conn);
  // The mutex the process's writers take turns on; held while a TRUNCATE
  // checkpoint runs.
  void set_write_gate(std::shared_ptr<SqliteWriteGate> gate);
  // Asks for one checkpoint; requests made before it runs are merged.
  void request();
  // Asks for a TRUNCATE checkpoint (a write failed for lack of space).
  void request_truncate();
  // Checkpoints run so far, and the TRUNCATE ones among them that
  // succeeded (probes for tests).
  uint64_t runs() const;
  uint64_t truncations() const;
  // Catch-up passes run under the write gate (a probe for tests).
  uint64_t catch_ups() const;
  // Passes the commits of installed connections asked for (a probe for
  // tests).
  uint64_t passes_asked() const;

  // Around a fork (sqlite_fork.h): waits until no checkpoint is inside
  // SQLite and holds the next back; the child starts afresh, with a new
  // thread when it first wants a checkpoint, and a write gate nobody holds.
  void fork_prepare();
  void fork_parent();
  void fork_child();

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();
  void truncate(SqliteConn& conn);
  // A PASSIVE pass under the write gate, when one is set: nothing of this
  // process adds to the log meanwhile, so it copies what is left.
  int catch_up(SqliteConn& conn);

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool truncate_wanted_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  uint64_t truncations_ = 0;
  uint64_t catch_ups_ = 0;
  // Held by every checkpoint this process runs on the file (the thread's
  // and a committing connection's), one at a time: SQLite fails a
  // checkpoint at once while another is running. Taken after the gate.
  std::mutex pass_mu_;
  // A commit's TRUNCATE pass ran out of time waiting for a reader or another
  // process's writer; cleared once a commit finds the log under three
  // quarters of the bound.
  std::atomic<bool> log_held_{false};
  // The log's frames at the commit that last asked for a pass; 0 after a
  // commit found the log under kCheckpointFrames.
  std::atomic<int> asked_at_frames_{0};
  std::atomic<uint64_t> passes_asked_{0};
  // The database's page size, read when a connection is installed.
  std::atomic<int> page_size_{4096};
  std::shared_ptr<SqliteWriteGate> gate_;
  std::thread thread_;
};

}  // namespace tarvon

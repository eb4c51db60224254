#include "core/db/sqlite/sqlite_checkpointer.h"

#include <pthread.h>

#include <optional>
#include <utility>

namespace tarvon {
namespace {

int on_commit(void* checkpointer, sqlite3* /*db*/, const char* /*schema*/, int frames) {
  if (frames >= kCheckpointFrames) static_cast<SqliteCheckpointer*>(checkpointer)->request();
  return SQLITE_OK;
}

}  // namespace

SqliteCheckpointer::~SqliteCheckpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SqliteCheckpointer::install(SqliteConn& conn) { sqlite3_wal_hook(conn.raw(), on_commit, this); }

void SqliteCheckpointer::request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    wanted_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
}

uint64_t SqliteCheckpointer::runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

void SqliteCheckpointer::run() {
  pthread_setname_np(pthread_self(), "tarvon-ckpoint");
  std::optional<SqliteConn> conn;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    if (!conn) {
      // Never writes, so it needs no hook; a file it cannot open leaves the
      // log to grow until the next request finds it openable.
      auto opened = SqliteConn::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      if (opened) conn = std::move(*opened);
    }
    if (conn) {
      // PASSIVE, as SQLite's own automatic checkpoint: it copies what no
      // reader still needs and never waits for a lock.
      (void)sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
    ++runs_;
  }
}

}  // namespace tarvon

#include "core/db/sqlite/sqlite_checkpointer.h"

#include "core/base/thread_name.h"
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace tarvon {
namespace {

// How long a TRUNCATE checkpoint waits for the readers and the writer of
// other processes: the writers of this process wait at the gate meanwhile.
constexpr int kTruncateBusyMs = 250;

std::atomic<uint64_t> bound_bytes{kWalSizeBound};
std::atomic<int> catch_up_threshold{kCatchUpFrames};

// The size of a log of `frames` frames of `page_size` bytes: each frame
// carries a 24-byte header, the file a 32-byte one.
uint64_t log_bytes(int frames, int page_size) {
  return 32 + static_cast<uint64_t>(frames) * (static_cast<uint64_t>(page_size) + 24);
}

}  // namespace

int SqliteCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<SqliteCheckpointer*>(self);
  if (frames < kCheckpointFrames) {
    // The log started over (or was cut): the next pass is due once it holds
    // kCheckpointFrames frames again.
    checkpointer->asked_at_frames_.store(0);
    return SQLITE_OK;
  }
  // One pass per kCheckpointFrames frames written: a busy writer keeps the
  // log from starting over, and a pass asked after every commit past the
  // threshold would copy a few frames and sync twice each time. Past half
  // the bound every commit asks: the thread's pass then cuts the log as soon
  // as the readers that hold it let go, however little is written after.
  const uint64_t bytes = log_bytes(frames, checkpointer->page_size_.load());
  int asked_at = checkpointer->asked_at_frames_.load();
  // A log that started over and grew again counts from its beginning.
  const int since = frames < asked_at ? frames : frames - asked_at;
  if ((since >= kCheckpointFrames || bytes > wal_size_bound() / 2) &&
      checkpointer->asked_at_frames_.compare_exchange_strong(asked_at, frames)) {
    checkpointer->passes_asked_.fetch_add(1);
    checkpointer->request();
  }
  // The checkpointer's thread cuts the log at half the bound; when it falls
  // behind a fast writer (a loaded machine) and the log reaches three
  // quarters of it, the committing connection cuts it itself, as SQLite's
  // own automatic checkpoint would, before the writer goes on; the last
  // quarter leaves room for one large transaction. Its busy handler waits
  // for the readers; the write gate, when the commit came through it, is
  // still held, so this process's other writers wait too.
  if (bytes < wal_size_bound() / 4 * 3) {
    // The log started over or was cut: a commit may wait for readers again.
    checkpointer->log_held_.store(false);
    return SQLITE_OK;
  }
  // A reader that kept its snapshot through one commit's whole wait keeps
  // the log past the bound whatever a commit does; every commit waiting for
  // it again would hold up each write of the process for the busy timeout.
  // The thread's passes cut the log once the reader lets go.
  if (checkpointer->log_held_.load()) return SQLITE_OK;
  // After the thread's pass: SQLite refuses a checkpoint at once while
  // another one runs.
  std::lock_guard<std::mutex> pass(checkpointer->pass_mu_);
  int rc = SQLITE_OK;
  bool ended_for_fork = false;
  {
    // A fork does not wait for this wait: the thread's passes cut the log.
    const ForkEndsBusyWait scope(ForkEndsBusyWait::Then::GiveUp);
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    ended_for_fork = ForkEndsBusyWait::ended();
  }
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> lock(checkpointer->mu_);
    ++checkpointer->truncations_;
  } else if (is_busy(rc) && !ended_for_fork) {
    checkpointer->log_held_.store(true);
  }
  return SQLITE_OK;
}

namespace {

// The size of the log's file; 0 when there is none.
uint64_t wal_file_size(const std::string& db_path) {
  struct stat st{};
  if (::stat((db_path + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// A connection whose log is open: SQLite opens it with the first read, and
// until then a checkpoint on the connection does nothing and says SQLITE_OK.
std::optional<SqliteConn> open_checkpoint_conn(const std::string& path) {
  auto opened = SqliteConn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::nullopt;
  if (!opened->exec("PRAGMA schema_version")) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

void SqliteCheckpointer::fork_prepare() { pass_mu_.lock(); }

void SqliteCheckpointer::fork_parent() { pass_mu_.unlock(); }

void SqliteCheckpointer::fork_child() {
  pass_mu_.unlock();
  // The parent's thread, and whatever it held, are not in this process.
  new (&mu_) std::mutex();
  new (&cv_) std::condition_variable();
  new (&thread_) std::thread();
  wanted_ = false;
  truncate_wanted_ = false;
  if (gate_) new (gate_.get()) SqliteWriteGate();
}

uint64_t wal_size_bound() { return bound_bytes.load(); }

int catch_up_frames() { return catch_up_threshold.load(); }

void set_catch_up_frames(int frames) { catch_up_threshold.store(frames); }

void set_wal_size_bound(uint64_t bytes) { bound_bytes.store(bytes); }

SqliteCheckpointer::~SqliteCheckpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SqliteCheckpointer::install(SqliteConn& conn) {
  if (auto stmt = conn.prepare("PRAGMA page_size"); stmt) {
    if (auto row = stmt->step(); row && *row && stmt->column_int64(0) > 0) {
      page_size_.store(static_cast<int>(stmt->column_int64(0)));
    }
  }
  sqlite3_wal_hook(conn.raw(), on_commit, this);
}

void SqliteCheckpointer::set_write_gate(std::shared_ptr<SqliteWriteGate> gate) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_ = std::move(gate);
}

void SqliteCheckpointer::request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    wanted_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
}

void SqliteCheckpointer::request_truncate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    truncate_wanted_ = true;
  }
  request();
}

uint64_t SqliteCheckpointer::runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

uint64_t SqliteCheckpointer::truncations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return truncations_;
}

uint64_t SqliteCheckpointer::passes_asked() const { return passes_asked_.load(); }

uint64_t SqliteCheckpointer::catch_ups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return catch_ups_;
}

void SqliteCheckpointer::truncate(SqliteConn& conn) {
  std::shared_ptr<SqliteWriteGate> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gate = gate_;
  }
  std::unique_lock<SqliteWriteGate> turn;
  if (gate) turn = std::unique_lock<SqliteWriteGate>(*gate);
  std::lock_guard<std::mutex> pass(pass_mu_);
  (void)conn.set_busy_polling(kTruncateBusyMs);
  int rc = SQLITE_OK;
  {
    // A fork waits for this pass (fork_prepare): it ends the wait, and a
    // later pass cuts the log.
    const ForkEndsBusyWait scope(ForkEndsBusyWait::Then::GiveUp);
    rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)ForkEndsBusyWait::ended();
  }
  (void)conn.set_busy_timeout(0);
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    ++truncations_;
  }
}

int SqliteCheckpointer::catch_up(SqliteConn& conn) {
  std::shared_ptr<SqliteWriteGate> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gate = gate_;
  }
  if (!gate) return SQLITE_OK;
  int rc = SQLITE_OK;
  {
    std::lock_guard<SqliteWriteGate> turn(*gate);
    std::lock_guard<std::mutex> pass(pass_mu_);
    rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    ++catch_ups_;
  }
  return rc;
}

void SqliteCheckpointer::run() {
  name_this_thread("tarvon-ckpoint");
  std::optional<SqliteConn> conn;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) {
      lock.unlock();
      std::lock_guard<std::mutex> pass(pass_mu_);
      conn.reset();
      return;
    }
    wanted_ = false;
    bool must_truncate = truncate_wanted_;
    truncate_wanted_ = false;
    lock.unlock();
    // A file it cannot open leaves the log to grow until the next request
    // finds it openable.
    if (!conn) {
      std::lock_guard<std::mutex> pass(pass_mu_);
      conn = open_checkpoint_conn(path_);
    }
    if (conn) {
      // PASSIVE, as SQLite's own automatic checkpoint: it copies what no
      // reader still needs and never waits for a lock.
      int rc = SQLITE_OK;
      int log_frames = 0;
      {
        std::lock_guard<std::mutex> pass(pass_mu_);
        rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, nullptr);
      }
      if (rc == SQLITE_OK && log_frames >= catch_up_frames()) rc = catch_up(*conn);
      // A connection that met a damaged or vanished file is opened afresh
      // next time.
      if (rc != SQLITE_OK && !is_busy(rc)) {
        std::lock_guard<std::mutex> pass(pass_mu_);
        conn.reset();
      }
      // Half the bound: a busy writer adds to the log while the pass that
      // cuts it waits for its turn and copies, and the log stays under the
      // bound all the same.
      if (conn && (must_truncate || wal_file_size(path_) > wal_size_bound() / 2)) truncate(*conn);
    }
    lock.lock();
    ++runs_;
  }
}

}  // namespace tarvon

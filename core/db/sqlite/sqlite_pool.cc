#include "core/db/sqlite/sqlite_pool.h"

#include <new>

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/base/call_deadline.h"

namespace tarvon {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{10};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// A local file connection does not go stale the way a network one does: a
// connection that met a fault its state cannot recover from is marked
// unusable where the fault happened, and that mark is the checkout test.
// No probe statement runs per checkout.
bool passes_checkout_test(const PooledConn& c) { return c.reusable(); }

// The last call on the connection, or the body of its last transaction
// (whose rollback reset the connection's code), failed for lack of space.
bool met_full_disk(const PooledConn& c) {
  return (c.last_driver_code() & 0xff) == SQLITE_FULL || (c.tx.failure_code & 0xff) == SQLITE_FULL;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// ---- SqliteLease ------------------------------------------------------------

SqliteLease::SqliteLease(SqliteUse use, std::shared_ptr<SqlitePool> pool, Entry entry)
    : use_(std::move(use)), pool_(std::move(pool)), entry_(std::move(entry)) {
  use_.hold(entry_->conn.conn.raw());
}

SqliteLease::~SqliteLease() {
  if (pool_ && entry_) pool_->give_back(std::move(*entry_));
}

// ---- SqlitePool -------------------------------------------------------------

SqlitePool::SqlitePool(SqlitePoolOptions options, SqliteConnCustomizer customizer)
    : options_(std::move(options)), customizer_(std::move(customizer)), checkpointer_(options_.path) {
  sqlite_fork::enroll(this);
}

SqlitePool::~SqlitePool() { sqlite_fork::withdraw(this); }

void SqlitePool::fork_prepare() {
  mu_.lock();
  checkpointer_.fork_prepare();
}

void SqlitePool::fork_parent() {
  checkpointer_.fork_parent();
  mu_.unlock();
}

void SqlitePool::fork_child() {
  checkpointer_.fork_child();
  // Left to the parent, never closed here: they are dropped unopened.
  new (&idle_) std::deque<Entry>();
  open_ = 0;
  new (&cv_) std::condition_variable();
  mu_.unlock();
}

Result<std::shared_ptr<SqlitePool>> SqlitePool::open(SqlitePoolOptions options, SqliteConnCustomizer customizer) {
  if (options.max_size == 0) return fail(CoreError::pool("the pool size must be at least 1"));
  auto pool = std::make_shared<SqlitePool>(std::move(options), std::move(customizer));
  const auto deadline = Clock::now() + pool->options_.connection_timeout;
  auto delay = kFirstRetryDelay;
  while (pool->idle_.size() < pool->options_.max_size) {
    auto entry = pool->connect();
    if (entry) {
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->idle_.push_back(std::move(*entry));
      ++pool->open_;
      continue;
    }
    // Only a lock held by another connection passes with time; a file that
    // is no database, a directory or a place we may not write stays so.
    if (!is_busy(entry.error().driver_code())) return fail(std::move(entry.error()));
    if (Clock::now() >= deadline) return fail(pool->timeout_error());
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + delay));
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
  pool->opened_identity_ = file_identity(pool->options_.path);
  return pool;
}

Result<SqlitePool::Entry> SqlitePool::connect() {
  SqliteUse use;
  auto conn = SqliteConn::open(options_.path);
  // Switching a file to WAL takes a lock; without a busy handler that pragma
  // fails at once when another process is opening the same file.
  if (conn) (void)conn->set_busy_timeout(static_cast<int>(connection_busy_timeout().count()));
  Result<void> customized = conn ? (customizer_ ? customizer_(*conn) : Result<void>{}) : fail(conn.error());
  if (!customized) {
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = customized.error().text();
    return fail(std::move(customized.error()));
  }
  // The same bound as the busy timeout above, tried in finer steps.
  (void)conn->set_busy_polling(static_cast<int>(connection_busy_timeout().count()));
  checkpointer_.install(*conn);
  const auto now = Clock::now();
  return Entry{PooledConn(std::move(*conn)), now, now};
}

bool SqlitePool::expired(const Entry& e, Clock::time_point now) const {
  return now - e.idle_since >= options_.idle_timeout || now - e.created >= options_.max_lifetime;
}

CoreError SqlitePool::timeout_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = "timed out waiting for connection";
  if (last_error_) text += ": " + *last_error_;
  return CoreError::pool(std::move(text));
}

Result<SqliteLease> SqlitePool::get() {
  SqliteUse use;
  const auto began = Clock::now();
  const auto deadline = began + options_.connection_timeout;
  auto delay = kFirstRetryDelay;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    while (!idle_.empty()) {
      Entry entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const bool usable = !expired(entry, Clock::now()) && passes_checkout_test(entry.conn);
      if (usable) return lend(std::move(use), std::move(entry));
      {
        Entry closing = std::move(entry);  // closed outside the lock
      }
      lock.lock();
      --open_;
    }
    if (open_ < options_.max_size) {
      ++open_;
      lock.unlock();
      auto entry = connect();
      if (entry) return lend(std::move(use), std::move(*entry));
      lock.lock();
      --open_;
      cv_.notify_one();
      // Give the failing file a moment before the next attempt, unless a
      // connection comes back meanwhile.
      const auto retry_at = std::min(deadline, Clock::now() + delay);
      delay = std::min(delay * 2, kMaxRetryDelay);
      cv_.wait_until(lock, call_deadline::next_look(began, retry_at), [this] { return !idle_.empty(); });
    } else {
      cv_.wait_until(lock, call_deadline::next_look(began, deadline),
                     [this] { return !idle_.empty() || open_ < options_.max_size; });
    }
    const auto now = Clock::now();
    // The call deadline first: a wait it ends is noted as cut (call_deadline.h).
    if (idle_.empty() && (call_deadline::wait_over(began, now) || now >= deadline)) {
      lock.unlock();
      return fail(timeout_error());
    }
  }
}

SqliteLease SqlitePool::lend(SqliteUse use, Entry entry) {
  entry.conn.set_faults(faults_.load());
  return SqliteLease(std::move(use), shared_from_this(), std::move(entry));
}

void SqlitePool::give_back(Entry entry) {
  if (met_full_disk(entry.conn)) {
    // Noted once: the code would otherwise stay until the next write.
    entry.conn.tx.failure_code = 0;
    checkpointer_.request_truncate();
  }
  if (!entry.conn.reusable()) {
    {
      Entry closing = std::move(entry);
    }
    // Open the replacement now, so the pool stays full; when that fails the
    // slot is left to the next get().
    auto replacement = connect();
    if (!replacement) {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
      cv_.notify_one();
      return;
    }
    entry = std::move(*replacement);
  }
  entry.idle_since = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(entry));
  cv_.notify_one();
}

size_t SqlitePool::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

size_t SqlitePool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

}  // namespace tarvon

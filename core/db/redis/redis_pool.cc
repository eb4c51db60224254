/*
 * Lends Redis connections to callers as leases and takes them back for reuse. A lease runs its
 * calls on the connection it owns and remembers whether one of them broke it; on release that
 * verdict travels to give_back(), which decides between keeping and closing. The idle list is
 * shared by threads under one mutex, and a fork generation number, stored in both the pool and the
 * lease, keeps a child process from reusing its parent's sockets.
 */
#include "core/db/redis/redis_pool.h"

#include <memory>
#include <utility>

#include "core/base/clock.h"
#include "core/base/fork_guard.h"

namespace tarvon {

RedisLease::RedisLease(std::unique_ptr<RedisConn> conn, std::shared_ptr<RedisPool> pool)
    : conn_(std::move(conn)), pool_(std::move(pool)), generation_(fork_guard::generation()) {}

// The source is left with a null conn_, so its destructor's release() returns early and the
// connection goes back once. The generation is copied, not read anew: a lease moved inside a
// forked child must still count as the parent's.
RedisLease::RedisLease(RedisLease&& o) noexcept
    : conn_(std::move(o.conn_)), pool_(std::move(o.pool_)), generation_(o.generation_), broken_(o.broken_) {}

// conn_ is dereferenced unchecked here and in the calls below, so none of them may follow
// release() or a move from this lease.
RedisResult<RedisReply> RedisLease::command(const RedisCommand& command) { return mark(conn_->command(command)); }

RedisResult<std::vector<RedisReply>> RedisLease::pipeline(std::span<const RedisCommand> commands) {
  return mark(conn_->pipeline(commands));
}

RedisResult<RedisReply> RedisLease::transaction(std::span<const RedisCommand> commands) {
  return mark(conn_->transaction(commands));
}

RedisResult<RedisReply> RedisLease::eval(const RedisScript& script, std::span<const std::string> keys,
                                         std::span<const std::string> args) {
  return mark(conn_->eval(script, keys, args));
}

RedisResult<void> RedisLease::load_script(const RedisScript& script) { return mark(conn_->load_script(script)); }

RedisResult<void> RedisLease::eval_send(const RedisScript& script, std::span<const std::string> keys,
                                        std::span<const std::string> args) {
  return mark(conn_->eval_send(script, keys, args));
}

RedisResult<RedisReply> RedisLease::receive() { return mark(conn_->receive()); }

RedisResult<std::vector<RedisReply>> RedisLease::pipeline_in_place(std::span<const RedisCommand> commands) {
  return mark(conn_->pipeline_in_place(commands));
}

RedisResult<void> RedisLease::write_in_place(std::span<const RedisCommand> commands) {
  return mark(conn_->write_in_place(commands));
}

RedisResult<std::vector<RedisReply>> RedisLease::read_owed(size_t long_at, std::chrono::milliseconds long_wait) {
  return mark(conn_->read_owed(long_at, long_wait));
}

void RedisLease::release() {
  if (!conn_) return;
  // Emptying conn_ first is what makes a second release() a no-op.
  std::unique_ptr<RedisConn> conn = std::move(conn_);
  if (pool_ != nullptr && generation_ == fork_guard::generation()) pool_->give_back(std::move(conn), broken_);
  pool_.reset();
  // Otherwise `conn` closes here: unpooled, or carried across a fork.
}

// acquire() calls shared_from_this(), which needs a shared_ptr owner; the private constructor
// rules out make_shared.
std::shared_ptr<RedisPool> RedisPool::create(RedisPoolOptions options) {
  return std::shared_ptr<RedisPool>(new RedisPool(std::move(options)));
}

RedisPool::RedisPool(RedisPoolOptions options) : options_(std::move(options)), owner_generation_(fork_guard::generation()) {
  idle_.reserve(options_.max_idle);
}

int64_t RedisPool::now_ms() const { return options_.monotonic_ms ? options_.monotonic_ms() : monotonic_now_ms(); }

// The limit itself is already stale: with 60000, an age of 59999 passes and 60000 does not.
bool RedisPool::fresh(const Idle& idle, int64_t now) const {
  return now < idle.last_used_ms || now - idle.last_used_ms < options_.idle_limit_ms;
}

// The caller must hold mu_. Returns are pushed at the back, so taking from there yields the latest
// one.
std::optional<RedisPool::Idle> RedisPool::pop_locked() {
  if (idle_.empty()) return std::nullopt;
  Idle top = std::move(idle_.back());
  idle_.pop_back();
  return top;
}

RedisResult<RedisLease> RedisPool::acquire() {
  const uint64_t generation = fork_guard::generation();
  std::vector<Idle> inherited;  // closed outside the lock
  std::optional<Idle> candidate;
  {
    std::unique_lock lk(mu_, std::defer_lock);
    if (owner_generation_.load() != generation) {
      // A blocking lock could hang forever here, since the thread that held the mutex at the fork
      // does not exist in the child.
      if (!lk.try_lock()) {
        auto conn = RedisConn::open(options_.settings, options_.timeouts);
        if (!conn) return redis_fail(std::move(conn.error()));
        return RedisLease(std::make_unique<RedisConn>(std::move(*conn)), nullptr);
      }
      // Checked again under the lock: another thread of the child may have adopted the pool
      // meanwhile, and its new connections must not be thrown out.
      if (owner_generation_.load() != generation) {
        inherited.swap(idle_);
        owner_generation_.store(generation);
      }
    } else {
      lk.lock();
    }
    candidate = pop_locked();
  }
  inherited.clear();
  // Test each candidate outside the lock; the stale and the dead are closed.
  while (candidate) {
    if (candidate->conn->usable() && fresh(*candidate, now_ms())) {
      return RedisLease(std::move(candidate->conn), shared_from_this());
    }
    candidate.reset();
    std::lock_guard lk(mu_);
    candidate = pop_locked();
  }
  auto conn = RedisConn::open(options_.settings, options_.timeouts);
  if (!conn) return redis_fail(std::move(conn.error()));
  return RedisLease(std::make_unique<RedisConn>(std::move(*conn)), shared_from_this());
}

void RedisPool::give_back(std::unique_ptr<RedisConn> conn, bool broken) {
  // Declared before the lock guard, so it is destroyed after it and the sockets close once the
  // mutex is free.
  std::vector<Idle> closing;  // closed outside the lock
  const int64_t now = now_ms();
  std::lock_guard lk(mu_);
  if (broken || conn->failed()) {
    closing.swap(idle_);
    // `conn` closes as the function returns.
    return;
  }
  // Filtered in place: a give-back is once a call, and a fresh list each
  // time would cost memory the call has no other use for.
  size_t kept = 0;
  // Fresh entries slide down over stale ones: with [stale, A, B], A moves to 0 and B to 1, kept
  // ends at 2 and the tail is erased.
  for (Idle& i : idle_) {
    if (!fresh(i, now)) {
      closing.push_back(std::move(i));
    } else {
      if (&i != &idle_[kept]) idle_[kept] = std::move(i);
      ++kept;
    }
  }
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(kept), idle_.end());
  // Expired entries are gone by now, so they do not count against the cap. When the list is full,
  // `conn` stays in the parameter and closes with it.
  if (idle_.size() < options_.max_idle) idle_.push_back(Idle{std::move(conn), now});
}

size_t RedisPool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace tarvon

// RedisPool: the connections of one Redis store, and RedisLease, the guard
// through which one operation uses one of them.
//
// acquire() hands out the most recently returned idle connection that is
// still usable and was returned less than `idle_limit` ago (a clock reading
// before its return counts as fresh), closing the ones it passes over; with
// none, it opens a new one. There is no cap on connections in use. A lease
// gives its connection back when it is dropped: a broken one (a call failed
// in a way that spends the connection, see RedisError) is closed together
// with every idle connection (a server that dropped one likely dropped
// all); otherwise idle connections past the limit are closed and this one
// is kept while fewer than `max_idle` are idle, else closed.
//
// Fork: the idle list belongs to the process that made it. The first
// acquire in a forked child drops the inherited idle connections (closing
// only the child's descriptors; nothing is sent on them) and pools its own;
// when the list's lock is held at that moment (a parent thread held it at
// the fork) the child gets an unpooled connection instead. A lease taken
// before a fork and released in the child closes its connection there.
//
// The idle-list lock is held only to pop or push; connecting, testing and
// closing happen outside it. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"

namespace tarvon {

struct RedisPoolOptions {
  RedisSettings settings;
  RedisTimeouts timeouts;
  size_t max_idle = 16;
  int64_t idle_limit_ms = 60000;
  // Monotonic milliseconds; null means the system's monotonic clock.
  std::function<int64_t()> monotonic_ms;
};

class RedisPool;

// A connection is kept on the heap, where it stays while the pool and the
// leases hand it on: what moves with a lease is a pointer, not the whole
// connection (its lists, sets and texts), several times a call.
class RedisLease {
 public:
  RedisLease(std::unique_ptr<RedisConn> conn, std::shared_ptr<RedisPool> pool);
  RedisLease(RedisLease&& o) noexcept;
  RedisLease& operator=(RedisLease&&) = delete;
  RedisLease(const RedisLease&) = delete;
  RedisLease& operator=(const RedisLease&) = delete;
  ~RedisLease() { release(); }

  // The calls of RedisConn; a failure that breaks the connection marks the
  // lease broken (never cleared).
  RedisResult<RedisReply> command(const RedisCommand& command);
  RedisResult<std::vector<RedisReply>> pipeline(std::span<const RedisCommand> commands);
  RedisResult<RedisReply> transaction(std::span<const RedisCommand> commands);
  RedisResult<RedisReply> eval(const RedisScript& script, std::span<const std::string> keys,
                               std::span<const std::string> args);
  RedisResult<void> load_script(const RedisScript& script);
  RedisResult<void> eval_send(const RedisScript& script, std::span<const std::string> keys,
                              std::span<const std::string> args);
  RedisResult<RedisReply> receive();

  bool broken() const { return broken_; }
  bool pooled() const { return pool_ != nullptr; }
  RedisConn& conn() { return *conn_; }

  // Gives the connection back (or closes it); a second call does nothing.
  void release();

  // RedisConn::pipeline_in_place, marked as the calls above.
  RedisResult<std::vector<RedisReply>> pipeline_in_place(std::span<const RedisCommand> commands);
  // RedisConn::write_in_place and read_owed, marked as the calls above.
  RedisResult<void> write_in_place(std::span<const RedisCommand> commands);
  RedisResult<std::vector<RedisReply>> read_owed(size_t long_at, std::chrono::milliseconds long_wait);

 private:
  template <typename T>
  RedisResult<T> mark(RedisResult<T> r) {
    if (!r && r.error().breaks_connection()) broken_ = true;
    return r;
  }

  std::unique_ptr<RedisConn> conn_;
  std::shared_ptr<RedisPool> pool_;
  uint64_t generation_;  // fork_guard::generation() as the lease began
  bool broken_ = false;
};

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  static std::shared_ptr<RedisPool> create(RedisPoolOptions options);

  // A pooled (or, in a forked child whose lock is busy, unpooled)
  // connection; the connect error otherwise.
  RedisResult<RedisLease> acquire();
  // Takes back a connection of this pool (see the header comment).
  void give_back(std::unique_ptr<RedisConn> conn, bool broken);

  size_t idle_count() const;
  const RedisPoolOptions& options() const { return options_; }

 private:
  explicit RedisPool(RedisPoolOptions options);
  struct Idle {
    std::unique_ptr<RedisConn> conn;
    int64_t last_used_ms;
  };
  int64_t now_ms() const;
  bool fresh(const Idle& idle, int64_t now) const;
  // Pops the next idle candidate under the lock `lk` holds.
  std::optional<Idle> pop_locked();

  RedisPoolOptions options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
  std::atomic<uint64_t> owner_generation_;  // of the process the idle list belongs to
};

}  // namespace tarvon

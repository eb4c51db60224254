// RedisConn: one blocking connection to a Redis server over hiredis, and
// RedisScript, a Lua script called by its digest.
//
// Every connection carries timeouts: connecting gives up after
// `timeouts.connect`, and a read or write that waits longer than
// `timeouts.io` fails the call (RedisError::Kind::Timeout). The read timeout
// lies above the longest script the store runs, so it only fires when the
// server or the path to it has stopped answering; without it one half-open
// connection would hang the calling thread, and a worker's shutdown with it.
// TCP connections also keep TCP keepalive on.
//
// Every failure a connection gives says where the server is: "(connecting
// to HOST:PORT)" when the connection could not be made, "(at HOST:PORT)"
// (or the unix socket's path) after its text otherwise, whatever its kind,
// so that an error reply, a timeout or a peer that is no Redis server names
// the server in every log line and exception that carries it. A host or
// path too long for a message is cut short as messages cut values. No text
// holds the user or the password.
//
// On a thread with a call deadline (core/base/call_deadline.h) a call also
// stops waiting for its replies once that deadline passes (though never
// before kRedisReplyGrace): it fails as a
// timeout ("timed out: no answer by the call's deadline") and spends the
// connection, so that a stop is bounded even while the server answers
// nothing at all (stopped, its connections still open).
//
// A BUSY reply (the server runs another client's script past its busy
// threshold, and refused the command without running it) is waited out
// like a stalled server: the commands it refused are sent again, after
// pauses, until the server takes them or the wait reaches the connection's
// read timeout or the call's deadline, when the BUSY replies stand as the
// call's. A transaction the server discarded for a BUSY refusal inside it
// is sent again whole, unless WATCH was in effect, which the discard ended:
// its EXEC then answers nil, as when a watched key changed, and the caller
// judges again. A command refused in a pipeline may so run after commands
// sent behind it (when the script ended in between): the project's
// pipelines hold commands that do not depend on each other's order, or a
// transaction. A transaction left open by a pipeline (MULTI without its
// EXEC) keeps its BUSY replies.
//
// Once a call fails with an error that breaks_connection(), hiredis's
// context is spent: every later call fails at once and failed() is true.
// Error replies leave the connection usable.
//
// Not thread-safe: one thread uses a connection at a time (the pool hands
// each to one operation).
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/redis/redis_reply.h"
#include "core/db/redis/redis_url.h"

struct redisContext;
struct iovec;

namespace tarvon {

inline constexpr std::chrono::milliseconds kRedisIoTimeout{30000};

// The least a reply is waited for on a thread with a call deadline: a call
// made after the deadline passed still gets its answer when the server
// answers at once.
inline constexpr std::chrono::milliseconds kRedisReplyGrace{50};

// The read and write limit that timeouts made from now on start with:
// kRedisIoTimeout unless a test set another, so that a test of a server
// that stopped answering need not wait 30 s.
std::chrono::milliseconds redis_io_timeout();
void set_redis_io_timeout(std::chrono::milliseconds limit);

// A transaction the server discarded because it was busy with a script
// when EXEC came (each command was queued before the script began): EXEC
// answers "EXECABORT Transaction discarded because of: BUSY ...". Nothing
// of it ran, so it is sent again whole, as one whose queued command was
// refused for BUSY.
bool exec_refused_busy(const ReplyView& exec);

struct RedisTimeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds io{redis_io_timeout()};
};

// One command: its name and arguments, sent as bulk strings (binary-safe).
using RedisCommand = std::vector<std::string>;

// A Lua script with its SHA-1 digest (lower-case hex), computed once.
class RedisScript {
 public:
  // reads_only: the script writes nothing, and is called as such
  // (eval_word): a server whose writes are paused (CLIENT PAUSE WRITE, as
  // while a failover waits) still answers it, where a script call that may
  // write waits out the pause; the server refuses a write from it.
  explicit RedisScript(std::string text, bool reads_only = false);
  const std::string& text() const { return text_; }
  const std::string& sha() const { return sha_; }
  bool reads_only() const { return reads_only_; }

 private:
  std::string text_;
  std::string sha_;
  bool reads_only_ = false;
};

// The command that calls `script` by its SHA-1: EVALSHA, or EVALSHA_RO for a
// script that reads only.
std::string_view eval_word(const RedisScript& script);

// Tests only: told of every script call a connection of the process makes
// (the script, its KEYS and ARGV), on the calling thread right before it is
// sent, so that a test can see the store as each script finds it. None is
// set in production; set_redis_script_probe(nullptr) removes one.
using RedisScriptProbe =
    std::function<void(const RedisScript&, std::span<const std::string>, std::span<const std::string>)>;
void set_redis_script_probe(RedisScriptProbe probe);

class RedisConn {
  // Looks a tag up by its view, without making a string of it.
  struct NotedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

 public:
  // Connects, then sends AUTH (user and password, or the password alone)
  // when the settings carry a password and SELECT when db is not 0. A TLS
  // request is refused (RedisError::Kind::Client) before anything is sent.
  // No error text holds the password, nor anything of the server's reply
  // to AUTH (it may repeat the credentials): a refusal is named by this
  // client ("ERR the server refused AUTH: unknown command").
  static RedisResult<RedisConn> open(const RedisSettings& settings, const RedisTimeouts& timeouts);

  RedisConn(RedisConn&& o) noexcept;
  RedisConn& operator=(RedisConn&& o) noexcept;
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;
  ~RedisConn();

  // A call broke this connection (see above).
  bool failed() const;
  // Not failed, and the server has not closed the socket (a non-blocking
  // peek, so an idle connection the server dropped is not handed out).
  bool usable() const;
  // The peer is a loopback address (127/8, ::1) or a unix socket.
  bool peer_is_loopback() const;
  // The server's place as failure texts name it ("127.0.0.1:6379", "unix
  // socket /run/redis.sock"): never the user or the password.
  const std::string& where() const { return where_; }

  // Sends `commands` in one write and reads one reply per command, in
  // order: a plain pipeline. Error replies come back as replies; the error
  // is a failure of the connection.
  RedisResult<std::vector<RedisReply>> pipeline(std::span<const RedisCommand> commands);
  // One command; an error reply is RedisError::Kind::Reply.
  RedisResult<RedisReply> command(const RedisCommand& command);
  // MULTI, `commands`, EXEC in one exchange. Every queued command must be
  // accepted and every element of EXEC's reply must be a reply, not an
  // error: the first refusal or error element is the call's error (the
  // commands before an error element stay applied, as Redis runs them all).
  // EXEC's array, or nil when a WATCH aborted the transaction.
  RedisResult<RedisReply> transaction(std::span<const RedisCommand> commands);
  // EVALSHA of the script's digest; on a NOSCRIPT reply one SCRIPT LOAD
  // (whose failure is the call's) and the EVALSHA once more, whose reply is
  // the result whatever it is. An error reply is RedisError::Kind::Reply.
  RedisResult<RedisReply> eval(const RedisScript& script, std::span<const std::string> keys,
                               std::span<const std::string> args);

  // Script calls in a pipeline: load_script() has the server hold the
  // script (SCRIPT LOAD); eval_send() writes the EVALSHA of one it holds
  // without reading the reply, and receive() reads the oldest reply still
  // owed (an error reply is RedisError::Kind::Reply; a NOSCRIPT one, after
  // the server's scripts were flushed, is the caller's to meet). The
  // caller reads every reply it is owed before the connection goes back.
  RedisResult<void> load_script(const RedisScript& script);
  // Whether load_script() loaded `script` on this connection. A server
  // whose scripts were flushed since answers its EVALSHA with NOSCRIPT all
  // the same: a caller that sends no load on this word meets that reply.
  bool loaded(const RedisScript& script) const;
  RedisResult<void> eval_send(const RedisScript& script, std::span<const std::string> keys,
                              std::span<const std::string> args);
  RedisResult<RedisReply> receive();

  // Pub/sub. send() writes one command without reading its reply;
  // read_pushed() gives the next reply the server sends (a subscription's
  // confirmation, a message), or none when nothing arrived within `wait`:
  // an idle subscription is no failure, and the connection stays usable.
  RedisResult<void> send(const RedisCommand& command);
  RedisResult<std::optional<RedisReply>> read_pushed(std::chrono::milliseconds wait);

  // As pipeline(), but every argument goes to the socket from where it is
  // (one gathered write per slice of arguments) instead of being copied
  // into the client's output buffer first: for commands carrying long
  // values (documents of megabytes), which that copy would place in fresh
  // memory each time. A write that fails or times out part way leaves the
  // connection failed.
  RedisResult<std::vector<RedisReply>> pipeline_in_place(std::span<const RedisCommand> commands);
  // A pipeline_in_place() of at most this many bytes on the wire is laid
  // out whole on the stack and sent in one write (no memory taken for it).
  static constexpr size_t kSmallCallBytes = 8192;
  // Whether the last pipeline_in_place() wrote all its commands: when it
  // failed after that, the server may have run them and its answer was
  // lost.
  bool sent_whole() const { return sent_whole_; }

  // A step too large to hold at once (a large batch's transaction), sent in
  // parts: write_in_place() writes commands as pipeline_in_place() does and
  // reads none of their replies, which are then owed; read_owed() reads
  // every reply owed, in order, waiting for each up to the one at `long_at`
  // up to `long_wait` (a transaction's EXEC, answered only once the server
  // has run the whole of it, and the replies before it, which a server
  // still reading a large step sends late) and for each after it up to the
  // read timeout. BUSY replies come back as they came: what they
  // refused is the caller's to send again. The caller reads what is owed
  // before it uses the connection otherwise; a failure of either call
  // leaves the connection failed.
  RedisResult<void> write_in_place(std::span<const RedisCommand> commands);
  RedisResult<std::vector<RedisReply>> read_owed(size_t long_at, std::chrono::milliseconds long_wait);
  // What a caller settled once for this connection and need not ask the
  // server again while it lasts (the store: that the keys one queue's jobs
  // are written to have their types), under a tag of the caller's own:
  // noted(tag) whether note(tag) was called since, and forget(tag) not. At
  // most kNotedTags are kept: past that every tag is forgotten, and asked
  // again.
  static constexpr size_t kNotedTags = 1024;
  bool noted(std::string_view tag) const;
  void note(std::string tag);
  void forget(std::string_view tag);
  // A WATCH is in effect on the server's side (as far as this connection
  // has seen): a transaction discarded now also ended it.
  bool watching() const { return watching_; }
  std::chrono::milliseconds io_timeout() const { return io_timeout_; }

 private:
  RedisConn(redisContext* ctx, std::chrono::milliseconds io_timeout, std::string where)
      : ctx_(ctx), io_timeout_(io_timeout), where_(std::move(where)) {}
  RedisError connection_error(int saved_errno) const;
  // Timeouts, keepalive, AUTH and SELECT on a connection just made.
  RedisResult<void> set_up(const RedisSettings& settings);
  // The calls above without the server's place added; each public call adds
  // it once, whatever calls it is made of.
  RedisResult<std::vector<RedisReply>> exchange(std::span<const RedisCommand> commands);
  RedisResult<RedisReply> exchange_one(const RedisCommand& command);
  RedisResult<RedisReply> exchange_transaction(std::span<const RedisCommand> commands);
  // The pipeline as sent, BUSY refusals not waited out.
  RedisResult<std::vector<RedisReply>> exchange_once(std::span<const RedisCommand> commands);
  // Waits out the BUSY refusals among `replies` (one per command of
  // `commands`), sending the refused commands again (see above), and keeps
  // watching_ as the server's WATCH state after them.
  RedisResult<void> wait_out_busy(std::span<const RedisCommand> commands, std::vector<RedisReply>& replies);
  RedisResult<RedisReply> exchange_eval(const RedisScript& script, std::span<const std::string> keys,
                                        std::span<const std::string> args);
  RedisResult<void> write_only(const RedisCommand& command);
  // The next reply of the pipeline; on a thread with a call deadline it
  // waits with poll, looking at the deadline, instead of in the socket.
  RedisResult<RedisReply> next_reply();
  // The same, waiting up to `wait` instead of the read timeout.
  RedisResult<RedisReply> next_reply_within(std::chrono::milliseconds wait);
  RedisResult<RedisReply> next_reply_bounded(std::chrono::milliseconds wait);
  // Writes `commands` from where they are; no reply read.
  RedisResult<void> write_gathered(std::span<const RedisCommand> commands);
  // Writes all of `iov` (which it advances); a failure leaves the
  // connection spent.
  RedisResult<void> send_all(std::span<::iovec> iov);
  RedisResult<std::optional<RedisReply>> read_next(std::chrono::milliseconds wait);
  RedisError located(RedisError e) const;
  template <typename T>
  RedisResult<T> located(RedisResult<T> r) const {
    if (!r) return redis_fail(located(std::move(r.error())));
    return r;
  }

  redisContext* ctx_ = nullptr;
  std::chrono::milliseconds io_timeout_{0};
  // A bounded wait gave up with replies still owed: the connection is out
  // of step with the server.
  bool spent_ = false;
  // The last pipeline_in_place() wrote all its commands.
  bool sent_whole_ = false;
  // A WATCH is in effect on the server's side of this connection.
  bool watching_ = false;
  // The script calls eval_send wrote whose replies receive() still owes,
  // and replies read ahead of the caller while a BUSY refusal among them
  // was waited out. Lists, not deques: an empty list, unlike a deque, is
  // made without taking memory.
  std::list<RedisCommand> owed_;
  // Replies owed for what write_in_place() wrote.
  size_t written_owed_ = 0;
  std::list<RedisReply> ahead_;
  // The digests of the scripts load_script() loaded (a few).
  std::vector<std::string> loaded_;
  std::unordered_set<std::string, NotedHash, std::equal_to<>> noted_;
  std::string where_;  // the server's place, as failure texts name it
};

}  // namespace tarvon

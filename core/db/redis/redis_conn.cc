#include "core/db/redis/redis_conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/call_deadline.h"
#include "core/base/text_forms.h"

namespace tarvon {
namespace {

std::atomic<int64_t> g_io_timeout_ms{kRedisIoTimeout.count()};

timeval to_timeval(std::chrono::milliseconds ms) {
  const auto count = ms.count() < 1 ? 1 : ms.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(count / 1000);
  tv.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
  return tv;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Where a connection was tried, for its failure texts: the host and port or
// the socket's path, never the user or the password. A text that a message
// could not show as it is (long, or holding a quote or a control
// character) is shown the way every message shows such a value.
std::string connect_target(const RedisSettings& settings) {
  std::string where;
  if (settings.transport == RedisSettings::Transport::Unix) {
    where = settings.path;
  } else {
    const bool v6 = settings.host.find(':') != std::string::npos;
    where = (v6 ? "[" + settings.host + "]" : settings.host) + ":" + std::to_string(settings.port);
  }
  std::string shown = named_text(where);
  return settings.transport == RedisSettings::Transport::Unix ? "unix socket " + shown : shown;
}

// What the server's refusal of AUTH means, named by this client: the
// reply's own text never reaches a message, since a server or a peer may
// repeat the command's arguments in it (Redis's "unknown command" reply
// quotes them: the user and the password). The reply's code stays first
// when it is one the client knows, so that the refusal is sorted as any
// other reply of that code; anything else is not shown at all.
std::string auth_refusal(const RedisError& e) {
  struct Known {
    std::string_view reply_start;
    std::string_view condition;
  };
  static constexpr Known kKnown[] = {
      {"WRONGPASS", "wrong user name or password, or a disabled user"},
      {"NOPERM", "the user may not run it"},
      {"ERR unknown command", "unknown command"},
      {"ERR wrong number of arguments", "wrong number of arguments (a server before Redis 6 takes no user name)"},
      {"ERR AUTH <password> called without any password configured", "no password is set on the server"},
      {"ERR Client sent AUTH, but no password is set", "no password is set on the server"},
  };
  const std::string_view text = e.text;
  if (e.category() == "extension error") {
    return "the server refused AUTH with an error reply (not shown: it may repeat the credentials)";
  }
  const std::string code(text.substr(0, text.find(' ')));
  for (const Known& k : kKnown) {
    if (text.starts_with(k.reply_start)) return code + " the server refused AUTH: " + std::string(k.condition);
  }
  return code + " the server refused AUTH (the reply's text is not shown: it may repeat the credentials)";
}

}  // namespace

std::chrono::milliseconds redis_io_timeout() {
  return std::chrono::milliseconds(g_io_timeout_ms.load(std::memory_order_relaxed));
}

void set_redis_io_timeout(std::chrono::milliseconds limit) {
  g_io_timeout_ms.store(std::max<int64_t>(1, limit.count()), std::memory_order_relaxed);
}

RedisScript::RedisScript(std::string text, bool reads_only)
    : text_(std::move(text)), sha_(sha1_hex(text_)), reads_only_(reads_only) {}

std::string_view eval_word(const RedisScript& script) { return script.reads_only() ? "EVALSHA_RO" : "EVALSHA"; }

RedisResult<RedisConn> RedisConn::open(const RedisSettings& settings, const RedisTimeouts& timeouts) {
  if (settings.tls) {
    return redis_fail(RedisError::client("TLS connections (rediss://) are not supported by this build (at " +
                                         connect_target(settings) + ")"));
  }
  const timeval connect_tv = to_timeval(timeouts.connect);
  redisContext* ctx = settings.transport == RedisSettings::Transport::Unix
                          ? redisConnectUnixWithTimeout(settings.path.c_str(), connect_tv)
                          : redisConnectWithTimeout(settings.host.c_str(), settings.port, connect_tv);
  if (ctx == nullptr) return redis_fail(RedisError::client("could not allocate a connection"));
  const int saved = errno;
  RedisConn conn(ctx, timeouts.io, connect_target(settings));
  if (ctx->err != 0) {
    RedisError e = conn.connection_error(saved);
    if (e.kind == RedisError::Kind::Timeout) {
      e.text = "timed out: no connection within " + std::to_string(timeouts.connect.count()) + " ms";
    }
    e.text += " (connecting to " + conn.where_ + ")";
    return redis_fail(std::move(e));
  }
  if (auto ready = conn.set_up(settings); !ready) return redis_fail(conn.located(std::move(ready.error())));
  return conn;
}

RedisResult<void> RedisConn::set_up(const RedisSettings& settings) {
  if (redisSetTimeout(ctx_, to_timeval(io_timeout_)) != REDIS_OK) return redis_fail(connection_error(errno));
  if (settings.transport == RedisSettings::Transport::Tcp && redisEnableKeepAlive(ctx_) != REDIS_OK) {
    return redis_fail(connection_error(errno));
  }
  if (settings.password) {
    RedisCommand auth{"AUTH"};
    if (settings.user) auth.push_back(*settings.user);
    auth.push_back(*settings.password);
    auto r = exchange_one(auth);
    RedisResult<void> ok = r ? r->expect_ok() : RedisResult<void>(std::unexpected(std::move(r.error())));
    if (!ok) {
      RedisError e = std::move(ok.error());
      if (e.kind == RedisError::Kind::Reply) e.text = auth_refusal(e);
      return redis_fail(std::move(e));
    }
  }
  if (settings.db != 0) {
    auto r = exchange_one({"SELECT", std::to_string(settings.db)});
    RedisResult<void> ok = r ? r->expect_ok() : RedisResult<void>(std::unexpected(std::move(r.error())));
    if (!ok) {
      // The server's text alone ("ERR DB index is out of range") does not
      // say which database of the URL it refused; its first word, the
      // reply's code, stays first.
      RedisError e = std::move(ok.error());
      if (e.kind == RedisError::Kind::Reply) e.text += " (SELECT " + std::to_string(settings.db) + ", the URL's db)";
      return redis_fail(std::move(e));
    }
  }
  return {};
}

RedisError RedisConn::located(RedisError e) const {
  e.text += " (at " + where_ + ")";
  return e;
}

RedisConn::RedisConn(RedisConn&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)),
      io_timeout_(o.io_timeout_),
      spent_(o.spent_),
      watching_(o.watching_),
      owed_(std::move(o.owed_)),
      written_owed_(o.written_owed_),
      ahead_(std::move(o.ahead_)),
      loaded_(std::move(o.loaded_)),
      noted_(std::move(o.noted_)),
      where_(std::move(o.where_)) {}

RedisConn& RedisConn::operator=(RedisConn&& o) noexcept {
  if (this != &o) {
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    io_timeout_ = o.io_timeout_;
    spent_ = o.spent_;
    watching_ = o.watching_;
    owed_ = std::move(o.owed_);
    written_owed_ = o.written_owed_;
    ahead_ = std::move(o.ahead_);
    loaded_ = std::move(o.loaded_);
    noted_ = std::move(o.noted_);
    where_ = std::move(o.where_);
  }
  return *this;
}

// Closing sends nothing: after a fork this closes only this process's copy
// of the descriptor.
RedisConn::~RedisConn() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

bool RedisConn::failed() const { return ctx_ == nullptr || ctx_->err != 0 || spent_; }

bool RedisConn::usable() const {
  if (failed()) return false;
  char b;
  const ssize_t n = ::recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool RedisConn::peer_is_loopback() const {
  if (ctx_ == nullptr) return false;
  if (ctx_->connection_type == REDIS_CONN_UNIX) return true;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(ctx_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

RedisError RedisConn::connection_error(int saved_errno) const {
  const std::string detail = ctx_ != nullptr ? std::string(ctx_->errstr) : std::string("no connection");
  const int err = ctx_ != nullptr ? ctx_->err : REDIS_ERR_IO;
  switch (err) {
    case REDIS_ERR_EOF: return {RedisError::Kind::Eof, "connection closed by the server"};
    case REDIS_ERR_PROTOCOL: return {RedisError::Kind::Protocol, "protocol error: " + detail};
    case REDIS_ERR_IO:
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT ||
          saved_errno == EINPROGRESS) {
        return {RedisError::Kind::Timeout,
                "timed out: no answer within " + std::to_string(io_timeout_.count()) + " ms (" + detail + ")"};
      }
      return {RedisError::Kind::Io, "I/O error: " + detail, saved_errno};
    default: return {RedisError::Kind::Io, "connection error: " + detail};
  }
}

namespace {

// The command's name is `name` (the protocol's names are case-blind).
bool named(const RedisCommand& c, std::string_view name) {
  if (c.empty() || c[0].size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(c[0][i])) != name[i]) return false;
  }
  return true;
}

bool busy(const ReplyView& r) {
  if (!r.is_error()) return false;
  const std::string_view t = r.text();
  return t == "BUSY" || t.starts_with("BUSY ");
}

}  // namespace

bool exec_refused_busy(const ReplyView& exec) {
  return exec.is_error() && exec.text().starts_with("EXECABORT Transaction discarded because of: BUSY");
}

namespace {

// A reply made of its wire form, as the server would have sent it.
RedisReply reply_of(std::string_view wire) {
  redisReader* reader = redisReaderCreate();
  void* raw = nullptr;
  redisReaderFeed(reader, wire.data(), wire.size());
  redisReaderGetReply(reader, &raw);
  redisReaderFree(reader);
  return RedisReply(static_cast<redisReply*>(raw));
}

// The first pause after a BUSY refusal, and the longest: a script that ran
// past the threshold seldom ends in the next milliseconds.
constexpr std::chrono::milliseconds kBusyFirstPause{5};
constexpr std::chrono::milliseconds kBusyLongestPause{100};

}  // namespace

RedisResult<std::vector<RedisReply>> RedisConn::exchange(std::span<const RedisCommand> commands) {
  auto replies = exchange_once(commands);
  if (!replies) return replies;
  if (auto waited = wait_out_busy(commands, *replies); !waited) return redis_fail(std::move(waited.error()));
  return replies;
}

RedisResult<void> RedisConn::wait_out_busy(std::span<const RedisCommand> commands, std::vector<RedisReply>& replies) {
  using Clock = std::chrono::steady_clock;
  const bool watching_before = watching_;
  std::optional<Clock::time_point> began;
  auto pause = kBusyFirstPause;
  for (;;) {
    // What to send again: each refused command outside a transaction, and
    // each transaction discarded for a refusal inside it (whole); one
    // discarded under WATCH answers nil instead.
    std::vector<size_t> again;
    bool watching = watching_before;
    for (size_t i = 0; i < commands.size(); ++i) {
      const RedisCommand& c = commands[i];
      if (named(c, "MULTI")) {
        size_t end = i + 1;
        while (end < commands.size() && !named(commands[end], "EXEC") && !named(commands[end], "DISCARD")) ++end;
        if (end == commands.size()) break;  // left open: its replies stand
        bool refused = named(commands[end], "EXEC") && exec_refused_busy(replies[end]);
        for (size_t q = i + 1; q < end; ++q) refused = refused || busy(replies[q]);
        if (refused && named(commands[end], "EXEC") && replies[end].is_error()) {
          if (watching) {
            for (size_t q = i + 1; q < end; ++q) replies[q] = reply_of("+QUEUED\r\n");
            replies[end] = reply_of("*-1\r\n");
          } else {
            for (size_t q = i; q <= end; ++q) again.push_back(q);
          }
        }
        watching = false;
        i = end;
        continue;
      }
      if (busy(replies[i])) {
        again.push_back(i);
      } else if (named(c, "WATCH") && !replies[i].is_error()) {
        watching = true;
      } else if (named(c, "UNWATCH") || named(c, "EXEC") || named(c, "DISCARD") || named(c, "RESET")) {
        watching = false;
      }
    }
    watching_ = watching;
    if (again.empty()) return {};
    const auto now = Clock::now();
    if (!began) began = now;
    if (now - *began >= io_timeout_ ||
        (now >= *began + kRedisReplyGrace && call_deadline::bounded() && call_deadline::wait_over(*began, now))) {
      return {};  // waited as long as for a stalled server: the BUSY replies stand
    }
    const auto look = call_deadline::next_look(*began, *began + io_timeout_);
    std::this_thread::sleep_for(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(look - now),
                                           std::chrono::milliseconds(1), pause));
    pause = std::min(pause * 2, kBusyLongestPause);
    std::vector<RedisCommand> resend;
    resend.reserve(again.size());
    for (size_t i : again) resend.push_back(commands[i]);
    auto replies_again = exchange_once(resend);
    if (!replies_again) return redis_fail(std::move(replies_again.error()));
    for (size_t n = 0; n < again.size(); ++n) replies[again[n]] = std::move((*replies_again)[n]);
  }
}

RedisResult<std::vector<RedisReply>> RedisConn::exchange_once(std::span<const RedisCommand> commands) {
  if (failed()) return redis_fail({RedisError::Kind::Io, "I/O error: the connection failed before"});
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const RedisCommand& c : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : c) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return redis_fail(connection_error(errno));
    }
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = next_reply();
    if (!reply) return redis_fail(std::move(reply.error()));
    replies.push_back(std::move(*reply));
  }
  return replies;
}

RedisResult<RedisReply> RedisConn::next_reply() { return next_reply_within(io_timeout_); }

RedisResult<RedisReply> RedisConn::next_reply_within(std::chrono::milliseconds wait) {
  if (call_deadline::bounded() || wait != io_timeout_) return next_reply_bounded(wait);
  void* raw = nullptr;
  errno = 0;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
    const int saved = errno;
    if (raw != nullptr) freeReplyObject(raw);
    return redis_fail(connection_error(saved));
  }
  return RedisReply(static_cast<redisReply*>(raw));
}

// What redisGetReply does on a blocking connection (write out what is
// buffered, then read until a whole reply is there), with the read's wait
// made in poll: it ends after `wait` (the connection's read timeout, or a
// longer one for a reply that comes only once the server has run a large
// step), or at the calling thread's call deadline.
RedisResult<RedisReply> RedisConn::next_reply_bounded(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) return redis_fail(connection_error(errno));
  }
  const auto began = Clock::now();
  const auto own_end = began + wait;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return redis_fail(connection_error(errno));
    if (raw != nullptr) return RedisReply(static_cast<redisReply*>(raw));
    const auto now = Clock::now();
    // The call deadline first: a wait it ends is noted as cut (call_deadline.h).
    const bool cut = now >= began + kRedisReplyGrace && call_deadline::wait_over(began, now);
    if (cut || now >= own_end) {
      spent_ = true;
      // A cut reply tells how long its caller has gone unanswered: since
      // the first wait its bound cut (a round's earlier calls, each cut
      // and tried again), not since this last reply alone.
      const auto since = std::min(began, call_deadline::cut_since().value_or(began));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
      return redis_fail({RedisError::Kind::Timeout,
                         !cut ? "timed out: no answer within " + std::to_string(wait.count()) + " ms"
                              : "timed out: no answer by the call's deadline (waited " + std::to_string(waited) +
                                    " ms)"});
    }
    const auto look = std::max(call_deadline::next_look(began, own_end), std::min(began + kRedisReplyGrace, own_end));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(look - now);
    pollfd p{ctx_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (ready < 0 && errno != EINTR) return redis_fail({RedisError::Kind::Io, "I/O error: poll failed", errno});
    if (ready <= 0) continue;
    errno = 0;
    if (redisBufferRead(ctx_) != REDIS_OK) return redis_fail(connection_error(errno));
  }
}

RedisResult<RedisReply> RedisConn::exchange_one(const RedisCommand& command) {
  auto replies = exchange(std::span<const RedisCommand>(&command, 1));
  if (!replies) return redis_fail(std::move(replies.error()));
  RedisReply reply = std::move(replies->front());
  if (auto ok = reply.check(); !ok) return redis_fail(std::move(ok.error()));
  return reply;
}

RedisResult<std::vector<RedisReply>> RedisConn::pipeline(std::span<const RedisCommand> commands) {
  return located(exchange(commands));
}

RedisResult<RedisReply> RedisConn::command(const RedisCommand& command) { return located(exchange_one(command)); }

RedisResult<RedisReply> RedisConn::transaction(std::span<const RedisCommand> commands) {
  return located(exchange_transaction(commands));
}

RedisResult<RedisReply> RedisConn::eval(const RedisScript& script, std::span<const std::string> keys,
                                        std::span<const std::string> args) {
  return located(exchange_eval(script, keys, args));
}

RedisResult<void> RedisConn::send(const RedisCommand& command) { return located(write_only(command)); }

RedisResult<std::optional<RedisReply>> RedisConn::read_pushed(std::chrono::milliseconds wait) {
  return located(read_next(wait));
}

RedisResult<RedisReply> RedisConn::exchange_transaction(std::span<const RedisCommand> commands) {
  std::vector<RedisCommand> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  auto replies = exchange(all);
  if (!replies) return redis_fail(std::move(replies.error()));
  // A refused MULTI or queued command: its own error, which says more than
  // EXEC's EXECABORT.
  for (size_t i = 0; i + 1 < replies->size(); ++i) {
    if (auto ok = (*replies)[i].check(); !ok) return redis_fail(std::move(ok.error()));
  }
  RedisReply exec = std::move(replies->back());
  if (auto ok = exec.check(); !ok) return redis_fail(std::move(ok.error()));
  if (exec.is_nil()) return exec;
  if (!exec.is_array() || exec.size() != commands.size()) {
    return redis_fail(RedisError::type("unexpected reply: EXEC answered " +
                                       std::string(ReplyView::type_name(exec.type())) + " of " +
                                       std::to_string(exec.size()) + " for " + std::to_string(commands.size()) +
                                       " commands"));
  }
  for (size_t i = 0; i < exec.size(); ++i) {
    if (auto ok = exec.at(i).check(); !ok) return redis_fail(std::move(ok.error()));
  }
  return exec;
}

namespace {

std::atomic<bool> script_probe_set{false};
std::mutex script_probe_mu;
std::shared_ptr<const RedisScriptProbe> script_probe;

std::shared_ptr<const RedisScriptProbe> current_script_probe() {
  if (!script_probe_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(script_probe_mu);
  return script_probe;
}

}  // namespace

void set_redis_script_probe(RedisScriptProbe probe) {
  std::lock_guard lock(script_probe_mu);
  script_probe = probe ? std::make_shared<const RedisScriptProbe>(std::move(probe)) : nullptr;
  script_probe_set.store(script_probe != nullptr, std::memory_order_release);
}

namespace {

// The EVALSHA of `script` with its keys and arguments, shown to the script
// probe first when one is set.
RedisCommand evalsha_call(const RedisScript& script, std::span<const std::string> keys,
                          std::span<const std::string> args) {
  if (auto probe = current_script_probe()) (*probe)(script, keys, args);
  RedisCommand call{std::string(eval_word(script)), script.sha(), std::to_string(keys.size())};
  call.reserve(call.size() + keys.size() + args.size());
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  return call;
}

}  // namespace

RedisResult<RedisReply> RedisConn::exchange_eval(const RedisScript& script, std::span<const std::string> keys,
                                                 std::span<const std::string> args) {
  const RedisCommand call = evalsha_call(script, keys, args);
  auto first = exchange_one(call);
  if (first || !first.error().is_reply_code("NOSCRIPT")) return first;
  auto loaded = exchange_one({"SCRIPT", "LOAD", script.text()});
  if (!loaded) return redis_fail(std::move(loaded.error()));
  return exchange_one(call);
}

RedisResult<void> RedisConn::load_script(const RedisScript& script) {
  auto loaded = exchange_one({"SCRIPT", "LOAD", script.text()});
  if (!loaded) return redis_fail(located(std::move(loaded.error())));
  if (!this->loaded(script)) loaded_.push_back(script.sha());
  return {};
}

bool RedisConn::loaded(const RedisScript& script) const {
  return std::find(loaded_.begin(), loaded_.end(), script.sha()) != loaded_.end();
}

bool RedisConn::noted(std::string_view tag) const { return noted_.find(tag) != noted_.end(); }

void RedisConn::note(std::string tag) {
  if (noted_.size() >= kNotedTags) noted_.clear();
  noted_.insert(std::move(tag));
}

void RedisConn::forget(std::string_view tag) {
  if (auto it = noted_.find(tag); it != noted_.end()) noted_.erase(it);
}

RedisResult<void> RedisConn::eval_send(const RedisScript& script, std::span<const std::string> keys,
                                       std::span<const std::string> args) {
  RedisCommand call = evalsha_call(script, keys, args);
  if (auto sent = write_only(call); !sent) return redis_fail(located(std::move(sent.error())));
  owed_.push_back(std::move(call));  // kept to be sent again after a BUSY refusal
  return {};
}

// The replies owed after a BUSY refusal are all read first, the refused
// calls sent again until taken, and the replies handed out in order.
RedisResult<RedisReply> RedisConn::receive() {
  if (!ahead_.empty()) {
    RedisReply next = std::move(ahead_.front());
    ahead_.pop_front();
    if (auto ok = next.check(); !ok) return redis_fail(located(std::move(ok.error())));
    return next;
  }
  if (failed()) return redis_fail(located({RedisError::Kind::Io, "I/O error: the connection failed before"}));
  auto reply = next_reply();
  if (!reply) return redis_fail(located(std::move(reply.error())));
  if (busy(*reply) && !owed_.empty()) {
    std::vector<RedisCommand> sent(std::make_move_iterator(owed_.begin()), std::make_move_iterator(owed_.end()));
    owed_.clear();
    std::vector<RedisReply> got;
    got.reserve(sent.size());
    got.push_back(std::move(*reply));
    while (got.size() < sent.size()) {
      auto more = next_reply();
      if (!more) return redis_fail(located(std::move(more.error())));
      got.push_back(std::move(*more));
    }
    if (auto waited = wait_out_busy(sent, got); !waited) return redis_fail(located(std::move(waited.error())));
    ahead_.assign(std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return receive();
  }
  if (!owed_.empty()) owed_.pop_front();
  if (auto ok = reply->check(); !ok) return redis_fail(located(std::move(ok.error())));
  return reply;
}

namespace {

// A write to a connection the server has closed raises SIGPIPE, which ends
// a host process that keeps the signal's default action; the write's EPIPE
// says all a caller needs. The signal is held blocked on this thread while
// it writes, and one the write raised is taken before it is let through
// again (one already pending before is left for the process).
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // The write failed with EPIPE: the signal it raised is pending.
  void raised() { raised_ = true; }
  ~SigpipeHeld() {
    if (raised_ && !was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

RedisResult<void> RedisConn::write_only(const RedisCommand& command) {
  if (failed()) return redis_fail({RedisError::Kind::Io, "I/O error: the connection failed before"});
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : command) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    return redis_fail(connection_error(errno));
  }
  SigpipeHeld held;
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      const int saved = errno;
      if (saved == EPIPE) held.raised();
      return redis_fail(connection_error(saved));
    }
  }
  return {};
}

RedisResult<std::optional<RedisReply>> RedisConn::read_next(std::chrono::milliseconds wait) {
  if (failed()) return redis_fail({RedisError::Kind::Io, "I/O error: the connection failed before"});
  void* raw = nullptr;
  // A reply already read off the socket comes first; then wait for bytes
  // with poll, so that a quiet subscription never trips the socket's read
  // timeout, which would spend the connection.
  // A reply may arrive in several reads (a busy sender, a long line): the
  // wait is for the whole reply, so a part read only waits on, until the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return redis_fail(connection_error(errno));
  while (raw == nullptr) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ctx_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) return redis_fail({RedisError::Kind::Io, "I/O error: poll failed"});
    if (ready < 0) continue;
    if (ready == 0) return std::optional<RedisReply>();
    errno = 0;
    if (redisBufferRead(ctx_) != REDIS_OK) return redis_fail(connection_error(errno));
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return redis_fail(connection_error(errno));
  }
  return std::optional<RedisReply>(RedisReply(static_cast<redisReply*>(raw)));
}

RedisResult<std::vector<RedisReply>> RedisConn::pipeline_in_place(std::span<const RedisCommand> commands) {
  sent_whole_ = false;
  if (failed()) return redis_fail(located({RedisError::Kind::Io, "I/O error: the connection failed before"}));
  if (auto written = write_gathered(commands); !written) return redis_fail(std::move(written.error()));
  sent_whole_ = true;
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = next_reply();
    if (!reply) return redis_fail(located(std::move(reply.error())));
    replies.push_back(std::move(*reply));
  }
  if (auto waited = wait_out_busy(commands, replies); !waited) return redis_fail(located(std::move(waited.error())));
  return replies;
}

RedisResult<void> RedisConn::write_in_place(std::span<const RedisCommand> commands) {
  if (failed()) return redis_fail(located({RedisError::Kind::Io, "I/O error: the connection failed before"}));
  if (auto written = write_gathered(commands); !written) return written;
  written_owed_ += commands.size();
  // The server's WATCH state as these commands leave it.
  for (const RedisCommand& c : commands) {
    if (named(c, "WATCH")) {
      watching_ = true;
    } else if (named(c, "UNWATCH") || named(c, "EXEC") || named(c, "DISCARD") || named(c, "RESET")) {
      watching_ = false;
    }
  }
  return {};
}

RedisResult<std::vector<RedisReply>> RedisConn::read_owed(size_t long_at, std::chrono::milliseconds long_wait) {
  std::vector<RedisReply> replies;
  replies.reserve(written_owed_);
  for (size_t i = 0; written_owed_ > 0; ++i) {
    if (failed()) return redis_fail(located({RedisError::Kind::Io, "I/O error: the connection failed before"}));
    auto reply = next_reply_within(i <= long_at ? std::max(long_wait, io_timeout_) : io_timeout_);
    if (!reply) {
      spent_ = true;  // replies still owed: out of step with the server
      return redis_fail(located(std::move(reply.error())));
    }
    --written_owed_;
    replies.push_back(std::move(*reply));
  }
  return replies;
}

namespace {

// The protocol's header of a command ("*<count>\r\n") or an argument
// ("$<length>\r\n") at `at`, which has room for kHeadBytes; past it.
constexpr size_t kHeadBytes = 23;
char* put_head(char* at, char kind, size_t n) {
  *at++ = kind;
  at = std::to_chars(at, at + 20, n).ptr;
  *at++ = '\r';
  *at++ = '\n';
  return at;
}

}  // namespace

RedisResult<void> RedisConn::send_all(std::span<iovec> iov) {
  constexpr size_t kIovPerWrite = 1024;  // IOV_MAX on Linux
  for (size_t at = 0; at < iov.size();) {
    msghdr msg{};
    msg.msg_iov = &iov[at];
    msg.msg_iovlen = std::min(iov.size() - at, kIovPerWrite);
    const ssize_t sent = ::sendmsg(ctx_->fd, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      const int saved = errno;
      spent_ = true;  // part of a command may be out: the connection is out of step
      if (saved == EAGAIN || saved == EWOULDBLOCK) {
        const std::string limit = std::to_string(io_timeout_.count());
        return redis_fail(located({RedisError::Kind::Timeout, "timed out: could not write within " + limit + " ms"}));
      }
      return redis_fail(located({RedisError::Kind::Io, "I/O error: write failed", saved}));
    }
    auto left = static_cast<size_t>(sent);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return {};
}

RedisResult<void> RedisConn::write_gathered(std::span<const RedisCommand> commands) {
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) return redis_fail(located(connection_error(errno)));
  }
  // A call of a few kilobytes (one job's script call and its wakes) is laid
  // out whole in a buffer on the stack and sent in one write: no memory
  // taken and given back for it. A larger one is gathered as below.
  {
    char small[kSmallCallBytes];
    char* at = small;
    char* const end = small + sizeof small;
    bool fits = true;
    for (const RedisCommand& c : commands) {
      if (static_cast<size_t>(end - at) < kHeadBytes) {
        fits = false;
        break;
      }
      at = put_head(at, '*', c.size());
      for (const std::string& a : c) {
        if (static_cast<size_t>(end - at) < kHeadBytes + a.size() + 2) {
          fits = false;
          break;
        }
        at = put_head(at, '$', a.size());
        std::memcpy(at, a.data(), a.size());
        at += a.size();
        *at++ = '\r';
        *at++ = '\n';
      }
      if (!fits) break;
    }
    if (fits) {
      iovec whole{small, static_cast<size_t>(at - small)};
      return send_all(std::span<iovec>(&whole, 1));
    }
  }
  // The protocol's headers and the short arguments are copied into a slice
  // of about kSliceBytes; an argument of kInPlaceBytes or more goes to the
  // socket from where it is. Each slice is written whole before the next is
  // made, so that what the write holds follows a slice, not the commands: a
  // batch of many short arguments (a run's index entries) costs its bytes
  // once, not a header string and three pieces per argument.
  static constexpr size_t kInPlaceBytes = 4096;
  static constexpr size_t kSliceBytes = size_t{1} << 20;
  static constexpr char kLineEnd[] = "\r\n";
  struct Piece {
    const char* outside;  // an argument written in place; null: `at` and `len` of the slice
    size_t at;
    size_t len;
  };
  // The slice is sized for what it will hold, up to its bound.
  size_t need = 0;
  for (const RedisCommand& c : commands) {
    need += kHeadBytes;
    for (const std::string& a : c) need += kHeadBytes + 2 + (a.size() < kInPlaceBytes ? a.size() : 0);
    if (need >= kSliceBytes) break;
  }
  std::string slice;
  slice.reserve(std::min(need, kSliceBytes) + kInPlaceBytes + 64);
  std::vector<Piece> pieces;
  size_t sealed = 0;
  auto seal = [&] {
    if (slice.size() > sealed) pieces.push_back({nullptr, sealed, slice.size() - sealed});
    sealed = slice.size();
  };
  auto head = [&](char kind, size_t n) {
    char text[kHeadBytes];
    slice.append(text, static_cast<size_t>(put_head(text, kind, n) - text));
  };
  auto write_slice = [&]() -> RedisResult<void> {
    seal();
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (const Piece& p : pieces) {
      iov.push_back({const_cast<char*>(p.outside != nullptr ? p.outside : slice.data() + p.at), p.len});
    }
    pieces.clear();
    if (auto sent = send_all(iov); !sent) return sent;
    slice.clear();
    sealed = 0;
    return {};
  };
  for (const RedisCommand& c : commands) {
    head('*', c.size());
    for (const std::string& a : c) {
      head('$', a.size());
      if (a.size() < kInPlaceBytes) {
        slice += a;
      } else {
        seal();
        pieces.push_back({a.data(), 0, a.size()});
      }
      slice += kLineEnd;
      if (slice.size() >= kSliceBytes) {
        if (auto written = write_slice(); !written) return redis_fail(std::move(written.error()));
      }
    }
  }
  return write_slice();
}

}  // namespace tarvon

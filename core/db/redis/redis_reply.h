// RedisError and RedisReply: what one exchange with a Redis server gives.
//
// RedisError sorts failures by what they leave behind. A failure of the
// connection itself (an I/O error, the server closing it, a reply that does
// not parse, no answer within the read or write timeout) leaves hiredis's
// context unusable: breaks_connection() is true, and the connection must be
// dropped, never pooled again. An error reply of the server (WRONGTYPE,
// NOSCRIPT, a script's runtime error, ...), a reply of an unexpected type and
// a refused setting leave the connection as good as before.
//
// RedisReply owns one hiredis reply tree and frees it once; ReplyView reads
// any node of it. A view lives no longer than the reply it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"

struct redisReply;

namespace tarvon {

struct RedisError {
  enum class Kind : uint8_t {
    Io,        // read or write failed (reset, refused, ...)
    Eof,       // the server closed the connection
    Protocol,  // the bytes received are not the wire protocol
    Timeout,   // no answer within the timeout
    Reply,     // the server answered with an error reply
    Type,      // a reply of another type than the caller expects
    Client,    // refused before anything was sent (settings, TLS)
  };
  Kind kind = Kind::Client;
  std::string text;
  // The operating system's error number behind an Io failure; 0 otherwise.
  int os_error = 0;

  bool breaks_connection() const {
    return kind == Kind::Io || kind == Kind::Eof || kind == Kind::Protocol || kind == Kind::Timeout;
  }
  // An error reply whose code (its first word) is `code`, e.g. "NOSCRIPT".
  bool is_reply_code(std::string_view code) const;
  // The short category text of the failure: "I/O error" for every failure
  // of the connection, "parse error", "type error", "client error", and for
  // an error reply the category of its code ("response error" for ERR,
  // "busy loading" for LOADING, ..., "extension error" for a code without
  // one). It never holds the server's message or anything of the settings,
  // so it may go where the full text may not.
  std::string_view category() const;
  // What the failure says of the store (see StoreCondition): unavailable for
  // the connection's own failures (an I/O error, a connection the server
  // closed, no answer in time) and for the server's answers that it cannot
  // serve now (LOADING, BUSY, MASTERDOWN, TRYAGAIN, READONLY); a script's or
  // a command's error reply is not. Never lasting: a server that answers
  // keeps no damage a wait could not outlast. connection_broke for a read
  // or write that failed and a connection the server closed (Io, Eof), not
  // for a wait that ran out.
  StoreCondition store_condition() const;

  static RedisError reply(std::string text) { return {Kind::Reply, std::move(text)}; }
  static RedisError type(std::string text) { return {Kind::Type, std::move(text)}; }
  static RedisError client(std::string text) { return {Kind::Client, std::move(text)}; }
};

template <typename T>
using RedisResult = std::expected<T, RedisError>;

inline std::unexpected<RedisError> redis_fail(RedisError e) { return std::unexpected<RedisError>(std::move(e)); }

class ReplyView {
 public:
  enum class Type : uint8_t { String, Array, Integer, Nil, Status, Error };

  explicit ReplyView(const redisReply* r) : r_(r) {}

  Type type() const;
  bool is_nil() const { return type() == Type::Nil; }
  bool is_error() const { return type() == Type::Error; }
  bool is_array() const { return type() == Type::Array; }
  // String, Status and Error replies: their bytes; others empty.
  std::string_view text() const;
  // Integer replies: the value; others 0.
  long long integer() const;
  // Array replies: the element count and each element; others 0.
  size_t size() const;
  ReplyView at(size_t i) const;

  // Typed reads; a reply of another type is RedisError::Type naming it.
  RedisResult<std::string> as_string() const;               // String or Status
  RedisResult<std::optional<std::string>> as_opt_string() const;  // String, Status or Nil
  RedisResult<int64_t> as_int() const;                       // Integer
  RedisResult<void> expect_ok() const;                       // Status "OK"
  // Error replies as RedisError::Reply; everything else passes.
  RedisResult<void> check() const;

  // "string", "array", ...: for messages.
  static std::string_view type_name(Type t);

 protected:
  const redisReply* r_;
};

class RedisReply : public ReplyView {
 public:
  // Takes ownership of `r` (freed with freeReplyObject).
  explicit RedisReply(redisReply* r);
  RedisReply(RedisReply&& o) noexcept;
  RedisReply& operator=(RedisReply&& o) noexcept;
  RedisReply(const RedisReply&) = delete;
  RedisReply& operator=(const RedisReply&) = delete;
  ~RedisReply();

 private:
  void reset();
};

}  // namespace tarvon

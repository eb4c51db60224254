/*
 * Turns hiredis reply nodes into typed values and sorts failures into categories. A RedisReply
 * owns the tree, and the views taken from it only borrow nodes. The typed reads check the node's
 * type first and hand a mismatch to one helper, which keeps a server's error reply distinct from a
 * reply of the wrong type. RedisError works from its kind and the leading words of its text, so
 * the wording of a failure is part of its behaviour.
 */
#include "core/db/redis/redis_reply.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

namespace tarvon {

bool RedisError::is_reply_code(std::string_view code) const {
  if (kind != Kind::Reply) return false;
  const std::string_view t = text;
  // The code must end at a space or at the end of the text, so "ASK" matches "ASK 3999 host" but
  // not "ASKING".
  return t.substr(0, code.size()) == code && (t.size() == code.size() || t[code.size()] == ' ');
}

namespace {

// The categories of the error-reply codes a server sends; the code is the
// reply's first word.
struct CodeCategory {
  std::string_view code;
  std::string_view category;
};
// Matched on the whole first word, so the order of entries does not matter. A code without an
// entry falls through to "extension error".
constexpr CodeCategory kCodeCategories[] = {
    {"ERR", "response error"},
    {"EXECABORT", "script execution aborted"},
    {"NOSCRIPT", "no script"},
    {"CROSSSLOT", "cross-slot"},
    {"NOTBUSY", "not busy"},
    {"LOADING", "busy loading"},
    {"TRYAGAIN", "try again"},
    {"CLUSTERDOWN", "cluster down"},
    {"MASTERDOWN", "master down"},
    {"READONLY", "read-only"},
    {"MOVED", "key moved"},
    {"ASK", "key moved (ask)"},
    {"WRONGPASS", "authentication failed"},
    {"NOAUTH", "authentication failed"},
};

}  // namespace

std::string_view RedisError::category() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Eof:
    case Kind::Timeout: return "I/O error";
    case Kind::Protocol: return "parse error";
    case Kind::Type: return "type error";
    case Kind::Client: return "client error";
    case Kind::Reply: break;
  }
  for (const CodeCategory& c : kCodeCategories) {
    if (is_reply_code(c.code)) return c.category;
  }
  return "extension error";
}

// The two fields have different sources: `unavailable` depends on how the text begins,
// `connection_broke` on the kind alone. Rewording a connection failure's text can therefore change
// the first without touching the second.
StoreCondition RedisError::store_condition() const {
  // By the text's first words, which name the connection's failures and
  // are the codes of the server's error replies.
  static constexpr std::string_view kAway[] = {"I/O error", "connection closed", "timed out", "LOADING",
                                               "BUSY",      "MASTERDOWN",        "TRYAGAIN",  "READONLY"};
  const std::string_view t = text;
  return {.unavailable = std::ranges::any_of(kAway, [&](std::string_view p) { return t.starts_with(p); }),
          .connection_broke = kind == Kind::Io || kind == Kind::Eof};
}

ReplyView::Type ReplyView::type() const {
  switch (r_->type) {
    case REDIS_REPLY_STRING: return Type::String;
    case REDIS_REPLY_ARRAY: return Type::Array;
    case REDIS_REPLY_INTEGER: return Type::Integer;
    case REDIS_REPLY_STATUS: return Type::Status;
    case REDIS_REPLY_ERROR: return Type::Error;
    // Node types not listed above also read as Nil, so is_nil() is true for them too.
    default: return Type::Nil;
  }
}

std::string_view ReplyView::text() const {
  switch (type()) {
    case Type::String:
    case Type::Status:
    // Built with the stored length because Redis strings are binary and may hold NUL bytes. The
    // bytes belong to the reply tree and die with it.
    case Type::Error: return std::string_view(r_->str, r_->len);
    default: return {};
  }
}

long long ReplyView::integer() const { return type() == Type::Integer ? r_->integer : 0; }

size_t ReplyView::size() const { return type() == Type::Array ? r_->elements : 0; }

// No bounds or type check: `i` must be below size(), which is 0 for anything but an array.
ReplyView ReplyView::at(size_t i) const { return ReplyView(r_->element[i]); }

std::string_view ReplyView::type_name(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Integer: return "integer";
    case Type::Nil: return "nil";
    case Type::Status: return "status";
    case Type::Error: return "error";
  }
  return "unknown";
}

namespace {

std::unexpected<RedisError> wrong_type(const ReplyView& v, std::string_view expected) {
  // An error reply keeps the server's own text and the kind Reply, so is_reply_code() still works
  // on what a typed read returns. Without this step a NOSCRIPT would surface as a mere type error.
  if (v.is_error()) return redis_fail(RedisError::reply(std::string(v.text())));
  return redis_fail(RedisError::type("unexpected reply: expected " + std::string(expected) + ", got " +
                                     std::string(ReplyView::type_name(v.type()))));
}

}  // namespace

RedisResult<std::string> ReplyView::as_string() const {
  if (type() == Type::String || type() == Type::Status) return std::string(text());
  return wrong_type(*this, "a string");
}

RedisResult<std::optional<std::string>> ReplyView::as_opt_string() const {
  if (is_nil()) return std::optional<std::string>();
  if (type() == Type::String || type() == Type::Status) return std::optional<std::string>(std::string(text()));
  return wrong_type(*this, "a string or nil");
}

RedisResult<int64_t> ReplyView::as_int() const {
  if (type() == Type::Integer) return static_cast<int64_t>(r_->integer);
  return wrong_type(*this, "an integer");
}

RedisResult<void> ReplyView::expect_ok() const {
  // Only a status counts: a bulk string holding "OK" is refused, and so is another status such as
  // QUEUED.
  if (type() == Type::Status && text() == "OK") return {};
  return wrong_type(*this, "OK");
}

RedisResult<void> ReplyView::check() const {
  if (is_error()) return redis_fail(RedisError::reply(std::string(text())));
  return {};
}

RedisReply::RedisReply(redisReply* r) : ReplyView(r) {}

// The source is left null, so the tree is freed once. A moved-from reply may only be destroyed or
// assigned to, since type() dereferences the pointer.
RedisReply::RedisReply(RedisReply&& o) noexcept : ReplyView(std::exchange(o.r_, nullptr)) {}

RedisReply& RedisReply::operator=(RedisReply&& o) noexcept {
  if (this != &o) {
    // The old tree is freed before the new one is taken; the self-check above keeps an assignment
    // to itself from freeing the tree it should keep.
    reset();
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

RedisReply::~RedisReply() { reset(); }

void RedisReply::reset() {
  // The base class stores a pointer to const, but the constructor took a mutable one, so casting
  // the const away is sound. Freeing the root frees the nested elements too.
  if (r_ != nullptr) freeReplyObject(const_cast<redisReply*>(r_));
  r_ = nullptr;
}

}  // namespace tarvon

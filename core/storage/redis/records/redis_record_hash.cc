/*
 * Turns the reply to a hash read into an owned map of field texts, then hands out single fields as
 * checked text or as 32- and 64-bit integers. Each lookup goes through raw(), which separates an
 * absent field from a stored one; the typed getters then add the UTF-8 or integer check. Both
 * integer widths share one 64-bit parser that is given the target type's limits. Faults come back
 * as failed Results, so a caller can tell an absent optional field from a malformed one.
 */
#include "core/storage/redis/records/redis_record_hash.h"

#include <limits>
#include <type_traits>

#include "core/base/utf8_chars.h"

namespace tarvon {
namespace {

// Why a stored integer text does not parse, in the readers' words.
std::optional<std::string_view> integer_refusal(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  // Only a wholly empty text gets this reason; a lone "+" or "-" is reported as an invalid digit
  // below.
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid digit found in string";
  // All characters are checked before any arithmetic, so a text that is both too long and
  // malformed is reported as an invalid digit, not as out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Accumulated towards the sign's end so that the lowest value fits.
  int64_t value = 0;
  for (char c : digits) {
    const int64_t d = c - '0';
    if (negative) {
      // Tested before multiplying, so the int64_t arithmetic cannot overflow. For i32 with value
      // -214748364, a next digit 8 gives the limit -214748364 and passes, ending at -2147483648; a
      // 9 gives -214748363 and is refused.
      if (value < (low + d) / 10) return "number too small to fit in target type";
      value = value * 10 - d;
      if (value < low) return "number too small to fit in target type";
    } else {
      if (value > (high - d) / 10) return "number too large to fit in target type";
      value = value * 10 + d;
      if (value > high) return "number too large to fit in target type";
    }
  }
  // Written only on success; a refusal leaves the caller's variable untouched.
  out = value;
  return std::nullopt;
}

std::string hash_reply_notation(const ReplyView& reply) {
  std::string out(ReplyView::type_name(reply.type()));
  if (reply.type() == ReplyView::Type::Integer) return out + "(" + std::to_string(reply.integer()) + ")";
  if (reply.type() == ReplyView::Type::Status || reply.type() == ReplyView::Type::Error) {
    return out + "(\"" + std::string(reply.text()) + "\")";
  }
  return out;
}

Result<std::string> hash_text_value(std::string_view name, const std::string& value) {
  if (!is_well_formed_utf8(value)) {
    return fail(CoreError::other("Incompatible type - field '" + std::string(name) + "' is not UTF-8 text"));
  }
  return value;
}

// The failure names T: "invalid i32 '<text>': <reason>" or "invalid i64 ...".
template <class T>
Result<T> parse_hash_number(std::string_view text) {
  int64_t value = 0;
  if (auto refusal = integer_refusal(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value)) {
    const std::string type = std::is_same_v<T, int32_t> ? "i32" : "i64";
    return fail(CoreError::serialization("invalid " + type + " '" + std::string(text) + "': " + std::string(*refusal)));
  }
  // The parser has already held the value within T's limits, so the narrowing loses nothing.
  return static_cast<T>(value);
}

// A required number is first a required text; an optional one is parsed as
// stored.
template <class T>
Result<T> required_hash_number(const RedisHashReader& r, std::string_view name) {
  // Going through text() means a missing field or non-UTF-8 bytes fail here, before any digit is
  // looked at.
  auto t = r.text(name);
  if (!t) return fail(std::move(t.error()));
  return parse_hash_number<T>(*t);
}

template <class T>
Result<std::optional<T>> optional_hash_number(const RedisHashReader& r, std::string_view name) {
  // Read raw, without the UTF-8 check, so bytes that are not text fail as an invalid digit
  // instead. A field stored as an empty string is present and therefore fails; only a missing
  // field gives an empty optional.
  const std::string* v = r.raw(name);
  if (!v) return std::optional<T>();
  auto n = parse_hash_number<T>(*v);
  if (!n) return fail(std::move(n.error()));
  return std::optional<T>(*n);
}

}  // namespace

Result<RedisHashFields> hash_reply_to_fields(const ReplyView& reply) {
  RedisHashFields out;
  if (reply.is_nil()) return out;
  if (!reply.is_array()) {
    return fail(CoreError::serialization("unexpected HASH reply: " + hash_reply_notation(reply)));
  }
  // Comparing i + 1 with the size keeps the value's index in range: five elements give the pairs
  // 0-1 and 2-3, and an empty array gives none.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    const ReplyView name = reply.at(i);
    if (name.type() != ReplyView::Type::String && name.type() != ReplyView::Type::Status) {
      return fail(CoreError::other("Incompatible type - a hash field name is a " +
                                   std::string(ReplyView::type_name(name.type()))));
    }
    // Both texts are copied into the map, so the fields do not depend on the reply's lifetime.
    out.insert_or_assign(std::string(name.text()), std::string(reply.at(i + 1).text()));
  }
  return out;
}

Result<int32_t> parse_hash_i32(std::string_view text) { return parse_hash_number<int32_t>(text); }

Result<int64_t> parse_hash_i64(std::string_view text) { return parse_hash_number<int64_t>(text); }

const std::string* RedisHashReader::raw(std::string_view name) const {
  auto it = fields_.find(name);
  // The pointer refers into the caller's map, which the reader only references; it must not be
  // used after that map is gone or the entry erased.
  return it == fields_.end() ? nullptr : &it->second;
}

Result<std::string> RedisHashReader::text(std::string_view name) const {
  const std::string* v = raw(name);
  if (!v) return fail(CoreError::serialization("missing field '" + std::string(name) + "'"));
  return hash_text_value(name, *v);
}

Result<std::optional<std::string>> RedisHashReader::opt_text(std::string_view name) const {
  const std::string* v = raw(name);
  if (!v) return std::optional<std::string>();
  auto t = hash_text_value(name, *v);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> RedisHashReader::i64(std::string_view name) const { return required_hash_number<int64_t>(*this, name); }

Result<std::optional<int64_t>> RedisHashReader::opt_i64(std::string_view name) const {
  return optional_hash_number<int64_t>(*this, name);
}

Result<int32_t> RedisHashReader::i32(std::string_view name) const { return required_hash_number<int32_t>(*this, name); }

Result<std::optional<int32_t>> RedisHashReader::opt_i32(std::string_view name) const {
  return optional_hash_number<int32_t>(*this, name);
}

}  // namespace tarvon

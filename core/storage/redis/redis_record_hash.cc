/*
 * Turns a Redis reply holding a hash into a map of field names to texts, then reads typed values
 * out of that map by name. Conversion fails on a reply of the wrong shape, while the values
 * themselves are checked only when a reader asks for them. Required readers fail on an absent
 * field and optional ones return an empty optional, but a field that is present and malformed is
 * an error in both. Integers of both widths go through one range-checked decimal parser.
 */
#include "core/storage/redis/redis_record_hash.h"

#include <limits>

#include "core/base/utf8_chars.h"

namespace tarvon {
namespace {

// Why a stored integer text does not parse, in the readers' words.
std::optional<std::string_view> integer_refusal(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = text;
  // One sign at most is taken: "+7" reads as 7, while "+-7" fails in the digit check below.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Accumulated towards the sign's end so that the lowest value fits.
  int64_t value = 0;
  for (char c : digits) {
    const int64_t d = c - '0';
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. With the 32-bit low of
      // -2147483648 and value -214748364, a next digit 8 gives the bound -214748364 and passes; 9
      // gives -214748363 and is refused.
      if (value < (low + d) / 10) return "number too small to fit in target type";
      value = value * 10 - d;
      if (value < low) return "number too small to fit in target type";
    } else {
      if (value > (high - d) / 10) return "number too large to fit in target type";
      value = value * 10 + d;
      if (value > high) return "number too large to fit in target type";
    }
  }
  // Written only on success, so a refused text leaves the caller's value as it was.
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

// The error names the field but leaves out its value, whose bytes may not be printable.
Result<std::string> hash_text_value(std::string_view name, const std::string& value) {
  if (!is_well_formed_utf8(value)) {
    return fail(CoreError::other("Incompatible type - field '" + std::string(name) + "' is not UTF-8 text"));
  }
  return value;
}

}  // namespace

Result<RedisHashFields> hash_reply_to_fields(const ReplyView& reply) {
  RedisHashFields out;
  // Nil gives an empty map, as an empty array does, so absence shows up later as missing fields.
  if (reply.is_nil()) return out;
  if (!reply.is_array()) {
    return fail(CoreError::serialization("unexpected HASH reply: " + hash_reply_notation(reply)));
  }
  // Names and values alternate; a last name without a value is not read.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    const ReplyView name = reply.at(i);
    if (name.type() != ReplyView::Type::String && name.type() != ReplyView::Type::Status) {
      return fail(CoreError::other("Incompatible type - a hash field name is a " +
                                   std::string(ReplyView::type_name(name.type()))));
    }
    // A repeated name keeps its last value.
    out.insert_or_assign(std::string(name.text()), std::string(reply.at(i + 1).text()));
  }
  return out;
}

Result<int32_t> parse_hash_i32(std::string_view text) {
  int64_t value = 0;
  if (auto refusal = integer_refusal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                     value)) {
    return fail(CoreError::serialization("invalid i32 '" + std::string(text) + "': " + std::string(*refusal)));
  }
  // The cast loses nothing: the parser was given the 32-bit limits, so 2147483648 has already been
  // refused.
  return static_cast<int32_t>(value);
}

Result<int64_t> parse_hash_i64(std::string_view text) {
  int64_t value = 0;
  if (auto refusal = integer_refusal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                     value)) {
    return fail(CoreError::serialization("invalid i64 '" + std::string(text) + "': " + std::string(*refusal)));
  }
  return value;
}

// The pointer refers into fields_ and null means absent; an empty value still gives a non-null
// pointer.
const std::string* RedisHashReader::raw(std::string_view name) const {
  auto it = fields_.find(name);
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

// Going through text() means bytes that are not UTF-8 are reported as an incompatible type, before
// any parsing.
Result<int64_t> RedisHashReader::i64(std::string_view name) const {
  auto t = text(name);
  if (!t) return fail(std::move(t.error()));
  return parse_hash_i64(*t);
}

// Only an absent field gives an empty optional; a present but empty one fails as an integer.
// Without the UTF-8 check of i64(), bad bytes are reported as an invalid digit.
Result<std::optional<int64_t>> RedisHashReader::opt_i64(std::string_view name) const {
  const std::string* v = raw(name);
  if (!v) return std::optional<int64_t>();
  auto n = parse_hash_i64(*v);
  if (!n) return fail(std::move(n.error()));
  return std::optional<int64_t>(*n);
}

Result<int32_t> RedisHashReader::i32(std::string_view name) const {
  auto t = text(name);
  if (!t) return fail(std::move(t.error()));
  return parse_hash_i32(*t);
}

Result<std::optional<int32_t>> RedisHashReader::opt_i32(std::string_view name) const {
  const std::string* v = raw(name);
  if (!v) return std::optional<int32_t>();
  auto n = parse_hash_i32(*v);
  if (!n) return fail(std::move(n.error()));
  return std::optional<int32_t>(*n);
}

}  // namespace tarvon

// Records kept as Redis hashes: one field per column of the SQL table that
// keeps the same record, an absent value without a field, numbers as
// decimal text, a stored enum as its column text.
//
// A record with a description (core/records/record_fields.h) of plain
// fields (texts, 32- and 64-bit integers, stored enums with a column text,
// each optional or not) is written and read from it: described_hash_values gives the (field, value) pairs in
// description order, read_described_hash reads them back. Reading converts
// only the described fields and takes them in description order, so the
// first fault found is the first field's:
//   - a required field that is missing: CoreError::Serialization
//     "missing field '<name>'";
//   - a malformed number: "invalid i32 '<text>': <reason>" or
//     "invalid i64 ...";
//   - a text (or a required number's text) that is not UTF-8:
//     CoreError::other "Incompatible type - field '<name>' is not UTF-8 text";
//   - a stored enum text naming no value reads as its StoredEnum says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/base/text_forms.h"
#include "core/db/redis/redis_reply.h"
#include "core/records/record_fields.h"

namespace tarvon {

// Field name to raw value of one HGETALL reply; empty for a missing key.
using RedisHashFields = std::map<std::string, std::string, std::less<>>;

// Nil gives an empty map, an array its (name, value) pairs (a last name
// without a value is ignored; a later name replaces an earlier one);
// anything else is CoreError::Serialization "unexpected HASH reply: ...".
Result<RedisHashFields> hash_reply_to_fields(const ReplyView& reply);

// Strict decimal integers: an optional sign and one or more digits. The
// failure names the stored text and the reason.
Result<int32_t> parse_hash_i32(std::string_view text);
Result<int64_t> parse_hash_i64(std::string_view text);

// Field access over one hash, under the rules above.
class RedisHashReader {
 public:
  explicit RedisHashReader(const RedisHashFields& fields) : fields_(fields) {}

  // The stored bytes as they are; null without the field.
  const std::string* raw(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<int64_t> i64(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<int32_t> i32(std::string_view name) const;
  Result<std::optional<int32_t>> opt_i32(std::string_view name) const;

 private:
  const RedisHashFields& fields_;
};

namespace record_hash_detail {

template <class>
inline constexpr bool unsupported_member = false;

// The member of field I, typed: only the member types a description uses
// are instantiated. Byte strings and integer flags have no hash form yet.
template <const auto& Fields, size_t I>
constexpr auto member_of() {
  static_assert(Fields[I].kind == FieldKind::Plain, "no hash form for this field kind");
  return std::get<Fields[I].member.index()>(Fields[I].member);
}

template <class M>
void append_value(std::vector<std::string>& out, const char* key, const M& v) {
  if constexpr (record_detail::is_optional<M>::value) {
    if (v) append_value(out, key, *v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.insert(out.end(), {key, v});
  } else if constexpr (std::is_same_v<M, int32_t>) {
    out.insert(out.end(), {key, format_i32_decimal(v)});
  } else if constexpr (std::is_same_v<M, int64_t>) {
    out.insert(out.end(), {key, format_i64_decimal(v)});
  } else if constexpr (std::is_enum_v<M>) {
    out.insert(out.end(), {key, std::string(StoredEnum<M>::column_text(v))});
  } else {
    static_assert(unsupported_member<M>, "no hash form for this member type");
  }
}

template <class M>
Result<M> read_value(const RedisHashReader& r, const char* key) {
  if constexpr (std::is_same_v<M, std::string>) {
    return r.text(key);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return r.opt_text(key);
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return r.i32(key);
  } else if constexpr (std::is_same_v<M, std::optional<int32_t>>) {
    return r.opt_i32(key);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return r.i64(key);
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    return r.opt_i64(key);
  } else if constexpr (std::is_enum_v<M>) {
    auto t = r.text(key);
    if (!t) return fail(std::move(t.error()));
    return StoredEnum<M>::from_column_text(*t);
  } else {
    static_assert(unsupported_member<M>, "no hash form for this member type");
  }
}

template <const auto& Fields, size_t I, class R>
Result<void> read_field(const RedisHashReader& r, R& rec) {
  constexpr auto m = member_of<Fields, I>();
  auto v = read_value<std::remove_cvref_t<decltype(rec.*m)>>(r, Fields[I].key);
  if (!v) return fail(std::move(v.error()));
  rec.*m = std::move(*v);
  return {};
}

}  // namespace record_hash_detail

// The record's (field, value) pairs in description order; absent values
// have none.
template <const auto& Fields>
std::vector<std::string> described_hash_values(
    const typename std::remove_cvref_t<decltype(Fields[0])>::Record& rec) {
  std::vector<std::string> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (record_hash_detail::append_value(out, Fields[I].key, rec.*record_hash_detail::member_of<Fields, I>()), ...);
  }(std::make_index_sequence<std::size(Fields)>());
  return out;
}

// The record of one hash, read field by field in description order.
template <const auto& Fields>
auto read_described_hash(const RedisHashFields& fields)
    -> Result<typename std::remove_cvref_t<decltype(Fields[0])>::Record> {
  typename std::remove_cvref_t<decltype(Fields[0])>::Record rec{};
  const RedisHashReader r(fields);
  Result<void> done;
  [&]<size_t... I>(std::index_sequence<I...>) {
    // && stops at the first failure.
    (void)((done = record_hash_detail::read_field<Fields, I>(r, rec)) && ...);
  }(std::make_index_sequence<std::size(Fields)>());
  if (!done) return fail(std::move(done.error()));
  return rec;
}

}  // namespace tarvon

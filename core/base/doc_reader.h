// DocReader: the strict reader of stored-record JSON documents.
//
// Records (jobs, dead letters, breakers, ...) are read field by field from
// one JSON text. Every failure reports one fixed message followed by the
// position where reading stopped (" at line L column C"), and no partial
// record escapes: read_record_document returns the record or CoreError::Json.
//
// Reading rules in short: standard JSON; a record is an object (or an array
// of its field values in declaration order); unknown keys are skipped but
// must be well formed; a field's key may occur once; a missing required field
// is named (the first in declaration order); nested arrays/objects read into
// fields stop at 127 levels, skipped values may nest freely; only whitespace
// may follow the document.
//
// Not thread-safe; one reader per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon {

struct DocError {
  std::string message;
  size_t line = 1;
  size_t column = 0;

  // "message at line L column C"
  std::string text() const;
};

using DocStatus = std::expected<void, DocError>;

#define TARVON_DOC_TRY(expr)                                           \
  do {                                                                 \
    if (auto _tarvon_st = (expr); !_tarvon_st) return _tarvon_st;      \
  } while (0)

enum class Presence : uint8_t {
  Required,  // must be present; null is a type error
  Optional,  // absent when missing or null
  Default,   // takes its default when missing; null is a type error
};

struct FieldDef {
  std::string_view name;
  Presence presence;
};

// A further key that names field `field`; messages name the field itself.
struct KeyAlias {
  std::string_view key;
  size_t field;
};

// Deviations of one record's object form from the common rules.
struct StructRules {
  // Unknown keys fail with "unknown field `{}`, expected {}" instead of
  // being skipped.
  bool deny_unknown = false;
  std::span<const KeyAlias> aliases;
  // A key stepped over with its value, whatever it holds (the tag of an
  // internally tagged record, already read); empty: none.
  std::string_view skipped_key = {};
};

// The shape of one variant of an internally tagged record.
struct TaggedVariant {
  std::string_view struct_name;
  std::span<const FieldDef> fields;
  size_t min_array_len = 0;
};

class DocReader {
 public:
  explicit DocReader(std::string_view text) : text_(text) {}

  // --- positions and errors ---
  // At the last consumed character.
  DocError error(std::string message) const;
  // At the next character (the one that could not be taken).
  DocError peek_error(std::string message) const;

  // --- scalar readers; each reads one whole value ---
  DocStatus read_string(std::string& out);
  DocStatus read_bool(bool& out);
  DocStatus read_i32(int32_t& out);
  DocStatus read_i64(int64_t& out);
  DocStatus read_u8(uint8_t& out);
  DocStatus read_u32(uint32_t& out);
  DocStatus read_u64(uint64_t& out);
  DocStatus read_usize(uint64_t& out);
  DocStatus read_f64(double& out);
  // A JSON array of byte values 0..255.
  DocStatus read_bytes(std::string& out);
  // An enumeration word from `words`; also the one-member object form
  // {"Word":null}. `out` is the word's index.
  DocStatus read_enum(std::span<const std::string_view> words, size_t& out);
  // A JSON array of strings.
  DocStatus read_string_list(std::vector<std::string>& out);
  // Any JSON value, depth-checked, copied as its source text.
  DocStatus read_raw_value(std::string& out);

  // Null test for optional fields: consumes a null and returns true, or
  // leaves the value in place and returns false.
  std::expected<bool, DocError> take_null();

  // Skips one well-formed value of any depth.
  DocStatus skip_value();

  // Reads a record (object or array form). `read_field(i)` reads the value
  // of field i into the record being built (null handling for optional
  // fields is done here before the call). `min_array_len`: the array form
  // may end after this many elements; later fields keep their defaults.
  DocStatus read_struct(std::string_view struct_name, std::span<const FieldDef> fields, size_t min_array_len,
                        const std::function<DocStatus(size_t)>& read_field);
  // The same, with the record's deviations.
  DocStatus read_struct(std::string_view struct_name, std::span<const FieldDef> fields, size_t min_array_len,
                        const std::function<DocStatus(size_t)>& read_field, const StructRules& rules);

  // An internally tagged record named `enum_name`: an object holding the
  // key `tag` anywhere among its keys, or an array whose first element is
  // the tag. The tag is a string from `words` (matched exactly); a missing
  // or repeated tag, or another word, is refused. `begin_variant(i)` gets
  // the word's index, prepares that variant's record and returns its shape;
  // the other keys (elements) are then read as that record, with unknown
  // keys refused, so a key of another variant is an unknown field. An array
  // holding more elements than the variant has fields fails with "invalid
  // length {n}, expected struct {name} with {count} elements", n counting
  // the elements after the tag.
  DocStatus read_tagged_struct(std::string_view enum_name, std::string_view tag,
                               std::span<const std::string_view> words,
                               const std::function<TaggedVariant(size_t)>& begin_variant,
                               const std::function<DocStatus(size_t)>& read_field);

  // A JSON array whose elements `read_element` reads one at a time, in
  // order; anything else fails as an invalid type, expected "a sequence".
  DocStatus read_seq(const std::function<DocStatus()>& read_element);

  // A JSON object of any keys (a map, not a record): `read_value` reads the
  // value of each member in order, given its key; repeated keys are passed
  // on as they come. Anything else fails as an invalid type, expected "a map".
  DocStatus read_map(const std::function<DocStatus(std::string key)>& read_value);

  // After the top-level value: only whitespace may follow.
  DocStatus finish();

  // Describes the value at the read position for "invalid type" messages,
  // consuming it (scalars) or not (arrays/objects).
  std::expected<std::string, DocError> describe_unexpected();

 private:
  // A sequence (`open` '[') or a map ('{'): `read_item` once per item, at
  // its start; "invalid type" naming `type` for any other value.
  DocStatus read_items(char open, std::string_view type, const std::function<DocStatus()>& read_item);
  // Reads an integer that must fit T; the error names `type_name`.
  template <typename T>
  DocStatus read_integer(T& out, std::string_view type_name);

  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  std::expected<Number, DocError> parse_number();
  DocStatus parse_string_body(std::string& out);  // after the opening quote
  DocStatus parse_ident(std::string_view rest);
  DocStatus expect_colon();  // the `:` after an object key
  DocStatus read_key(std::string& key);  // an object key, at the read position, without its `:`
  DocStatus skip_key();      // an object key (at its opening quote) and its `:`
  DocStatus invalid_type(std::string_view expected);
  DocStatus enter(bool);
  void leave() { ++remaining_depth_; }
  int peek_ws();  // skips whitespace, returns next char or -1
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  DocStatus read_object_form(std::string_view struct_name, std::span<const FieldDef> fields,
                             const std::function<DocStatus(size_t)>& read_field, const StructRules& rules);
  // `first`: no element read yet (else the next needs a ','); `count_extra`:
  // elements beyond the fields are counted into an invalid-length error
  // instead of failing as trailing characters.
  DocStatus read_array_form(std::string_view struct_name, std::span<const FieldDef> fields, size_t min_array_len,
                            const std::function<DocStatus(size_t)>& read_field, bool first = true,
                            bool count_extra = false);
  // The tag of a tagged record: a string from `words`.
  DocStatus read_tag_word(std::span<const std::string_view> words, size_t& out);
  // Finds `tag` among the keys of the object whose '{' is at the read
  // position; leaves the position after its closing '}'.
  DocStatus scan_for_tag(std::string_view tag, std::span<const std::string_view> words, size_t& out);
  DocStatus end_map();
  // Steps over the separator before the next item of an open array
  // (`close` ']') or object ('}'): true when an item follows, false at the
  // closing character (left for end_seq / end_map).
  std::expected<bool, DocError> next_item(char close, bool& first);
  // The members of the object whose '{' was just consumed, up to its closing
  // '}' (left for end_map): `on_member(key)` once per member, called with the
  // read position at the `:` after the key.
  DocStatus each_member(const std::function<DocStatus(const std::string& key)>& on_member);
  DocStatus end_seq();
  // The closing `close` of a list or object (`eof` names it at the end of input).
  DocStatus end_container(char close, const char* eof);
  DocStatus read_field_value(const FieldDef& def, size_t i, const std::function<DocStatus(size_t)>& read_field);

  DocError at_index(size_t index, std::string message) const;

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_ = 128;
};

// An enumeration member read as one of `words` (DocReader::read_enum); `out`
// takes the member numbered by the word's index.
template <typename E>
DocStatus read_word(DocReader& r, std::span<const std::string_view> words, E& out) {
  size_t index = 0;
  TARVON_DOC_TRY(r.read_enum(words, index));
  out = static_cast<E>(index);
  return {};
}

// Reads a whole document as one value: `read(reader, value)` reads it into
// `value` (which starts as given), then only whitespace may follow. Failures
// become CoreError::Json.
template <typename T, typename Read>
Result<T> read_whole_document(std::string_view text, T value, Read&& read) {
  DocReader r(text);
  DocStatus st = read(r, value);
  if (st) st = r.finish();
  if (!st) return fail(CoreError::json(st.error().text()));
  return value;
}

// Reads a whole document as one record; failures become CoreError::Json.
Result<void> read_record_document(std::string_view text, std::string_view struct_name,
                                  std::span<const FieldDef> fields, size_t min_array_len,
                                  const std::function<DocStatus(DocReader&, size_t)>& read_field);

// "`A` or `B`" / "one of `A`, `B`, `C`" for unknown-variant messages.
std::string expected_words(std::span<const std::string_view> words);

}  // namespace tarvon

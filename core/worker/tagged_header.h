// Reading and writing one frame header line as an internally tagged message:
// a JSON object whose "type" member, wherever it stands, names the kind, and
// whose other members are that kind's fields.
//
// Shared by the two message sets (executor and scheduler messages). Each
// kind's fields are described once, as a list of HeaderField (name, presence,
// member, and how an absent optional value is written); the header writer and
// reader of a whole set are made from those lists by TaggedMessageSet, so the
// two directions cannot drift apart. The header is read twice: once for the
// tag, once for the kind's fields; only white space (a CR before the newline
// included) may follow the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/doc_reader.h"
#include "core/worker/frame_io.h"

namespace tarvon {

// The index of the header's tag in `tags`. Fails on a value that is not an
// object ("invalid type: ..., expected internally tagged enum {enum_name}"),
// a missing or repeated "type", a tag that names none of `tags` ("unknown
// variant `{}`, expected one of ..."), or malformed JSON anywhere in it.
std::expected<size_t, DocError> read_header_tag(std::string_view line, std::string_view enum_name,
                                                std::span<const std::string_view> tags);

// Reads the kind's fields: `read_field(r, i)` reads field i; members that
// name no field ("type" among them) are skipped; repeated fields and the
// first missing required field (declaration order) fail.
DocStatus read_header_fields(std::string_view line, std::span<const FieldDef> fields,
                             const std::function<DocStatus(DocReader&, size_t)>& read_field);

// How an optional member that holds nothing goes on the wire.
enum class WhenAbsent : uint8_t {
  LeftOut,  // the member is not written
  Null,     // the member is written as null
};

// One header field of message kind M: its name and presence, and how its
// member is read from and written to the header.
template <typename M>
struct HeaderField {
  FieldDef def;
  DocStatus (*read)(DocReader&, M&);
  void (*write)(HeaderWriter&, std::string_view key, const M&);
};

// The most fields one kind may have (the reader keeps their names on the
// stack).
inline constexpr size_t kMostHeaderFields = 16;

namespace header_wire {

// The plain value forms: texts, lists of texts, integers (written as JSON
// numbers, read with their field's range) and booleans.
struct PlainForm {
  static DocStatus read(DocReader& r, std::string& v) { return r.read_string(v); }
  static DocStatus read(DocReader& r, std::vector<std::string>& v) { return r.read_string_list(v); }
  static DocStatus read(DocReader& r, uint32_t& v) { return r.read_u32(v); }
  static DocStatus read(DocReader& r, uint64_t& v) { return r.read_u64(v); }
  static DocStatus read(DocReader& r, int32_t& v) { return r.read_i32(v); }
  static DocStatus read(DocReader& r, int64_t& v) { return r.read_i64(v); }
  static DocStatus read(DocReader& r, bool& v) { return r.read_bool(v); }

  static void write(HeaderWriter& w, std::string_view key, const std::string& v) { w.str(key, v); }
  static void write(HeaderWriter& w, std::string_view key, const std::vector<std::string>& v) { w.str_list(key, v); }
  static void write(HeaderWriter& w, std::string_view key, uint32_t v) { w.u64(key, v); }
  static void write(HeaderWriter& w, std::string_view key, uint64_t v) { w.u64(key, v); }
  static void write(HeaderWriter& w, std::string_view key, int32_t v) { w.i64(key, v); }
  static void write(HeaderWriter& w, std::string_view key, int64_t v) { w.i64(key, v); }
  static void write(HeaderWriter& w, std::string_view key, bool v) { w.boolean(key, v); }
};

// An enumeration written as the word of its value's index in `Words`.
template <const auto& Words>
struct WordForm {
  template <typename E>
  static DocStatus read(DocReader& r, E& v) {
    return read_word(r, Words, v);
  }
  template <typename E>
  static void write(HeaderWriter& w, std::string_view key, E v) {
    w.str(key, Words[static_cast<size_t>(v)]);
  }
};

// The kind a member pointer belongs to, and the member's type (declared
// only, for decltype).
template <typename M, typename T>
M owner_of(T M::*);
template <typename M, typename T>
T value_of(T M::*);
template <auto Member>
using OwnerOf = decltype(owner_of(Member));
template <auto Member>
using ValueOf = decltype(value_of(Member));

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Reads and writes member `Member` in form `Form`; an optional member is
// read as its value (null was already taken by the record reader) and
// written as `Absent` says when it holds nothing.
template <auto Member, typename Form, WhenAbsent Absent>
struct MemberCodec {
  using M = OwnerOf<Member>;
  using T = ValueOf<Member>;

  static DocStatus read(DocReader& r, M& m) {
    if constexpr (kIsOptional<T>) {
      typename T::value_type v{};
      TARVON_DOC_TRY(Form::read(r, v));
      m.*Member = std::move(v);
      return {};
    } else {
      return Form::read(r, m.*Member);
    }
  }

  static void write(HeaderWriter& w, std::string_view key, const M& m) {
    if constexpr (kIsOptional<T>) {
      if (m.*Member) {
        Form::write(w, key, *(m.*Member));
      } else if constexpr (Absent == WhenAbsent::Null) {
        w.null(key);
      }
    } else {
      Form::write(w, key, m.*Member);
    }
  }
};

template <auto Member, typename Form, WhenAbsent Absent>
constexpr HeaderField<OwnerOf<Member>> make_field(std::string_view name, Presence presence) {
  using Codec = MemberCodec<Member, Form, Absent>;
  return {{name, presence}, &Codec::read, &Codec::write};
}

}  // namespace header_wire

// A field of a member that is not optional: Required (the default) or
// Default (absent takes the member's default; always written).
template <auto Member>
constexpr auto header_field(std::string_view name, Presence presence = Presence::Required) {
  static_assert(!header_wire::kIsOptional<header_wire::ValueOf<Member>>);
  return header_wire::make_field<Member, header_wire::PlainForm, WhenAbsent::LeftOut>(name, presence);
}

// A field of an optional member: null or missing reads as absent.
template <auto Member>
constexpr auto header_field(std::string_view name, WhenAbsent absent) {
  static_assert(header_wire::kIsOptional<header_wire::ValueOf<Member>>);
  return absent == WhenAbsent::Null
             ? header_wire::make_field<Member, header_wire::PlainForm, WhenAbsent::Null>(name, Presence::Optional)
             : header_wire::make_field<Member, header_wire::PlainForm, WhenAbsent::LeftOut>(name, Presence::Optional);
}

// An enumeration field written as one of `Words`: required, or for an
// optional member optional and left out when absent.
template <auto Member, const auto& Words>
constexpr auto header_word_field(std::string_view name) {
  constexpr bool optional = header_wire::kIsOptional<header_wire::ValueOf<Member>>;
  return header_wire::make_field<Member, header_wire::WordForm<Words>, WhenAbsent::LeftOut>(
      name, optional ? Presence::Optional : Presence::Required);
}

template <typename Message>
class TaggedMessageSet;

// One message set: the variant of its kinds, the tag of each kind (by
// variant index) and each kind's fields. Writers put "type" first and the
// fields in the order listed; readers take them in any order.
template <typename... Kinds>
class TaggedMessageSet<std::variant<Kinds...>> {
 public:
  using Message = std::variant<Kinds...>;
  static constexpr size_t kKindCount = sizeof...(Kinds);

  constexpr TaggedMessageSet(std::string_view enum_name, std::array<std::string_view, kKindCount> tags,
                             std::span<const HeaderField<Kinds>>... fields)
      : enum_name_(enum_name), tags_(tags), fields_(fields...) {
    if (((fields.size() > kMostHeaderFields) || ...)) throw "a message kind has more than kMostHeaderFields fields";
  }

  std::span<const std::string_view> tags() const { return tags_; }
  std::string_view tag(const Message& m) const { return tags_[m.index()]; }

  // The header line with its newline (MalformedHeader only for a text that
  // is not valid UTF-8).
  ProtoResult<std::string> write_header(const Message& m) const {
    HeaderWriter w(tag(m));
    std::visit(
        [&](const auto& kind) {
          using M = std::decay_t<decltype(kind)>;
          for (const HeaderField<M>& f : std::get<std::span<const HeaderField<M>>>(fields_)) {
            f.write(w, f.def.name, kind);
          }
        },
        m);
    return std::move(w).finish();
  }

  // Reads one header line (newline and a CR before it allowed) as a message;
  // the error is the JSON reader's, with its position.
  std::expected<Message, DocError> read_header(std::string_view line) const {
    auto kind = read_header_tag(line, enum_name_, tags_);
    if (!kind) return std::unexpected(kind.error());
    return (this->*kind_readers(std::index_sequence_for<Kinds...>{})[*kind])(line);
  }

 private:
  using ReadKind = std::expected<Message, DocError> (TaggedMessageSet::*)(std::string_view) const;

  template <size_t... I>
  static constexpr std::array<ReadKind, kKindCount> kind_readers(std::index_sequence<I...>) {
    return {&TaggedMessageSet::read_kind<I>...};
  }

  template <size_t I>
  std::expected<Message, DocError> read_kind(std::string_view line) const {
    using M = std::variant_alternative_t<I, Message>;
    std::span<const HeaderField<M>> fields = std::get<I>(fields_);
    std::array<FieldDef, kMostHeaderFields> defs{};
    for (size_t i = 0; i < fields.size(); ++i) defs[i] = fields[i].def;
    M m{};
    DocStatus st = read_header_fields(line, std::span(defs).first(fields.size()),
                                      [&](DocReader& r, size_t i) { return fields[i].read(r, m); });
    if (!st) return std::unexpected(st.error());
    return Message(std::move(m));
  }

  std::string_view enum_name_;
  std::array<std::string_view, kKindCount> tags_;
  std::tuple<std::span<const HeaderField<Kinds>>...> fields_;
};

}  // namespace tarvon

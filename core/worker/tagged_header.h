// Reading one frame header line as an internally tagged message: a JSON
// object whose "type" member, wherever it stands, names the kind, and whose
// other members are that kind's fields.
//
// Shared by the two message sets (executor and scheduler messages). The
// header is read twice: once for the tag, once for the kind's fields; only
// white space (a CR before the newline included) may follow the object.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "core/base/doc_reader.h"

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

// An enumeration member read as one of `words`; `out` takes the word's index.
template <typename E>
DocStatus read_word(DocReader& r, std::span<const std::string_view> words, E& out) {
  size_t index = 0;
  TARVON_DOC_TRY(r.read_enum(words, index));
  out = static_cast<E>(index);
  return {};
}

}  // namespace tarvon

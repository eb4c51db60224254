// Small helpers for record readers built on DocReader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/doc_reader.h"

namespace tarvon {

// Reads a present value of an optional field (null was already taken by the
// record reader) with one of DocReader's typed readers.
template <typename T>
DocStatus read_opt(DocReader& r, std::optional<T>& out, DocStatus (DocReader::*reader)(T&)) {
  T v{};
  TARVON_DOC_TRY((r.*reader)(v));
  out = std::move(v);
  return {};
}

// Reads a whole document as one record of type R, whose fields `read_field`
// fills; failures become CoreError::Json.
template <typename R, typename ReadField>
Result<R> read_record(std::string_view text, std::string_view struct_name, std::span<const FieldDef> fields,
                      size_t min_array_len, ReadField read_field) {
  R rec{};
  auto st = read_record_document(text, struct_name, fields, min_array_len,
                                 [&](DocReader& r, size_t i) { return read_field(r, rec, i); });
  if (!st) return fail(st.error());
  return rec;
}

}  // namespace tarvon

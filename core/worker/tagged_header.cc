/*
 * Reads a header line in two independent passes: one maps the "type" member to an index in the
 * caller's tags, the other hands each known field to a callback. Each pass starts its own reader
 * at the beginning of the line and finishes it, so both reject trailing content.
 */
#include "core/worker/tagged_header.h"

#include <string>

namespace tarvon {

namespace {

constexpr FieldDef kTagField[] = {{"type", Presence::Required}};

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<size_t, DocError> read_header_tag(std::string_view line, std::string_view enum_name,
                                                std::span<const std::string_view> tags) {
  size_t first = 0;
  while (first < line.size() && is_json_ws(line[first])) ++first;
  DocReader r(line);
  // The length test comes first, so a blank line is never indexed past its end.
  if (first == line.size() || line[first] != '{') {
    // The array form that the record reader would take is not a header.
    auto found = r.describe_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(
        r.error("invalid type: " + *found + ", expected internally tagged enum " + std::string(enum_name)));
  }
  // Starts out of range; "type" is required, so a successful read has replaced it with a real
  // index.
  size_t index = tags.size();
  DocStatus st = r.read_struct(enum_name, kTagField, 1, [&](size_t) -> DocStatus {
    std::string tag;
    TARVON_DOC_TRY(r.read_string(tag));
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag) {
        index = i;
        return {};
      }
    }
    return std::unexpected(r.error("unknown variant `" + tag + "`, expected " + expected_words(tags)));
  });
  // Runs only after success, which keeps the earlier error.
  if (st) st = r.finish();
  if (!st) return std::unexpected(st.error());
  return index;
}

DocStatus read_header_fields(std::string_view line, std::span<const FieldDef> fields,
                             const std::function<DocStatus(DocReader&, size_t)>& read_field) {
  DocReader r(line);
  TARVON_DOC_TRY(r.read_struct("header", fields, fields.size(), [&](size_t i) { return read_field(r, i); }));
  return r.finish();
}

}  // namespace tarvon

/*
 * Reads the type and byte count out of a frame header and passes over its other members.
 */
#include "core/records/frame_preamble.h"

#include "core/base/doc_reader_ext.h"

namespace tarvon {

namespace {

constexpr FieldDef kFramePreambleFields[] = {
    {"type", Presence::Required},
    {"payload_len", Presence::Optional},
};

// The 1 is the index of payload_len in kFramePreambleFields; moving that field means changing it
// here.
constexpr KeyAlias kAliases[] = {{"result_len", 1}, {"extra_len", 1}};

}  // namespace

template <>
Result<FramePreamble> read_record<FramePreamble>(std::string_view header) {
  return read_whole_document(header, FramePreamble{}, [](DocReader& r, FramePreamble& f) {
    // The 1 is the least array length: ["ping"] reads, [] does not.
    return r.read_struct(
        "FramePreamble", kFramePreambleFields, 1,
        [&](size_t i) { return i == 0 ? r.read_string(f.type) : read_opt(r, f.byte_len, &DocReader::read_usize); },
        StructRules{false, kAliases});
  });
}

}  // namespace tarvon

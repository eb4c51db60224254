/*
 * Reads a published effective-retention document back into an EffectiveRetention and builds the
 * setting key it is stored under. The record reader matches members against a field table and
 * calls back with an index, which picks the member to fill; the nested windows are read the same
 * way with a table of their own.
 */
#include "core/records/retention_doc.h"

#include <cstddef>

#include "core/base/doc_reader.h"

namespace tarvon {
namespace {

// A field's position here is both the index read_effective_field switches on and its place in the
// array form, so the two must change together.
constexpr FieldDef kEffectiveFields[] = {
    {"enabled", Presence::Required},     {"defaulted", Presence::Required}, {"namespace", Presence::Required},
    {"reported_at", Presence::Required}, {"windows", Presence::Required},
};

DocStatus read_windows(DocReader& r, RetentionWindows& w) {
  static constexpr auto kWindowFields = field_defs(retention_window_fields);
  // The 0 lets the array form stop early: [1,2] fills the first two windows and leaves the other
  // three absent.
  return r.read_struct("RetentionWindows", kWindowFields, 0,
                       [&](size_t i) { return read_described_field(r, w, retention_window_fields[i]); });
}

DocStatus read_effective_field(DocReader& r, EffectiveRetention& e, size_t i) {
  switch (i) {
    case 0:
      return r.read_bool(e.enabled);
    case 1:
      return r.read_bool(e.defaulted);
    case 2:
      return r.read_string(e.ns);
    case 3:
      return r.read_i64(e.reported_at);
    default:
      return read_windows(r, e.windows);
  }
}

}  // namespace

std::string effective_retention_key(const std::optional<std::string>& ns) {
  return "retention:effective:" + ns.value_or("default");
}

Result<EffectiveRetention> read_effective_retention(std::string_view document) {
  EffectiveRetention e;
  auto st = read_record_document(document, "EffectiveRetention", kEffectiveFields, 5,
                                 [&](DocReader& r, size_t i) { return read_effective_field(r, e, i); });
  if (!st) return fail(st.error());
  return e;
}

}  // namespace tarvon

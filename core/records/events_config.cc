/*
 * Reads the events configuration in one pass, keeping the source locally and handing each sink to
 * the caller's callback, which may have taken some sinks before a later fault.
 */
#include "core/records/events_config.h"

namespace tarvon {

namespace {

constexpr FieldDef kFields[] = {
    {"source", Presence::Default},
    {"sinks", Presence::Required},
};

}  // namespace

std::string_view default_events_source() { return "/tarvon"; }

Result<std::string> read_events_config_document(std::string_view text, const SinkElementReader& read_sink) {
  std::string source(default_events_source());
  DocReader r(text);
  DocStatus st = r.read_struct(
      "EventsConfig", kFields, std::size(kFields),
      [&](size_t i) { return i == 0 ? r.read_string(source) : r.read_seq([&] { return read_sink(r); }); },
      StructRules{true, {}});
  // Refuses text after the document; runs only once the struct has read.
  if (st) st = r.finish();
  if (!st) return fail(CoreError::json(st.error().text()));
  return source;
}

}  // namespace tarvon

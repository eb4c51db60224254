// The events-configuration document: the source text of every event a
// worker emits and its ordered list of sinks.
//
// Each element of "sinks" is read by the sink reader of the job events,
// passed in here; its failure ends the whole reading. Unlike the other
// record documents, keys other than "source" and "sinks" are refused. An
// empty "sinks" array reads; refusing it belongs to validation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/base/doc_reader.h"

namespace tarvon {

// "/tarvon": the source of a configuration without "source".
std::string_view default_events_source();

// Reads one element of "sinks" at the reader's position and keeps it.
using SinkElementReader = std::function<DocStatus(DocReader&)>;

// Reads the configuration text; gives the source, the sinks going to
// `read_sink` in order. CoreError::Json on any fault.
Result<std::string> read_events_config_document(std::string_view text, const SinkElementReader& read_sink);

// The configuration with the sinks of the reader's type.
template <typename Sink>
struct EventsConfigDocument {
  std::string source;
  std::vector<Sink> sinks;

  static Result<EventsConfigDocument> deserialize(std::string_view text,
                                                  const std::function<DocStatus(DocReader&, Sink&)>& read_sink) {
    EventsConfigDocument doc;
    auto source = read_events_config_document(text, [&](DocReader& r) -> DocStatus {
      Sink s{};
      TARVON_DOC_TRY(read_sink(r, s));
      doc.sinks.push_back(std::move(s));
      return {};
    });
    if (!source) return fail(source.error());
    doc.source = std::move(*source);
    return doc;
  }
};

}  // namespace tarvon

#include "core/records/metric.h"

namespace tarvon {

Result<MetricEntry> MetricEntry::deserialize(std::string_view document) {
  // The array form may leave off `namespace`.
  return read_described_document<metric_entry_fields>(document, "MetricEntry", field_index(metric_entry_fields, "recorded_at") + 1);
}

std::string write_metric_entry_document(const MetricEntry& e) {
  return write_described_document<metric_entry_fields>(e);
}

}  // namespace tarvon

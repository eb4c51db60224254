#include "core/workflow/node_job_metadata.h"

#include <nlohmann/json.hpp>

namespace tarvon {

std::string build_node_job_metadata(const std::string& run_id, const std::string& node_name,
                                    const std::optional<TraceContext>& trace) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["workflow_node_name"] = node_name;
  doc["workflow_run_id"] = run_id;
  // Names come from checked UTF-8 text; replace rather than throw should one not.
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (!trace) return text;
  return inject_trace_context(*trace, text);
}

}  // namespace tarvon

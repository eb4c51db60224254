// The metadata of a workflow node's job: how the job names the node it runs
// for, and how the run's trace context reaches the task.
//
// A compact JSON object whose first two members are "workflow_node_name"
// and "workflow_run_id" (both strings); with a trace context,
// inject_trace_context places "traceparent" (and "tracestate") after them.
// Readers find the node through those two members by name. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "core/events/trace_context.h"

namespace tarvon {

std::string build_node_job_metadata(const std::string& run_id, const std::string& node_name,
                                    const std::optional<TraceContext>& trace);

}  // namespace tarvon

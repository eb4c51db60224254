// The checks of the values a workflow is described with, before anything
// reaches the engine or a store: the README's name rule for the workflow's,
// its steps' and their tasks' names (no NUL, not empty, at most 1,024
// bytes), step settings a job can take (retries and timeout not below 0),
// the expressions a step carries, and the run's W3C trace context.
//
// The expressions (args_template, kwargs_template, fan_out, fan_in,
// condition) are carried for the Python side, which evaluates them; the
// engine evaluates none. Each must therefore be one Python expression, as
// Python's own parser reads it (parsed, never evaluated), so that a typo is
// refused when the workflow is described, not when its step runs.
//
// Each check raises ValueError naming the value (an argument, or its key
// path in a document: "step_metadata_json['b'].max_retries") and showing it
// cut short, and returns false. Need the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/workflow.h"

namespace tarvon::py {

// A step's name and settings. `where` names the step's values: empty for
// add_step's own arguments ("name", "task_name", ...), else the key path of
// the step in its document, to which ".task_name" and the like are added
// (its name is then named `where` + " key").
bool check_workflow_step(const std::string& name, const StepMetadata& meta, std::string_view where);

// One Python expression (or none).
bool check_python_expression(const std::optional<std::string>& text, std::string_view arg);

// A traceparent and a tracestate hold no NUL; what else they hold is the
// engine's to keep or drop.
bool check_trace_context(const std::optional<std::string>& traceparent, const std::optional<std::string>& tracestate);

// No NUL: the SQL stores cannot keep one in a text.
bool check_no_nul(const std::optional<std::string>& text, std::string_view arg);

}  // namespace tarvon::py

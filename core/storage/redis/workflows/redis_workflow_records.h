// The workflow records on Redis: the readers that turn a hash back into a
// definition, a run or a node, over the key layout of
// keys/redis_workflow_keys.h.
//
// The hashes follow redis_record_hash.h: a run and a node are written and
// read from their descriptions (workflow_run_fields, workflow_node_fields),
// a definition field by field under the same rules. A stored state or
// status that names no value reads as pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/workflow.h"
#include "core/storage/redis/keys/redis_workflow_keys.h"
#include "core/storage/redis/records/redis_record_hash.h"

namespace tarvon {

// The readers; none for an empty map. A run hash is also none when `ns` is
// given and the hash's namespace field is missing or another one.
Result<std::optional<WorkflowDefinition>> read_definition_fields(const RedisHashFields& fields);
Result<std::optional<WorkflowRun>> read_run_fields(const RedisHashFields& fields,
                                                   const std::optional<std::string>& ns);
Result<std::optional<WorkflowNode>> read_node_fields(const RedisHashFields& fields);

}  // namespace tarvon

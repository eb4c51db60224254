/*
 * Turns hashes already fetched from Redis into records, sending no command itself. Each reader
 * keeps three outcomes apart: an empty map is no record, a field that cannot be read is an error,
 * and anything else is a record. Runs and nodes are decoded from their field descriptions, a
 * definition field by field.
 */
#include "core/storage/redis/workflows/redis_workflow_records.h"

#include "core/records/workflow_docs.h"

namespace tarvon {

// Reads each listed step in order into its target, stopping at the first
// failure.
#define TARVON_WF_READ_FIELD(target, expr)          \
  do {                                              \
    auto read_field_value = (expr);                 \
    if (!read_field_value) return fail(std::move(read_field_value.error())); \
    (target) = std::move(*read_field_value);        \
  } while (0)

// A definition has no description: its step settings are one document and
// its DAG bytes are kept as submitted, unchecked as text.
Result<std::optional<WorkflowDefinition>> read_definition_fields(const RedisHashFields& fields) {
  // HGETALL answers a missing key with an empty map, so this must come before the field reads,
  // which would report a missing field instead.
  if (fields.empty()) return std::optional<WorkflowDefinition>();
  const RedisHashReader r(fields);
  WorkflowDefinition d;
  std::string steps_text;
  TARVON_WF_READ_FIELD(d.id, r.text("id"));
  TARVON_WF_READ_FIELD(d.name, r.text("name"));
  TARVON_WF_READ_FIELD(d.version, r.i32("version"));
  // A null pointer means the field is absent; the bytes are copied, so the definition does not
  // depend on the map afterwards.
  const std::string* dag = r.raw("dag_data");
  if (!dag) return fail(CoreError::serialization("missing field 'dag_data'"));
  d.dag_data = *dag;
  TARVON_WF_READ_FIELD(steps_text, r.text("step_metadata"));
  TARVON_WF_READ_FIELD(d.created_at, r.i64("created_at"));
  auto steps = read_step_metadata_map(steps_text);
  if (!steps) return fail(CoreError::serialization("invalid workflow_definitions.step_metadata: " + steps.error()));
  d.step_metadata = std::move(*steps);
  return std::optional<WorkflowDefinition>(std::move(d));
}

#undef TARVON_WF_READ_FIELD

Result<std::optional<WorkflowRun>> read_run_fields(const RedisHashFields& fields,
                                                   const std::optional<std::string>& ns) {
  if (fields.empty()) return std::optional<WorkflowRun>();
  // Tested before the run is decoded, so a run of another namespace reads as none even if its
  // other fields are malformed.
  if (ns) {
    auto stored = RedisHashReader(fields).opt_text("namespace");
    if (!stored) return fail(std::move(stored.error()));
    // Both sides are optionals: a hash without a namespace compares unequal to any given one and
    // is hidden.
    if (*stored != ns) return std::optional<WorkflowRun>();
  }
  auto run = read_described_hash<workflow_run_fields>(fields);
  if (!run) return fail(std::move(run.error()));
  return std::optional<WorkflowRun>(std::move(*run));
}

// Takes no namespace, as the test is made on the run: callers check that the run is visible before
// reading its nodes.
Result<std::optional<WorkflowNode>> read_node_fields(const RedisHashFields& fields) {
  if (fields.empty()) return std::optional<WorkflowNode>();
  auto node = read_described_hash<workflow_node_fields>(fields);
  if (!node) return fail(std::move(node.error()));
  return std::optional<WorkflowNode>(std::move(*node));
}

}  // namespace tarvon

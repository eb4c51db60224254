// VeZadad.submit_workflow: the Python entry to the engine's submission
// (core/workflow/submission.h).
//
// Converts and checks the arguments, reads the step metadata document,
// fills the submission with the queue's namespace and job defaults, and runs
// the engine with the interpreter lock released like every other method:
// holding it while the submission waits for a pooled connection or for
// SQLite's write lock would stall every Python thread, and would deadlock
// against a worker thread that holds a connection and needs the lock.
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/workflow/submission.h"
#include "python/py/binder.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/checks.h"
#include "python/py/errors.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/vezadad.h"
#include "python/py_queue/workflow_checks.h"
#include "python/py_queue/workflow_frame.h"
#include "python/py_queue/workflow_values.h"

namespace tarvon::py {
namespace {

// The order here is the index order used in `extract_submit_args` and must also match the text
// signature below. A new argument has to be added in each of these places.
constexpr const char* kSubmitNames[] = {"name",           "version",           "dag_bytes",
                                        "step_metadata_json", "node_payloads", "queue_default",
                                        "params_json",    "deferred_node_names", "parent_run_id",
                                        "parent_node_name", "cache_hit_nodes", "traceparent",
                                        "tracestate"};
// The first five names, up to `node_payloads`, are required; the other eight have defaults.
const Signature kSubmit{"VeZadad.submit_workflow()", kSubmitNames, 5};

// The Python arguments as native values, in signature order.
struct SubmitArgs {
  std::string name;
  int32_t version = 0;
  ByteString dag_bytes;
  std::string step_metadata_json;
  DictEntries<ByteString> node_payloads;
  // Stays in place when the caller gives no queue, matching the default in the text signature.
  std::string queue_default = "default";
  std::optional<std::string> params_json;
  // `None` and an empty list end up the same: `submission_of` adds no deferred nodes for either.
  std::optional<std::vector<std::string>> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<DictEntries<std::string>> cache_hit_nodes;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
};

// The chain stops at the first argument that doesn't convert, leaving that argument's exception
// set. With several wrong arguments, the earliest in signature order is reported.
bool extract_submit_args(BoundArgs& a, SubmitArgs& out) {
  return a.extract(0, out.name) && a.extract(1, out.version) && a.extract(2, out.dag_bytes) &&
         a.extract(3, out.step_metadata_json) && a.extract(4, out.node_payloads) && a.extract(5, out.queue_default) &&
         a.extract(6, out.params_json) && a.extract(7, out.deferred_node_names) && a.extract(8, out.parent_run_id) &&
         a.extract(9, out.parent_node_name) && a.extract(10, out.cache_hit_nodes) && a.extract(11, out.traceparent) &&
         a.extract(12, out.tracestate);
}

// Every value of the submission, before the engine checks how they fit
// together (which steps the maps name, the parent run) and writes anything.
bool check_submit_args(const SubmitArgs& a, const StepMetadataMap& steps, uint64_t payload_bound) {
  // Version 0 is accepted; -1 is refused.
  if (!check_name(a.name, "name") || !check_min(a.version, 0, "version")) return false;
  // A document that does not load is the engine's to report.
  if (auto dag = load_workflow_dag(a.dag_bytes.bytes)) {
    for (const OrderedStep& step : *dag) {
      if (!check_name(step.name, "dag_bytes node name")) return false;
    }
  }
  // The label carries the step's name, so that an error points at one entry of the document rather
  // than at the whole of it.
  for (const auto& [step, meta] : steps) {
    if (!check_workflow_step(step, meta, "step_metadata_json[" + shown(step) + "]")) return false;
  }
  // The bound applies to each payload by itself, not to their sum: with a bound of 1000 bytes, two
  // payloads of 800 both pass.
  for (const auto& entry : a.node_payloads.entries) {
    if (!check_name(entry.first, "node_payloads key") ||
        !check_payload(entry.second.bytes, payload_bound, "node_payloads[" + shown(entry.first) + "]")) {
      return false;
    }
  }
  // `params_json` is checked here only for NUL characters; it is not parsed, so text that isn't
  // JSON is not refused at this point.
  if (!check_name(a.queue_default, "queue_default") || !check_no_nul(a.params_json, "params_json")) return false;
  if (a.deferred_node_names && !check_names(*a.deferred_node_names, "deferred_node_names")) return false;
  if (!check_optional_name(a.parent_run_id, "parent_run_id") ||
      !check_optional_name(a.parent_node_name, "parent_node_name")) {
    return false;
  }
  if (a.cache_hit_nodes) {
    // The hashes go through the same check as names, not through a check of a hash format.
    for (const auto& [step, hash] : a.cache_hit_nodes->entries) {
      if (!check_name(step, "cache_hit_nodes key") || !check_name(hash, "cache_hit_nodes[" + shown(step) + "]")) {
        return false;
      }
    }
  }
  return check_trace_context(a.traceparent, a.tracestate);
}

// Takes both arguments by value because it empties them: payloads, documents and texts are moved,
// not copied. It checks nothing itself, so `check_submit_args` must have passed first.
WorkflowSubmission submission_of(const Queue& q, SubmitArgs args, StepMetadataMap steps) {
  WorkflowSubmission s;
  s.name = std::move(args.name);
  s.version = args.version;
  s.dag_bytes = std::move(args.dag_bytes.bytes);
  s.step_metadata = std::move(steps);
  // Only the payload is moved; the step name is copied as the map key.
  for (auto& [step, payload] : args.node_payloads.entries) s.node_payloads[step] = std::move(payload.bytes);
  s.queue_default = std::move(args.queue_default);
  s.params_json = std::move(args.params_json);
  if (args.deferred_node_names) {
    // Inserting into a set folds repeated names, so ["a", "a"] defers one node.
    for (auto& step : *args.deferred_node_names) s.deferred_node_names.insert(std::move(step));
  }
  s.parent_run_id = std::move(args.parent_run_id);
  s.parent_node_name = std::move(args.parent_node_name);
  if (args.cache_hit_nodes) {
    for (auto& [step, hash] : args.cache_hit_nodes->entries) s.cache_hit_nodes[step] = std::move(hash);
  }
  // Parsed from both headers together, so a `tracestate` has no effect without a usable
  // `traceparent`.
  s.trace_context = TraceContext::parse(args.traceparent, args.tracestate);
  s.ns = q.config.ns;
  // The configured timeout is in seconds and the submission wants milliseconds: 300 becomes
  // 300000. The multiplication saturates, so a huge setting stays at the largest value instead of
  // wrapping to a negative one. `result_ttl_ms` below is in milliseconds already and is copied
  // unchanged.
  s.default_timeout_ms = sat_mul(q.config.default_timeout, 1000);
  s.default_priority = q.config.default_priority;
  s.default_max_retries = q.config.default_retry;
  s.result_ttl_ms = q.config.result_ttl_ms;
  return s;
}

// The order is convert, open the store, parse the metadata, check, then submit. Nothing is
// submitted until each value has passed, and an unusable store is reported ahead of bad metadata
// or bad names.
PyObject* submit_workflow_method(Queue& q, BoundArgs& a) {
  SubmitArgs args;
  if (!extract_submit_args(a, args)) return nullptr;
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  auto steps = parse_step_metadata_map(args.step_metadata_json);
  if (!steps) return raise_value_error(steps.error().message());
  // The payload bound comes from the storage in use, so the same submission may pass on one
  // backend and be refused on another.
  if (!check_submit_args(args, *steps, q.storage.capabilities().max_payload_bytes)) return nullptr;
  // Copied before `args` is moved away on the next line, because the handle returned at the end
  // still needs the name.
  const std::string name = args.name;
  const WorkflowSubmission submission = submission_of(q, std::move(args), std::move(*steps));
  // The lambda uses only native values, which is what allows it to run without the interpreter
  // lock. `submission` is const and outlives the call.
  auto submitted = with_workflow_store(
      q, *store, [&](const Storage& s, const WorkflowStore& w) { return tarvon::submit_workflow(s, w, submission); });
  if (!submitted) {
    // The error holds one of two kinds. A refusal means the submission itself was unacceptable and
    // becomes a `ValueError` with the engine's message; a `CoreError` goes through the general
    // mapping to Python exceptions.
    if (const auto* refusal = std::get_if<SubmitRefusal>(&submitted.error())) {
      return raise_value_error(refusal->message);
    }
    return raise_core_error(std::get<CoreError>(submitted.error()));
  }
  // The ids come from the engine's result. The definition id may belong to an existing definition,
  // as one with the same name and version is reused.
  return new_workflow_handle(WorkflowHandleView{std::move(submitted->run_id), name,
                                                std::move(submitted->definition_id)});
}

MethodGroup submit_group() {
  MethodGroup g;
  g.order = kWorkflowSubmitGroup;
  g.methods = {
      queue_method_def<kSubmit, submit_workflow_method>(
          "submit_workflow",
          "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, "
          "queue_default=\"default\", params_json=None, deferred_node_names=None, parent_run_id=None, "
          "parent_node_name=None, cache_hit_nodes=None, traceparent=None, tracestate=None)\n--\n\n"
          "Submit a workflow run.\n\n"
          "Creates (or reuses) the `WorkflowDefinition` with this name and version, inserts a\n"
          "`WorkflowRun`, and pre-enqueues all step jobs in topological order with dependency\n"
          "chains, so that the ordinary scheduler runs them in the correct order. Nodes listed\n"
          "in `deferred_node_names` get a `WorkflowNode` only (no job); their jobs are created\n"
          "at run time by the workflow tracker (fan-out and fan-in orchestration), and a step\n"
          "that runs now may not follow one of them. `traceparent` and `tracestate` are the\n"
          "submitter's W3C trace context, which every node job carries; a sub-workflow given\n"
          "none inherits its parent's. A traceparent that is not W3C counts as none, and a\n"
          "tracestate past 512 bytes is left out: a bad header never fails the submission."),
  };
  return g;
}

// Registers the method as a side effect of being constructed at load time.
const GroupRegistrar kSubmitGroup(vezadad_class(), submit_group());

}  // namespace
}  // namespace tarvon::py

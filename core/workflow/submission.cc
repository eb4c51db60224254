#include "core/workflow/submission.h"

#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/quota/quota_gate.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/storage.h"
#include "core/workflow/node_job_metadata.h"

namespace tarvon {
namespace {

using Submitted = std::expected<SubmittedWorkflow, SubmitFailure>;

std::unexpected<SubmitFailure> refuse(std::string message) {
  return std::unexpected<SubmitFailure>(SubmitRefusal{std::move(message)});
}
std::unexpected<SubmitFailure> failed(CoreError error) { return std::unexpected<SubmitFailure>(std::move(error)); }

std::string failure_text(const SubmitFailure& failure) {
  if (const auto* refusal = std::get_if<SubmitRefusal>(&failure)) return refusal->message;
  return std::get<CoreError>(failure).message();
}

// How one step takes part in this run.
enum class StepRole { CacheHit, Deferred, RunsNow };

StepRole role_of(const WorkflowSubmission& s, const std::string& name) {
  if (s.cache_hit_nodes.contains(name)) return StepRole::CacheHit;
  if (s.deferred_node_names.contains(name)) return StepRole::Deferred;
  return StepRole::RunsNow;
}

// Where the workflow bindings log their side failures.
constexpr std::string_view kSubmissionLogTarget = "_tarvon::py_queue::workflow_ops";

// A key of one of the submission's maps (or its set) that names no step of
// the graph: a typo the caller would otherwise never hear of.
const std::string& key_of(const std::string& name) { return name; }
template <typename V>
const std::string& key_of(const std::pair<const std::string, V>& entry) {
  return entry.first;
}

template <typename Keys>
std::optional<std::string> unknown_step(const Keys& keys, const std::set<std::string, std::less<>>& graph,
                                        std::string_view arg) {
  for (const auto& entry : keys) {
    if (!graph.contains(key_of(entry))) {
      return std::string(arg) + " names " + shown_text(key_of(entry)) + ", which is no step of the graph";
    }
  }
  return std::nullopt;
}

// Every check a submission makes before it writes anything. A step that
// runs now after a deferred one is refused: its job would have nothing to
// wait for (the deferred step has no job yet) and would run at once, ahead
// of the step it follows. A cache-hit predecessor is done already.
std::optional<std::string> check_steps(const WorkflowSubmission& s, const std::vector<OrderedStep>& steps) {
  std::set<std::string, std::less<>> graph;
  for (const OrderedStep& step : steps) graph.insert(step.name);
  if (auto unknown = unknown_step(s.step_metadata, graph, "step_metadata")) return unknown;
  if (auto unknown = unknown_step(s.node_payloads, graph, "node_payloads")) return unknown;
  if (auto unknown = unknown_step(s.deferred_node_names, graph, "deferred_node_names")) return unknown;
  if (auto unknown = unknown_step(s.cache_hit_nodes, graph, "cache_hit_nodes")) return unknown;
  for (const OrderedStep& step : steps) {
    if (role_of(s, step.name) != StepRole::RunsNow) continue;
    if (!s.step_metadata.contains(step.name)) return "step '" + step.name + "' missing from step_metadata";
    if (!s.node_payloads.contains(step.name)) return "step '" + step.name + "' missing from node_payloads";
    for (const std::string& p : step.predecessors) {
      if (role_of(s, p) == StepRole::Deferred) {
        return "step '" + step.name + "' depends on deferred step '" + p + "'; defer it too";
      }
    }
  }
  return std::nullopt;
}

bool same_graph(const WorkflowDefinition& d, const WorkflowSubmission& s) {
  return d.dag_data == s.dag_bytes && d.step_metadata == s.step_metadata;
}

std::string different_graph(const WorkflowSubmission& s) {
  return "workflow '" + s.name + "' version " + std::to_string(s.version) +
         " already exists with a different graph; submit under a new version instead of reusing this one";
}

// The definition this submission runs: the registered one when its graph
// is equal, else a new one (`created`). Two submissions that race to
// register one (name, version) both end here: the store's unique index
// refuses the later creation, which then reads the winner and reuses it
// when equal, so a benign race never surfaces as a storage error.
struct DefinitionUse {
  std::string id;
  bool created = false;
};

std::expected<DefinitionUse, SubmitFailure> definition_for(const WorkflowStore& store, const WorkflowSubmission& s) {
  auto found = store.get_definition_by_name(s.name, s.version);
  if (!found) return failed(std::move(found.error()));
  if (*found) {
    if (!same_graph(**found, s)) return refuse(different_graph(s));
    return DefinitionUse{std::move((*found)->id), false};
  }
  WorkflowDefinition def{new_uuid7(), s.name, s.version, s.dag_bytes, s.step_metadata, now_unix_ms()};
  auto created = store.create_definition(def);
  if (created) return DefinitionUse{std::move(def.id), true};
  if (!created.error().is_unique_violation()) return failed(std::move(created.error()));
  auto winner = store.get_definition_by_name(s.name, s.version);
  if (!winner) return failed(std::move(winner.error()));
  if (!*winner) return failed(std::move(created.error()));
  if (!same_graph(**winner, s)) return refuse(different_graph(s));
  return DefinitionUse{std::move((*winner)->id), false};
}

// The parent run as the store sees it; a parent it does not see is refused
// before anything is written, on every store alike.
std::expected<std::optional<WorkflowRun>, SubmitFailure> parent_of(const WorkflowStore& store,
                                                                    const WorkflowSubmission& s) {
  if (!s.parent_run_id) return std::optional<WorkflowRun>();
  auto parent = store.get_run(*s.parent_run_id);
  if (!parent) return failed(std::move(parent.error()));
  if (!*parent) {
    return refuse("parent_run_id names no workflow run of this queue: " + shown_text(*s.parent_run_id));
  }
  return std::move(*parent);
}

// Undoes a submission that failed after its first write: the run, its
// nodes and the definition it created go. What the undo cannot remove (the
// store failing again) is logged; the caller reports the first failure.
void discard(const WorkflowStore& store, const std::string& run_id, const DefinitionUse& definition) {
  auto undone = store.discard_submission(run_id, definition.created ? std::optional<std::string>(definition.id)
                                                                    : std::nullopt);
  if (!undone) {
    log_warn(kSubmissionLogTarget, "[tarvon] workflow run " + run_id +
                                       " could not be removed after its submission failed: " +
                                       undone.error().message());
  }
}

EnqueueRequest step_job(const WorkflowSubmission& s, const StepMetadata& meta, const std::string& run_id,
                        const std::string& step, const std::optional<TraceContext>& trace, int64_t now) {
  EnqueueRequest r;
  r.task_name = meta.task_name;
  r.queue = meta.queue.value_or(s.queue_default);
  r.payload = s.node_payloads.find(step)->second;
  r.priority = meta.priority.value_or(s.default_priority);
  r.max_retries = meta.max_retries.value_or(s.default_max_retries);
  r.timeout_ms = meta.timeout_ms.value_or(s.default_timeout_ms);
  r.scheduled_at = now;
  r.metadata = build_node_job_metadata(run_id, step, trace);
  r.ns = s.ns;
  r.result_ttl_ms = s.result_ttl_ms;
  r.enqueued_by = s.enqueued_by;
  return r;
}

// The nodes of every step and the jobs of the steps that run now: the
// nodes first (each naming its job's id), then the run running, then the
// jobs in one gated batch (`jobs_written` set once they are in).
std::expected<void, SubmitFailure> create_workflow_nodes_and_jobs(const Storage& storage,
                                                                  const WorkflowStore& store,
                                                                  const WorkflowSubmission& s,
                                                                  const std::string& run_id,
                                                                  const std::vector<OrderedStep>& steps,
                                                                  const std::optional<TraceContext>& trace,
                                                                  int64_t now, bool* jobs_written) {
  std::map<std::string, std::string, std::less<>> job_ids;
  std::vector<WorkflowNode> nodes;
  std::vector<EnqueueRequest> jobs;
  std::vector<std::string> job_steps;  // the step of each job, in job order
  nodes.reserve(steps.size());
  for (const OrderedStep& step : steps) {
    WorkflowNode node;
    node.id = new_uuid7();
    node.run_id = run_id;
    node.node_name = step.name;
    const StepRole role = role_of(s, step.name);
    if (role == StepRole::CacheHit) {
      node.status = WorkflowNodeStatus::CacheHit;
      node.result_hash = s.cache_hit_nodes.find(step.name)->second;
      node.completed_at = now;
    } else if (role == StepRole::RunsNow) {
      EnqueueRequest job = step_job(s, s.step_metadata.find(step.name)->second, run_id, step.name, trace, now);
      for (const std::string& p : step.predecessors) {
        if (role_of(s, p) != StepRole::RunsNow) continue;  // a cache hit: nothing to wait for
        const auto dep = job_ids.find(p);
        if (dep == job_ids.end()) return refuse("predecessor '" + p + "' of step '" + step.name + "' has no job id");
        job.depends_on.push_back(dep->second);
      }
      job.id = new_uuid7();
      node.job_id = job.id;
      job_ids[step.name] = *job.id;
      jobs.push_back(std::move(job));
      job_steps.push_back(step.name);
    }
    nodes.push_back(std::move(node));
  }
  if (auto inserted = store.insert_nodes(nodes); !inserted) return failed(std::move(inserted.error()));
  // Running before its jobs exist, so that the jobs are the last write: a
  // job that runs and reports finds its run running, and a failed enqueue
  // (one step: all of the jobs or none) leaves nothing that runs.
  if (auto running = store.set_run_state(run_id, WorkflowRunState::Running, std::nullopt); !running) {
    return failed(std::move(running.error()));
  }
  if (jobs.empty()) return {};
  auto enqueued = gate_enqueue_batch(storage, jobs);
  if (!enqueued) return failed(std::move(enqueued.error()));
  *jobs_written = true;
  // The gate keeps each request's id, whatever it did with the job; a store
  // that did not is put right on the node, so a node always names its job.
  for (size_t i = 0; i < enqueued->size() && i < jobs.size(); ++i) {
    const Job& job = (*enqueued)[i];
    if (job.id == *jobs[i].id) continue;
    if (auto linked = store.set_node_job_id(run_id, job_steps[i], job.id); !linked) return failed(std::move(linked.error()));
  }
  return {};
}

}  // namespace

std::expected<SubmittedWorkflow, SubmitFailure> submit_workflow(const Storage& storage, const WorkflowStore& store,
                                                                const WorkflowSubmission& submission) {
  const WorkflowSubmission& s = submission;
  auto steps = load_workflow_dag(s.dag_bytes);
  if (!steps) return failed(std::move(steps.error()));
  if (auto refusal = check_steps(s, *steps)) return refuse(std::move(*refusal));
  auto parent = parent_of(store, s);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::optional<TraceContext> trace = s.trace_context;
  if (!trace && *parent) trace = TraceContext::parse((*parent)->traceparent, (*parent)->tracestate);

  auto definition = definition_for(store, s);
  if (!definition) return std::unexpected(std::move(definition.error()));

  const int64_t now = now_unix_ms();
  WorkflowRun run;
  run.id = new_uuid7();
  run.definition_id = definition->id;
  run.params = s.params_json;
  run.started_at = now;
  run.parent_run_id = s.parent_run_id;
  run.parent_node_name = s.parent_node_name;
  run.created_at = now;
  if (trace) {
    run.traceparent = trace->traceparent;
    run.tracestate = trace->tracestate;
  }
  // A graph without steps has nothing that could ever end its run: it ends
  // here, completed the moment it starts.
  if (steps->empty()) {
    run.state = WorkflowRunState::Completed;
    run.completed_at = now;
  }
  if (auto created = store.create_run(run); !created) {
    discard(store, run.id, *definition);
    return failed(std::move(created.error()));
  }
  SubmittedWorkflow out{run.id, definition->id};
  if (steps->empty()) return out;

  bool jobs_written = false;
  auto made = create_workflow_nodes_and_jobs(storage, store, s, run.id, *steps, trace, now, &jobs_written);
  if (!made) {
    if (!jobs_written) {
      discard(store, run.id, *definition);
    } else {
      // The jobs are in and may run: the run stays, failed, for the
      // tracker and an operator to see (best effort).
      (void)store.set_run_state(run.id, WorkflowRunState::Failed, failure_text(made.error()));
      (void)store.set_run_completed_at(run.id, now_unix_ms());
    }
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

}  // namespace tarvon

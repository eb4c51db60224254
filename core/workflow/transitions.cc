#include "core/workflow/transitions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/base/time_text.h"
#include "core/base/uuid7.h"
#include "core/events/trace_context.h"
#include "core/quota/quota_gate.h"
#include "core/storage/capabilities.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/storage.h"
#include "core/workflow/node_job_metadata.h"
#include "core/workflow/run_ops.h"

namespace tarvon {
namespace {

constexpr std::string_view kNodesTarget = "_tarvon::py_queue::workflow_ops::nodes";
constexpr std::string_view kLifecycleTarget = "_tarvon::py_queue::workflow_ops::lifecycle";
constexpr std::string_view kOpsTarget = "_tarvon::py_queue::workflow_ops";
constexpr const char* kFanOutChildFailed = "fan-out child failed";

const std::vector<WorkflowRunState> kOpenRun = {WorkflowRunState::Pending, WorkflowRunState::Running};
const std::vector<WorkflowRunState> kCancellableRun = {WorkflowRunState::Pending, WorkflowRunState::Running,
                                                       WorkflowRunState::Paused};

bool node_terminal(WorkflowNodeStatus s) {
  switch (s) {
    case WorkflowNodeStatus::Completed:
    case WorkflowNodeStatus::Failed:
    case WorkflowNodeStatus::Skipped:
    case WorkflowNodeStatus::CacheHit:
    case WorkflowNodeStatus::Compensated:
    case WorkflowNodeStatus::CompensationFailed:
      return true;
    default:
      return false;
  }
}

bool run_terminal(WorkflowRunState s) { return run_state_ended(s); }

// The index i of a fan-out child named "<parent>[i]"; none for another name.
std::optional<uint64_t> fan_out_child_index(std::string_view name, std::size_t parent_size) {
  if (name.size() < parent_size + 3 || name.back() != ']') return std::nullopt;
  const std::string_view digits = name.substr(parent_size + 1, name.size() - parent_size - 2);
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Fan-out children in child order: the stores list a run's nodes in no fixed
// order, while the callers of a fan-in read the children's jobs by
// position.
void sort_fan_out_children(std::vector<WorkflowNode>& children, std::size_t parent_size) {
  std::stable_sort(children.begin(), children.end(), [&](const WorkflowNode& a, const WorkflowNode& b) {
    const auto ia = fan_out_child_index(a.node_name, parent_size);
    const auto ib = fan_out_child_index(b.node_name, parent_size);
    if (ia && ib) return *ia < *ib;
    if (ia || ib) return ia.has_value();
    return a.node_name < b.node_name;
  });
}

bool all_terminal(const std::vector<WorkflowNode>& nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [](const WorkflowNode& n) { return node_terminal(n.status); });
}

bool any_failed(const std::vector<WorkflowNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const WorkflowNode& n) { return n.status == WorkflowNodeStatus::Failed; });
}

template <typename T>
WorkflowResult<T> core_failure(CoreError e) {
  return std::unexpected(WorkflowFailure(std::move(e)));
}

EnqueueRequest node_job(const NodeJobSettings& s, const std::string& run_id, const std::string& node_name,
                        const std::optional<TraceContext>& trace, Bytes payload, int64_t now, std::string id) {
  EnqueueRequest r;
  r.id = std::move(id);
  r.task_name = s.task_name;
  r.queue = s.queue;
  r.payload = std::move(payload);
  r.priority = s.priority;
  r.max_retries = s.max_retries;
  r.timeout_ms = s.timeout_ms;
  r.scheduled_at = now;
  r.metadata = build_node_job_metadata(run_id, node_name, trace);
  r.ns = s.ns;
  r.result_ttl_ms = s.result_ttl_ms;
  return r;
}

// A node's settlement as its job's verdict (a Settle) says; it never ends
// the run.
NodeSettlement settlement_of_verdict(const NodeVerdict& verdict, int64_t now) {
  NodeSettlement settlement;
  settlement.succeeded = verdict.succeeded;
  settlement.completed_at = now;
  settlement.error = verdict.error;
  return settlement;
}

// A step job a run's cancellation ended before it started.
bool ended_by_run_cancel(const Job& j) {
  return j.status == JobStatus::Cancelled && !j.started_at && j.error == kRunCancelledError;
}

std::optional<TraceContext> trace_of(const WorkflowRun& run) { return TraceContext::parse(run.traceparent, run.tracestate); }

// A store error of the same kind (and outage marks) with `text` in place
// of its own, so that a caller that tells a store outage by them still can.
CoreError restated(const CoreError& e, std::string text) {
  CoreError out = [&] {
    switch (e.kind()) {
      case CoreError::Kind::Redis:
        return CoreError::redis(std::move(text));
      case CoreError::Kind::Storage:
        return CoreError::storage(std::move(text));
      case CoreError::Kind::Pool:
        return CoreError::pool(std::move(text));
      default:
        return CoreError::other(std::move(text));
    }
  }();
  return std::move(out).with_store_condition(e.store_condition());
}

// A store step whose connection broke under it (reset or closed by the
// peer, or by the server's end of the session): what it sent may or may
// not have been applied, and the same step made again on a new connection
// (the pool hands out another) may well go through. Not a store that
// refused the step, nor one that left it unanswered past its bound: each
// step made again would wait that bound once more. The driver that made
// the error judged it (StoreCondition::connection_broke), never its words:
// a disk's own I/O error is no broken connection.
bool connection_broke(const CoreError& e) { return e.store_condition().connection_broke; }

// How often a step of a run's cancellation after the run's end is made in
// all when its connection breaks: each try waits its own bound at most.
constexpr int kCancelStepTries = 3;

// `step` made, and made again on a new connection while its connection
// broke (connection_broke), kCancelStepTries in all.
template <typename Step>
auto made_again(Step&& step) -> decltype(step()) {
  auto done = step();
  for (int tries = 1; !done && tries < kCancelStepTries && connection_broke(done.error()); ++tries) done = step();
  return done;
}

// A run's cancellation (cancel_run), which ends the run before it reads its
// nodes: whether the run reads ended (a run being compensated is not ended
// by a cancellation), and the store's refusal when the end itself was
// refused (the call then fails as cut part way, the run still open).
struct RunCancel {
  bool run_ended = true;
  std::optional<CoreError> end_failed;
};

// A failure's cascade's end of its run (apply_pending): how the step that
// closes the run's last open node ends it, and the state one ended it with.
struct CascadeClose {
  RunEnd end;
  std::optional<WorkflowRunState> ended;
};

// What a run's cancellation applied, as far as it knows: the pending step
// jobs it read (none: its nodes were not read), the ones it knows it ended
// and whether more may have ended (a step whose answer was lost), a hold
// stored (Redis), the ones a worker was running (asked to cancel, not
// cancelled) and the nodes it left pending.
struct CancelTally {
  std::optional<size_t> listed;
  size_t ended = 0;
  bool at_least = false;
  bool jobs_done = false;
  size_t running = 0;
  std::optional<int64_t> held_until;
  size_t nodes_left = 0;
  int64_t began = 0;
};

// A run's cancellation cut part way, once its end was asked for: what it
// applied, whether the run has ended, and how the rest is finished. The
// caller and the log get the same words.
CoreError cut_cancel_error(const std::string& run_id, const CancelTally& t, const RunCancel& run, const CoreError& e) {
  const bool store_kind = e.kind() == CoreError::Kind::Redis || e.kind() == CoreError::Kind::Storage ||
                          e.kind() == CoreError::Kind::Pool;
  const std::string again = "Calling cancel_workflow_run('" + run_id + "') again ";
  std::string text = "cancelling workflow run " + run_id + " was cut part way by the store (" +
                     (store_kind ? e.text() : e.message()) + "). ";
  if (run.end_failed) {
    text += "The store refused the run's end: the run is still open. ";
  } else if (run.run_ended) {
    text += "The run has ended: none of its steps is retried, recovered or handed back again. ";
  }
  const size_t left_jobs = t.listed ? *t.listed - std::min(t.ended, *t.listed) : 0;
  if (!t.listed) {
    text += "Its nodes were not read, so none of its step jobs was cancelled by this call. ";
  } else if (t.jobs_done) {
    if (*t.listed == 0) {
      text += "It had no pending step job. ";
    } else if (t.running == 0) {
      text += "All " + std::to_string(*t.listed) + " of its pending step jobs were cancelled. ";
    } else {
      text += std::to_string(*t.listed - std::min(t.running, *t.listed)) + " of its " + std::to_string(*t.listed) +
              " pending step jobs were cancelled; the other " + std::to_string(t.running) +
              " were running: each was asked to cancel, and a step whose body runs may still complete. ";
    }
  } else {
    text += std::string(t.at_least ? "At least " : "") + std::to_string(t.ended) + " of its " +
            std::to_string(*t.listed) + " pending step jobs were cancelled. ";
  }
  if (t.listed) {
    text += t.nodes_left == 0 ? std::string("Every pending node it read was skipped or settled. ")
                              : std::to_string(t.nodes_left) + " of its nodes stay pending. ";
  }
  if (run.end_failed) {
    text += again + "ends the run and cancels what is left";
  } else {
    text += again + "cancels the rest and settles its nodes";
    if (run.run_ended) text += ", as does a live worker's next reconciliation pass";
  }
  text += "; until then ";
  if (t.listed && (t.jobs_done || (left_jobs == 0 && !t.at_least))) {
    text += t.jobs_done && t.running > 0 ? "none of its steps is left to start." : "none of its steps is left to run.";
  } else {
    const std::string steps = t.listed ? (t.at_least ? "the steps it did not reach (at most " : "the ") +
                                             std::to_string(left_jobs) + (t.at_least ? ")" : " steps it did not cancel")
                                       : std::string("its pending steps");
    if (t.held_until) {
      const int64_t after_s = std::max<int64_t>(0, (*t.held_until - t.began + 999) / 1000);
      text += steps + " are held back from workers only until " + rfc3339_millis(*t.held_until) + " (" +
              std::to_string(after_s) + " s after the cancellation began), then they may run once.";
    } else {
      text += steps + " stay claimable and may run once" + (run.run_ended ? ", never retried." : ".");
    }
  }
  return restated(e, std::move(text));
}

}  // namespace

namespace {

// The steps a worker held when a run's cancellation read them, asked to
// cancel: a worker that claimed one and has not started it honours that
// where it checks its claim at the start; a body that runs runs to its end.
// None of them can be pending again: the run ended before they were read,
// so a failed attempt's retry, a recovery or a hand-back ends the step
// instead. Failures are logged only: the run has ended, and the step's own
// report or the reconciliation pass settles its node.
void ask_held_steps_to_cancel(const Storage& storage, const std::string& run_id,
                              const std::vector<std::string>& held, const std::optional<std::string>& ns) {
  for (const std::string& id : held) {
    if (auto asked = made_again([&] { return storage.request_cancel(id, ns); }); !asked) {
      log_warn(kOpsTarget, "[tarvon] request_cancel(" + id + ") failed while cancelling run " + run_id + ": " +
                               asked.error().message());
    }
  }
}

// The plan's first part: the pending nodes of what was read, and the jobs
// of those that have one, in node order, to cancel in one call.
struct PendingNodes {
  std::vector<const WorkflowNode*> nodes;
  std::vector<std::string> jobs;
};

PendingNodes pending_of(const std::vector<WorkflowNode>& nodes) {
  PendingNodes out;
  for (const WorkflowNode& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending) continue;
    out.nodes.push_back(&node);
    if (node.job_id) out.jobs.push_back(*node.job_id);
  }
  return out;
}

// The plan's second part, once the jobs' cancellation answered: what each
// pending node becomes. Skipped when its job was cancelled now, when it has
// none, or when its job ended without starting; settled as its job ended
// after it started, unreported; left for its report while its job runs
// (asked to cancel, in a run's cancellation) or is still pending; left too
// when its job was not known cancelled nor read.
struct NodeFates {
  std::vector<std::string> skip;
  std::vector<NodeToSettle> settle;
  std::vector<std::string> ask;
  size_t left = 0;
};

// `cancelled`: a flag per job of `p` (none: the cancellation failed);
// `read`: the jobs not cancelled now, as read (a job missing: unread).
NodeFates fates_of(const std::string& run_id, const PendingNodes& p, const std::optional<std::vector<bool>>& cancelled,
                   const std::unordered_map<std::string, std::optional<Job>>& read, int64_t now, bool asking) {
  NodeFates out;
  size_t job_at = 0;
  for (const WorkflowNode* node : p.nodes) {
    if (node->job_id) {
      const size_t i = job_at++;
      if (!cancelled) {
        ++out.left;
        continue;
      }
      if (!(*cancelled)[i]) {
        auto job = read.find(*node->job_id);
        if (job == read.end()) {
          ++out.left;
          continue;
        }
        // The run is ending: its cancellation, or a failure's cascade that
        // skips every pending node.
        const NodeVerdict verdict = node_verdict(job->second, *node->job_id, now, false);
        if (verdict.kind == NodeVerdict::Kind::Open || verdict.kind == NodeVerdict::Kind::Pending) {
          if (asking && job->second && job->second->status == JobStatus::Running) out.ask.push_back(*node->job_id);
          ++out.left;
          continue;
        }
        if (verdict.kind == NodeVerdict::Kind::Settle) {
          out.settle.push_back({run_id, node->node_name, settlement_of_verdict(verdict, now)});
          continue;
        }
      }
    }
    out.skip.push_back(node->node_name);
  }
  return out;
}

// The plan applied in bounded store steps: the jobs cancelled in one call
// (in node order, with `reason`), the jobs it did not end read, the running
// steps asked to cancel (`asking`), the ended ones' nodes settled and the
// rest skipped, a step each. In a run's cancellation (`tally`), a step whose
// connection broke is made again on a new connection, and what was applied
// is tallied. In a failure's cascade (`close`), the settlements and the skip
// end the run in the step that closes its last open node. The first
// failure, logged; the steps after a failed one are still made, as far as
// what is known lets them be.
std::optional<CoreError> apply_pending(const Storage& storage, const WorkflowStore& store, const std::string& run_id,
                                       const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& reason, bool asking, CancelTally* tally,
                                       CascadeClose* close) {
  const PendingNodes plan = pending_of(nodes);
  if (tally) tally->listed = plan.jobs.size();
  const auto again = [&](auto step) {
    if (tally) return made_again(step);
    return step();
  };
  std::optional<CoreError> failed;
  std::optional<std::vector<bool>> cancelled;
  if (!plan.jobs.empty()) {
    for (int tries = 1;; ++tries) {
      CancelCut cut;
      auto done = storage.cancel_jobs({.ids = plan.jobs, .ns = ns, .reason = reason, .cut = &cut});
      if (done) {
        cancelled = std::move(*done);
        break;
      }
      if (tally) {
        // A later try reads as pending no job an earlier one ended: the
        // counts add up.
        tally->ended += cut.ended;
        tally->at_least = tally->at_least || cut.at_least || connection_broke(done.error());
        if (cut.held_until) tally->held_until = cut.held_until;
        if (tries < kCancelStepTries && connection_broke(done.error())) continue;
      } else {
        log_warn(kOpsTarget, "[tarvon] cancel_jobs(" + std::to_string(plan.jobs.size()) +
                                 " jobs) failed during cascade skip for run " + run_id + ": " +
                                 done.error().message());
      }
      failed = std::move(done.error());
      break;
    }
  }
  if (tally && cancelled) {
    tally->jobs_done = true;
    tally->held_until.reset();
  }
  // The jobs the cancellation did not end now, read: one a worker holds, or
  // one an earlier try or another caller ended.
  std::unordered_map<std::string, std::optional<Job>> read;
  if (cancelled) {
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
      if ((*cancelled)[i]) continue;
      auto job = again([&] { return storage.get_job(plan.jobs[i], ns); });
      // Unread: left for its report or the reconciliation pass.
      if (job) read.emplace(plan.jobs[i], std::move(*job));
    }
  }
  const int64_t now = now_unix_ms();
  NodeFates fates = fates_of(run_id, plan, cancelled, read, now, asking);
  if (tally) tally->running = fates.ask.size();
  if (asking) ask_held_steps_to_cancel(storage, run_id, fates.ask, ns);
  // A node a report settled meanwhile takes no second outcome. In a run's
  // cancellation the settlements never end the run (it has ended, or its
  // end was refused); in a cascade, the one that closes the run's last open
  // node ends it, as the skip does: the step that closes it ends the run,
  // and no cut after it leaves the run running with nothing open.
  std::optional<CoreError> unsettled;
  if (!fates.settle.empty()) {
    if (close) {
      for (NodeToSettle& one : fates.settle) {
        one.settlement.end_run = true;
        one.settlement.run_error = close->end.error;
      }
    }
    auto settled = again([&] { return store.settle_nodes(fates.settle); });
    if (!settled) {
      log_warn(kOpsTarget, "[tarvon] settling " + std::to_string(fates.settle.size()) +
                               " ended step nodes failed for run " + run_id + ": " + settled.error().message());
      fates.left += fates.settle.size();
      unsettled = std::move(settled.error());
    } else if (close) {
      for (const NodeSettled& one : *settled) {
        if (one.run_ended) close->ended = one.run_ended;
      }
    }
  }
  if (!fates.skip.empty()) {
    const auto skip = [&]() -> Result<int64_t> {
      if (!close) return store.skip_pending_nodes(run_id, fates.skip);
      auto done = store.skip_pending_nodes_and_end_run(run_id, fates.skip, close->end);
      if (!done) return fail(std::move(done.error()));
      if (done->run_ended) close->ended = done->run_ended;
      return done->skipped;
    };
    if (auto skipped = again(skip); !skipped) {
      if (!tally || failed) {
        log_warn(kOpsTarget, "[tarvon] skipping " + std::to_string(fates.skip.size()) +
                                 " pending nodes failed for run " + run_id + ": " + skipped.error().message());
      }
      fates.left += fates.skip.size();
      if (!failed) failed = std::move(skipped.error());
    }
  }
  if (tally) tally->nodes_left = fates.left;
  if (!failed) failed = std::move(unsettled);
  return failed;
}

}  // namespace

Result<std::optional<WorkflowRunState>> cancel_and_skip_pending_nodes(const Storage& storage,
                                                                     const WorkflowStore& store,
                                                                     const std::string& run_id,
                                                                     const std::vector<WorkflowNode>& nodes,
                                                                     const std::optional<std::string>& ns,
                                                                     const std::optional<std::string>& reason,
                                                                     const std::optional<RunEnd>& end) {
  std::optional<CascadeClose> close;
  if (end) close = CascadeClose{*end, std::nullopt};
  CascadeClose* closing = close ? &*close : nullptr;
  if (auto failed = apply_pending(storage, store, run_id, nodes, ns, reason, false, nullptr, closing)) {
    return fail(std::move(*failed));
  }
  return close ? close->ended : std::nullopt;
}

WorkflowResult<std::optional<NodeReportOutcome>> mark_node_result(const Storage& storage, const WorkflowStore& store,
                                                                  const std::optional<std::string>& ns,
                                                                  const NodeReport& report) {
  using Out = std::optional<NodeReportOutcome>;
  auto job = storage.get_job(report.job_id, ns);
  if (!job) return core_failure<Out>(std::move(job.error()));
  if (!*job) return std::unexpected(WorkflowFailure(WorkflowRefusal{"job " + shown_text(report.job_id) + " not found"}));
  auto ref = node_of_job_metadata((*job)->metadata);
  if (!ref) return Out{};
  if (ended_by_run_cancel(**job)) {
    // The run's cancellation was cut part way: its report finishes it.
    if (auto done = cancel_run(storage, store, ns, ref->run_id); !done) return core_failure<Out>(std::move(done.error()));
    return Out{NodeReportOutcome{ref->run_id, ref->node_name, std::nullopt}};
  }
  auto outcome = mark_node_outcome(storage, store, ns, *ref, report);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Out{std::move(*outcome)};
}

namespace {

NodeSettlement settlement_of(const NodeReport& report, int64_t now) {
  NodeSettlement settlement;
  settlement.succeeded = report.succeeded;
  settlement.completed_at = now;
  settlement.result_hash = report.result_hash;
  settlement.error = report.error.value_or("failed");
  settlement.end_run = true;
  settlement.run_error = report.error;
  return settlement;
}

// What a report does after its settlement: nothing more when the run's
// counts answered (the settlement ended the run after its last open node);
// a cascade reads the run's nodes and ends their pending steps, its store
// steps ending the run in the one that closes its last open node (failed,
// with the report's error); a run without counts is read again after it and
// ended when nothing is left open.
WorkflowResult<NodeReportOutcome> after_settlement(const Storage& storage, const WorkflowStore& store,
                                                   const std::optional<std::string>& ns, const NodeRef& node,
                                                   const NodeReport& report, const NodeSettled& settled,
                                                   int64_t now) {
  using Out = NodeReportOutcome;
  NodeReportOutcome outcome{node.run_id, node.node_name, std::nullopt};
  // A node takes one outcome: a repeated or late report leaves everything.
  if (!settled.settled) return outcome;
  outcome.final_state = settled.run_ended;
  const bool cascade = !report.succeeded && !report.skip_cascade;
  if (settled.open_left && (*settled.open_left == 0 || !cascade)) return outcome;

  if (cascade) {
    auto nodes = store.list_run_nodes(node.run_id);
    if (!nodes) return core_failure<Out>(std::move(nodes.error()));
    // Logged; the reconciliation pass repairs what a failure left. The jobs
    // say why they never ran: the run fails.
    auto ended = cancel_and_skip_pending_nodes(storage, store, node.run_id, *nodes, ns, std::string(kRunFailedError),
                                               RunEnd{.completed_at = now, .error = report.error});
    if (ended && *ended) outcome.final_state = *ended;
    // A counted run's steps answered: it ended, or a node of it is still
    // open, whose report (or the reconciliation pass) ends it.
    if (settled.open_left) return outcome;
  }
  auto nodes = store.list_run_nodes(node.run_id);
  if (!nodes) return core_failure<Out>(std::move(nodes.error()));
  if (!all_terminal(*nodes)) return outcome;
  const bool failed = !report.succeeded || any_failed(*nodes);
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  auto finished = store.finish_run(node.run_id, state, failed ? report.error : std::nullopt, now, kOpenRun);
  if (!finished) return core_failure<Out>(std::move(finished.error()));
  if (*finished) outcome.final_state = state;
  return outcome;
}

}  // namespace

WorkflowResult<NodeReportOutcome> mark_node_outcome(const Storage& storage, const WorkflowStore& store,
                                                    const std::optional<std::string>& ns, const NodeRef& node,
                                                    const NodeReport& report) {
  const int64_t now = now_unix_ms();
  auto settled = store.settle_node(node.run_id, node.node_name, settlement_of(report, now));
  if (!settled) return core_failure<NodeReportOutcome>(std::move(settled.error()));
  return after_settlement(storage, store, ns, node, report, *settled, now);
}

WorkflowResult<void> mark_node_outcomes(const Storage& storage, const WorkflowStore& store,
                                        const std::optional<std::string>& ns, const std::vector<NodeOutcome>& reports) {
  const int64_t now = now_unix_ms();
  std::vector<NodeToSettle> batch;
  batch.reserve(reports.size());
  for (const NodeOutcome& r : reports) batch.push_back({r.node.run_id, r.node.node_name, settlement_of(r.report, now)});
  auto settled = store.settle_nodes(batch);
  if (!settled) return core_failure<void>(std::move(settled.error()));
  // Each report's own steps, even after one fails: the others' nodes are
  // settled already, and a report repeated would find them so.
  std::optional<WorkflowFailure> first;
  for (size_t i = 0; i < reports.size(); ++i) {
    auto done = after_settlement(storage, store, ns, reports[i].node, reports[i].report, (*settled)[i], now);
    if (!done && !first) first = std::move(done.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<void> resolve_gate(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                          bool approved, const std::optional<std::string>& error) {
  if (approved) return store.complete_node(run_id, node_name, now_unix_ms(), std::nullopt);
  return store.fail_node(run_id, node_name, error.value_or("rejected"));
}

Result<void> skip_node(const Storage& storage, const WorkflowStore& store, const std::optional<std::string>& ns,
                       const std::string& run_id, const std::string& node_name) {
  auto node = store.get_node(run_id, node_name);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return {};
  if (const auto& job = (*node)->job_id) {
    if (auto cancelled = storage.cancel_job(*job, ns); !cancelled) {
      log_warn(kNodesTarget, "[tarvon] cancel_job(" + *job + ") failed while skipping node '" + node_name +
                                 "' in run " + run_id + ": " + cancelled.error().message());
    }
  }
  return store.set_node_status(run_id, node_name, WorkflowNodeStatus::Skipped);
}

Result<std::optional<WorkflowRunState>> finalize_run_if_terminal(const WorkflowStore& store,
                                                                 const std::string& run_id) {
  auto nodes = store.list_run_nodes(run_id);
  if (!nodes) return fail(std::move(nodes.error()));
  if (!all_terminal(*nodes)) return std::optional<WorkflowRunState>{};
  const bool failed = any_failed(*nodes);
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  auto finished = store.finish_run(run_id, state,
                                   failed ? std::optional<std::string>(kFanOutChildFailed) : std::nullopt,
                                   now_unix_ms(), kOpenRun);
  if (!finished) return fail(std::move(finished.error()));
  return *finished ? std::optional<WorkflowRunState>(state) : std::nullopt;
}

Result<void> cancel_run(const Storage& storage, const WorkflowStore& store, const std::optional<std::string>& ns,
                        const std::string& run_id) {
  const int64_t now = now_unix_ms();
  std::vector<std::string> stack{run_id};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    // The run's end comes first, in a store step of its own: from then on
    // every store step that would retry a failed step, give a dead
    // worker's step back or take back a draining worker's claimed one reads
    // the ended run in that step and ends the step instead. So a retry
    // committed before it is a pending job when the nodes are read below,
    // and the jobs' cancellation ends it; none is made after it. A step that
    // runs meanwhile and settles the run's last open node finds the run
    // ended and never ends it completed. A run that has ended keeps its
    // state and completion time; its pending steps are still ended, which
    // is how a second call finishes a cancellation cut part way.
    // An end whose connection broke is asked again on a new one: the run
    // then reads ended when the first answer was only lost. When the end's
    // answer still does not come (the store is away), nothing more is asked
    // of it (each call would wait its own bound): the call fails saying the
    // run may have ended, and the same call settles it. When the store
    // answered and refused the write, the run's pending steps are still
    // cancelled as far as it lets them be, and the call fails as cut part
    // way, the run still open: the same call ends it.
    RunCancel cancel;
    auto ended = made_again(
        [&] { return store.finish_run(id, WorkflowRunState::Cancelled, std::nullopt, now, kCancellableRun); });
    if (!ended) {
      const CoreError& e = ended.error();
      if (connection_broke(e) || e.kind() == CoreError::Kind::Pool || e.store_condition().unavailable) {
        CoreError told = restated(e, "cancelling workflow run " + id + " failed at its first step, the run's end (" +
                                         e.text() +
                                         "): the run may have ended or not, and none of its step jobs was cancelled "
                                         "by this call. Calling cancel_workflow_run('" + id +
                                         "') again settles it: it ends the run if it is still open and cancels "
                                         "its pending step jobs.");
        log_warn(kOpsTarget, "[tarvon] " + told.message());
        return fail(std::move(told));
      }
      cancel.run_ended = false;
      cancel.end_failed = std::move(ended.error());
    } else if (!*ended) {
      auto run = made_again([&] { return store.get_run(id); });
      cancel.run_ended = run && *run && run_terminal((**run).state);
    }
    // From here the call finishes what it began while the store answers:
    // each step whose connection broke is made again on a new one, and a
    // cut is told as what was applied and how the rest is finished.
    CancelTally tally;
    tally.began = now_unix_ms();
    std::optional<CoreError> failed;
    if (auto nodes = made_again([&] { return store.list_run_nodes(id); }); !nodes) {
      failed = std::move(nodes.error());
    } else {
      failed = apply_pending(storage, store, id, *nodes, ns, std::string(kRunCancelledError), true, &tally, nullptr);
    }
    if (failed || cancel.end_failed) {
      CoreError told = cut_cancel_error(id, tally, cancel, failed ? *failed : *cancel.end_failed);
      log_warn(kOpsTarget, "[tarvon] " + told.message());
      return fail(std::move(told));
    }
    auto children = made_again([&] { return store.list_child_runs(id); });
    if (!children) {
      log_warn(kLifecycleTarget, "[tarvon] get_child_workflow_runs(" + id +
                                     ") failed during cancel: " + children.error().message());
      continue;
    }
    for (const WorkflowRun& child : *children) {
      if (!run_terminal(child.state) && !visited.contains(child.id)) stack.push_back(child.id);
    }
  }
  return {};
}

Result<std::string> reconcile_node(const Storage& storage, const WorkflowStore& store,
                                   const std::optional<std::string>& ns, const std::string& run_id,
                                   const std::string& node_name, const std::string& job_id, bool run_open) {
  auto job = storage.get_job(job_id, ns);
  if (!job) return fail(std::move(job.error()));
  const int64_t now = now_unix_ms();
  const NodeVerdict verdict = node_verdict(*job, job_id, now, run_open);
  std::string word(node_verdict_word(verdict));
  const auto done = [&](Result<void> r) -> Result<std::string> {
    if (!r) return fail(std::move(r.error()));
    return word;
  };
  // Under an open run, the step that closes the run's last open node ends
  // the run (failed when a node of it failed, with kFanOutChildFailed, as
  // finalize_run_if_terminal would; else completed): no cut after it leaves
  // the run running with nothing open. A run without counts is read and
  // finalised after it.
  const auto finalized = [&](Result<std::optional<int64_t>> open_left) -> Result<void> {
    if (!open_left) return fail(std::move(open_left.error()));
    if (*open_left) return {};
    auto ended = finalize_run_if_terminal(store, run_id);
    if (!ended) return fail(std::move(ended.error()));
    return {};
  };
  const auto skip_and_end = [&]() -> Result<std::optional<int64_t>> {
    auto skipped = store.skip_pending_nodes_and_end_run(
        run_id, {node_name}, RunEnd{.completed_at = now, .error = std::string(kFanOutChildFailed)});
    if (!skipped) return fail(std::move(skipped.error()));
    return skipped->open_left;
  };
  const auto fail_and_end = [&]() -> Result<std::optional<int64_t>> {
    NodeSettlement gone;
    gone.succeeded = false;
    gone.completed_at = now;
    gone.error = verdict.error;
    gone.end_run = true;
    gone.run_error = std::string(kFanOutChildFailed);
    auto settled = store.settle_node(run_id, node_name, gone);
    if (!settled) return fail(std::move(settled.error()));
    // A node settled meanwhile: its settlement answered for the run.
    if (!settled->settled) return std::optional<int64_t>(0);
    return settled->open_left;
  };
  switch (verdict.kind) {
    case NodeVerdict::Kind::Open:
    case NodeVerdict::Kind::Pending:
      return word;
    case NodeVerdict::Kind::Skip:
      if (run_open && *job && ended_by_run_cancel(**job)) return done(cancel_run(storage, store, ns, run_id));
      if (!run_open) return done([&]() -> Result<void> {
        auto skipped = store.skip_pending_node(run_id, node_name);
        if (!skipped) return fail(std::move(skipped.error()));
        return {};
      }());
      return done(finalized(skip_and_end()));
    case NodeVerdict::Kind::Settle:
      break;
  }
  if (!run_open) {
    auto settled = store.settle_node(run_id, node_name, settlement_of_verdict(verdict, now));
    if (!settled) return fail(std::move(settled.error()));
    return word;
  }
  if (!*job) return done(finalized(fail_and_end()));
  NodeReport report;
  report.job_id = job_id;
  report.succeeded = verdict.succeeded;
  if (!verdict.succeeded) report.error = verdict.error;
  auto reported = mark_node_outcome(storage, store, ns, NodeRef{run_id, node_name}, report);
  if (!reported) {
    if (auto* e = std::get_if<CoreError>(&reported.error())) return fail(std::move(*e));
    return fail(CoreError::other(std::get<WorkflowRefusal>(reported.error()).message));
  }
  return word;
}

std::optional<WorkflowRefusal> check_fan_out_shape(std::size_t names, std::size_t payloads) {
  if (names != payloads) return WorkflowRefusal{"child_names and child_payloads must have the same length"};
  if (names > kMaxFanOutChildren) {
    return WorkflowRefusal{"fan-out of " + std::to_string(names) + " children exceeds the limit of " +
                           std::to_string(kMaxFanOutChildren)};
  }
  return std::nullopt;
}

WorkflowResult<std::vector<std::string>> expand_fan_out(const Storage& storage, const WorkflowStore& store,
                                                        const std::string& run_id, const std::string& parent,
                                                        const std::vector<std::string>& child_names,
                                                        const std::vector<Bytes>& child_payloads,
                                                        const NodeJobSettings& settings) {
  using Out = std::vector<std::string>;
  if (auto refused = check_fan_out_shape(child_names.size(), child_payloads.size())) {
    return std::unexpected(WorkflowFailure(std::move(*refused)));
  }
  // Every payload within the bound before the fan-out is written: a refused
  // call leaves the parent open for a call that fits.
  const uint64_t bound = storage.capabilities().max_payload_bytes;
  for (std::size_t i = 0; i < child_payloads.size(); ++i) {
    if (auto fault = payload_fault(child_payloads[i].size(), bound, "child_payloads[" + std::to_string(i) + "]")) {
      return std::unexpected(WorkflowFailure(WorkflowRefusal{std::move(*fault)}));
    }
  }
  const std::string prefix = parent + "[";
  for (const std::string& name : child_names) {
    if (!name.starts_with(prefix)) {
      return std::unexpected(WorkflowFailure(WorkflowRefusal{"child name " + shown_text(name) + " must begin with " +
                                                             shown_text(prefix)}));
    }
  }
  auto run = get_run_or_not_found(store, run_id);
  if (!run) return core_failure<Out>(std::move(run.error()));
  const auto trace = trace_of(*run);
  const int64_t now = now_unix_ms();
  const std::string refused_text = "fan-out of node '" + parent + "' in workflow run " + run_id + " was refused: " +
                                   "the node is not open or was expanded before";

  if (child_names.empty()) {
    auto started = store.start_fan_out(run_id, parent, 0, {});
    if (!started) return core_failure<Out>(std::move(started.error()));
    if (!*started) return core_failure<Out>(CoreError::other(refused_text));
    NodeSettlement done;
    done.completed_at = now;
    auto settled = store.settle_node(run_id, parent, done);
    if (!settled) return core_failure<Out>(std::move(settled.error()));
    return Out{};
  }

  std::vector<WorkflowNode> children;
  std::vector<EnqueueRequest> jobs;
  Out ids;
  children.reserve(child_names.size());
  jobs.reserve(child_names.size());
  ids.reserve(child_names.size());
  for (std::size_t i = 0; i < child_names.size(); ++i) {
    ids.push_back(new_uuid7());
    WorkflowNode node;
    node.id = new_uuid7();
    node.run_id = run_id;
    node.node_name = child_names[i];
    node.job_id = ids.back();
    node.status = WorkflowNodeStatus::Pending;
    children.push_back(std::move(node));
    jobs.push_back(node_job(settings, run_id, child_names[i], trace, child_payloads[i], now, ids.back()));
  }
  // Parent and children first: a child's report always finds its node, and
  // a second expansion is refused before it enqueues anything.
  auto started = store.start_fan_out(run_id, parent, static_cast<int32_t>(children.size()), children);
  if (!started) return core_failure<Out>(std::move(started.error()));
  if (!*started) return core_failure<Out>(CoreError::other(refused_text));
  auto enqueued = gate_enqueue_batch(storage, jobs);
  if (!enqueued) {
    // The children fail, so the parent resolves instead of waiting for jobs
    // that will never exist.
    const std::string why = "fan-out enqueue failed: " + enqueued.error().message();
    for (const WorkflowNode& child : children) {
      if (auto failed = store.fail_node(run_id, child.node_name, why); !failed) {
        log_warn(kOpsTarget, "[tarvon] failing fan-out child '" + child.node_name + "' of run " + run_id +
                                 " failed: " + failed.error().message());
      }
    }
    return core_failure<Out>(std::move(enqueued.error()));
  }
  return ids;
}

Result<std::optional<FanOutCompletion>> check_fan_out_completion(const WorkflowStore& store,
                                                                 const std::string& run_id,
                                                                 const std::string& parent) {
  using Out = std::optional<FanOutCompletion>;
  auto children = store.list_nodes_with_prefix(run_id, parent + "[");
  if (!children) return fail(std::move(children.error()));
  if (children->empty() || !all_terminal(*children)) return Out{};
  auto parent_node = store.get_node(run_id, parent);
  if (!parent_node) return fail(std::move(parent_node.error()));
  // Fewer children than the parent expanded into is not complete.
  if (*parent_node && (*parent_node)->fan_out_count &&
      static_cast<int64_t>(children->size()) < *(*parent_node)->fan_out_count) {
    return Out{};
  }
  const bool failed = any_failed(*children);
  auto changed = store.record_fan_out_child_outcome(
      run_id, parent, !failed, failed ? std::optional<std::string>(kFanOutChildFailed) : std::nullopt,
      now_unix_ms());
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return Out{};
  FanOutCompletion done;
  done.all_succeeded = !failed;
  sort_fan_out_children(*children, parent.size());
  for (const WorkflowNode& child : *children) {
    if (child.job_id) done.child_job_ids.push_back(*child.job_id);
  }
  return Out{std::move(done)};
}

WorkflowResult<std::string> create_deferred_job(const Storage& storage, const WorkflowStore& store,
                                                const std::string& run_id, const std::string& node_name,
                                                const Bytes& payload, const NodeJobSettings& settings) {
  using Out = std::string;
  // Within the bound before the node is linked: a refused call leaves the
  // node without a job, for a call that fits.
  if (auto fault = payload_fault(payload.size(), storage.capabilities().max_payload_bytes, "payload")) {
    return std::unexpected(WorkflowFailure(WorkflowRefusal{std::move(*fault)}));
  }
  auto run = get_run_or_not_found(store, run_id);
  if (!run) return core_failure<Out>(std::move(run.error()));
  const int64_t now = now_unix_ms();
  std::string id = new_uuid7();
  auto linked = store.link_node_job(run_id, node_name, id);
  if (!linked) return core_failure<Out>(std::move(linked.error()));
  if (!*linked) {
    auto node = store.get_node(run_id, node_name);
    if (!node) return core_failure<Out>(std::move(node.error()));
    if (!*node) return core_failure<Out>(workflow_node_not_found(run_id, node_name));
    return core_failure<Out>(
        CoreError::other("node " + shown_text(node_name) + " in workflow run " + named_text(run_id) + " already has a job"));
  }
  auto job = gate_enqueue(storage, node_job(settings, run_id, node_name, trace_of(*run), payload, now, id));
  if (!job) {
    // The node names a job that does not exist: it fails, so the run can end.
    if (auto failed = store.fail_node(run_id, node_name, "deferred enqueue failed: " + job.error().message());
        !failed) {
      log_warn(kOpsTarget, "[tarvon] failing deferred node '" + node_name + "' of run " + run_id +
                               " failed: " + failed.error().message());
    }
    return core_failure<Out>(std::move(job.error()));
  }
  return std::move(job->id);
}

Result<void> start_compensation(const WorkflowStore& store, const std::string& run_id,
                                const std::string& node_name, const std::string& compensation_job_id,
                                int64_t started_at) {
  auto started = store.start_node_compensation(run_id, node_name, compensation_job_id, started_at);
  if (!started) return fail(std::move(started.error()));
  if (*started) return {};
  // A refused start writes nothing: the job it was given belongs to the
  // caller, who may hand it to another node or cancel it.
  auto node = store.get_node(run_id, node_name);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return fail(workflow_node_not_found(run_id, node_name));
  return fail(CoreError::other("node " + shown_text(node_name) + " in workflow run " + named_text(run_id) + " is " +
                               std::string(node_status_text((*node)->status))));
}

}  // namespace tarvon

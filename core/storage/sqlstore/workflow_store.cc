// The workflow store of the SQL stores, written once over the session seam.
//
// Reads run on a session of their own; every write goes through the store's
// write frame (one write transaction: on SQLite the write gate and "BEGIN
// IMMEDIATE", on PostgreSQL "BEGIN"), so a write that checks first (a run
// seen before its nodes are inserted, a parent before its child run) checks
// and writes inside one transaction, and a guarded update is one UPDATE
// whose WHERE carries the guard: the database applies it to the row once,
// so of racing callers exactly one changes it.
//
// Counts: every write that inserts a node or changes its status moves its
// run's counts (workflow_runs.open_nodes, failed_nodes, node_seq) in the
// same transaction. A guarded update knows the status it leaves from; an
// unguarded one reads it first (on PostgreSQL FOR UPDATE, so that a racing
// writer of the node waits and the delta stays true; SQLite's write
// transactions run one at a time). A run an earlier version wrote without
// counts keeps NULL counts, which no delta changes.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/text_forms.h"
#include "core/records/workflow_docs.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/catalog_workflow.h"
#include "core/storage/retry_once.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/workflow_store.h"
#include "core/storage/sqlstore/workflow_step_end.h"

namespace tarvon {
namespace {

namespace n = sql::col::workflow_nodes;

using OptNs = std::optional<std::string>;

// The statuses a node may settle or take a fan-out from.
const std::vector<std::string> kOpenStatuses = {"pending", "running", "waiting_approval"};
// A fan-out child in one of these keeps its outcome.
const std::vector<std::string> kChildFinal = {"completed", "failed", "skipped", "cache_hit"};

Result<WorkflowDefinition> definition_from(sql::WorkflowDefinitionRow row) {
  auto steps = read_step_metadata_map(row.step_metadata);
  if (!steps) return fail(CoreError::serialization("failed to deserialize step_metadata: " + steps.error()));
  return WorkflowDefinition{std::move(row.id),      std::move(row.name), row.version,
                            std::move(row.dag_data), std::move(*steps),  row.created_at};
}

Result<std::vector<WorkflowRun>> read_runs(SqlSession& s, const sql::Statement& statement) {
  return sqlstore::select_rows<WorkflowRun>(s, statement, [](const sql::RowView& row) -> Result<WorkflowRun> {
    return sql::workflow_run_row_from_row(row);
  });
}

Result<std::vector<WorkflowNode>> read_nodes(SqlSession& s, const sql::Statement& statement) {
  return sqlstore::select_rows<WorkflowNode>(s, statement, [](const sql::RowView& row) -> Result<WorkflowNode> {
    return sql::workflow_node_row_from_row(row);
  });
}

Result<std::optional<WorkflowDefinition>> read_definition(SqlSession& s, const sql::Statement& statement) {
  auto rows = sqlstore::select_rows<sql::WorkflowDefinitionRow>(s, statement, sql::workflow_definition_row_from_row);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<WorkflowDefinition>();
  auto def = definition_from(std::move(rows->front()));
  if (!def) return fail(std::move(def.error()));
  return std::optional<WorkflowDefinition>(std::move(*def));
}

sql::WorkflowRunFilter filter_of(const WorkflowRunQuery& q) {
  sql::WorkflowRunFilter f;
  f.definition_name = q.definition_name;
  if (q.state) f.state = std::string(run_state_text(*q.state));
  return f;
}

// Whether a node in `status` keeps its run open (it is none of the six
// statuses with which a run may end).
bool status_open(std::string_view status) {
  return status != "completed" && status != "failed" && status != "skipped" && status != "cache_hit" &&
         status != "compensated" && status != "compensation_failed";
}

// How a node's move from one status to another (none: the node is new)
// moves its run's counts of open and failed nodes.
struct CountMove {
  int64_t open = 0;
  int64_t failed = 0;
  bool none() const { return open == 0 && failed == 0; }
};

CountMove status_move(const std::optional<std::string>& from, const std::string& to) {
  CountMove m;
  m.open = (status_open(to) ? 1 : 0) - (from && status_open(*from) ? 1 : 0);
  m.failed = (to == "failed" ? 1 : 0) - (from && *from == "failed" ? 1 : 0);
  return m;
}

// A run's counts as stored; each none for a run never counted.
struct RunCounts {
  std::optional<int64_t> open, failed, seq;
};

std::optional<int64_t> opt_int64(const sql::RowView& row, int i, Result<void>& bad) {
  if (row.is_null(i)) return std::nullopt;
  auto v = row.int64_at(i);
  if (!v) {
    bad = fail(std::move(v.error()));
    return std::nullopt;
  }
  return *v;
}

Result<std::optional<RunCounts>> read_counts(SqlSession& s, const std::string& run_id) {
  auto rows = sqlstore::select_rows<RunCounts>(s, sql::workflow_run_counts_select(run_id),
                                               [](const sql::RowView& row) -> Result<RunCounts> {
                                                 Result<void> bad;
                                                 RunCounts c{opt_int64(row, 0, bad), opt_int64(row, 1, bad),
                                                             opt_int64(row, 2, bad)};
                                                 if (!bad) return fail(std::move(bad.error()));
                                                 return c;
                                               });
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<RunCounts>();
  return std::optional<RunCounts>(rows->front());
}

Result<void> move_counts(SqlSession& s, const std::string& run_id, CountMove m, int64_t seq = 0) {
  if (m.none() && seq == 0) return {};
  auto done = sqlstore::exec(s, sql::workflow_run_counts_update(run_id, m.open, m.failed, seq));
  if (!done) return fail(std::move(done.error()));
  return {};
}

std::vector<std::string> workflow_texts(const std::vector<WorkflowRunState>& states) {
  std::vector<std::string> out;
  for (WorkflowRunState s : states) out.emplace_back(run_state_text(s));
  return out;
}

std::vector<sql::Assignment> completed_set(int64_t completed_at, const std::optional<std::string>& result_hash) {
  return {sql::set_text(n::status, "completed"), sql::set_int64(n::completed_at, completed_at),
          sql::set_opt_text(n::result_hash, result_hash)};
}

std::vector<sql::Assignment> failed_set(const std::string& error) {
  return {sql::set_text(n::status, "failed"), sql::set_text(n::error, error)};
}

// The node completed or failed as `settlement` writes it, only while it is
// open, and its run's counts moved, inside the open transaction: whether
// it changed (its leaving an open status is the guard itself, so the
// counts move without a read of the node).
Result<bool> settle_open_node(SqlSession& s, const std::string& run_id, const std::string& node_name,
                              const OptNs& ns, const NodeSettlement& settlement) {
  sql::WorkflowNodeChange change;
  change.set = settlement.succeeded ? completed_set(settlement.completed_at, settlement.result_hash)
                                    : failed_set(settlement.error);
  change.from = kOpenStatuses;
  auto hit = sqlstore::exec(s, sql::workflow_node_update(run_id, node_name, ns, std::move(change)));
  if (!hit) return fail(std::move(hit.error()));
  if (*hit == 0) return false;
  if (auto moved = move_counts(s, run_id, {-1, settlement.succeeded ? 0 : 1}); !moved) {
    return fail(std::move(moved.error()));
  }
  return true;
}

// The listed pending nodes skipped inside the open transaction, a
// statement per chunk of names, and the run's counts moved: the number
// skipped.
Result<int64_t> skip_pending_rows(SqlSession& s, const std::string& run_id, const std::vector<std::string>& node_names,
                                  const OptNs& ns) {
  int64_t skipped = 0;
  std::vector<std::string> sorted = node_names;
  std::sort(sorted.begin(), sorted.end());
  for (auto& chunk : sql::id_chunks(sorted)) {
    auto hit = sqlstore::exec(s, sql::workflow_nodes_skip_pending_update(run_id, std::move(chunk), ns));
    if (!hit) return fail(std::move(hit.error()));
    skipped += *hit;
  }
  if (auto moved = move_counts(s, run_id, {-skipped, 0}); !moved) return fail(std::move(moved.error()));
  return skipped;
}

// The stranded-node walk's cursor: the last (run id, node name) walked, as
// "<run id's length>:<run id><node name>", so that no character of either
// needs escaping. None for a text of another form.
std::string stranded_cursor_text(const std::string& run_id, const std::string& node_name) {
  return std::to_string(run_id.size()) + ":" + run_id + node_name;
}

std::optional<std::pair<std::string, std::string>> stranded_cursor_of(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto length = parse_unsigned_decimal(std::string_view(text).substr(0, colon), text.size());
  if (!length || *length > text.size() - colon - 1) return std::nullopt;
  return std::pair(text.substr(colon + 1, *length), text.substr(colon + 1 + *length));
}

class SqlWorkflowStore final : public WorkflowStore {
 public:
  SqlWorkflowStore(std::shared_ptr<const SqlStore> store, OptNs ns) : store_(std::move(store)), ns_(std::move(ns)) {}

  const OptNs& ns() const override { return ns_; }

  // ---- Definitions. ----

  Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                   std::optional<int32_t> version) const override {
    return store_->with_connection([&](SqlSession& s) {
      return read_definition(s, sql::workflow_definition_by_name_select(name, version));
    });
  }

  Result<void> create_definition(const WorkflowDefinition& def) const override {
    const sql::WorkflowDefinitionRow row{def.id,       def.name, def.version, def.dag_data,
                                         write_step_metadata_map(def.step_metadata), def.created_at};
    return write([&](SqlSession& s) -> Result<void> {
      auto done = sqlstore::exec(s, sql::workflow_definition_insert(row));
      if (!done) return fail(std::move(done.error()));
      return {};
    });
  }

  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override {
    return store_->with_connection(
        [&](SqlSession& s) { return read_definition(s, sql::workflow_definition_by_id_select(id)); });
  }

  // ---- Runs. ----

  Result<void> create_run(const WorkflowRun& run) const override {
    return write([&](SqlSession& s) -> Result<void> {
      if (run.parent_run_id && ns_) {
        auto seen = sqlstore::any_row(s, sql::workflow_run_seen_select(*run.parent_run_id, ns_));
        if (!seen) return fail(std::move(seen.error()));
        if (!*seen) return fail(CoreError::other("parent workflow run not found: " + named_text(*run.parent_run_id)));
      }
      auto done = sqlstore::exec(s, sql::workflow_run_insert(run, ns_));
      if (!done) return fail(std::move(done.error()));
      if (auto counted = sqlstore::exec(s, sql::workflow_run_counts_start(run.id)); !counted) {
        return fail(std::move(counted.error()));
      }
      return {};
    });
  }

  Result<std::optional<WorkflowRun>> get_run(const std::string& id) const override {
    auto runs = store_->with_connection([&](SqlSession& s) { return read_runs(s, sql::workflow_run_by_id_select(id, ns_)); });
    if (!runs) return fail(std::move(runs.error()));
    if (runs->empty()) return std::optional<WorkflowRun>();
    return std::optional<WorkflowRun>(std::move(runs->front()));
  }

  Result<std::vector<WorkflowRun>> list_runs(const WorkflowRunQuery& query, int64_t limit,
                                             int64_t offset) const override {
    return store_->with_connection([&](SqlSession& s) {
      return read_runs(s, sql::workflow_runs_page_select(filter_of(query), ns_, limit, offset));
    });
  }

  Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowRunQuery& query, int64_t limit,
                                                   const std::optional<WorkflowRunCursor>& cursor) const override {
    return store_->with_connection([&](SqlSession& s) {
      return read_runs(s, sql::workflow_runs_after_select(filter_of(query), ns_, limit, cursor));
    });
  }

  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override {
    return store_->with_connection(
        [&](SqlSession& s) { return read_runs(s, sql::workflow_child_runs_select(parent_run_id, ns_)); });
  }

  Result<void> set_run_state(const std::string& run_id, WorkflowRunState state,
                             const std::optional<std::string>& error) const override {
    return unchecked(sql::workflow_run_state_update(run_id, ns_, std::string(run_state_text(state)), error));
  }

  Result<void> set_run_completed_at(const std::string& run_id, int64_t completed_at) const override {
    return unchecked(sql::workflow_run_completed_at_update(run_id, ns_, completed_at));
  }

  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          int64_t completed_at, const std::vector<WorkflowRunState>& from) const override {
    return changed(sql::workflow_run_finish_update(run_id, ns_, std::string(run_state_text(state)), error,
                                                   completed_at, workflow_texts(from)));
  }

  Result<void> discard_submission(const std::string& run_id,
                                  const std::optional<std::string>& definition_id) const override {
    return write([&](SqlSession& s) -> Result<void> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      if (auto nodes = sqlstore::exec(s, sql::workflow_run_nodes_delete(run_id, ns_)); !nodes) {
        return fail(std::move(nodes.error()));
      }
      if (auto gone = sqlstore::exec(s, sql::workflow_run_delete(run_id, ns_)); !gone) {
        return fail(std::move(gone.error()));
      }
      if (definition_id) {
        if (auto def = sqlstore::exec(s, sql::workflow_unused_definition_delete(*definition_id)); !def) {
          return fail(std::move(def.error()));
        }
      }
      return {};
    });
  }

  // ---- Nodes. ----

  Result<void> insert_node(const WorkflowNode& node) const override { return insert_nodes({node}); }

  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) const override {
    return write([&](SqlSession& s) -> Result<void> { return insert_nodes_tx(s, nodes); });
  }

  Result<StrandedNodesPage> list_stranded_nodes(const std::optional<std::string>& after,
                                                int64_t limit) const override {
    std::optional<std::pair<std::string, std::string>> cursor;
    if (after) cursor = stranded_cursor_of(*after);
    return store_->with_connection([&](SqlSession& s) -> Result<StrandedNodesPage> {
      auto walked = sqlstore::select_rows<StrandedNode>(
          s, sql::workflow_open_nodes_of_running_select(ns_, std::max<int64_t>(limit, 1), cursor),
          [](const sql::RowView& row) -> Result<StrandedNode> {
            auto run_id = row.text_at(0);
            if (!run_id) return fail(std::move(run_id.error()));
            auto node_name = row.text_at(1);
            if (!node_name) return fail(std::move(node_name.error()));
            auto job_id = row.text_at(2);
            if (!job_id) return fail(std::move(job_id.error()));
            return StrandedNode{std::move(*run_id), std::move(*node_name), std::move(*job_id)};
          });
      if (!walked) return fail(std::move(walked.error()));
      StrandedNodesPage page;
      if (walked->empty()) return page;
      if (static_cast<int64_t>(walked->size()) >= limit) {
        page.next = stranded_cursor_text(walked->back().run_id, walked->back().node_name);
      }
      std::vector<std::string> job_ids;
      job_ids.reserve(walked->size());
      for (const StrandedNode& node : *walked) job_ids.push_back(node.job_id);
      std::set<std::string> live;
      const auto note_live = [&](const sql::RowView& row) -> Result<void> {
        auto id = row.text_at(0);
        if (!id) return fail(std::move(id.error()));
        live.insert(std::move(*id));
        return {};
      };
      for (auto& chunk : sql::id_chunks(job_ids)) {
        if (auto read = sqlstore::query(s, sql::jobs_live_among_select(std::move(chunk)), note_live); !read) {
          return fail(std::move(read.error()));
        }
      }
      for (StrandedNode& node : *walked) {
        if (!live.contains(node.job_id)) page.nodes.push_back(std::move(node));
      }
      return page;
    });
  }

  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const override {
    auto nodes = store_->with_connection(
        [&](SqlSession& s) { return read_nodes(s, sql::workflow_node_select(run_id, node_name, ns_)); });
    if (!nodes) return fail(std::move(nodes.error()));
    if (nodes->empty()) return std::optional<WorkflowNode>();
    return std::optional<WorkflowNode>(std::move(nodes->front()));
  }

  Result<std::vector<WorkflowNode>> list_run_nodes(const std::string& run_id) const override {
    return store_->with_connection(
        [&](SqlSession& s) { return read_nodes(s, sql::workflow_run_nodes_select(run_id, ns_)); });
  }

  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(const std::string& run_id,
                                                           const std::string& prefix) const override {
    return store_->with_connection(
        [&](SqlSession& s) { return read_nodes(s, sql::workflow_nodes_prefix_select(run_id, prefix, ns_)); });
  }

  Result<void> set_node_job_id(const std::string& run_id, const std::string& node_name,
                               const std::string& job_id) const override {
    return node_update(run_id, node_name, {sql::set_text(n::job_id, job_id)});
  }

  Result<void> set_node_status(const std::string& run_id, const std::string& node_name,
                               WorkflowNodeStatus status) const override {
    const std::string to(node_status_text(status));
    return node_update(run_id, node_name, {sql::set_text(n::status, to)}, to);
  }

  Result<void> set_node_running(const std::string& run_id, const std::string& node_name,
                                int64_t started_at) const override {
    return node_update(run_id, node_name,
                       {sql::set_text(n::status, "running"), sql::set_int64(n::started_at, started_at)}, "running");
  }

  Result<void> set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                      int32_t count) const override {
    return node_update(run_id, node_name,
                       {sql::set_int32(n::fan_out_count, count), sql::set_text(n::status, "running")}, "running");
  }

  Result<void> complete_node(const std::string& run_id, const std::string& node_name, int64_t completed_at,
                             const std::optional<std::string>& result_hash) const override {
    return node_update(run_id, node_name, completed_set(completed_at, result_hash), "completed");
  }

  Result<void> fail_node(const std::string& run_id, const std::string& node_name,
                         const std::string& error) const override {
    return node_update(run_id, node_name, failed_set(error), "failed");
  }

  Result<bool> record_fan_out_child_outcome(const std::string& run_id, const std::string& node_name, bool succeeded,
                                            const std::optional<std::string>& error,
                                            int64_t completed_at) const override {
    sql::WorkflowNodeChange change;
    change.set = succeeded ? std::vector<sql::Assignment>{sql::set_text(n::status, "completed"),
                                                          sql::set_int64(n::completed_at, completed_at)}
                           : failed_set(error.value_or("fan-out child failed"));
    change.from = kChildFinal;
    change.not_from = true;
    return write([&](SqlSession& s) -> Result<bool> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      auto hit = status_update_tx(s, run_id, node_name, change, succeeded ? "completed" : "failed");
      if (!hit) return fail(std::move(hit.error()));
      return *hit;
    });
  }

  Result<void> set_node_compensating(const std::string& run_id, const std::string& node_name,
                                     const std::string& compensation_job_id,
                                     int64_t compensation_started_at) const override {
    return node_update(run_id, node_name, compensating_set(compensation_job_id, compensation_started_at),
                       "compensating");
  }

  Result<void> set_node_compensated(const std::string& run_id, const std::string& node_name,
                                    int64_t compensation_completed_at) const override {
    return node_update(run_id, node_name,
                       {sql::set_text(n::status, "compensated"),
                        sql::set_int64(n::compensation_completed_at, compensation_completed_at)},
                       "compensated");
  }

  Result<void> set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                            int64_t compensation_completed_at,
                                            const std::string& compensation_error) const override {
    return node_update(run_id, node_name,
                       {sql::set_text(n::status, "compensation_failed"),
                        sql::set_int64(n::compensation_completed_at, compensation_completed_at),
                        sql::set_text(n::compensation_error, compensation_error)},
                       "compensation_failed");
  }

  // ---- Guarded transitions. ----

  // One transaction: the guarded node update (its leaving an open status
  // is the guard itself, so the counts move without a read of the node),
  // the run's counts moved and read back, and the run's end when nothing is
  // left open. Three or four statements whatever the run's size.
  Result<NodeSettled> settle_node(const std::string& run_id, const std::string& node_name,
                                  const NodeSettlement& settlement) const override {
    return write([&](SqlSession& s) -> Result<NodeSettled> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      return settle_tx(s, run_id, node_name, settlement);
    });
  }

  Result<std::vector<NodeSettled>> settle_nodes(const std::vector<NodeToSettle>& batch) const override {
    if (batch.empty()) return std::vector<NodeSettled>();
    // The runs first, in id order; then the settlements in list order (a
    // later one reads what an earlier one wrote). Every writer of a run's
    // nodes holds its row first, so the order of the nodes within it is
    // never one that two writers could hold against each other.
    std::vector<std::string> runs;
    for (const NodeToSettle& one : batch) runs.push_back(one.run_id);
    return write([&](SqlSession& s) -> Result<std::vector<NodeSettled>> {
      if (auto held = hold_runs_tx(s, runs); !held) return fail(std::move(held.error()));
      std::vector<NodeSettled> out;
      out.reserve(batch.size());
      for (const NodeToSettle& one : batch) {
        auto settled = settle_tx(s, one.run_id, one.node_name, one.settlement);
        if (!settled) return fail(std::move(settled.error()));
        out.push_back(*settled);
      }
      return out;
    });
  }

  Result<bool> skip_pending_node(const std::string& run_id, const std::string& node_name) const override {
    sql::WorkflowNodeChange change;
    change.set = {sql::set_text(n::status, "skipped")};
    change.from = std::vector<std::string>{"pending"};
    return guarded_move(run_id, node_name, std::move(change), {-1, 0});
  }

  Result<int64_t> skip_pending_nodes(const std::string& run_id,
                                     const std::vector<std::string>& node_names) const override {
    if (node_names.empty()) return int64_t{0};
    return write([&](SqlSession& s) -> Result<int64_t> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      return skip_pending_rows(s, run_id, node_names, ns_);
    });
  }

  Result<NodesSkipped> skip_pending_nodes_and_end_run(const std::string& run_id,
                                                      const std::vector<std::string>& node_names,
                                                      const RunEnd& end) const override {
    return write([&](SqlSession& s) -> Result<NodesSkipped> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      // The counts are read by the run's id alone: a run of another
      // namespace is not seen, and nothing of it is read.
      if (ns_) {
        auto seen = sqlstore::any_row(s, sql::workflow_run_seen_select(run_id, ns_));
        if (!seen) return fail(std::move(seen.error()));
        if (!*seen) return NodesSkipped{};
      }
      auto skipped = skip_pending_rows(s, run_id, node_names, ns_);
      if (!skipped) return fail(std::move(skipped.error()));
      NodesSkipped out{.skipped = *skipped, .open_left = std::nullopt, .run_ended = std::nullopt};
      auto counts = read_counts(s, run_id);
      if (!counts) return fail(std::move(counts.error()));
      if (!*counts) return out;
      out.open_left = (*counts)->open;
      auto ended = end_closed_run_tx(s, run_id, **counts, false, end.error, end.completed_at);
      if (!ended) return fail(std::move(ended.error()));
      out.run_ended = *ended;
      return out;
    });
  }

  Result<bool> start_fan_out(const std::string& run_id, const std::string& parent_name, int32_t count,
                             const std::vector<WorkflowNode>& children) const override {
    std::vector<std::string> names;
    for (const WorkflowNode& child : children) {
      if (child.run_id != run_id) {
        return fail(CoreError::other("fan-out child " + shown_text(child.node_name) + " names run " + named_text(child.run_id) +
                                     ", not its parent's run " + run_id));
      }
      names.push_back(child.node_name);
    }
    auto started = write([&](SqlSession& s) -> Result<bool> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      // Children first: a name already taken writes nothing at all.
      if (!names.empty()) {
        auto taken = sqlstore::query_count(s, sql::workflow_nodes_named_count_select(run_id, names, ns_));
        if (!taken) return fail(std::move(taken.error()));
        if (*taken > 0) return false;
      }
      sql::WorkflowNodeChange change;
      change.set = {sql::set_int32(n::fan_out_count, count), sql::set_text(n::status, "running")};
      change.from = kOpenStatuses;
      change.only_without_fan_out = true;
      auto parent = sqlstore::exec(s, sql::workflow_node_update(run_id, parent_name, ns_, change));
      if (!parent) return fail(std::move(parent.error()));
      if (*parent == 0) return false;
      if (auto done = insert_rows_tx(s, children); !done) return fail(std::move(done.error()));
      return true;
    });
    // A child written meanwhile by a caller outside this guard: the
    // transaction is undone and the fan-out did not start.
    if (!started && started.error().is_unique_violation()) return false;
    return started;
  }

  Result<bool> link_node_job(const std::string& run_id, const std::string& node_name,
                             const std::string& job_id) const override {
    sql::WorkflowNodeChange change;
    change.set = {sql::set_text(n::job_id, job_id)};
    change.only_without_job = true;
    return changed(sql::workflow_node_update(run_id, node_name, ns_, std::move(change)));
  }

  Result<bool> start_node_compensation(const std::string& run_id, const std::string& node_name,
                                       const std::string& compensation_job_id,
                                       int64_t compensation_started_at) const override {
    sql::WorkflowNodeChange change;
    change.set = compensating_set(compensation_job_id, compensation_started_at);
    change.from = std::vector<std::string>{"completed", "compensation_failed"};
    return guarded_move(run_id, node_name, std::move(change), {1, 0});
  }

 private:
  // One write transaction, made again when the database undid it for a
  // deadlock or a serialization check (retry_on_conflict): every body here
  // writes only inside its transaction and reads only what it captured, so
  // a second run does what the first would have.
  template <typename Body>
  std::invoke_result_t<Body&, SqlSession&> write(Body&& body) const {
    return retry_on_conflict([&] { return store_->with_immediate_transaction(body); });
  }

  // The run rows first (sqlstore::hold_runs): a node report and a
  // cancellation's skip, or two reports that arrived together, would
  // otherwise each hold a node or run row the other waits for.
  static Result<void> hold_runs_tx(SqlSession& s, std::vector<std::string> run_ids) {
    return sqlstore::hold_runs(s, std::move(run_ids));
  }

  // Each distinct run checked once, in list order, inside the transaction
  // that then writes every node.
  Result<void> insert_nodes_tx(SqlSession& s, const std::vector<WorkflowNode>& nodes) const {
    if (auto open = s.require_transaction("insert_nodes_tx"); !open) return fail(std::move(open.error()));
    std::vector<std::string> runs;
    for (const WorkflowNode& node : nodes) runs.push_back(node.run_id);
    if (auto held = hold_runs_tx(s, std::move(runs)); !held) return fail(std::move(held.error()));
    if (ns_) {
      std::set<std::string> checked;
      for (const WorkflowNode& node : nodes) {
        if (!checked.insert(node.run_id).second) continue;
        auto seen = sqlstore::any_row(s, sql::workflow_run_seen_select(node.run_id, ns_));
        if (!seen) return fail(std::move(seen.error()));
        if (!*seen) return fail(workflow_run_not_found(node.run_id));
      }
    }
    return insert_rows_tx(s, nodes);
  }

  // One settlement inside the open transaction.
  Result<NodeSettled> settle_tx(SqlSession& s, const std::string& run_id, const std::string& node_name,
                                const NodeSettlement& settlement) const {
    auto hit = settle_open_node(s, run_id, node_name, ns_, settlement);
    if (!hit) return fail(std::move(hit.error()));
    NodeSettled out;
    if (!*hit) return out;
    out.settled = true;
    auto counts = read_counts(s, run_id);
    if (!counts) return fail(std::move(counts.error()));
    if (!*counts || !(*counts)->open) return out;
    out.open_left = (*counts)->open;
    if (!settlement.end_run) return out;
    auto ended = end_closed_run_tx(s, run_id, **counts, !settlement.succeeded, settlement.run_error,
                                   settlement.completed_at);
    if (!ended) return fail(std::move(ended.error()));
    out.run_ended = *ended;
    return out;
  }

  // The end of a run whose step closed nodes, asked for (a settlement's
  // end_run, a cascade's skip), inside the open transaction: once its
  // counts leave no node of it open, from pending or running, failed when a
  // node of it failed (`failing`: the step's own node) with `error`, else
  // completed, at `completed_at`. The state it ended the run with.
  Result<std::optional<WorkflowRunState>> end_closed_run_tx(SqlSession& s, const std::string& run_id,
                                                            const RunCounts& counts, bool failing,
                                                            const std::optional<std::string>& error,
                                                            int64_t completed_at) const {
    using Out = std::optional<WorkflowRunState>;
    if (!counts.open || *counts.open != 0) return Out{};
    const bool failed = failing || counts.failed.value_or(0) > 0;
    const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
    auto ended = sqlstore::exec(s, sql::workflow_run_finish_update(run_id, ns_, std::string(run_state_text(state)),
                                                                   failed ? error : std::nullopt, completed_at,
                                                                   {"pending", "running"}));
    if (!ended) return fail(std::move(ended.error()));
    return *ended > 0 ? Out{state} : Out{};
  }

  // The nodes inserted, each run's counts moved by its new nodes and its
  // numbers taken for them in list order, inside the open transaction. A
  // run without a row or without counts gives its nodes no number.
  static Result<void> insert_rows_tx(SqlSession& s, const std::vector<WorkflowNode>& nodes) {
    std::vector<std::string> runs;
    std::map<std::string, std::pair<CountMove, int64_t>> added;
    for (const WorkflowNode& node : nodes) {
      auto [at, fresh] = added.try_emplace(node.run_id);
      if (fresh) runs.push_back(node.run_id);
      const CountMove m = status_move(std::nullopt, std::string(node_status_text(node.status)));
      at->second.first.open += m.open;
      at->second.first.failed += m.failed;
      at->second.second += 1;
    }
    std::map<std::string, std::optional<int64_t>> next;
    for (const std::string& run : runs) {
      const auto& [move, count] = added[run];
      if (auto moved = move_counts(s, run, move, count); !moved) return fail(std::move(moved.error()));
      auto counts = read_counts(s, run);
      if (!counts) return fail(std::move(counts.error()));
      std::optional<int64_t> first;
      if (*counts && (*counts)->seq) first = *(*counts)->seq - count + 1;
      next[run] = first;
    }
    for (const WorkflowNode& node : nodes) {
      std::optional<int64_t>& position = next[node.run_id];
      auto done = sqlstore::exec(s, sql::workflow_node_insert(node, position));
      if (!done) return fail(std::move(done.error()));
      if (position) ++*position;
    }
    return {};
  }

  // A node update that does not know the status it leaves: that status
  // read first (the row held), then the update, then the counts moved.
  // The rows changed.
  Result<int64_t> status_update_tx(SqlSession& s, const std::string& run_id, const std::string& node_name,
                                   sql::WorkflowNodeChange change, const std::string& to) const {
    auto from = sqlstore::query_texts(s, sql::workflow_node_status_select(run_id, node_name, ns_));
    if (!from) return fail(std::move(from.error()));
    if (from->empty()) return int64_t{0};
    auto hit = sqlstore::exec(s, sql::workflow_node_update(run_id, node_name, ns_, std::move(change)));
    if (!hit) return fail(std::move(hit.error()));
    if (*hit == 0) return int64_t{0};
    if (auto moved = move_counts(s, run_id, status_move(from->front(), to)); !moved) {
      return fail(std::move(moved.error()));
    }
    return *hit;
  }

  // A guarded node update whose guard fixes the counts' move.
  Result<bool> guarded_move(const std::string& run_id, const std::string& node_name, sql::WorkflowNodeChange change,
                            CountMove move) const {
    return write([&](SqlSession& s) -> Result<bool> {
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      auto hit = sqlstore::exec(s, sql::workflow_node_update(run_id, node_name, ns_, change));
      if (!hit) return fail(std::move(hit.error()));
      if (*hit == 0) return false;
      if (auto moved = move_counts(s, run_id, move); !moved) return fail(std::move(moved.error()));
      return true;
    });
  }

  static std::vector<sql::Assignment> compensating_set(const std::string& job_id, int64_t started_at) {
    return {sql::set_text(n::status, "compensating"), sql::set_text(n::compensation_job_id, job_id),
            sql::set_int64(n::compensation_started_at, started_at)};
  }

  // An update whose changed-row count is not reported (the run setters).
  Result<void> unchecked(sql::Update update) const {
    return write([&](SqlSession& s) -> Result<void> {
      auto done = sqlstore::exec(s, update);
      if (!done) return fail(std::move(done.error()));
      return {};
    });
  }

  // Whether the update changed a row.
  Result<bool> changed(sql::Update update) const {
    return write([&](SqlSession& s) -> Result<bool> {
      auto done = sqlstore::exec(s, update);
      if (!done) return fail(std::move(done.error()));
      return *done > 0;
    });
  }

  // An unguarded node update: NodeNotFound when no row changed. With `to`,
  // the status it writes, the run's counts move with it.
  Result<void> node_update(const std::string& run_id, const std::string& node_name, std::vector<sql::Assignment> set,
                           const std::optional<std::string>& to = std::nullopt) const {
    sql::WorkflowNodeChange change;
    change.set = std::move(set);
    auto hit = write([&](SqlSession& s) -> Result<int64_t> {
      if (!to) return sqlstore::exec(s, sql::workflow_node_update(run_id, node_name, ns_, change));
      if (auto held = hold_runs_tx(s, {run_id}); !held) return fail(std::move(held.error()));
      return status_update_tx(s, run_id, node_name, change, *to);
    });
    if (!hit) return fail(std::move(hit.error()));
    if (*hit == 0) return fail(workflow_node_not_found(run_id, node_name));
    return {};
  }

  std::shared_ptr<const SqlStore> store_;
  OptNs ns_;
};

}  // namespace

namespace sqlstore {

Result<void> hold_runs(SqlSession& c, std::vector<std::string> run_ids) {
  if (c.dialect() != db::Dialect::Postgres) return {};
  std::sort(run_ids.begin(), run_ids.end());
  run_ids.erase(std::unique(run_ids.begin(), run_ids.end()), run_ids.end());
  for (const std::string& id : run_ids) {
    auto held = query_texts(c, sql::workflow_run_state_held_select(id));
    if (!held) return fail(std::move(held.error()));
  }
  return {};
}

Result<std::optional<StepOfEndedRun>> step_of_ended_run(SqlSession& c, const Job& job) {
  using Out = std::optional<StepOfEndedRun>;
  auto node = node_of_job_metadata(job.metadata);
  if (!node) return Out{};
  auto state = query_texts(c, sql::workflow_run_state_held_select(node->run_id));
  if (!state) return fail(std::move(state.error()));
  if (state->empty()) return Out{};
  const WorkflowRunState run_state = stored_run_state(state->front());
  if (!run_state_ended(run_state)) return Out{};
  return Out{StepOfEndedRun{std::move(*node), run_state}};
}

Result<void> end_step_of_ended_run(SqlSession& c, Job job, const StepOfEndedRun& step, int64_t now) {
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  job.error = step_end_error(step.run_state);
  if (auto r = SqlStore::archive_job_row(c, job); !r) return r;
  if (auto r = SqlStore::cascade_cancellation(c, job.id, job.ns, now); !r) return fail(std::move(r.error()));
  const NodeVerdict verdict = node_verdict(job, job.id, now, false);
  if (verdict.kind == NodeVerdict::Kind::Skip) {
    auto skipped = skip_pending_rows(c, step.node.run_id, {step.node.node_name}, std::nullopt);
    if (!skipped) return fail(std::move(skipped.error()));
    return {};
  }
  if (verdict.kind != NodeVerdict::Kind::Settle) return {};
  NodeSettlement settlement;
  settlement.succeeded = verdict.succeeded;
  settlement.completed_at = now;
  settlement.error = verdict.error;
  auto settled = settle_open_node(c, step.node.run_id, step.node.node_name, std::nullopt, settlement);
  if (!settled) return fail(std::move(settled.error()));
  return {};
}

Result<bool> end_if_step_of_ended_run(SqlSession& c, const std::optional<Job>& job, int64_t now) {
  if (!job || !job->metadata) return false;
  // An archived job is ended already: no live row is left to end.
  if (job->status == JobStatus::Complete || job->status == JobStatus::Dead || job->status == JobStatus::Cancelled) {
    return false;
  }
  auto ended = step_of_ended_run(c, *job);
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return false;
  if (auto r = end_step_of_ended_run(c, *job, **ended, now); !r) return fail(std::move(r.error()));
  return true;
}

}  // namespace sqlstore

Result<std::shared_ptr<const WorkflowStore>> SqlStore::open_workflow_store(std::shared_ptr<const Store> self,
                                                                           std::optional<std::string> ns) const {
  // The handle shares ownership of this store through `self`.
  std::shared_ptr<const SqlStore> store(std::move(self), this);
  return std::shared_ptr<const WorkflowStore>(std::make_shared<SqlWorkflowStore>(std::move(store), std::move(ns)));
}

}  // namespace tarvon

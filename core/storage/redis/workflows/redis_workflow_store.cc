// The workflow store of the Redis store: definitions, runs and nodes as
// hashes under the store's key prefix (redis_workflow_records.h), indexed
// by sorted sets and sets, on the store's own connection pool.
//
// Plain writes travel as one MULTI/EXEC transaction (a run and its
// indexes); every write that tests first is one script; both are the
// store's write steps (redis_write_step.h), where tests fail them
// (redis_workflow_scripts.h), so of racing callers exactly one changes a
// node or a run, one definition stands per (name, version), and a refused
// write leaves nothing behind. Reads of many hashes travel as one pipeline.
//
// Visibility: a store with a namespace writes it in each run it creates and
// sees only runs carrying it. The test reads the run's namespace field on a
// connection of its own before the operation; a run's namespace never
// changes once written, so the answer still holds when the write follows.
// A settlement, the one write of a node report, makes the test inside its
// script instead, so that a batch of reports is one exchange.
//
// Run ids enter keys unescaped: an id not in the engine's form is a run
// that does not exist (is_workflow_run_id), tested before any key is built.
#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/records/workflow_docs.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/workflows/nodes/redis_node_scripts.h"
#include "core/storage/redis/workflows/redis_run_index.h"
#include "core/storage/redis/workflows/redis_workflow_records.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/workflow_store.h"

namespace tarvon {
namespace {

using OptText = std::optional<std::string>;

// Hashes read per pipeline when a listing walks an index that the store
// cannot cut itself (filters that only the hashes answer).
constexpr int64_t kRunReadBatch = 64;
// The hashes one step of a run listing's page gathers, in bytes, and the
// index members it walks, before it gives the server back to other clients
// (runs_page.lua): a step of either ends in a few milliseconds.
constexpr int64_t kPageStepBytes = 1024 * 1024;
constexpr int64_t kPageStepWork = 1000;
// A Redis set holds fewer than 2^32 members: an offset or a limit past that
// reads as it does, and every count a page's script keeps stays an exact
// Lua number.
constexpr int64_t kBeyondAnySet = int64_t{1} << 32;
// The most nodes of a run read in one script step (about a millisecond on
// the server); a larger run, a wide fan-out, is read in a pipeline, whose
// reads other clients' commands may come between.
constexpr int64_t kNodesReadInOneStep = 256;

// A node insert is cut into slices of at most this many nodes and bytes of
// values, so that no one script of it holds the server near its busy
// threshold (5 s by default): a slice's script ends in milliseconds.
constexpr size_t kNodeSliceNodes = 1000;
constexpr size_t kNodeSliceBytes = 1024 * 1024;

// Node settlements are sent in calls of one run and at most this many
// settlements and bytes of names and texts each, bounded as a node insert.
constexpr size_t kSettleSlice = 500;
constexpr size_t kSettleSliceBytes = 1024 * 1024;

// The call (eval_word) of `call`'s script with its packed keys and arguments.
template <class Call>
RedisCommand evalsha_of(const Call& call) {
  const ScriptArgs a = packed(call);
  RedisCommand eval = {std::string(eval_word(Call::script())), Call::script().sha(), std::to_string(a.keys().size())};
  eval.insert(eval.end(), a.keys().begin(), a.keys().end());
  eval.insert(eval.end(), a.args().begin(), a.args().end());
  return eval;
}

// The refusal of a node already stored, or named twice in one insert.
CoreError node_taken(const WorkflowNode& n) {
  return CoreError::storage("workflow node " + shown_text(n.node_name) + " already exists in workflow run " + named_text(n.run_id), 0, true);
}

// The script arguments of one node: its form (the names of the fields it
// carries, joined by spaces: most nodes of a call share one), then a value
// for each (write_nodes, node_write.lua).
void append_node_args(std::vector<std::string>& args, const WorkflowNode& n) {
  std::vector<std::string> pairs = described_hash_values<workflow_node_fields>(n);
  std::string form;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (i > 0) form += ' ';
    form += pairs[i];
  }
  args.push_back(std::move(form));
  for (size_t i = 1; i < pairs.size(); i += 2) args.push_back(std::move(pairs[i]));
}

// The slices of a node insert (TransactionSlices): at most
// kNodeSliceNodes nodes and about kNodeSliceBytes bytes of values each, all
// of one run (a slice names its run's keys once), made from the caller's
// nodes one at a time. The first node of each slice made is kept
// (firsts()), to name the node a check refused.
class NodeSlices final : public TransactionSlices {
 public:
  NodeSlices(const RedisWorkflowKeys& keys, const std::vector<WorkflowNode>& nodes, std::string verdict)
      : keys_(keys), nodes_(nodes), verdict_(std::move(verdict)) {}

  void restart() override {
    at_ = 0;
    made_ = 0;
  }

  bool next() override {
    if (at_ >= nodes_.size()) return false;
    call_ = WorkflowInsertNodesCall{};
    call_.verdict = verdict_;
    if (made_ == firsts_.size()) firsts_.push_back(at_);
    ++made_;
    size_t bytes = 0;
    const std::string& run_id = nodes_[at_].run_id;
    call_.run = keys_.run(run_id);
    call_.run_nodes = keys_.run_nodes(run_id);
    while (at_ < nodes_.size() && nodes_[at_].run_id == run_id && call_.nodes.size() < kNodeSliceNodes &&
           bytes < kNodeSliceBytes) {
      const WorkflowNode& n = nodes_[at_++];
      call_.nodes.push_back(keys_.node(n.run_id, n.node_name));
      const size_t before = call_.values.size();
      append_node_args(call_.values, n);
      for (size_t v = before; v < call_.values.size(); ++v) bytes += call_.values[v].size();
    }
    return true;
  }

  bool more() const override { return at_ < nodes_.size(); }

  RedisCommand call(Mode mode) override {
    if (mode == Mode::Check) {
      const WorkflowInsertNodesCall check{.run = call_.run, .run_nodes = call_.run_nodes,
                                          .nodes = std::move(call_.nodes), .mode = "check", .verdict = verdict_,
                                          .values = {}};
      return evalsha_of(check);
    }
    call_.mode = mode == Mode::Write ? "write" : "all";
    return evalsha_of(call_);
  }

  size_t units() const override { return call_.nodes.size(); }

  // The slice made, checked and written by one script.
  const WorkflowInsertNodesCall& alone() {
    call_.mode = "all";
    return call_;
  }
  const std::vector<size_t>& firsts() const { return firsts_; }

 private:
  const RedisWorkflowKeys& keys_;
  const std::vector<WorkflowNode>& nodes_;
  const std::string verdict_;
  WorkflowInsertNodesCall call_;
  size_t at_ = 0;
  size_t made_ = 0;
  std::vector<size_t> firsts_;
};


class RedisWorkflowStore final : public WorkflowStore {
 public:
  RedisWorkflowStore(std::shared_ptr<const RedisStorage> storage, OptText ns)
      : storage_(std::move(storage)), keys_(storage_->keys().prefix()), ns_(std::move(ns)) {}

  const OptText& ns() const override { return ns_; }

  // ---- Definitions. ----

  Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                   std::optional<int32_t> version) const override {
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const std::string index = keys_.definitions_by_name(name);
    RedisCommand find = version ? RedisCommand{"ZRANGEBYSCORE", index, format_i32_decimal(*version),
                                               format_i32_decimal(*version), "LIMIT", "0", "1"}
                                : RedisCommand{"ZREVRANGE", index, "0", "0"};
    auto ids = conn->command(find);
    if (!ids) return fail(redis_core_error(ids.error()));
    if (ids->size() == 0) return std::optional<WorkflowDefinition>();
    return read_definition(*conn, std::string(ids->at(0).text()));
  }

  Result<void> create_definition(const WorkflowDefinition& def) const override {
    const std::string steps = write_step_metadata_map(def.step_metadata);
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const WorkflowCreateDefinitionCall call{.definition = keys_.definition(def.id),
                                            .by_name_index = keys_.definitions_by_name(def.name),
                                            .id = def.id,
                                            .name = def.name,
                                            .version = def.version,
                                            .dag_data = def.dag_data,
                                            .step_metadata = steps,
                                            .created_at = def.created_at};
    auto written = eval_write(*storage_, *conn, call);
    if (!written) return fail(std::move(written.error()));
    if (written->integer() == 0) {
      return fail(CoreError::storage("workflow definition " + shown_text(def.name) + " version " +
                                         format_i32_decimal(def.version) + " already exists",
                                     0, true));
    }
    if (written->integer() < 0) {
      return fail(CoreError::storage("workflow definition id already taken: " + def.id, 0, true));
    }
    return {};
  }

  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override {
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    return read_definition(*conn, id);
  }

  // ---- Runs. ----

  Result<void> create_run(const WorkflowRun& run) const override {
    if (!is_workflow_run_id(run.id)) {
      return fail(CoreError::other("workflow run id must be 36 lower-case hex digits and hyphens: " + shown_text(run.id)));
    }
    if (run.parent_run_id) {
      auto hidden = run_hidden(*run.parent_run_id);
      if (!hidden) return fail(std::move(hidden.error()));
      if (*hidden) return fail(CoreError::other("parent workflow run not found: " + named_text(*run.parent_run_id)));
    }
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const std::string key = keys_.run(run.id);
    // Ids come fresh from the engine; one that exists (in any namespace)
    // is refused rather than written over field by field.
    auto exists = conn->command({"EXISTS", key});
    if (!exists) return fail(redis_core_error(exists.error()));
    if (exists->integer() != 0) return fail(CoreError::other("workflow run id already taken: " + run.id));

    const std::string created = format_i64_decimal(run.created_at);
    RedisCommand hset = {"HSET", key};
    for (std::string& v : described_hash_values<workflow_run_fields>(run)) hset.push_back(std::move(v));
    if (ns_) hset.insert(hset.end(), {"namespace", *ns_});
    // Counted from its creation (node_counts.lua).
    hset.insert(hset.end(), {"open_nodes", "0", "failed_nodes", "0", "node_seq", "0"});
    std::vector<RedisCommand> tx = {std::move(hset)};
    if (run.parent_run_id) tx.push_back({"SADD", keys_.children(*run.parent_run_id), run.id});
    tx.push_back({"ZADD", keys_.runs_all(), created, run.id});
    if (ns_) tx.push_back({"ZADD", keys_.runs_by_ns(*ns_), created, run.id});
    tx.push_back({"ZADD", keys_.runs_ns_indexed(), created, run.id});
    tx.push_back({"ZADD", keys_.runs_by_state(run.state), created, run.id});
    tx.push_back({"ZADD", keys_.runs_by_definition(run.definition_id), created, run.id});
    auto done = run_multi(*storage_, *conn, tx, {});
    if (!done) return fail(std::move(done.error()));
    return {};
  }

  Result<std::optional<WorkflowRun>> get_run(const std::string& id) const override {
    if (!is_workflow_run_id(id)) return std::optional<WorkflowRun>();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto reply = conn->command({"HGETALL", keys_.run(id)});
    if (!reply) return fail(redis_core_error(reply.error()));
    return run_from_reply(*reply);
  }

  Result<std::vector<WorkflowRun>> list_runs(const WorkflowRunQuery& query, int64_t limit,
                                             int64_t offset) const override {
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto indexes = indexes_of(*conn, query);
    if (!indexes) return fail(std::move(indexes.error()));
    if (!*indexes) return std::vector<WorkflowRun>();
    // The indexes decide the page; limit 0 or less reads to the end.
    return read_page(*conn, **indexes, query.state, offset, limit, std::nullopt);
  }

  Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowRunQuery& query, int64_t limit,
                                                   const std::optional<WorkflowRunCursor>& cursor) const override {
    if (limit <= 0) return std::vector<WorkflowRun>();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto indexes = indexes_of(*conn, query);
    if (!indexes) return fail(std::move(indexes.error()));
    if (!*indexes) return std::vector<WorkflowRun>();
    // The index holds each run with its created_at as score, newest first
    // and, within one instant, the greater id first: the listing's order,
    // which the page's walk goes on from the cursor.
    return read_page(*conn, **indexes, query.state, 0, limit, cursor);
  }

  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override {
    if (!is_workflow_run_id(parent_run_id)) return std::vector<WorkflowRun>();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto members = conn->command({"SMEMBERS", keys_.children(parent_run_id)});
    if (!members) return fail(redis_core_error(members.error()));
    return read_runs_filtered(*conn, texts_of(*members), std::nullopt, 0, -1);
  }

  Result<void> set_run_state(const std::string& run_id, WorkflowRunState state,
                             const std::optional<std::string>& error) const override {
    auto changed = run_state_write(run_id, run_state_call(run_id, state, error));
    if (!changed) return fail(std::move(changed.error()));
    return {};
  }

  Result<void> set_run_completed_at(const std::string& run_id, int64_t completed_at) const override {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return {};
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const WorkflowNodeFieldCall call{.hash = keys_.run(run_id),
                                     .pairs = {"completed_at", format_i64_decimal(completed_at)}};
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    return {};
  }

  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          int64_t completed_at, const std::vector<WorkflowRunState>& from) const override {
    WorkflowFinishRunCall call{.state = run_state_call(run_id, state, error), .completed_at = completed_at,
                               .from_states = {}};
    for (WorkflowRunState s : from) call.from_states.emplace_back(run_state_text(s));
    return run_state_write(run_id, call);
  }

  Result<void> discard_submission(const std::string& run_id,
                                  const std::optional<std::string>& definition_id) const override {
    // An id not in the engine's form was never stored: there is no run to
    // remove, only the definition.
    const bool run_keyed = is_workflow_run_id(run_id);
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const std::string run_key = run_keyed ? keys_.run(run_id) : keys_.run("-");
    const std::string run_id_or_none = run_keyed ? run_id : "-";
    const WorkflowDiscardSubmissionCall call{.run = run_key,
                                             .run_nodes = keys_.run_nodes(run_id_or_none),
                                             .runs_all = keys_.runs_all(),
                                             .definition = definition_id ? keys_.definition(*definition_id) : run_key,
                                             .ns_indexed = keys_.runs_ns_indexed(),
                                             .run_id = run_id_or_none,
                                             .node_prefix = keys_.node(run_id_or_none, ""),
                                             .by_state_prefix = keys_.runs_by_state_prefix(),
                                             .by_definition_prefix = keys_.runs_by_definition(""),
                                             .children_prefix = keys_.children(""),
                                             .definition_id = definition_id,
                                             .by_name_prefix = keys_.definitions_by_name(""),
                                             .ns = ns_,
                                             .by_ns_prefix = keys_.runs_by_ns_prefix()};
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    return {};
  }

  // ---- Nodes. ----

  Result<void> insert_node(const WorkflowNode& node) const override { return insert_nodes({node}); }

  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) const override {
    std::set<std::string> tested;
    for (const WorkflowNode& n : nodes) {
      if (!tested.insert(n.run_id).second) continue;
      auto visible = visible_run(n.run_id);
      if (!visible) return fail(std::move(visible.error()));
      if (!*visible) return fail(workflow_run_not_found(n.run_id));
    }
    if (nodes.empty()) return {};
    std::set<std::string> keys;
    for (const WorkflowNode& n : nodes) {
      if (!keys.insert(keys_.node(n.run_id, n.node_name)).second) return fail(node_taken(n));
    }
    keys.clear();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    // The nodes in slices of kNodeSliceNodes nodes or kNodeSliceBytes
    // bytes: one script when they fit one, else a transaction of every
    // slice's checks, then every slice's writes (insert_nodes.lua), made
    // and sent one slice at a time.
    const std::string verdict = storage_->keys().make_key({"nodes", new_uuid7()});
    NodeSlices slices(keys_, nodes, verdict);
    // A check's verdict {1, i} or {2, i} (i from 1 in slice `at`): the
    // refusal of that node.
    auto refusal = [&](const ReplyView& r, size_t at) -> std::optional<CoreError> {
      if (!r.is_array() || r.size() != 2) return std::nullopt;
      const auto i = static_cast<size_t>(r.at(1).integer());
      if (at >= slices.firsts().size() || i < 1 || slices.firsts()[at] + i > nodes.size()) {
        return CoreError::redis("unexpected node insert reply");
      }
      const WorkflowNode& n = nodes[slices.firsts()[at] + i - 1];
      if (r.at(0).integer() == 1) return workflow_run_not_found(n.run_id);
      return node_taken(n);
    };
    slices.restart();
    slices.next();
    if (!slices.more()) {
      auto done = eval_write(*storage_, *conn, slices.alone());
      if (!done) return fail(std::move(done.error()));
      if (auto refused = refusal(*done, 0)) return fail(std::move(*refused));
      return {};
    }
    auto done = run_sliced_multi(*storage_, *conn, slices, WorkflowInsertNodesCall::script(), verdict, {},
                                 SentWrite{.noun = "the nodes", .job_id = std::nullopt});
    if (!done) return fail(std::move(done.error()));
    if (!done->exec) return fail(CoreError::redis("the node insert's transaction was aborted"));
    for (size_t at = 0; at < done->slices; ++at) {
      if (auto refused = refusal(done->exec->at(at), at)) return fail(std::move(*refused));
    }
    return {};
  }

  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const override {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return std::optional<WorkflowNode>();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto reply = conn->command({"HGETALL", keys_.node(run_id, node_name)});
    if (!reply) return fail(redis_core_error(reply.error()));
    auto fields = hash_reply_to_fields(*reply);
    if (!fields) return fail(std::move(fields.error()));
    return read_node_fields(*fields);
  }

  Result<std::vector<WorkflowNode>> list_run_nodes(const std::string& run_id) const override {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return std::vector<WorkflowNode>();
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    const WorkflowRunNodesCall read{
        .run_nodes = keys_.run_nodes(run_id), .node_prefix = keys_.node(run_id, ""), .most = kNodesReadInOneStep};
    auto hashes = eval_call(*conn, read);
    if (!hashes) return fail(redis_core_error(hashes.error()));
    if (hashes->is_nil()) return read_nodes_pipelined(*conn, run_id);
    if (!hashes->is_array()) return fail(CoreError::redis("unexpected reply: the node read answered no list"));
    NumberedNodes out;
    for (size_t i = 0; i < hashes->size(); ++i) {
      if (auto added = add_node(hashes->at(i), out); !added) return fail(std::move(added.error()));
    }
    return in_insertion_order(std::move(out));
  }

  // The text every node key starts with, before "<run id>:<node name>".
  std::string node_key_prefix() const {
    std::string key = keys_.node("", "");
    key.pop_back();
    return key;
  }

  // The cursor is "<score>:<run id>:<scan>" (stranded_nodes.lua's three
  // values; an engine-made run id holds no ":").
  Result<StrandedNodesPage> list_stranded_nodes(const std::optional<std::string>& after,
                                                int64_t limit) const override {
    WorkflowStrandedNodesCall call{.running = keys_.runs_by_state(WorkflowRunState::Running),
                                   .pending_jobs = storage_->keys().status_set(JobStatus::Pending),
                                   .running_jobs = storage_->keys().status_set(JobStatus::Running),
                                   .failed_jobs = storage_->keys().status_set(JobStatus::Failed),
                                   .run_prefix = keys_.run(""),
                                   .run_nodes_prefix = keys_.run_nodes(""),
                                   .node_prefix = node_key_prefix(),
                                   .ns = ns_,
                                   .after_score = "",
                                   .after_id = "",
                                   .scan = "",
                                   .most = std::max<int64_t>(limit, 1)};
    if (after) {
      const auto first = after->find(':');
      const auto last = after->rfind(':');
      const std::string id = first == std::string::npos ? "" : after->substr(first + 1, last - first - 1);
      if (last > first && is_workflow_run_id(id)) {
        call.after_score = after->substr(0, first);
        call.after_id = id;
        call.scan = after->substr(last + 1);
      }
    }
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto reply = eval_call(*conn, call);
    if (!reply) return fail(redis_core_error(reply.error()));
    if (!reply->is_array() || reply->size() != 5 || !reply->at(4).is_array() || reply->at(4).size() % 3 != 0) {
      return fail(CoreError::redis("unexpected reply: the stranded-node walk answered no page"));
    }
    StrandedNodesPage page;
    const ReplyView found = reply->at(4);
    for (size_t i = 0; i < found.size(); i += 3) {
      page.nodes.push_back(StrandedNode{std::string(found.at(i).text()), std::string(found.at(i + 1).text()),
                                        std::string(found.at(i + 2).text())});
    }
    if (reply->at(0).integer() == 0) {
      page.next = std::string(reply->at(1).text()) + ":" + std::string(reply->at(2).text()) + ":" +
                  std::string(reply->at(3).text());
    }
    return page;
  }

  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(const std::string& run_id,
                                                           const std::string& prefix) const override {
    auto nodes = list_run_nodes(run_id);
    if (!nodes) return fail(std::move(nodes.error()));
    std::erase_if(*nodes, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
    return nodes;
  }

  Result<void> set_node_job_id(const std::string& run_id, const std::string& node_name,
                               const std::string& job_id) const override {
    return set_node_fields(run_id, node_name, {"job_id", job_id});
  }

  Result<void> set_node_status(const std::string& run_id, const std::string& node_name,
                               WorkflowNodeStatus status) const override {
    return set_node_fields(run_id, node_name, {"status", std::string(node_status_text(status))});
  }

  Result<void> set_node_running(const std::string& run_id, const std::string& node_name,
                                int64_t started_at) const override {
    return set_node_fields(run_id, node_name, {"status", "running", "started_at", format_i64_decimal(started_at)});
  }

  Result<void> set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                      int32_t count) const override {
    return set_node_fields(run_id, node_name, {"fan_out_count", format_i32_decimal(count), "status", "running"});
  }

  // Without a result hash the stored one stays.
  Result<void> complete_node(const std::string& run_id, const std::string& node_name, int64_t completed_at,
                             const std::optional<std::string>& result_hash) const override {
    std::vector<std::string> pairs = {"status", "completed", "completed_at", format_i64_decimal(completed_at)};
    if (result_hash) pairs.insert(pairs.end(), {"result_hash", *result_hash});
    return set_node_fields(run_id, node_name, std::move(pairs));
  }

  Result<void> fail_node(const std::string& run_id, const std::string& node_name,
                         const std::string& error) const override {
    return set_node_fields(run_id, node_name, {"status", "failed", "error", error});
  }

  // A success removes the error.
  Result<bool> record_fan_out_child_outcome(const std::string& run_id, const std::string& node_name, bool succeeded,
                                            const std::optional<std::string>& error,
                                            int64_t completed_at) const override {
    return node_script(run_id, node_name,
                       WorkflowFanOutOutcomeCall{.node = keys_.node(run_id, node_name),
                                                 .run = keys_.run(run_id),
                                                 .succeeded = succeeded,
                                                 .completed_at = completed_at,
                                                 .error = error.value_or("fan-out child failed")});
  }

  Result<void> set_node_compensating(const std::string& run_id, const std::string& node_name,
                                     const std::string& compensation_job_id,
                                     int64_t compensation_started_at) const override {
    return set_node_fields(run_id, node_name,
                           {"status", "compensating", "compensation_job_id", compensation_job_id,
                            "compensation_started_at", format_i64_decimal(compensation_started_at)});
  }

  Result<void> set_node_compensated(const std::string& run_id, const std::string& node_name,
                                    int64_t compensation_completed_at) const override {
    return set_node_fields(run_id, node_name,
                           {"status", "compensated", "compensation_completed_at",
                            format_i64_decimal(compensation_completed_at)});
  }

  Result<void> set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                            int64_t compensation_completed_at,
                                            const std::string& compensation_error) const override {
    return set_node_fields(run_id, node_name,
                           {"status", "compensation_failed", "compensation_completed_at",
                            format_i64_decimal(compensation_completed_at), "compensation_error",
                            compensation_error});
  }

  // ---- Guarded transitions. ----

  // The batch form with one settlement.
  Result<NodeSettled> settle_node(const std::string& run_id, const std::string& node_name,
                                  const NodeSettlement& settlement) const override {
    auto settled = settle_nodes({{run_id, node_name, settlement}});
    if (!settled) return fail(std::move(settled.error()));
    return settled->front();
  }

  // One exchange, with or without a namespace: one settlement script per
  // run of the batch (per slice of it: kSettleSlice settlements,
  // kSettleSliceBytes), each testing its run's namespace itself and
  // settling the run's nodes in batch order; a settlement of a run the
  // store does not see changes nothing. Runs share no key, so each run's
  // settlements answer as the whole batch in order would. A script's error
  // names its file and line.
  Result<std::vector<NodeSettled>> settle_nodes(const std::vector<NodeToSettle>& batch) const override {
    std::vector<NodeSettled> out(batch.size());
    // Each run's settlements, runs in the order they first appear.
    std::vector<std::vector<size_t>> runs;
    std::unordered_map<std::string_view, size_t> run_at;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!is_workflow_run_id(batch[i].run_id)) continue;
      auto [at, added] = run_at.try_emplace(batch[i].run_id, runs.size());
      if (added) runs.emplace_back();
      runs[at->second].push_back(i);
    }
    if (runs.empty()) return out;
    std::vector<WorkflowSettleNodesCall> calls;
    // The batch positions each call settles.
    std::vector<std::span<const size_t>> settles;
    for (const std::vector<size_t>& of_run : runs) {
      for (size_t from = 0, to = 0; from < of_run.size(); from = to) {
        for (size_t bytes = 0; to < of_run.size() && to - from < kSettleSlice; ++to) {
          const NodeToSettle& one = batch[of_run[to]];
          bytes += one.node_name.size() + one.settlement.error.size() +
                   one.settlement.result_hash.value_or("").size() + one.settlement.run_error.value_or("").size();
          if (to > from && bytes > kSettleSliceBytes) break;
        }
        const std::span<const size_t> slice = std::span<const size_t>(of_run).subspan(from, to - from);
        calls.push_back(settle_call(batch, slice));
        settles.push_back(slice);
      }
    }
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto replies = settle_replies(*conn, calls);
    if (!replies) return fail(std::move(replies.error()));
    for (size_t k = 0; k < settles.size(); ++k) {
      const RedisReply& reply = (*replies)[k];
      if (!reply.is_array() || reply.size() != 3 * settles[k].size()) {
        return fail(CoreError::redis("unexpected node settlement reply"));
      }
      for (size_t n = 0; n < settles[k].size(); ++n) out[settles[k][n]] = settled_from(reply, 3 * n);
    }
    return out;
  }

  // The replies of `calls` in one exchange: one call as every write
  // script is sent, several in one pipeline by the script's digest (loaded
  // once per connection). A server that lost the script since it was
  // loaded (its scripts flushed) answers NOSCRIPT to each call, which then
  // ran nothing: the script is loaded again and those calls sent once more.
  Result<std::vector<RedisReply>> settle_replies(RedisLease& conn,
                                                 const std::vector<WorkflowSettleNodesCall>& calls) const {
    const StoreScript& script = WorkflowSettleNodesCall::script();
    std::vector<RedisReply> replies;
    if (calls.size() == 1) {
      auto done = eval_write(*storage_, conn, calls.front());
      if (!done) return fail(std::move(done.error()));
      replies.push_back(std::move(*done));
      return replies;
    }
    if (auto fault = consult_write_fault(*storage_, conn); !fault) return fail(std::move(fault.error()));
    if (!conn.conn().loaded(script)) {
      if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
    }
    std::vector<RedisCommand> commands;
    commands.reserve(calls.size());
    for (const WorkflowSettleNodesCall& call : calls) commands.push_back(evalsha_of(call));
    auto sent = conn.pipeline(commands);
    if (!sent) return fail(redis_core_error(sent.error()));
    replies = std::move(*sent);
    std::vector<size_t> lost;
    for (size_t k = 0; k < replies.size(); ++k) {
      const RedisReply& r = replies[k];
      if (r.is_error() && r.text().starts_with("NOSCRIPT")) lost.push_back(k);
    }
    if (!lost.empty()) {
      if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
      std::vector<RedisCommand> again;
      again.reserve(lost.size());
      for (size_t k : lost) again.push_back(std::move(commands[k]));
      auto answered = conn.pipeline(again);
      if (!answered) return fail(redis_core_error(answered.error()));
      for (size_t n = 0; n < lost.size(); ++n) replies[lost[n]] = std::move((*answered)[n]);
    }
    for (const RedisReply& reply : replies) {
      if (auto bad = reply.check(); !bad) return fail(redis_core_error(script.located(std::move(bad.error()))));
    }
    return replies;
  }

  // The settlements of one run at `slice` of `batch` in one call.
  WorkflowSettleNodesCall settle_call(const std::vector<NodeToSettle>& batch, std::span<const size_t> slice) const {
    const std::string& run_id = batch[slice.front()].run_id;
    WorkflowSettleNodesCall call{.run = keys_.run(run_id),
                                 .run_nodes = keys_.run_nodes(run_id),
                                 .nodes = {},
                                 .settlements = {},
                                 .run_id = run_id,
                                 .by_state_prefix = keys_.runs_by_state_prefix(),
                                 .node_prefix = keys_.node(run_id, ""),
                                 .ns = ns_};
    call.nodes.reserve(slice.size());
    call.settlements.reserve(slice.size());
    for (size_t i : slice) {
      call.nodes.push_back(keys_.node(run_id, batch[i].node_name));
      call.settlements.push_back(batch[i].settlement);
    }
    return call;
  }

  // One settlement's answer in settle_nodes.lua's reply, from `at`:
  // settled, open_left or -1, ended or "".
  static NodeSettled settled_from(const ReplyView& reply, size_t at) {
    NodeSettled out;
    out.settled = reply.at(at).integer() == 1;
    if (const int64_t open = reply.at(at + 1).integer(); out.settled && open >= 0) out.open_left = open;
    if (const std::string_view ended = reply.at(at + 2).text(); !ended.empty()) out.run_ended = parse_run_state(ended);
    return out;
  }

  Result<bool> skip_pending_node(const std::string& run_id, const std::string& node_name) const override {
    auto skipped = skip_pending_nodes(run_id, {node_name});
    if (!skipped) return fail(std::move(skipped.error()));
    return *skipped == 1;
  }

  // One script over every listed node (skip_pending.lua).
  Result<int64_t> skip_pending_nodes(const std::string& run_id,
                                     const std::vector<std::string>& node_names) const override {
    if (node_names.empty()) return int64_t{0};
    auto skipped = skip_step(run_id, node_names, std::nullopt);
    if (!skipped) return fail(std::move(skipped.error()));
    return skipped->skipped;
  }

  // The same script, with the run's end.
  Result<NodesSkipped> skip_pending_nodes_and_end_run(const std::string& run_id,
                                                      const std::vector<std::string>& node_names,
                                                      const RunEnd& end) const override {
    return skip_step(run_id, node_names, end);
  }

  Result<bool> start_fan_out(const std::string& run_id, const std::string& parent_name, int32_t count,
                             const std::vector<WorkflowNode>& children) const override {
    for (const WorkflowNode& child : children) {
      if (child.run_id != run_id) {
        return fail(CoreError::other("fan-out child " + shown_text(child.node_name) + " names run " + named_text(child.run_id) +
                                     ", not its parent's run " + run_id));
      }
    }
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return false;
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    WorkflowStartFanOutCall call{.parent = keys_.node(run_id, parent_name),
                                 .run = keys_.run(run_id),
                                 .run_nodes = keys_.run_nodes(run_id),
                                 .children = {},
                                 .count = count,
                                 .values = {}};
    for (const WorkflowNode& child : children) {
      call.children.push_back(keys_.node(run_id, child.node_name));
      append_node_args(call.values, child);
    }
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    return done->integer() == 1;
  }

  Result<bool> link_node_job(const std::string& run_id, const std::string& node_name,
                             const std::string& job_id) const override {
    return node_script(run_id, node_name, WorkflowLinkJobCall{.node = keys_.node(run_id, node_name), .job_id = job_id});
  }

  Result<bool> start_node_compensation(const std::string& run_id, const std::string& node_name,
                                       const std::string& compensation_job_id,
                                       int64_t compensation_started_at) const override {
    return node_script(run_id, node_name,
                       WorkflowStartCompensationCall{.node = keys_.node(run_id, node_name),
                                                     .run = keys_.run(run_id),
                                                     .compensation_job_id = compensation_job_id,
                                                     .compensation_started_at = compensation_started_at});
  }

 private:
  // A connection of the store's pool for one operation.
  Result<RedisLease> work_connection() const {
    auto lease = storage_->acquire_connection();
    if (!lease) {
      return fail(CoreError::other("redis conn: " + lease.error().message())
                      .with_store_condition(lease.error().store_condition()));
    }
    return lease;
  }

  // Whether this store sees the run: an engine-made id and, on a store with
  // a namespace, a run hash carrying that namespace (read on a connection
  // of its own, given back before the operation takes its own).
  Result<bool> visible_run(const std::string& run_id) const {
    if (!is_workflow_run_id(run_id)) return false;
    auto hidden = run_hidden(run_id);
    if (!hidden) return fail(std::move(hidden.error()));
    return !*hidden;
  }

  Result<bool> run_hidden(const std::string& run_id) const {
    if (!is_workflow_run_id(run_id)) return true;
    if (!ns_) return false;
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto stored = conn->command({"HGET", keys_.run(run_id), "namespace"});
    if (!stored) return fail(redis_core_error(stored.error()));
    auto text = stored->as_opt_string();
    if (!text) return fail(redis_core_error(text.error()));
    return *text != ns_;
  }

  // The node-field script over one node: NodeNotFound when the run is not
  // seen or the node has no hash; nothing is written then.
  Result<void> set_node_fields(const std::string& run_id, const std::string& node_name,
                               std::vector<std::string> pairs) const {
    auto changed = node_script(run_id, node_name, WorkflowNodeSetCall{.node = keys_.node(run_id, node_name), .run = keys_.run(run_id), .fields = std::move(pairs)});
    if (!changed) return fail(std::move(changed.error()));
    if (!*changed) return fail(workflow_node_not_found(run_id, node_name));
    return {};
  }

  // A script over one node (the call names its keys); false for a run not
  // seen.
  template <class Call>
  Result<bool> node_script(const std::string& run_id, const std::string& node_name, Call call) const {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return false;
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    return done->integer() == 1;
  }

  // A run's nodes as the set names them, their hashes read in one
  // pipeline: the read of a run too large for one script step.
  Result<std::vector<WorkflowNode>> read_nodes_pipelined(RedisLease& conn, const std::string& run_id) const {
    auto names = conn.command({"SMEMBERS", keys_.run_nodes(run_id)});
    if (!names) return fail(redis_core_error(names.error()));
    std::vector<RedisCommand> reads;
    for (size_t i = 0; i < names->size(); ++i) reads.push_back({"HGETALL", keys_.node(run_id, names->at(i).text())});
    NumberedNodes out;
    if (reads.empty()) return std::vector<WorkflowNode>();
    auto replies = conn.pipeline(reads);
    if (!replies) return fail(redis_core_error(replies.error()));
    for (const RedisReply& reply : *replies) {
      if (auto bad = reply.check(); !bad) return fail(redis_core_error(bad.error()));
      if (auto added = add_node(reply, out); !added) return fail(std::move(added.error()));
    }
    return in_insertion_order(std::move(out));
  }

  // A run's nodes with their numbers in the run (none: a node an earlier
  // version wrote).
  using NumberedNodes = std::vector<std::pair<std::optional<int64_t>, WorkflowNode>>;

  // The node of one HGETALL answer appended to `out`; none for an empty
  // hash (a name whose hash is gone).
  static Result<void> add_node(const ReplyView& hash, NumberedNodes& out) {
    auto fields = hash_reply_to_fields(hash);
    if (!fields) return fail(std::move(fields.error()));
    auto node = read_node_fields(*fields);
    if (!node) return fail(std::move(node.error()));
    if (!*node) return {};
    std::optional<int64_t> position;
    if (auto at = fields->find("position"); at != fields->end()) {
      auto number = parse_hash_i64(at->second);
      if (!number) return fail(std::move(number.error()));
      position = *number;
    }
    out.emplace_back(position, std::move(**node));
    return {};
  }

  // The order of the SQL stores: by number, the nodes without one first in
  // the order of their (time-ordered) ids.
  static std::vector<WorkflowNode> in_insertion_order(NumberedNodes nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
      if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
      if (a.first && *a.first != *b.first) return *a.first < *b.first;
      return a.second.id < b.second.id;
    });
    std::vector<WorkflowNode> out;
    out.reserve(nodes.size());
    for (auto& [position, node] : nodes) out.push_back(std::move(node));
    return out;
  }

  WorkflowRunStateCall run_state_call(const std::string& run_id, WorkflowRunState state,
                                      const std::optional<std::string>& error) const {
    return {.run = keys_.run(run_id),
            .run_id = run_id,
            .state = std::string(run_state_text(state)),
            .error = error,
            .by_state_prefix = keys_.runs_by_state_prefix()};
  }

  // The run-state or finish script; false for a run not seen or not
  // written.
  template <class Call>
  Result<bool> run_state_write(const std::string& run_id, const Call& call) const {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return false;
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    return done->integer() == 1;
  }

  Result<NodesSkipped> skip_step(const std::string& run_id, const std::vector<std::string>& node_names,
                                 const std::optional<RunEnd>& end) const {
    auto visible = visible_run(run_id);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return NodesSkipped{};
    WorkflowSkipPendingCall call{.run = keys_.run(run_id),
                                 .nodes = {},
                                 .end_run = end.has_value(),
                                 .run_id = end ? run_id : std::string(),
                                 .by_state_prefix = end ? keys_.runs_by_state_prefix() : std::string(),
                                 .completed_at = end ? end->completed_at : 0,
                                 .error = end ? end->error : std::nullopt};
    call.nodes.reserve(node_names.size());
    for (const std::string& name : node_names) call.nodes.push_back(keys_.node(run_id, name));
    auto conn = work_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto done = eval_write(*storage_, *conn, call);
    if (!done) return fail(std::move(done.error()));
    NodesSkipped out{.skipped = done->at(0).integer(), .open_left = std::nullopt, .run_ended = std::nullopt};
    if (const int64_t open = done->at(1).integer(); open >= 0) out.open_left = open;
    if (const std::string_view ended = done->at(2).text(); !ended.empty()) out.run_ended = parse_run_state(ended);
    return out;
  }

  Result<std::optional<WorkflowDefinition>> read_definition(RedisLease& conn, const std::string& id) const {
    auto reply = conn.command({"HGETALL", keys_.definition(id)});
    if (!reply) return fail(redis_core_error(reply.error()));
    auto fields = hash_reply_to_fields(*reply);
    if (!fields) return fail(std::move(fields.error()));
    return read_definition_fields(*fields);
  }

  Result<std::optional<WorkflowRun>> run_from_reply(const ReplyView& reply) const {
    if (auto bad = reply.check(); !bad) return fail(redis_core_error(bad.error()));
    auto fields = hash_reply_to_fields(reply);
    if (!fields) return fail(std::move(fields.error()));
    return read_run_fields(*fields, ns_);
  }

  // The run of a hash reply when it exists, is seen here and is in `state`
  // (any state when none).
  Result<std::optional<WorkflowRun>> run_in_state(const ReplyView& reply,
                                                  const std::optional<WorkflowRunState>& state) const {
    auto run = run_from_reply(reply);
    if (!run || !*run || !state || (**run).state == *state) return run;
    return std::optional<WorkflowRun>();
  }

  // The indexes a listing walks, whose common runs it lists: the
  // namespace's own index on a store with a namespace (filled first when
  // an older build wrote runs since, redis_run_index.h), the state's and
  // the definition's (the name filter takes the highest version's runs),
  // or runs_all alone; none when the name has no definition.
  Result<std::optional<std::vector<std::string>>> indexes_of(RedisLease& conn, const WorkflowRunQuery& query) const {
    std::vector<std::string> out;
    if (query.definition_name) {
      auto top = conn.command({"ZREVRANGE", keys_.definitions_by_name(*query.definition_name), "0", "0"});
      if (!top) return fail(redis_core_error(top.error()));
      if (top->size() == 0) return std::optional<std::vector<std::string>>();
      out.push_back(keys_.runs_by_definition(top->at(0).text()));
    }
    if (query.state) out.push_back(keys_.runs_by_state(*query.state));
    if (ns_) {
      if (auto filled = fill_run_ns_index(*storage_, conn); !filled) return fail(std::move(filled.error()));
      out.insert(out.begin(), keys_.runs_by_ns(*ns_));
    }
    if (out.empty()) out.push_back(keys_.runs_all());
    return std::optional<std::vector<std::string>>(std::move(out));
  }

  // A page of `limit` runs (0 or less: to the end) after `skip` of them
  // or after `cursor`, in steps of runs_page.lua of at most kPageStepWork
  // index members and kPageStepBytes of hashes each, each step after the
  // last member of the one before. The members met whose hash is gone are
  // dropped from the namespace's index once the page is read.
  Result<std::vector<WorkflowRun>> read_page(RedisLease& conn, const std::vector<std::string>& indexes,
                                             const std::optional<WorkflowRunState>& state, int64_t skip,
                                             int64_t limit, const std::optional<WorkflowRunCursor>& cursor) const {
    std::vector<WorkflowRun> out;
    std::vector<std::string> gone;
    WorkflowRunsPageCall page{.indexes = indexes, .run_prefix = keys_.run(""),
                              .skip = std::clamp<int64_t>(skip, 0, kBeyondAnySet),
                              .want = limit > 0 ? std::min(limit, kBeyondAnySet) : kBeyondAnySet,
                              .bound = kPageStepBytes, .work = kPageStepWork,
                              .after_score = cursor ? format_i64_decimal(cursor->first) : std::string(),
                              .after_id = cursor ? cursor->second : std::string()};
    for (;;) {
      auto step = eval_call(conn, page);
      if (!step) return fail(redis_core_error(step.error()));
      if (!step->is_array() || step->size() != 6 || !step->at(3).is_array() || !step->at(5).is_array()) {
        return fail(CoreError::redis("unexpected reply: the run page answered no list"));
      }
      const ReplyView hashes = step->at(3);
      for (size_t i = 0; i < hashes.size(); ++i) {
        auto run = run_in_state(hashes.at(i), state);
        if (!run) return fail(std::move(run.error()));
        if (*run) out.push_back(std::move(**run));
      }
      for (size_t i = 0; i < step->at(5).size(); ++i) gone.emplace_back(step->at(5).at(i).text());
      page.want -= static_cast<int64_t>(hashes.size());
      if (step->at(0).integer() != 1 || page.want <= 0) break;
      page.after_score = std::string(step->at(1).text());
      page.after_id = std::string(step->at(2).text());
      page.skip = step->at(4).integer();
    }
    if (!gone.empty() && ns_) {
      const WorkflowRunIndexDropCall drop{.runs_all = keys_.runs_all(), .ns_indexed = keys_.runs_ns_indexed(),
                                          .ns_filled = keys_.runs_ns_filled(), .by_ns = keys_.runs_by_ns(*ns_),
                                          .run_prefix = keys_.run(""), .segment = namespace_segment(ns_),
                                          .ids = std::move(gone)};
      if (auto dropped = eval_write(*storage_, conn, drop); !dropped) return fail(std::move(dropped.error()));
    }
    return out;
  }

  // The runs of `ids` in order, read a pipeline at a time: missing and
  // unseen runs skipped, then the state filter, then `skip` kept runs
  // dropped; stops after `limit` (-1: no limit). A read error ends it with
  // no partial list.
  Result<std::vector<WorkflowRun>> read_runs_filtered(RedisLease& conn, const std::vector<std::string>& ids,
                                                      const std::optional<WorkflowRunState>& state, int64_t skip,
                                                      int64_t limit) const {
    std::vector<WorkflowRun> out;
    size_t at = 0;
    while (at < ids.size() && (limit < 0 || static_cast<int64_t>(out.size()) < limit)) {
      // A page no larger than what may still be kept, so that a short page
      // costs one exchange.
      int64_t want = limit < 0 ? kRunReadBatch : std::max<int64_t>(limit - static_cast<int64_t>(out.size()) + skip, 1);
      want = std::min<int64_t>({want, kRunReadBatch * 16, static_cast<int64_t>(ids.size() - at)});
      std::vector<RedisCommand> reads;
      for (int64_t i = 0; i < want; ++i) reads.push_back({"HGETALL", keys_.run(ids[at + static_cast<size_t>(i)])});
      at += static_cast<size_t>(want);
      auto replies = conn.pipeline(reads);
      if (!replies) return fail(redis_core_error(replies.error()));
      for (const RedisReply& reply : *replies) {
        auto run = run_in_state(reply, state);
        if (!run) return fail(std::move(run.error()));
        if (!*run) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
        out.push_back(std::move(**run));
      }
    }
    return out;
  }

  static std::vector<std::string> texts_of(const ReplyView& reply) {
    std::vector<std::string> out;
    out.reserve(reply.size());
    for (size_t i = 0; i < reply.size(); ++i) out.emplace_back(reply.at(i).text());
    return out;
  }

  std::shared_ptr<const RedisStorage> storage_;
  RedisWorkflowKeys keys_;
  OptText ns_;
};

}  // namespace

Result<std::shared_ptr<const WorkflowStore>> RedisStorage::open_workflow_store(std::shared_ptr<const Store> self,
                                                                               std::optional<std::string> ns) const {
  // The handle shares ownership of this store through `self`; building it
  // sends nothing.
  std::shared_ptr<const RedisStorage> storage(std::move(self), this);
  return std::shared_ptr<const WorkflowStore>(
      std::make_shared<RedisWorkflowStore>(std::move(storage), std::move(ns)));
}

}  // namespace tarvon

/*
 * Builds the statements for workflow definitions, runs and nodes as values and turns result rows
 * back into records; nothing here runs a statement. Single-table reads start in workflow_select,
 * updates of a run go through run_update, and node statements that name a run take their
 * conditions from node_terms. A namespace is tested on the run's own column for runs, but through
 * the owning run for nodes, which hold no namespace test of their own. Conditional changes carry
 * the expected old state in their WHERE, so a row that has moved on is simply not matched.
 */
#include "core/sql/catalog_workflow.h"

#include <utility>

#include "core/sql/predicates.h"
#include "core/sql/record_columns.h"

namespace tarvon::sql {

namespace {

namespace wd = col::workflow_definitions;
namespace r = col::workflow_runs;
namespace n = col::workflow_nodes;

// Joins the terms with AND. An empty list leaves the WHERE out altogether, so the statement then
// reads the whole table.
Select workflow_select(Table table, std::vector<Expr> columns, std::vector<Expr> terms) {
  Select s;
  s.from = table;
  s.columns = std::move(columns);
  if (!terms.empty()) s.where = and_chain(std::move(terms));
  return s;
}

// Lets a filter that may be absent be added without a branch at the call: an empty optional adds
// no term.
void add_if(std::vector<Expr>& terms, std::optional<Expr> term) {
  if (term) terms.push_back(std::move(*term));
}

// The node's run is one the scope sees.
std::optional<Expr> node_scope(const OptNs& ns) {
  // Without a namespace there is no test at all, so nodes of every run are visible.
  if (!ns) return std::nullopt;
  // The subquery refers to the outer node through run_id, so it can only stand in a statement over
  // workflow_nodes. A run whose namespace is NULL never equals the bound one and stays hidden from
  // a scoped caller.
  Select run = workflow_select(Table::workflow_runs, {fixed("1")}, {eq(r::id, n::run_id), eq(r::ns, Bind::text(*ns))});
  return exists(std::move(run));
}

// The run's definition has this name (any version).
Expr definition_named(const std::string& name) {
  // Tied to the outer run through definition_id, so it needs workflow_runs in the enclosing
  // statement. EXISTS keeps one row per run, where a join would need the definition in the FROM.
  return exists(workflow_select(Table::workflow_definitions, {fixed("1")},
                            {eq(wd::id, r::definition_id), eq(wd::name, Bind::text(name))}));
}

// Shared by both run listings, so that paging by offset and paging by cursor select the same runs
// for the same filter.
std::vector<Expr> run_filter_terms(const WorkflowRunFilter& filter, const OptNs& ns) {
  std::vector<Expr> terms;
  if (filter.definition_name) terms.push_back(definition_named(*filter.definition_name));
  if (filter.state) terms.push_back(eq(r::state, Bind::text(*filter.state)));
  add_if(terms, namespace_filter(r::ns, ns));
  return terms;
}

// The id breaks ties between runs created at the same time. workflow_runs_after_select compares
// its cursor with these two keys in this direction, so the two must change together.
const Ordering kNewestFirst = {{r::created_at, Direction::Desc}, {r::id, Direction::Desc}};

// A definition's row, read and written whole.
constexpr RecordField<WorkflowDefinitionRow> kDefinitionFields[] = {
    {"id", &WorkflowDefinitionRow::id},
    {"name", &WorkflowDefinitionRow::name},
    {"version", &WorkflowDefinitionRow::version},
    {"dag_data", &WorkflowDefinitionRow::dag_data, FieldKind::Bytes},
    {"step_metadata", &WorkflowDefinitionRow::step_metadata},
    {"created_at", &WorkflowDefinitionRow::created_at},
};
// The select list, the row reader and the insert of a definition all use this list, which keeps
// columns and fields in step.
constexpr TableColumns kDefinitionColumns = record_columns(Table::workflow_definitions, kDefinitionFields);

// The insert lists bind an empty value as NULL; a run's namespace (not a
// field of the record) follows created_at.
constexpr TableColumns kRunColumns = record_columns(Table::workflow_runs, workflow_run_fields);
// Differs from kRunColumns, the list for reading, by the extra namespace column, whose value
// workflow_run_insert has to supply.
constexpr TableColumns kRunInsert =
    with_nulls_bound(record_columns(Table::workflow_runs, workflow_run_fields, {}, "created_at", {"namespace"}));
constexpr TableColumns kNodeColumns = with_nulls_bound(record_columns(Table::workflow_nodes, workflow_node_fields));

}  // namespace

// ---- Definitions. ----

std::vector<Expr> workflow_definitions_select_columns() { return record_select_list(kDefinitionColumns); }

Result<WorkflowDefinitionRow> workflow_definition_row_from_row(const RowView& row) {
  return record_from_row(row, "workflow definition", kDefinitionFields, kDefinitionColumns);
}

// With versions 1, 2 and 3 stored and no version given, the descending order and the limit of 1
// pick version 3. A given version is matched exactly and needs no order.
Select workflow_definition_by_name_select(const std::string& name, std::optional<int32_t> version) {
  std::vector<Expr> terms{eq(wd::name, Bind::text(name))};
  if (version) terms.push_back(eq(wd::version, Bind::int32(*version)));
  Select s = workflow_select(Table::workflow_definitions, workflow_definitions_select_columns(), std::move(terms));
  if (!version) s.order_by = {{wd::version, Direction::Desc}};
  s.limit = 1;
  return s;
}

Select workflow_definition_by_id_select(const std::string& id) {
  Select s = workflow_select(Table::workflow_definitions, workflow_definitions_select_columns(),
                         {eq(wd::id, Bind::text(id))});
  s.limit = 1;
  return s;
}

Insert workflow_definition_insert(const WorkflowDefinitionRow& row) {
  Insert s;
  s.table = Table::workflow_definitions;
  s.rows.push_back(record_insert_values(row, kDefinitionFields, kDefinitionColumns));
  return s;
}

// ---- Runs. ----

std::vector<Expr> workflow_runs_select_columns() { return record_select_list(kRunColumns); }

Result<WorkflowRunRow> workflow_run_row_from_row(const RowView& row) {
  return record_from_row(row, "workflow run", workflow_run_fields, kRunColumns);
}

Select workflow_run_by_id_select(const std::string& id, const OptNs& ns) {
  std::vector<Expr> terms{eq(r::id, Bind::text(id))};
  add_if(terms, namespace_filter(r::ns, ns));
  Select s = workflow_select(Table::workflow_runs, workflow_runs_select_columns(), std::move(terms));
  s.limit = 1;
  return s;
}

// Selects a constant instead of the record, for callers that only need to know whether the run
// exists within the scope: one row if so, none otherwise.
Select workflow_run_seen_select(const std::string& id, const OptNs& ns) {
  std::vector<Expr> terms{eq(r::id, Bind::text(id))};
  add_if(terms, namespace_filter(r::ns, ns));
  Select s = workflow_select(Table::workflow_runs, {fixed("1")}, std::move(terms));
  s.limit = 1;
  return s;
}

Select workflow_runs_page_select(const WorkflowRunFilter& filter, const OptNs& ns, int64_t limit, int64_t offset) {
  Select s = workflow_select(Table::workflow_runs, workflow_runs_select_columns(), run_filter_terms(filter, ns));
  s.order_by = kNewestFirst;
  s.limit = limit;
  s.offset = offset;
  return s;
}

// Continues after the last run of the previous page. The place is fixed by that run's values and
// not by a row count, so runs created in the meantime do not shift it.
Select workflow_runs_after_select(const WorkflowRunFilter& filter, const OptNs& ns, int64_t limit,
                                  const std::optional<std::pair<int64_t, std::string>>& cursor) {
  std::vector<Expr> terms = run_filter_terms(filter, ns);
  if (cursor) {
    // Keeps the runs strictly behind the cursor in newest-first order. For the cursor (500, "b")
    // that is any run created before 500, and of those created at 500 the ones with an id below
    // "b"; the cursor's own run is left out.
    terms.push_back(or_(lt(r::created_at, Bind::int64(cursor->first)),
                        and_(eq(r::created_at, Bind::int64(cursor->first)), lt(r::id, Bind::text(cursor->second)))));
  }
  Select s = workflow_select(Table::workflow_runs, workflow_runs_select_columns(), std::move(terms));
  s.order_by = kNewestFirst;
  s.limit = limit;
  return s;
}

// Sets neither an order nor a limit: all direct children come back, in the database's order.
Select workflow_child_runs_select(const std::string& parent_run_id, const OptNs& ns) {
  std::vector<Expr> terms{eq(r::parent_run_id, Bind::text(parent_run_id))};
  add_if(terms, namespace_filter(r::ns, ns));
  return workflow_select(Table::workflow_runs, workflow_runs_select_columns(), std::move(terms));
}

Insert workflow_run_insert(const WorkflowRunRow& row, const OptNs& ns) {
  Insert s;
  s.table = Table::workflow_runs;
  // The record has no namespace field, so ns is passed beside it as a span of one value, for the
  // one extra column of kRunInsert.
  s.rows.push_back(record_insert_values(row, workflow_run_fields, kRunInsert, std::span(&ns, 1)));
  return s;
}

namespace {

// The common form of the run updates: the id, then the namespace test if there is one, then the
// extra conditions. A run outside the scope is not matched, so the update changes no row and
// raises no error.
Update run_update(const std::string& id, const OptNs& ns, std::vector<Assignment> set, std::vector<Expr> extra) {
  std::vector<Expr> terms{eq(r::id, Bind::text(id))};
  add_if(terms, namespace_filter(r::ns, ns));
  for (Expr& e : extra) terms.push_back(std::move(e));
  Update u;
  u.table = Table::workflow_runs;
  u.set = std::move(set);
  u.where = and_chain(std::move(terms));
  return u;
}

}  // namespace

// Writes the error along with the state each time; without an error the column is set to NULL,
// which clears an earlier text.
Update workflow_run_state_update(const std::string& id, const OptNs& ns, const std::string& state,
                                 const std::optional<std::string>& error) {
  return run_update(id, ns, {set_text(r::state, state), set_opt_text(r::error, error)}, {});
}

Update workflow_run_completed_at_update(const std::string& id, const OptNs& ns, int64_t completed_at) {
  return run_update(id, ns, {set_int64(r::completed_at, completed_at)}, {});
}

Update workflow_run_finish_update(const std::string& id, const OptNs& ns, const std::string& state,
                                  const std::optional<std::string>& error, int64_t completed_at,
                                  std::vector<std::string> from) {
  // The state is tested and replaced in one statement, so of two finishers only the first takes
  // effect, provided that from leaves out the finished states. State, error and completion time
  // change together or not at all.
  return run_update(id, ns,
                    {set_text(r::state, state), set_opt_text(r::error, error), set_int64(r::completed_at, completed_at)},
                    {in_list(r::state, std::move(from))});
}

// ---- A run's counts. ----

Update workflow_run_counts_start(const std::string& id) {
  // Addresses the run by id alone, without a namespace test, as workflow_run_counts_update does.
  return run_update(id, std::nullopt,
                    {set_int64(r::open_nodes, 0), set_int64(r::failed_nodes, 0), set_int64(r::node_seq, 0)}, {});
}

// The arguments are differences, not new totals: an open of -1 turns 5 into 4, and 0 leaves a
// count as it is.
Update workflow_run_counts_update(const std::string& id, int64_t open, int64_t failed, int64_t seq) {
  // The database adds to the value in the row, so no earlier read is needed and changes made one
  // after the other add up. A NULL count would stay NULL under the addition, so
  // workflow_run_counts_start has to come first.
  auto moved = [](Column c, int64_t delta) { return Assignment{c, add(ref(c), param(Bind::int64(delta))), false}; };
  return run_update(id, std::nullopt,
                    {moved(r::open_nodes, open), moved(r::failed_nodes, failed), moved(r::node_seq, seq)}, {});
}

Select workflow_run_state_held_select(const std::string& id) {
  Select s = workflow_select(Table::workflow_runs, {ref(r::state)}, {eq(r::id, Bind::text(id))});
  s.limit = 1;
  // On PostgreSQL the row stays locked until the transaction ends, so the state read here still
  // holds for the writes that follow in the same transaction.
  s.lock = RowLock::ForUpdate;
  return s;
}

// Reads the counts without a lock, so another transaction may move them right after.
Select workflow_run_counts_select(const std::string& id) {
  Select s = workflow_select(Table::workflow_runs, {ref(r::open_nodes), ref(r::failed_nodes), ref(r::node_seq)},
                             {eq(r::id, Bind::text(id))});
  s.limit = 1;
  return s;
}

// ---- Nodes. ----

std::vector<Expr> workflow_nodes_select_columns() { return record_select_list(kNodeColumns); }

Result<WorkflowNodeRow> workflow_node_row_from_row(const RowView& row) {
  return record_from_row(row, "workflow node", workflow_node_fields, kNodeColumns);
}

namespace {

// Orders the conditions as run id, the caller's own terms, then the scope test, and so fixes the
// order of the binds for the node statements built on it.
std::vector<Expr> node_terms(const std::string& run_id, const OptNs& ns, std::vector<Expr> more) {
  std::vector<Expr> terms{eq(n::run_id, Bind::text(run_id))};
  for (Expr& e : more) terms.push_back(std::move(e));
  add_if(terms, node_scope(ns));
  return terms;
}

}  // namespace

Select workflow_node_select(const std::string& run_id, const std::string& node_name, const OptNs& ns) {
  Select s = workflow_select(Table::workflow_nodes, workflow_nodes_select_columns(),
                         node_terms(run_id, ns, {eq(n::node_name, Bind::text(node_name))}));
  s.limit = 1;
  return s;
}

// Insertion order; nodes of an earlier version carry no number and come
// first, in the order of their (time-ordered) ids.
const Ordering kInsertionOrder = {{n::position, Direction::Asc, false, Nulls::First}, {n::id, Direction::Asc}};

// An unknown run and a run outside the scope both give an empty list; the statement does not tell
// them apart.
Select workflow_run_nodes_select(const std::string& run_id, const OptNs& ns) {
  Select s = workflow_select(Table::workflow_nodes, workflow_nodes_select_columns(), node_terms(run_id, ns, {}));
  s.order_by = kInsertionOrder;
  return s;
}

Select workflow_nodes_prefix_select(const std::string& run_id, const std::string& prefix, const OptNs& ns) {
  Select s = workflow_select(Table::workflow_nodes, workflow_nodes_select_columns(),
                             node_terms(run_id, ns, {starts_with(n::node_name, Bind::text(prefix))}));
  s.order_by = kInsertionOrder;
  return s;
}

// Lists nodes across runs, page by page: open nodes that have a job, in runs that are still
// running. Only the names and the job id are read, not the whole node.
Select workflow_open_nodes_of_running_select(const OptNs& ns, int64_t limit,
                                            const std::optional<std::pair<std::string, std::string>>& cursor) {
  std::vector<Expr> terms{eq(r::state, Bind::text(std::string(run_state_text(WorkflowRunState::Running))))};
  // Tested unindexed, so that the planner walks the running runs (the state
  // index) and never a namespace's whole history of runs.
  if (ns) terms.push_back(compare(fixed("(\"workflow_runs\".\"namespace\" || '')"), CmpOp::Eq, param(Bind::text(*ns))));
  terms.push_back(in_list(n::status, std::vector<std::string>{"pending", "running", "waiting_approval"}));
  terms.push_back(is_not_null(n::job_id));
  if (cursor) {
    // Resumes strictly after the given run id and node name, in the order set below. After ("r1",
    // "b") come the nodes of r1 with names above "b", then those of runs with ids above "r1".
    terms.push_back(or_(gt(r::id, Bind::text(cursor->first)),
                        and_(eq(r::id, Bind::text(cursor->first)), gt(n::node_name, Bind::text(cursor->second)))));
  }
  Select s;
  s.columns = {ref(n::run_id), ref(n::node_name), ref(n::job_id)};
  // Runs and nodes are joined here because the conditions and the sort keys need columns of both;
  // the namespace is therefore tested on the joined run and not through node_scope.
  s.join = Join{Table::workflow_runs, Table::workflow_nodes, eq(n::run_id, r::id)};
  s.where = and_chain(std::move(terms));
  s.order_by = {{r::id, Direction::Asc}, {n::node_name, Direction::Asc}};
  s.limit = limit;
  return s;
}

Select workflow_node_status_select(const std::string& run_id, const std::string& node_name, const OptNs& ns) {
  Select s = workflow_select(Table::workflow_nodes, {ref(n::status)},
                             node_terms(run_id, ns, {eq(n::node_name, Bind::text(node_name))}));
  s.limit = 1;
  // Locks the node's row only: on PostgreSQL the lock does not reach into the EXISTS subquery of
  // the scope test, so the run's row stays free.
  s.lock = RowLock::ForUpdate;
  return s;
}

// Counts nodes, not list entries: a name given twice in names does not count its node twice.
Select workflow_nodes_named_count_select(const std::string& run_id, std::vector<std::string> names,
                                         const OptNs& ns) {
  return workflow_select(Table::workflow_nodes, {count_star()},
                     node_terms(run_id, ns, {in_list(n::node_name, std::move(names))}));
}

Insert workflow_node_insert(const WorkflowNodeRow& row, std::optional<int64_t> position) {
  Insert s;
  s.table = Table::workflow_nodes;
  s.rows.push_back(record_insert_values(row, workflow_node_fields, kNodeColumns));
  // The position is not a field of the record, so it is appended after the record's values.
  // Without one NULL is bound, and kInsertionOrder sorts that node ahead of the numbered ones.
  s.rows.back().push_back(InsertValue{n::position, Bind::int64_or_null(position), false});
  return s;
}

// Applies a change only if the node still meets its conditions. Test and write are one statement,
// so a caller can tell from the number of changed rows whether its change took effect.
Update workflow_node_update(const std::string& run_id, const std::string& node_name, const OptNs& ns,
                            WorkflowNodeChange change) {
  std::vector<Expr> more{eq(n::node_name, Bind::text(node_name))};
  if (change.from) {
    // not_from turns the list around: with from {"pending"} only a pending node changes, and with
    // not_from set any node but a pending one. Without from the flag has no effect.
    more.push_back(change.not_from ? not_in_list(n::status, std::move(*change.from))
                                   : in_list(n::status, std::move(*change.from)));
  }
  // Lets a job be recorded only while none is set, so a second attempt matches no row; the fan-out
  // test below works the same way on fan_out_count.
  if (change.only_without_job) more.push_back(is_null(n::job_id));
  if (change.only_without_fan_out) more.push_back(is_null(n::fan_out_count));
  Update u;
  u.table = Table::workflow_nodes;
  u.set = std::move(change.set);
  // The scope test comes last so that the binds of the node's own terms
  // stay in one place whatever the scope.
  u.where = and_chain(node_terms(run_id, ns, std::move(more)));
  return u;
}

Update workflow_nodes_skip_pending_update(const std::string& run_id, std::vector<std::string> names, const OptNs& ns) {
  Update u;
  u.table = Table::workflow_nodes;
  u.set = {set_text(n::status, "skipped")};
  // The pending test keeps a listed node that has already started or ended as it is.
  u.where = and_chain(node_terms(run_id, ns, {in_list(n::node_name, std::move(names)), eq(n::status, Bind::text("pending"))}));
  return u;
}

// ---- Undoing a submission. ----

Delete workflow_run_nodes_delete(const std::string& run_id, const OptNs& ns) {
  // With a namespace this has to run before workflow_run_delete: the scope test looks for the
  // run's row, and once that is gone no node matches and they all stay behind.
  Delete d;
  d.table = Table::workflow_nodes;
  d.where = and_chain(node_terms(run_id, ns, {}));
  return d;
}

Delete workflow_run_delete(const std::string& id, const OptNs& ns) {
  std::vector<Expr> terms{eq(r::id, Bind::text(id))};
  add_if(terms, namespace_filter(r::ns, ns));
  Delete d;
  d.table = Table::workflow_runs;
  d.where = and_chain(std::move(terms));
  return d;
}

// Deletes the definition only if no run of any namespace refers to it; otherwise the statement
// matches nothing and the definition stays.
Delete workflow_unused_definition_delete(const std::string& id) {
  Delete d;
  d.table = Table::workflow_definitions;
  d.where = and_chain({eq(wd::id, Bind::text(id)),
                       not_(exists(workflow_select(Table::workflow_runs, {fixed("1")}, {eq(r::definition_id, wd::id)})))});
  return d;
}

// These setters pass the value as a bound parameter and never as part of the SQL text.
Assignment set_text(Column c, const std::string& v) { return Assignment{c, param(Bind::text(v)), false}; }
Assignment set_opt_text(Column c, const std::optional<std::string>& v) {
  // A missing value is written as NULL; it does not leave the column unchanged.
  return Assignment{c, param(Bind::text_or_null(v)), false};
}
Assignment set_int64(Column c, int64_t v) { return Assignment{c, param(Bind::int64(v)), false}; }
Assignment set_int32(Column c, int32_t v) { return Assignment{c, param(Bind::int32(v)), false}; }

}  // namespace tarvon::sql

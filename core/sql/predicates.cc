/*
 * Builds the conditions that decide which rows a query may touch: namespace scope, ownership of a
 * worker entry, the claim tests and the continuation of a page. Small helpers hold the shared
 * rules, and the functions per table only supply the columns. Where SQLite and PostgreSQL need
 * different text to use or avoid an index, both forms are built and joined in one expression. The
 * order in which terms are combined also fixes the order of the bound values, so swapping two
 * terms changes the binds.
 */
#include "core/sql/predicates.h"

#include "core/records/job.h"

namespace tarvon::sql {

namespace {

// Both comparisons are strict, so the cursor's own row is not returned again. For (1000, "b") the
// rows (999, "z") and (1000, "a") pass, while (1000, "b") and (1000, "c") do not. The key is bound
// twice, once for each branch.
Expr keyset_after(Column key, Column id_column, int64_t key_value, const std::string& id) {
  return or_(lt(key, Bind::int64(key_value)),
             and_(eq(key, Bind::int64(key_value)), lt(id_column, Bind::text(id))));
}

}  // namespace

Expr jobs_id_column() { return ref(col::jobs::id); }
Expr jobs_status_column() { return ref(col::jobs::status); }
Expr jobs_created_at_column() { return ref(col::jobs::created_at); }
Expr jobs_topic_column() { return ref(col::jobs::topic); }
Expr jobs_subscription_name_column() { return ref(col::jobs::subscription_name); }

Expr namespace_scope(Column column, const std::optional<std::string>& ns) {
  // Equality with NULL is never true in SQL, so the default scope needs IS NULL. An empty string
  // counts as a given namespace and is compared as ''.
  return ns ? eq(column, Bind::text(*ns)) : is_null(column);
}

Expr workers_key_predicate(const std::string& worker_id, const std::optional<std::string>& ns) {
  return and_(eq(col::workers::worker_id, Bind::text(worker_id)), namespace_scope(col::workers::ns, ns));
}

Expr workers_own_predicate(const std::string& worker_id, const std::optional<std::string>& ns,
                           const WorkerProcess& process) {
  return and_(workers_key_predicate(worker_id, ns), workers_run_predicate(process));
}

Expr workers_run_predicate(const WorkerProcess& process) {
  namespace w = col::workers;
  // Testing run_token IS NULL here would match entries that merely lack a token; a constant false
  // matches nothing and binds nothing.
  if (!process.token) return fixed("(1 = 0)");
  Expr identity =
      process.identity ? eq(w::process_identity, Bind::text(*process.identity)) : is_null(w::process_identity);
  return and_(eq(w::run_token, Bind::text(*process.token)), std::move(identity));
}

Expr jobs_namespace_scope_predicate(const std::optional<std::string>& ns) { return namespace_scope(col::jobs::ns, ns); }

Expr archived_jobs_namespace_scope_predicate(const std::optional<std::string>& ns) {
  return namespace_scope(col::archived_jobs::ns, ns);
}

Expr jobs_status_unindexed_predicate(int32_t status) {
  // The zero is written into the SQL, not bound, so the status remains the only bound value.
  return compare(add(ref(col::jobs::status), fixed("0")), CmpOp::Eq, param(Bind::int32(status)));
}

std::optional<Expr> jobs_namespace_unindexed_filter(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  // per_dialect takes the SQLite form first and the PostgreSQL form second. For the namespace "a"
  // the first compares the column with 'a', the second compares the key with '+a'.
  return per_dialect(eq(col::jobs::ns, Bind::text(*ns)),
                     compare(fixed("COALESCE('+' || \"jobs\".\"namespace\", '')"), CmpOp::Eq,
                             param(Bind::text(jobs_claim_scope_key(*ns)))));
}

Expr jobs_claim_pending_predicate() {
  // The PostgreSQL text below spells the status as a literal 0, which does not follow the enum;
  // renumbering Pending stops the build here instead of making claims look for another status.
  static_assert(static_cast<int32_t>(JobStatus::Pending) == 0, "the claim indexes' condition writes pending as 0");
  return per_dialect(eq(col::jobs::status, Bind::int32(static_cast<int32_t>(JobStatus::Pending))),
                     fixed("(\"jobs\".\"status\" = 0)"));
}

Expr jobs_claim_scope_predicate(const std::optional<std::string>& ns) {
  // The index expression of migration 0034, as PostgreSQL must find it.
  Expr key = fixed("COALESCE('+' || \"jobs\".\"namespace\", '')");
  // The namespace "tenant" compares with '+tenant' and the empty namespace with '+'. The default
  // scope compares with a literal '' and binds nothing, so the number of binds depends on ns.
  Expr postgres = ns ? compare(key, CmpOp::Eq, param(Bind::text(jobs_claim_scope_key(*ns))))
                     : compare(key, CmpOp::Eq, fixed("''"));
  return per_dialect(jobs_namespace_scope_predicate(ns), std::move(postgres));
}

std::string jobs_claim_scope_key(const std::string& ns) { return "+" + ns; }

// Returns no expression instead of an always-true one, so callers must check the result before
// adding it.
std::optional<Expr> namespace_filter(Column column, const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return eq(column, Bind::text(*ns));
}

Expr jobs_keyset_after_predicate(int64_t created_at, const std::string& id) {
  return keyset_after(col::jobs::created_at, col::jobs::id, created_at, id);
}

Expr archived_jobs_keyset_after_predicate(int64_t created_at, const std::string& id) {
  return keyset_after(col::archived_jobs::created_at, col::archived_jobs::id, created_at, id);
}

// Here the key is completed_at, so the cursor has to come from a listing in
// archived_jobs_completed_at_id_desc_order; a created_at value would fit the type but start the
// page at the wrong place.
Expr archived_jobs_completed_keyset_after_predicate(int64_t completed_at, const std::string& id) {
  return keyset_after(col::archived_jobs::completed_at, col::archived_jobs::id, completed_at, id);
}

}  // namespace tarvon::sql

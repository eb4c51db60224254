#include "core/storage/sqlstore/purge_batches.h"

#include <utility>
#include <vector>

#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/sql/catalog_jobs_aux.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_records.h"
#include "core/sql/delete_statements.h"

namespace tarvon {
namespace {

using Ids = std::vector<std::string>;

// How a member removes the rows it selected.
enum class Removal : uint8_t { ById, Cascade, CascadeWithRecords };

struct MemberPlan {
  sql::Select select_ids;
  Removal removal = Removal::ById;
  sql::Statement (*delete_by_ids)(Ids) = nullptr;
};

// The table: each member's selection and removal.
MemberPlan plan(PurgeMember m, const PurgeBatchArgs& a) {
  switch (m) {
    case PurgeMember::AuditLog:
      return {sql::audit_log_expired_ids_select(a.ns.value_or(""), a.instant, a.access), Removal::ById,
              sql::audit_log_by_ids_delete};
    case PurgeMember::Dead:
      return {sql::dead_letter_purge_ids_select(a.instant, a.ns), Removal::ById, sql::dead_letter_by_ids_delete};
    case PurgeMember::TrimDead:
      return {sql::dead_letter_trim_ids_select(a.ns, a.rows), Removal::ById, sql::dead_letter_by_ids_delete};
    case PurgeMember::DeadBefore:
      return {sql::dead_letter_purge_before_ids_select(a.instant), Removal::ById, sql::dead_letter_by_ids_delete};
    case PurgeMember::ExpiredDead:
      return {sql::dead_letter_purge_expired_ids_select(a.instant), Removal::ById, sql::dead_letter_by_ids_delete};
    case PurgeMember::TaskLogs:
      return {sql::task_logs_purge_ids_select(a.instant), Removal::ById, sql::task_logs_by_ids_delete};
    case PurgeMember::Metrics:
      return {sql::task_metrics_before_ids_select(a.instant), Removal::ById, sql::task_metrics_by_ids_delete};
    case PurgeMember::Completed:
      return {sql::archived_jobs_completed_before_ids_select(a.instant), Removal::CascadeWithRecords};
    case PurgeMember::JobErrors:
      return {sql::job_errors_before_ids_select(a.instant), Removal::ById, sql::job_errors_by_ids_delete};
    case PurgeMember::TrimArchived:
      return {sql::archived_jobs_trim_ids_select(a.ns, a.rows), Removal::Cascade};
    case PurgeMember::ArchivedBefore:
      return {sql::archived_jobs_before_ids_select(a.instant), Removal::Cascade};
    case PurgeMember::ExpiredArchived:
      return {sql::archived_jobs_expired_ids_select(a.instant), Removal::Cascade};
  }
  return {sql::dead_letter_purge_ids_select(a.instant, a.ns), Removal::ById, sql::dead_letter_by_ids_delete};
}

Result<void> exec_all(SqlSession& s, const std::vector<sql::Statement>& statements) {
  for (const sql::Statement& st : statements) {
    if (auto r = sqlstore::exec(s, st); !r) return fail(std::move(r.error()));
  }
  return {};
}

// The archived jobs `ids` with their dependent rows; child tables in lists
// of at most kSqliteIdChunk ids, so the dependency delete (which binds its
// list twice) stays within SQLite's bind limit. A job still blocked on one
// of them (one that ended without completing) waits on a job the store no
// longer knows, which counts as complete: it is released.
Result<uint64_t> delete_archived_cascade(SqlSession& s, const Ids& ids, bool with_records) {
  if (ids.empty()) return 0;
  const auto chunks = sql::id_chunks(ids);
  auto waiting = SqlStore::dependents_of(s, ids);
  if (!waiting) return fail(std::move(waiting.error()));
  for (const Ids& chunk : chunks) {
    auto r = exec_all(s, {sql::job_dependencies_by_job_ids_delete(chunk), sql::replay_history_by_job_ids_delete(chunk)});
    if (!r) return fail(std::move(r.error()));
  }
  if (with_records) {
    for (const Ids& chunk : chunks) {
      auto r = exec_all(s, {sql::job_errors_by_job_ids_delete(chunk), sql::task_logs_by_job_ids_delete(chunk),
                            sql::task_metrics_by_job_ids_delete(chunk)});
      if (!r) return fail(std::move(r.error()));
    }
  }
  auto deleted = sqlstore::exec(s, sql::archived_jobs_by_ids_delete(ids));
  if (!deleted) return fail(std::move(deleted.error()));
  if (!waiting->empty()) {
    if (auto r = SqlStore::release_ready(s, *waiting); !r) return fail(std::move(r.error()));
  }
  return static_cast<uint64_t>(*deleted);
}

}  // namespace

Result<uint64_t> run_purge_batch(SqlSession& session, PurgeMember member, const PurgeBatchArgs& args) {
  MemberPlan p = plan(member, args);
  auto ids = sqlstore::query_texts(session, p.select_ids);
  if (!ids) return fail(std::move(ids.error()));
  if (p.removal != Removal::ById) {
    return delete_archived_cascade(session, *ids, p.removal == Removal::CascadeWithRecords);
  }
  // An empty list renders as a constant false: the delete runs and removes
  // nothing.
  auto deleted = sqlstore::exec(session, p.delete_by_ids(std::move(*ids)));
  if (!deleted) return fail(std::move(deleted.error()));
  return static_cast<uint64_t>(*deleted);
}

}  // namespace tarvon

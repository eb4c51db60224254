// Periodic-task schedules on a SQL store: one periodic_tasks row per (namespace,
// name). The cron expression is the callers' business: they compute
// next_run and pass it in; the store keeps it and compares it with now.
//
// Every operation but the due listing scopes its namespace exactly (absent:
// the default scope only); the due listing filters by it when given and
// otherwise sees every namespace, for a maintenance tick without one.
#include <string>
#include <utility>
#include <vector>

#include "core/base/text_forms.h"
#include "core/sql/catalog_periodic.h"
#include "core/sql/catalog_records_rows.h"
#include "core/sql/changesets.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

Result<int64_t> run_one(const SqlStore& store, const sql::Statement& statement) {
  return store.with_connection([&](SqlSession& c) { return sqlstore::exec(c, statement); });
}

Result<std::vector<PeriodicEntry>> read_entries(const SqlStore& store, const sql::Select& select) {
  return store.with_connection(
      [&](SqlSession& c) { return sqlstore::select_rows<PeriodicEntry>(c, select, sql::periodic_entry_from_row); });
}

}  // namespace

Result<void> SqlStore::upsert_periodic_task_tx(SqlSession& c, const std::optional<std::string>& ns,
                                                    const PeriodicRegistration& reg) {
  if (auto open = c.require_transaction("upsert_periodic_task_tx"); !open) return fail(std::move(open.error()));
  // next_run is replaced only when the stored cron expression or time zone
  // differs from the registration's; enabled and last_run are never touched,
  // so a paused schedule stays paused when a worker registers it again.
  PeriodicEntry row = periodic_entry_of(reg);
  row.ns = ns;
  auto updated = sqlstore::exec(c, sql::periodic_tasks_upsert_update(row));
  if (!updated) return fail(std::move(updated.error()));
  if (*updated > 0) return {};
  auto inserted = sqlstore::exec(c, sql::periodic_tasks_insert(row));
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<void> SqlStore::upsert_periodic_task(const PeriodicRegistration& reg) const {
  return with_immediate_transaction([&](SqlSession& c) { return upsert_periodic_task_tx(c, reg.ns, reg); });
}

Result<void> SqlStore::register_periodic(const PeriodicRegistration& reg) const {
  if (reg.kwargs) {
    return fail(CoreError::config("periodic task " + shown_text(reg.name) +
                                  ": kwargs is reserved; fold keyword arguments into args"));
  }
  auto first = upsert_periodic_task(reg);
  // Two processes registering the same new schedule race to insert it; the
  // loser's second run finds the row and takes the update path.
  if (!first && first.error().is_unique_violation()) return upsert_periodic_task(reg);
  return first;
}

Result<std::vector<PeriodicEntry>> SqlStore::list_periodic(const std::optional<std::string>& ns) const {
  return read_entries(*this, sql::periodic_tasks_list_select(ns));
}

Result<bool> SqlStore::delete_periodic(const std::string& name, const std::optional<std::string>& ns) const {
  auto deleted = run_one(*this, sql::periodic_tasks_delete(name, ns));
  if (!deleted) return fail(std::move(deleted.error()));
  return *deleted > 0;
}

Result<std::vector<PeriodicEntry>> SqlStore::list_due_periodic(int64_t now,
                                                                    const std::optional<std::string>& ns) const {
  return read_entries(*this, sql::periodic_tasks_due_select(now, ns));
}

Result<bool> SqlStore::set_periodic_enabled(const std::string& name, bool enabled,
                                                 const std::optional<std::string>& ns) const {
  auto changed = run_one(*this, sql::periodic_tasks_enabled_update(name, ns, enabled));
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<void> SqlStore::update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                                int64_t next_run, const std::optional<std::string>& ns) const {
  auto changed = run_one(*this, sql::periodic_tasks_schedule_update(name, ns, fired_run, last_run, next_run));
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

}  // namespace tarvon

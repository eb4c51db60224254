// Migration 0035: a worker is named by its id and its namespace.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {
namespace {

using namespace column_types;

// Every column of workers as the earlier migrations left it, in order.
constexpr std::string_view kWorkerColumns[] = {
    "worker_id", "last_heartbeat", "queues",   "status", "tags",        "resources",           "resource_health",
    "threads",   "started_at",     "hostname", "pid",    "pool_type",   "sdk",                 "sdk_version",
    "registry_fingerprint", "namespace"};

std::string column_list() {
  std::string list;
  for (std::string_view c : kWorkerColumns) {
    if (!list.empty()) list += ", ";
    list += quote_ident(c);
  }
  return list;
}

}  // namespace

// workers was keyed by worker_id alone, so the workers of two namespaces
// under one id (a host name used as the id) shared one row: one's beats
// kept the other's entry alive after it died, and a drain asked through one
// namespace stopped the other. The table is rebuilt without that primary
// key, every row kept, and a unique index over the id and the namespace
// takes its place, written as the other namespaced identities are
// ((namespace IS NULL) and COALESCE(namespace, '') tell the default scope
// from the namespace ''), the id first so that every lookup of one worker
// seeks it. The rebuild drops the table's index and, on PostgreSQL, its
// storage setting; both are written again.
Statements up_0035_worker_identity(SqlDialect d) {
  TableDef interim{"workers_ns",
                   {
                       not_null("worker_id", kText),
                       not_null("last_heartbeat", kBig),
                       not_null("queues", kText, Literal::text("default")),
                       not_null("status", kText, Literal::text("active")),
                       nullable("tags", kText),
                       nullable("resources", kText),
                       nullable("resource_health", kText),
                       not_null("threads", kInt, Literal::integer(0)),
                       nullable("started_at", kBig),
                       nullable("hostname", kText),
                       nullable("pid", kInt),
                       nullable("pool_type", kText),
                       nullable("sdk", kText),
                       nullable("sdk_version", kText),
                       nullable("registry_fingerprint", kText),
                       nullable("namespace", kText),
                   },
                   {}};
  const std::string columns = column_list();
  Statements out = {
      table_statement(interim, d),
      {"INSERT INTO \"workers_ns\" (" + columns + ") SELECT " + columns + " FROM \"workers\"", StatementKind::Plain},
      drop_table_statement("workers"),
      {"ALTER TABLE \"workers_ns\" RENAME TO \"workers\"", StatementKind::Plain},
      fixed_statement("CREATE UNIQUE INDEX IF NOT EXISTS idx_workers_identity ON workers (worker_id, (namespace IS "
                      "NULL), COALESCE(namespace, ''))"),
      index_statement({"idx_workers_last_heartbeat", "workers", {{"last_heartbeat"}}, false, ""}),
  };
  if (d == SqlDialect::Postgres) out.push_back(fixed_statement("ALTER TABLE workers SET (fillfactor = 70)"));
  return out;
}

}  // namespace tarvon

// The maintenance statements over dead_letter: retention id batches (by age
// and by each entry's own result lifetime), the per-namespace row cap, the
// dry-run counts and the administrative deletes.
//
// One batch is the id select followed, in the same transaction, by
// dead_letter_delete_by_ids with exactly the ids it returned; a batch whose
// select finds nothing sends no delete. Retention comparisons are strict
// (an entry whose failed_at equals the cutoff stays). The retention passes
// have no namespace term; the row cap uses the exact scope, so a trim of
// the default scope touches only entries whose namespace is NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/list_predicates.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// The qualified id alone.
std::vector<Expr> dead_letter_id_selection();
// (failed_at + result_ttl_ms): the instant an entry's own lifetime ends.
Expr dead_letter_expiry();

// purge_dead: entries failed before `cutoff_ms`, of one namespace when
// given. Binds: cutoff, [namespace], 500.
Select dead_letter_purge_ids_select(int64_t cutoff_ms, const std::optional<std::string>& ns);
// Row cap: the oldest `limit` entries of one scope, failed_at ASC, id ASC.
Select dead_letter_trim_ids_select(const std::optional<std::string>& ns, int64_t limit);
// Retention, first pass: entries without a lifetime, failed before the
// cutoff. Binds: cutoff, 500.
Select dead_letter_purge_before_ids_select(int64_t cutoff_ms);
// Retention, second pass: entries whose own lifetime has run out.
// Binds: now, 500.
Select dead_letter_purge_expired_ids_select(int64_t now_ms);

// The deletes below are the statements of delete_statements.h under the
// names the dead-letter operations use; the text is written once, there.
//
// The ids one batch selected; sent only with a non-empty list (at most 500
// ids, which stays below kSqliteMaxBinds on SQLite).
Statement dead_letter_delete_by_ids(IdList ids);
// One entry, in one namespace when the caller has one. 0 rows: no such
// entry in that scope.
Statement dead_letter_delete_one(const std::string& id, const std::optional<std::string>& ns);
// purge_dead_by_task: a batch of one task's entries, of one namespace when
// the caller has one. Binds: task name, [namespace], 500.
Select dead_letter_by_task_ids_select(const std::string& task_name, const std::optional<std::string>& ns);
// One entry regardless of namespace: the retry transaction after the
// rebuilt job is inserted.
Statement dead_letter_delete_by_id(const std::string& id);

// COUNT(*) of one scope (the row cap).
Select dead_letter_count_select(const std::optional<std::string>& ns);
// Dry-run counts of the two retention passes.
Select dead_letter_count_before_select(int64_t cutoff_ms);
Select dead_letter_count_expired_select(int64_t now_ms);

}  // namespace tarvon::sql

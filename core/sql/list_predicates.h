// List membership tests, the aggregates over one column and the archive
// table-name fragment.
//
// A membership test binds the whole list as one array on PostgreSQL
// (column = ANY($n)) and one value per element on SQLite (column IN (?, ?));
// an empty list on SQLite writes "1=0" in place of the test (the negated
// test "1=1"), on PostgreSQL an empty array with the same text. Status lists
// bind as int4, every other list as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sql/dialect.h"
#include "core/sql/expr.h"

namespace tarvon::sql {

using IdList = std::vector<std::string>;

Expr jobs_id_in_list_predicate(IdList ids);
Expr jobs_status_in_list_predicate(std::vector<int32_t> statuses);
Expr archived_jobs_id_in_list_predicate(IdList ids);
Expr dead_letter_id_in_predicate(IdList ids);
Expr dead_letter_queue_in_predicate(IdList ids);
Expr job_errors_id_in_predicate(IdList ids);
Expr job_errors_job_id_in_predicate(IdList ids);
Expr task_metrics_id_in_predicate(IdList ids);
Expr task_metrics_job_id_in_predicate(IdList ids);
Expr task_logs_id_in_predicate(IdList ids);
Expr task_logs_job_id_in_predicate(IdList ids);
Expr replay_history_original_job_id_in_predicate(IdList ids);
Expr job_dependencies_job_id_in_predicate(IdList ids);
Expr job_dependencies_depends_on_job_id_in_predicate(IdList ids);
Expr execution_claims_job_id_in_predicate(IdList ids);
Expr execution_claims_worker_id_in_predicate(IdList ids);
Expr topic_messages_id_in_predicate(IdList ids);
Expr topic_deliveries_message_id_in_predicate(IdList ids);
Expr audit_log_id_in_predicate(IdList ids);
// topic_subscriptions.owner_worker_id is none of the live workers.
Expr topic_subscriptions_owner_worker_id_not_in_predicate(IdList live_worker_ids);

// count(column): 64-bit counts.
Expr jobs_count_id();
Expr archived_jobs_count_id();
Expr dead_letter_count_id();
// min(column) / sum(column): NULL over no rows.
Expr topic_messages_min_created_at();
Expr jobs_min_created_at();
Expr job_steps_sum_result_len();

// The quoted table name archived_jobs, which qualifies the leading columns of
// the archived-job select lists. Column references qualify themselves, so
// this is the same text every archived_jobs column starts with.
std::string archived_jobs_table(Dialect dialect);

}  // namespace tarvon::sql

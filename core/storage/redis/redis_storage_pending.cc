// The contract operations the Redis store does not serve yet:
// each answers that it is not available yet, without touching the server,
// instead of pretending to work.
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

std::unexpected<CoreError> not_yet(std::string_view operation) {
  return fail(CoreError::other(std::string(operation) + " is not available on the Redis store yet"));
}

}  // namespace

Result<bool> RedisStorage::has_dependents(const std::vector<std::string>& completed_ids) const { return not_yet("has_dependents"); }

Result<void> RedisStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const { return not_yet("record_shed_jobs"); }

Result<std::vector<JobError>> RedisStorage::get_job_errors(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("get_job_errors"); }

Result<void> RedisStorage::reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const { return not_yet("reschedule_job"); }

Result<void> RedisStorage::complete_job(const std::string& id, const std::optional<Bytes>& result, const std::optional<std::string>& ns) const { return not_yet("complete_job"); }

Result<void> RedisStorage::complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const { return not_yet("complete_jobs"); }

Result<std::vector<CompletionVerdict>> RedisStorage::complete_jobs_fenced(const std::vector<FencedCompletion>& batch, const std::optional<std::string>& ns) const { return not_yet("complete_jobs_fenced"); }

Result<void> RedisStorage::schedule_retry(const std::string& id, int64_t retry_at, const std::optional<std::string>& ns) const { return not_yet("schedule_retry"); }

Result<void> RedisStorage::record_job_error(const std::string& id, int32_t attempt, const std::string& error, const std::optional<std::string>& ns) const { return not_yet("record_job_error"); }

Result<bool> RedisStorage::requeue_job(const std::string& id, int64_t at) const { return not_yet("requeue_job"); }

Result<std::vector<Job>> RedisStorage::move_to_dead_letter(const Job& job, const std::string& error, const std::optional<std::string>& metadata, bool shed) const { return not_yet("move_to_dead_letter"); }

Result<std::optional<int64_t>> RedisStorage::claim_execution(const std::string& id, const std::string& owner) const { return not_yet("claim_execution"); }

Result<std::vector<std::optional<int64_t>>> RedisStorage::claim_executions(const std::vector<std::string>& ids, const std::string& owner) const { return not_yet("claim_executions"); }

Result<void> RedisStorage::clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("clear_execution_claim"); }

Result<std::optional<int64_t>> RedisStorage::reclaim_execution(const std::string& id, const std::string& old_owner, const std::string& new_owner) const { return not_yet("reclaim_execution"); }

Result<bool> RedisStorage::settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const { return not_yet("settle_claim"); }

Result<uint64_t> RedisStorage::purge_execution_claims(int64_t cutoff) const { return not_yet("purge_execution_claims"); }

Result<std::vector<OverdueJob>> RedisStorage::list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const { return not_yet("list_overdue_jobs"); }

Result<std::vector<OrphanedJob>> RedisStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners, const std::optional<std::string>& ns) const { return not_yet("recover_orphaned_jobs"); }

Result<bool> RedisStorage::check_result_fence(const std::string& id, const std::string& owner, int32_t attempt, std::optional<int64_t> epoch, const std::optional<std::string>& ns) const { return not_yet("check_result_fence"); }

Result<std::vector<RecordedStep>> RedisStorage::load_job_steps(const std::string& job_id, const std::optional<std::string>& ns) const { return not_yet("load_job_steps"); }

Result<bool> RedisStorage::commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const { return not_yet("commit_run_step"); }

Result<SleepCommitResult> RedisStorage::commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at, const StepLimits& limits) const { return not_yet("commit_sleep_step"); }

Result<bool> RedisStorage::delete_dead(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("delete_dead"); }

Result<uint64_t> RedisStorage::purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const { return not_yet("purge_dead_by_task"); }

Result<std::string> RedisStorage::retry_dead(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("retry_dead"); }

Result<uint64_t> RedisStorage::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const { return not_yet("purge_dead"); }

Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const { return not_yet("purge_dead_with_ttl"); }

Result<uint64_t> RedisStorage::purge_job_errors(int64_t cutoff) const { return not_yet("purge_job_errors"); }

Result<uint64_t> RedisStorage::purge_topic_messages(int64_t now, int64_t limit) const { return not_yet("purge_topic_messages"); }

Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const { return not_yet("trim_dead_over"); }

Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const { return not_yet("dry_run_retention"); }

Result<void> RedisStorage::declare_topic(const std::string& name, TopicMode mode, std::optional<int64_t> retention_ms) const { return not_yet("declare_topic"); }

Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(const std::string& name) const { return not_yet("get_topic"); }

Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const { return not_yet("list_declared_topics"); }

Result<void> RedisStorage::register_subscription(const SubscriptionRegistration& registration) const { return not_yet("register_subscription"); }

Result<bool> RedisStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) const { return not_yet("unsubscribe"); }

Result<bool> RedisStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name, bool active) const { return not_yet("set_subscription_active"); }

Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const { return not_yet("list_subscriptions"); }

Result<std::vector<SubEntry>> RedisStorage::list_active_subscriptions(const std::string& topic) const { return not_yet("list_active_subscriptions"); }

Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const { return not_yet("reap_ephemeral_subscriptions"); }

Result<TopicMessage> RedisStorage::append_topic_message(const NewTopicMessage& message) const { return not_yet("append_topic_message"); }

Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit) const { return not_yet("read_topic_messages"); }

Result<bool> RedisStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("ack_topic_cursor"); }

Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit, int64_t visibility_ms, int64_t now) const { return not_yet("lease_topic_messages"); }

Result<bool> RedisStorage::ack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("ack_message"); }

Result<bool> RedisStorage::nack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("nack_message"); }

Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const { return not_yet("topic_log_stats"); }

Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const { return not_yet("topic_backlog_stats"); }

}  // namespace tarvon

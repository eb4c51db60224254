#include "core/storage/redis/jobs/enqueue/redis_enqueue_one.h"

#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/topic_origin.h"
#include "core/storage/build_job.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_staged_documents.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile store_one_job, check_one_job;
}  // namespace redis_lua

const StoreScript& StoreOneJobCall::script() { return store_script<redis_lua::store_one_job>(); }
const StoreScript& CheckOneJobCall::script() { return store_script<redis_lua::check_one_job>(); }

void StoreOneJobCall::pack(ScriptArgs& out) const {
  pack_entries(out);
  out.arg("scope", scope);
  out.arg("task", task);
  out.arg("score", score);
  out.arg("scheduled_at", scheduled_at);
}

void StoreOneJobCall::pack_entries(ScriptArgs& out) const {
  out.key("job", job);
  out.key("pending", pending);
  out.key("by_queue", by_queue);
  out.key("by_task", by_task);
  out.key("all", all);
  out.key("by_ns", by_ns);
  out.arg("id", id);
  out.arg("document", document);
  out.arg("created_at", created_at);
  out.arg("now", now);
  out.arg("expires_at", expires_at ? format_i64_decimal(*expires_at) : "");
  out.arg("prefix", prefix);
}

bool enqueues_alone(const EnqueueRequest& request) {
  return !request.unique_key && request.depends_on.empty() && !request.debounce_key && !request.id &&
         !extract_topic_origin(request.notes);
}

namespace {

// The wake of `job` as the batch's step publishes it (collect_due_times).
std::vector<RedisCommand> wake_of(const RedisKeys& k, const Job& job, int64_t now) {
  std::vector<Job> where(1);
  where[0].ns = job.ns;
  where[0].queue = job.queue;
  where[0].scheduled_at = job.scheduled_at;
  std::vector<RedisCommand> out;
  for (const auto& [queue, times] : collect_due_times(where, now)) {
    for (int64_t at : times) out.push_back({"PUBLISH", k.notify_channel(queue.first, queue.second), format_i64_decimal(at)});
  }
  return out;
}

}  // namespace

Result<std::optional<Job>> enqueue_alone(const RedisStorage& store, const EnqueueRequest& request) {
  Job job = build_job(request);
  std::string document = write_job_fields(job);
  if (document.size() > kStagedDocumentBytes) return std::optional<Job>();
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  // The connection checks the keys of a namespace, queue and task once:
  // the ready index names all three.
  std::string scope = k.claim_scope(job.ns, job.queue);
  std::string checked = scope + "ready:" + job.task_name;
  const bool check = !conn->conn().noted(checked);
  const int64_t now = now_unix_ms();
  StoreOneJobCall call{.job = k.job(job.id),
                       .pending = k.status_set(JobStatus::Pending),
                       .by_queue = k.jobs_by_queue(job.queue),
                       .by_task = k.jobs_by_task(job.task_name),
                       .all = k.jobs_all(),
                       .by_ns = k.namespace_index_key(job.ns),
                       .id = job.id,
                       .document = std::move(document),
                       .created_at = job.created_at,
                       .now = now,
                       .expires_at = job.expires_at,
                       .prefix = k.prefix(),
                       .scope = std::move(scope),
                       .task = job.task_name,
                       .score = format_f64_text(queue_score(job.priority, job.scheduled_at)),
                       .scheduled_at = job.scheduled_at};
  const StoreScript& script = check ? CheckOneJobCall::script() : StoreOneJobCall::script();
  RedisCommand words = check ? evalsha_call(script, packed(CheckOneJobCall{.step = std::move(call),
                                                                           .place = pending_place(job)}))
                             : evalsha_call(script, packed(call));
  auto reply = run_one_script_call(store, *conn, std::move(words), script, wake_of(k, job, now),
                                   SentWrite{.noun = "the job", .job_id = job.id});
  if (!reply) {
    // A key found of another type after all (written by someone other
    // than the store; the step took back what it wrote): the connection's
    // next call checks again, and refuses before any write.
    if (!check) conn->conn().forget(checked);
    return fail(std::move(reply.error()));
  }
  if (reply->type() != ReplyView::Type::Integer || reply->integer() != 1) {
    return fail(CoreError::redis("unexpected reply: the enqueue script answered " +
                                 std::string(ReplyView::type_name(reply->type()))));
  }
  if (check) conn->conn().note(std::move(checked));
  return std::optional<Job>(std::move(job));
}

}  // namespace tarvon

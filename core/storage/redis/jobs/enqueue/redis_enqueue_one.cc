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

namespace {

// The one order of the step's keys and arguments, for a call copied from
// (a const one) or moved from (one about to be sent).
template <class Call>
void pack_entries_of(Call&& c, ScriptArgs& out) {
  out.key("job", std::forward<Call>(c).job);
  out.key("pending", std::forward<Call>(c).pending);
  out.key("by_queue", std::forward<Call>(c).by_queue);
  out.key("by_task", std::forward<Call>(c).by_task);
  out.key("all", std::forward<Call>(c).all);
  out.key("by_ns", std::forward<Call>(c).by_ns);
  out.arg("id", std::forward<Call>(c).id);
  out.arg("document", std::forward<Call>(c).document);
  out.arg("created_at", c.created_at);
  out.arg("now", c.now);
  out.arg("expires_at", c.expires_at ? format_i64_decimal(*c.expires_at) : "");
  out.arg("prefix", std::forward<Call>(c).prefix);
}

template <class Call>
void pack_of(Call&& c, ScriptArgs& out) {
  pack_entries_of(std::forward<Call>(c), out);
  out.arg("scope", std::forward<Call>(c).scope);
  out.arg("task", std::forward<Call>(c).task);
  out.arg("score", std::forward<Call>(c).score);
  out.arg("scheduled_at", c.scheduled_at);
}

}  // namespace

void StoreOneJobCall::pack(ScriptArgs& out) const& { pack_of(*this, out); }
void StoreOneJobCall::pack(ScriptArgs& out) && { pack_of(std::move(*this), out); }
void StoreOneJobCall::pack_entries(ScriptArgs& out) const& { pack_entries_of(*this, out); }
void StoreOneJobCall::pack_entries(ScriptArgs& out) && { pack_entries_of(std::move(*this), out); }

bool enqueues_alone(const EnqueueRequest& request) {
  return !request.unique_key && request.depends_on.empty() && !request.debounce_key && !request.id &&
         !extract_topic_origin(request.notes);
}

namespace {

// The wake of `job` as the batch's step publishes it: collect_due_times of
// one job is its own scheduled time, due or not, on its queue's channel.
std::vector<RedisCommand> wake_of(const RedisKeys& k, const Job& job) {
  std::vector<RedisCommand> out(1);
  out[0].reserve(3);
  out[0].emplace_back("PUBLISH");
  out[0].push_back(k.notify_channel(job.ns, job.queue));
  out[0].push_back(format_i64_decimal(job.scheduled_at));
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
                             : evalsha_call(script, packed(std::move(call), StoreOneJobCall::kKeys,
                                                           StoreOneJobCall::kArgs));
  auto reply = run_one_script_call(store, *conn, std::move(words), script, wake_of(k, job),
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

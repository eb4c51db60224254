// The backlog sets of subscriptions on Redis (redis_backlog.h), and the
// backlog snapshot read from them.
#include "core/storage/redis/topics/redis_backlog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/records/topic_origin.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/topics/redis_subscriptions.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

constexpr std::string_view kBacklogLogTarget = "tarvon_core::storage::redis_backend::pubsub";

// A sorted-set score as whole milliseconds: fraction dropped, saturated,
// not-a-number as 0.
int64_t backlog_score_ms(double score) {
  // Every comparison with not-a-number is false, so without this line it would reach the cast
  // below, which is undefined for it.
  if (std::isnan(score)) return 0;
  // The literal is 2^63, one more than the largest int64_t, which a double can't hold exactly.
  // With ">=" each double that the cast could not represent is caught here.
  if (score >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (score <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction towards zero: 1500.9 becomes 1500 and -1.5 becomes -1.
  return static_cast<int64_t>(score);
}

}  // namespace

void reindex_subscription_backlog(const RedisKeys& keys, const Job& job, JobStatus status,
                                  std::vector<RedisCommand>& out) {
  auto origin = extract_topic_origin(job.notes);
  if (!origin) return;
  const TopicKeys tk(keys);
  const std::string pending = tk.backlog(origin->topic, origin->subscription, "pending");
  const std::string running = tk.backlog(origin->topic, origin->subscription, "running");
  switch (status) {
    case JobStatus::Pending:
      out.push_back({"SREM", running, job.id});
      // ZADD and SADD on an id already present add no second member, so sending the same moves
      // again leaves the sets as they were.
      out.push_back({"ZADD", pending, format_i64_decimal(job.created_at), job.id});
      return;
    case JobStatus::Running:
      out.push_back({"ZREM", pending, job.id});
      out.push_back({"SADD", running, job.id});
      return;
    case JobStatus::Dead:
      out.push_back({"ZREM", pending, job.id});
      out.push_back({"SREM", running, job.id});
      out.push_back({"SADD", tk.backlog(origin->topic, origin->subscription, "dead"), job.id});
      return;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
      // The dead set is left alone here; a job that leaves it needs remove_from_dead_backlog as
      // well.
      out.push_back({"ZREM", pending, job.id});
      out.push_back({"SREM", running, job.id});
      return;
  }
}

void reindex_subscription_backlog_logged(RedisLease& conn, const RedisKeys& keys, const Job& job, JobStatus status) {
  std::vector<RedisCommand> moves;
  reindex_subscription_backlog(keys, job, status, moves);
  // A job that is not topic-fed yields no moves, so it costs no round trip.
  if (moves.empty()) return;
  auto sent = conn.pipeline(moves);
  std::optional<RedisError> error;
  if (!sent) {
    error = sent.error();
  } else {
    // A pipeline that was sent and answered can still hold an error reply for a single command, so
    // each reply is checked. The first error is the one logged; the other commands of the pipeline
    // are not undone.
    for (const RedisReply& r : *sent) {
      if (auto ok = r.check(); !ok) {
        error = ok.error();
        break;
      }
    }
  }
  if (error) {
    log_warn(kBacklogLogTarget, "pub/sub backlog reindex failed (metrics only): " + redis_core_error(*error).message());
  }
}

void remove_from_dead_backlog(const RedisKeys& keys, const std::optional<std::string>& notes,
                              const std::string& job_id, std::vector<RedisCommand>& out) {
  auto origin = extract_topic_origin(notes);
  if (!origin) return;
  out.push_back({"SREM", TopicKeys(keys).backlog(origin->topic, origin->subscription, "dead"), job_id});
}

// Reads the registry first, then sends four commands per subscription on the same lease and
// matches the replies back by position. One failed reply fails the whole call, so a caller gets no
// partial statistics.
Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const {
  const TopicKeys tk(keys_);
  auto all = read_all_subscriptions(*this);
  if (!all) return fail(std::move(all.error()));
  auto& [conn, subs] = *all;
  std::vector<TopicBacklogStat> out;
  if (subs.empty()) return out;
  const int64_t now = now_unix_ms();
  // Three counts and the oldest pending member per subscription, in one
  // pipeline: counts and age are read in one round trip, not one moment.
  std::vector<RedisCommand> reads;
  // The order of these four reads is what the reply offsets in the loop further down rely on; a
  // read added here changes the stride of 4 there.
  for (const SubEntry& e : subs) {
    reads.push_back({"ZCARD", tk.backlog(e.topic, e.subscription_name, "pending")});
    reads.push_back({"SCARD", tk.backlog(e.topic, e.subscription_name, "running")});
    reads.push_back({"SCARD", tk.backlog(e.topic, e.subscription_name, "dead")});
    reads.push_back({"ZRANGE", tk.backlog(e.topic, e.subscription_name, "pending"), "0", "0", "WITHSCORES"});
  }
  auto replies = conn.pipeline(reads);
  if (!replies) return fail_redis(replies.error());
  for (const RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail_redis(ok.error());
  }
  // Subscription i owns replies 4i to 4i+3: for i = 2 these are 8 (pending), 9 (running), 10
  // (dead) and 11 (the oldest pending member).
  for (size_t i = 0; i < subs.size(); ++i) {
    const SubEntry& e = subs[i];
    TopicBacklogStat row{e.topic, e.subscription_name, e.task_name, e.queue, e.active, e.durable, 0, 0, 0, std::nullopt};
    row.pending = (*replies)[4 * i].integer();
    row.running = (*replies)[4 * i + 1].integer();
    row.dead = (*replies)[4 * i + 2].integer();
    const RedisReply& oldest = (*replies)[4 * i + 3];
    // The reply holds the member and then its score. An empty pending set gives an empty list, and
    // the age then stays nullopt, not 0.
    if (oldest.size() >= 2) {
      const double score = std::strtod(std::string(oldest.at(1).text()).c_str(), nullptr);
      // With now 10000, a score of 7500 gives an age of 2500. A score of 10400, from a clock ahead
      // of this one, gives 0 and not a negative age.
      row.oldest_pending_age_ms = std::max<int64_t>(0, sat_sub(now, backlog_score_ms(score)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarvon

// The Redis-stream sink (kind "redis_streams"): every job event of a batch
// becomes one entry of one stream, appended with XADD, the stream capped
// approximately at max_len entries.
//
// An entry's fields, in this order: "id" (the event id), "type" and "time"
// (copied from the CloudEvents document), "source", "namespace" ("default"
// for a job without one), "queue", "task", and "event", the whole document
// as compact JSON. Consumers select on the copies and read the document.
//
// Building reads the URL from the variable `url_env` names and parses it
// with the Redis client's URL reader; it connects nowhere. The URL may hold
// a password, so it appears in no message, log line or repr: a failure
// names only the variable or the client's category text. A password that
// would travel over plain TCP to a host that is not loopback logs one
// warning when the sink is built (at worker start).
//
// Delivery sends one plain pipeline (not a transaction) of one XADD per
// event over the sink's one cached connection, opened on first use with a
// connect, read and write limit (5 s each; see
// set_redis_stream_time_limit). Any failure drops the connection, so the
// next delivery opens a new one, and answers by the failure's category:
// Rejected "redis refused the batch: {category}" for a failure that trying
// again cannot mend (WRONGTYPE, a refused setting, ...), Retryable "redis
// unavailable: {category}" otherwise (a server down, stalled past the
// limit, loading, ...). Entries a failed pipeline already appended stay;
// the hub's retry appends them again with the same "id".
//
// Only the sink's delivery thread calls deliver(); the sink holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/db/redis/redis_conn.h"
#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/sink.h"

namespace tarvon {

inline constexpr const char* kRedisStreamLogTarget = "tarvon_core::events::sinks::redis_stream";

// The connect, read and write limit of the connections the sinks open from
// now on (each on its own): 5 s, or what tests set to see a stalled server
// without waiting 5 s. Process-wide.
std::chrono::milliseconds redis_stream_time_limit();
void set_redis_stream_time_limit(std::chrono::milliseconds limit);

// The XADD of one event: key, "MAXLEN" "~" max_len, "*", then the eight
// field-value pairs.
RedisCommand redis_stream_entry(const JobEvent& event, const std::string& stream, uint64_t max_len,
                                const std::string& source, bool include_payload);

// The answer for a failure of a delivery, by the failure's category.
DeliveryOutcome redis_failure_outcome(const RedisError& error);

// The sink of `config`, or SinkBuild "url_env names '{var}', which is unset
// or empty" / "url is not a usable redis:// URL ({category})". Connects
// nowhere.
SinkBuildResult build_redis_stream_sink(const RedisSinkConfig& config, const std::string& source);

}  // namespace tarvon

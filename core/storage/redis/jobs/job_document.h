// The job document of the Redis store and its loaders.
//
// A job lives as one compact JSON object at "job:<id>" while live and at
// "archived:<id>" once archived: the 26 members in fixed order, no white
// space, every member present (absent values null), bytes as arrays of
// byte values. The claim script tests and patches this text without
// decoding it, so the byte layout is part of the contract: the quoted key
// "status" appears once, followed directly by ":" and the quoted word, and
// every quotation mark inside a text is escaped.
//
// The loaders read through the strict record reader (read_record<Job>):
// members in any order, unknown ones skipped, a repeated one refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// The document of `job`. Cannot fail.
std::string write_job_fields(const Job& job);

// A Redis failure as the store reports it: CoreError::Redis with the
// client's text and the failure's store condition.
CoreError redis_core_error(const RedisError& e);

// GET "job:<id>": the job, none without a document, CoreError::Redis for a
// failed read and CoreError::Json for a document that does not decode.
Result<std::optional<Job>> load_job(RedisLease& conn, const RedisKeys& keys, std::string_view id);
// The same at "archived:<id>"; an archived job belongs to no debounce
// group and waits on nothing any more, so its debounce key and has_deps
// are dropped whatever the document holds.
Result<std::optional<Job>> load_archived_job(RedisLease& conn, const RedisKeys& keys, std::string_view id);

}  // namespace tarvon

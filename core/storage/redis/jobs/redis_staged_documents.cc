/*
 * Queues SET commands that own their documents and writes them in one pipeline; the caller keeps
 * the key that add answers and calls send before a script relies on it.
 */
#include "core/storage/redis/jobs/redis_staged_documents.h"

#include <utility>

#include "core/base/uuid7.h"

namespace tarvon {

std::string StagedDocuments::add(const RedisKeys& keys, std::string_view job_id, std::string&& document) {
  std::string key = keys.make_key({"staged", job_id, new_uuid7()});
  bytes_ += document.size();
  RedisCommand set;  // built in place: a brace list would copy the document
  set.reserve(5);
  set.emplace_back("SET");
  set.push_back(key);
  set.push_back(std::move(document));
  set.emplace_back("PX");
  set.push_back(std::to_string(kStagedDocumentMs));
  sets_.push_back(std::move(set));
  return key;
}

RedisResult<void> StagedDocuments::send(RedisLease& conn) {
  auto replies = conn.pipeline_in_place(sets_);
  // Emptied before the replies are checked, so a failed send drops its documents too.
  sets_.clear();
  bytes_ = 0;
  if (!replies) return redis_fail(std::move(replies.error()));
  for (const RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return ok;
  }
  return {};
}

}  // namespace tarvon

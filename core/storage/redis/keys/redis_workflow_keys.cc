/*
 * Tests the form of run ids and builds the key of a namespace's run index.
 */
#include "core/storage/redis/keys/redis_workflow_keys.h"

#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

bool is_workflow_run_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    // Tests characters, not layout: a hyphen passes at any position, while "A" fails.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

std::string RedisWorkflowKeys::runs_by_ns(const std::string& ns) const {
  return runs_by_ns_prefix() + namespace_segment(ns);
}

}  // namespace tarvon

/*
 * Builds the one DELETE that reaps ephemeral subscriptions, as a statement value that the caller
 * renders and runs.
 */
#include "core/sql/catalog_topics_reap.h"

#include <utility>

#include "core/sql/expr.h"
#include "core/sql/schema.h"

namespace tarvon::sql {

Statement topic_subscriptions_ephemeral_reap_delete(IdList live_worker_ids, int64_t created_cutoff) {
  namespace s = col::topic_subscriptions;
  Delete d;
  d.table = Table::topic_subscriptions;
  // The order of the terms fixes the order of the binds: false, the live ids, then the cutoff.
  d.where = and_chain({eq(s::durable, Bind::boolean(false)), is_not_null(s::owner_worker_id),
                       topic_subscriptions_owner_worker_id_not_in_predicate(std::move(live_worker_ids)),
                       lt(s::created_at, Bind::int64(created_cutoff))});
  return d;
}

}  // namespace tarvon::sql

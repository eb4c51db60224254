// The reap of ephemeral subscriptions whose owning worker went away.
//
// Only a subscription that is not durable is ephemeral: a durable one may
// carry an owner_worker_id (who registered it) and must outlive that
// worker. So the reap deletes the subscriptions that are not durable, have
// an owner that is none of the live workers, and were created before the
// cutoff. With no live worker the owner test is always true.
#pragma once

#include <cstdint>

#include "core/sql/list_predicates.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// Binds: false, the live ids, the cutoff.
Statement topic_subscriptions_ephemeral_reap_delete(IdList live_worker_ids, int64_t created_cutoff);

}  // namespace tarvon::sql

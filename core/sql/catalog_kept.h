// The statements a claim runs once per job or once per round, rendered
// once per dialect and shape.
//
// Their shape never varies (only bound values do), so building the
// statement's tree and writing its text again for every claimed job was
// work without a use: the text comes from rendering the catalogue's own
// statement once, and only the binds are written per call, in the order
// of the text's placeholders. catalog_kept_test checks both against a
// fresh render of the catalogue statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/bind.h"
#include "core/sql/dialect.h"

namespace tarvon::sql {

struct KeptStatement {
  std::string_view sql;  // lives as long as the process
  std::vector<Bind> binds;
  bool cacheable = true;
};

// jobs_due_select(queue, cutoff_ms, ns, newest_first, limit): four shapes
// (with or without a namespace, either order).
KeptStatement kept_jobs_due_select(const std::string& queue, int64_t cutoff_ms, const std::optional<std::string>& ns,
                                   bool newest_first, int64_t limit, Dialect dialect);

// jobs_claim_returning_update(id, started_at).
KeptStatement kept_jobs_claim_returning_update(const std::string& id, int64_t started_at, Dialect dialect);

// execution_claims_insert of a claim row that carries its epoch.
KeptStatement kept_execution_claims_insert(const std::string& job_id, const std::string& worker_id, int64_t claimed_at,
                                           int64_t epoch, Dialect dialect);

}  // namespace tarvon::sql

// Enqueue requests the conformance families build their jobs from: a due
// job of one task on the default queue, optionally in a namespace or
// depending on other jobs, and the display of a refused dependency.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/enqueue_request.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {

inline const std::optional<std::string> kNoNs;

// The display of a refused dependency names it once.
inline std::string refused(const std::string& id) {
  return "dependency not found: job " + id + " is missing, dead or cancelled";
}

using testing::request;

inline EnqueueRequest depending(std::vector<std::string> deps, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.depends_on = std::move(deps);
  return r;
}

}  // namespace tarvon::conformance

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

namespace tarvon::conformance {

inline const std::optional<std::string> kNoNs;

// The display of a refused dependency names it once.
inline std::string refused(const std::string& id) {
  return "dependency not found: job " + id + " is missing, dead or cancelled";
}

inline EnqueueRequest request(std::string task = "task", std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r;
  r.task_name = std::move(task);
  r.payload = "p";
  r.queue = "default";
  r.scheduled_at = now_unix_ms();
  r.timeout_ms = 30'000;
  r.ns = std::move(ns);
  return r;
}

inline EnqueueRequest depending(std::vector<std::string> deps, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.depends_on = std::move(deps);
  return r;
}

}  // namespace tarvon::conformance

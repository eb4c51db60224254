// The refusal of a plain or batch enqueue whose unique key is taken, in the
// one text every store gives: by a live (pending or running) job of the
// store, or by an earlier job of the same batch. A unique enqueue answers
// the holder instead (store.h); only the enqueues that insert whatever the
// key refuse.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/base/text_forms.h"
#include "core/records/job.h"

namespace tarvon {

// "unique key 'KEY' is held by live job ID" (same_batch: "... by job ID of
// the same batch").
inline CoreError unique_key_held(std::string_view key, std::string_view holder_id, bool same_batch) {
  std::string text = "unique key " + shown_text(key) + " is held by ";
  text += same_batch ? "job " + named_text(holder_id) + " of the same batch" : "live job " + named_text(holder_id);
  return CoreError::refused(std::move(text));
}

// The refusal for the first job of `jobs` whose unique key (in its
// namespace) an earlier job of the list already carries; none when no two
// share one.
inline std::optional<CoreError> unique_key_clash_in_batch(const std::vector<Job>& jobs) {
  std::map<std::pair<std::optional<std::string>, std::string>, const Job*> first;
  for (const Job& j : jobs) {
    if (!j.unique_key) continue;
    auto [at, inserted] = first.emplace(std::make_pair(j.ns, *j.unique_key), &j);
    if (!inserted) return unique_key_held(*j.unique_key, at->second->id, true);
  }
  return std::nullopt;
}

}  // namespace tarvon

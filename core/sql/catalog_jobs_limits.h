// Fixed sizes shared by the job-side statement catalogue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvon::sql {

// SQLite binds one placeholder per element of an id list, so a caller cuts a
// long list into chunks of at most this many ids and sends one statement per
// chunk. Even a statement that binds its chunk twice (900) plus a few other
// values stays below kSqliteMaxBinds.
inline constexpr size_t kSqliteIdChunk = 450;
// Cuts `ids`, in order, into consecutive chunks of at most `chunk` ids (at
// least 1); no chunk for an empty list.
inline std::vector<std::vector<std::string>> id_chunks(const std::vector<std::string>& ids,
                                                       size_t chunk = kSqliteIdChunk) {
  chunk = std::max<size_t>(chunk, 1);
  std::vector<std::vector<std::string>> out;
  for (size_t at = 0; at < ids.size(); at += chunk) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
    out.emplace_back(first, first + static_cast<std::ptrdiff_t>(std::min(chunk, ids.size() - at)));
  }
  return out;
}
// The smallest bind limit any SQLite build has had (SQLITE_MAX_VARIABLE_NUMBER
// before 3.32). No statement of the catalogue may carry more binds.
inline constexpr size_t kSqliteMaxBinds = 999;

// Batch size of the expiry, purge-queue and revoke-task reads and of every
// retention id batch; the caller repeats the read while a batch comes back
// full.
inline constexpr int64_t kJobBatchSize = 500;
// Candidates the debounce lookup considers, oldest first.
inline constexpr int64_t kDebounceCandidates = 8;

}  // namespace tarvon::sql

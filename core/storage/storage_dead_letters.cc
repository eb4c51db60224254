// The front of dead-letter administration: plain dispatch to the backend
// operations of the same names.
#include "core/storage/storage.h"

namespace tarvon {

using OptNs = std::optional<std::string>;
using Entries = std::vector<DeadJobEntry>;

Result<Entries> Storage::dead_letters(int64_t limit, int64_t offset, const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters(limit, offset, ns); }, backend_);
}

Result<Entries> Storage::dead_letters_after(const DeadLetterKeysetPage& page) const {
  return std::visit([&](const auto& b) { return b.dead_letters_after(page); }, backend_);
}

Result<Entries> Storage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                              const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters_by_task(task_name, limit, offset, ns); }, backend_);
}

Result<bool> Storage::delete_dead(const std::string& id, const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.delete_dead(id, ns); }, backend_);
}

Result<uint64_t> Storage::purge_dead_by_task(const std::string& task_name, const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.purge_dead_by_task(task_name, ns); }, backend_);
}

}  // namespace tarvon

// The front of dead-letter administration: plain dispatch to the backend
// operations of the same names.
#include "core/storage/storage.h"

namespace tarvon {

using OptNs = std::optional<std::string>;
using Entries = std::vector<DeadJobEntry>;

// Paging is by offset, so an entry deleted between two reads moves the later ones forward and the
// next page can skip some. dead_letters_after takes a keyset page instead.
Result<Entries> Storage::dead_letters(int64_t limit, int64_t offset, const OptNs& ns) const {
  return backend_->dead_letters(limit, offset, ns);
}

// Nothing is passed beside the page, so whatever bounds the read has to be inside it.
Result<Entries> Storage::dead_letters_after(const DeadLetterKeysetPage& page) const {
  return backend_->dead_letters_after(page);
}

Result<Entries> Storage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                              const OptNs& ns) const {
  return backend_->dead_letters_by_task(task_name, limit, offset, ns);
}

Result<bool> Storage::delete_dead(const std::string& id, const OptNs& ns) const {
  return backend_->delete_dead(id, ns);
}

Result<uint64_t> Storage::purge_dead_by_task(const std::string& task_name, const OptNs& ns) const {
  return backend_->purge_dead_by_task(task_name, ns);
}

}  // namespace tarvon

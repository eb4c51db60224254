// The values the dead-letter listings take: the keyset position of an
// "after" page and the optional filters of that page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvon {

// The last entry of the previous page of dead letters.
struct DeadLetterCursor {
  int64_t failed_at = 0;
  std::string id;
};

// One keyset page of dead letters, newest failure first (ties by id,
// descending); each filter applies only when given. A limit below 1 is an
// empty page.
struct DeadLetterKeysetPage {
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  int64_t limit = 0;
  std::optional<DeadLetterCursor> after;
  std::optional<std::string> ns;  // absent: every namespace
};

}  // namespace tarvon

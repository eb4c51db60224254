// ChangeWatch: a running watch a store keeps on its own data, which calls
// back when another connection or process may have written to it
// (Store::watch_changes). It only says "look now": the caller still reads
// the store to learn what changed. Destroying the watch stops it; no
// callback runs after that.
#pragma once

namespace tarvon {

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
};

}  // namespace tarvon

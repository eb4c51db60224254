// Test helper: a RandomSource that hands out a fixed list of numbers in turn
// (repeating the list), so jittered delays can be asserted exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/scheduler/random_source.h"

namespace tarvon::testing {

class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom(std::initializer_list<uint64_t> values) : values_(values) {}
  uint64_t next_u64() override {
    const uint64_t v = values_.empty() ? 0 : values_[next_ % values_.size()];
    ++next_;
    ++calls_;
    return v;
  }
  size_t calls() const { return calls_; }

 private:
  std::vector<uint64_t> values_;
  size_t next_ = 0;
  size_t calls_ = 0;
};

}  // namespace tarvon::testing

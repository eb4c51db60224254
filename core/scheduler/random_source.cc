/*
 * Keeps one 64-bit Mersenne Twister per thread, so drawing a number takes no lock.
 */
#include "core/scheduler/random_source.h"

#include <random>

namespace tarvon {
namespace {

class ThreadRandom final : public RandomSource {
 public:
  ThreadRandom() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }
  uint64_t next_u64() override { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

}  // namespace

RandomSource& thread_random() {
  // Destroyed at thread exit, so the reference must not outlive its thread.
  thread_local ThreadRandom random;
  return random;
}

}  // namespace tarvon

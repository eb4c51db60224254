// What the process does around fork(), so that a child gets usable locks.
//
// A fork copies only the thread that calls it: a lock another thread held
// at that moment stays held in the child for ever, and the child's first
// call that takes it hangs. Two kinds of parts take part:
//
//   - Leaf mutexes (enroll/withdraw): held briefly, never while waiting on
//     anything. All of them are taken right before the fork (together, each
//     tried in turn and all let go while one is busy, so that no order
//     among them matters) and let go right after it in both processes.
//   - Parts with hooks (add_hooks): `before` waits until the part is still
//     and keeps it so (a pool waits until no thread is inside its driver),
//     `parent` lets it go on, `child` resets what belonged to the threads
//     the child does not have. The hooks run before the leaf mutexes are
//     taken (a part may need one of them to become still) and after they
//     are let go, the last added first.
//
// One pthread_atfork registration serves them all; os.fork() runs it too.
// Thread-safe.
#pragma once

#include <mutex>

namespace tarvon::fork_guard {

struct Hooks {
  void (*before)();
  void (*parent)();
  void (*child)();
};

// Adds hooks (once per `before` function).
void add_hooks(Hooks hooks);

void enroll(std::mutex* mu);
void withdraw(std::mutex* mu);

// Enrolls a leaf mutex for the lifetime of its owner.
class Enrolled {
 public:
  explicit Enrolled(std::mutex& mu) : mu_(&mu) { enroll(mu_); }
  ~Enrolled() { withdraw(mu_); }
  Enrolled(const Enrolled&) = delete;
  Enrolled& operator=(const Enrolled&) = delete;

 private:
  std::mutex* mu_;
};

}  // namespace tarvon::fork_guard

// What the process does around fork(), so that a child gets usable locks.
//
// A fork copies only the thread that calls it: a lock another thread held
// at that moment stays held in the child for ever, and the child's first
// call that takes it hangs. Three kinds of parts take part:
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
//   - Foreign steps (step): short calls into a library whose own locks no
//     hook reaches (one step of libpq's connect, Python's list of thread
//     states). A fork waits until no thread is inside one, after the hooks
//     and before the leaf mutexes, and holds new ones back until it is
//     done. A step never waits for a server or a peer: a fork waits for a
//     step, not for the network.
//
// One pthread_atfork registration serves them all; os.fork() runs it too.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace tarvon::fork_guard {

// How many forks made this process: 0 in the first, one more in each child
// than in its parent. What belongs to one process (a pool's idle
// connections, a generator's state) notes it and compares, a load where
// getpid() would be a system call. Counted from the moment the library
// loads, whoever forks.
uint64_t generation();

struct Hooks {
  void (*before)();
  void (*parent)();
  void (*child)();
};

// Adds hooks (once per `before` function).
void add_hooks(Hooks hooks);

void enroll(std::mutex* mu);
void withdraw(std::mutex* mu);

// Marks the calling thread as inside a foreign step for its lifetime;
// while a fork is under way it waits until the fork is done first. A step
// must not wait for anything a forking thread may hold (the interpreter
// lock, a leaf mutex, a store connection) and does not nest.
class StepScope {
 public:
  StepScope();
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
};

// Runs `call` as a foreign step and returns its result.
template <typename F>
auto step(F&& call) {
  const StepScope scope;
  return std::forward<F>(call)();
}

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

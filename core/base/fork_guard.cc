#include "core/base/fork_guard.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace tarvon::fork_guard {
namespace {

std::atomic<uint64_t> forks_made{0};

// Registered as the library loads, not on a first use: a child forked
// before that use would keep its parent's count, and one forked while
// another thread was setting up a function's static would wait for that
// thread, which it does not have, for ever.
[[maybe_unused]] const int generation_registered =
    pthread_atfork(nullptr, nullptr, [] { forks_made.fetch_add(1, std::memory_order_relaxed); });

struct Registry {
  std::mutex mu;
  std::vector<Hooks> hooks;
  std::vector<std::mutex*> leaves;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: a fork may come during exit
  return *r;
}

// The foreign steps under way. `active` and `forking` are read and written
// in one total order (the atomics' default): a step that counts itself and
// then finds no fork under way, and a fork that says it is under way and
// then finds no step, never both go ahead. The mutex is for waiting only.
struct Steps {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> active{0};
  std::atomic<bool> forking{false};
};

Steps& steps() {
  static Steps* s = new Steps;  // never destroyed: a fork may come during exit
  return *s;
}

void leave_step() {
  Steps& s = steps();
  if (s.active.fetch_sub(1) == 1 && s.forking.load()) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.cv.notify_all();
  }
}

void enter_step() {
  Steps& s = steps();
  for (;;) {
    s.active.fetch_add(1);
    if (!s.forking.load()) return;
    leave_step();
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return !s.forking.load(); });
  }
}

// Waits until no step is under way; holds new ones back (and keeps the
// mutex) until the fork is done.
void hold_steps() {
  Steps& s = steps();
  std::unique_lock<std::mutex> lock(s.mu);
  s.forking.store(true);
  while (s.active.load() != 0) s.cv.wait_for(lock, std::chrono::milliseconds(1));
  lock.release();
}

void release_steps_in_parent() {
  Steps& s = steps();
  s.forking.store(false);
  s.mu.unlock();
  s.cv.notify_all();
}

void release_steps_in_child() {
  Steps& s = steps();
  s.forking.store(false);
  s.active.store(0);
  // Its waiters are threads of the parent, which the child does not have.
  new (&s.cv) std::condition_variable();
  s.mu.unlock();
}

// Takes every leaf mutex: tries each in turn and, when one is busy, lets go
// of those taken and starts again.
void lock_leaves(const std::vector<std::mutex*>& leaves) {
  for (;;) {
    size_t taken = 0;
    while (taken < leaves.size() && leaves[taken]->try_lock()) ++taken;
    if (taken == leaves.size()) return;
    for (size_t i = 0; i < taken; ++i) leaves[i]->unlock();
    std::this_thread::yield();
  }
}

// The hooks as the fork began; the registry's own mutex is not held while
// they wait (a thread they wait for may enroll a mutex meanwhile).
std::vector<Hooks>& forking_hooks() {
  static std::vector<Hooks>* hooks = new std::vector<Hooks>;
  return *hooks;
}

void before_fork() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    forking_hooks() = r.hooks;
  }
  for (const Hooks& h : forking_hooks()) h.before();
  hold_steps();
  r.mu.lock();
  lock_leaves(r.leaves);
}

void after_fork_parent() {
  Registry& r = registry();
  for (std::mutex* mu : r.leaves) mu->unlock();
  r.mu.unlock();
  release_steps_in_parent();
  const std::vector<Hooks>& hooks = forking_hooks();
  for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) h->parent();
}

void after_fork_child() {
  Registry& r = registry();
  for (std::mutex* mu : r.leaves) mu->unlock();
  r.mu.unlock();
  release_steps_in_child();
  const std::vector<Hooks>& hooks = forking_hooks();
  for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) h->child();
}

void register_once() {
  static const int registered = pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
  (void)registered;
}

}  // namespace

uint64_t generation() { return forks_made.load(std::memory_order_relaxed); }

StepScope::StepScope() {
  register_once();
  enter_step();
}

StepScope::~StepScope() { leave_step(); }

void add_hooks(Hooks hooks) {
  register_once();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  const bool known = std::any_of(r.hooks.begin(), r.hooks.end(), [&](const Hooks& h) { return h.before == hooks.before; });
  if (!known) r.hooks.push_back(hooks);
}

void enroll(std::mutex* mu) {
  register_once();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.leaves.push_back(mu);
}

void withdraw(std::mutex* mu) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.leaves.erase(std::remove(r.leaves.begin(), r.leaves.end(), mu), r.leaves.end());
}

}  // namespace tarvon::fork_guard

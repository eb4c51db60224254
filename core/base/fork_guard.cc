#include "core/base/fork_guard.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvon::fork_guard {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<Hooks> hooks;
  std::vector<std::mutex*> leaves;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: a fork may come during exit
  return *r;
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
  r.mu.lock();
  lock_leaves(r.leaves);
}

void after_fork_parent() {
  Registry& r = registry();
  for (std::mutex* mu : r.leaves) mu->unlock();
  r.mu.unlock();
  const std::vector<Hooks>& hooks = forking_hooks();
  for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) h->parent();
}

void after_fork_child() {
  Registry& r = registry();
  for (std::mutex* mu : r.leaves) mu->unlock();
  r.mu.unlock();
  const std::vector<Hooks>& hooks = forking_hooks();
  for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) h->child();
}

void register_once() {
  static const int registered = pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
  (void)registered;
}

}  // namespace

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

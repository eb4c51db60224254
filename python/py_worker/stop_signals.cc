#include "python/py_worker/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include "core/base/fork_guard.h"
#include "core/base/thread_name.h"

namespace tarvon::py {
namespace {

// The byte that ends the watch's thread; a signal's byte is its number.
constexpr unsigned char kStopWatchQuit = 0;

std::atomic<bool> stop_watch_armed{false};
// The pipe's writing end while a watch is armed, else -1: read by the
// handler, which may run on any thread.
std::atomic<int> stop_pipe_write{-1};
// The process that armed the watch. A child forked from it (a task's
// os.fork(), multiprocessing) keeps the handler and the pipe: a signal to
// the child must not stop the parent's run.
std::atomic<pid_t> stop_watch_pid{0};
// The handlers found when the watch was armed, called after the note.
struct sigaction stop_previous[NSIG];

void on_stop_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const int fd = stop_pipe_write.load();
  if (fd >= 0 && sig > 0 && sig < 256 && getpid() == stop_watch_pid.load()) {
    const auto byte = static_cast<unsigned char>(sig);
    ssize_t n = 0;
    do {
      n = write(fd, &byte, 1);  // non-blocking: a full pipe has the news already
    } while (n < 0 && errno == EINTR);
  }
  const struct sigaction& before = stop_previous[sig];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
    before.sa_handler(sig);
  }
  errno = saved;
}

bool stop_handler_is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_stop_signal;
}

bool on_process_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// The signals whose handler is ours while a watch is armed (a mask, so that
// a forked child reads it without a lock), and what each gets in a child.
std::atomic<uint64_t> stop_watched_mask{0};
StopSignalWatch::InChild stop_in_child[NSIG];
// The forking thread's signal mask before the fork blocked the watched
// signals (thread-local: the child's one thread is the one that forked).
thread_local sigset_t mask_before_fork;
thread_local bool fork_blocked = false;

sigset_t watched_set(uint64_t mask) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG && sig < 64; ++sig) {
    if ((mask & (uint64_t{1} << sig)) != 0) sigaddset(&set, sig);
  }
  return set;
}

// A process forked from a running worker (a task's os.fork(), a
// multiprocessing child) is not the worker: its watched signals get the
// handling the process had before the run (in_child), and it may arm a
// watch of its own. The forking thread blocks them across the fork, so
// that a signal sent to the child the moment it exists waits until the
// child's own handling is in place instead of meeting the worker's (a
// SIGTERM meant to end a child would otherwise be lost). Python's
// handlers are the queue's to put back (tarvon/queue.py); this sets the
// process-level ones beneath.
void stop_watch_before_fork() {
  const uint64_t mask = stop_watched_mask.load();
  if (mask == 0) return;
  const sigset_t set = watched_set(mask);
  fork_blocked = pthread_sigmask(SIG_BLOCK, &set, &mask_before_fork) == 0;
}

void restore_fork_mask() {
  if (!fork_blocked) return;
  fork_blocked = false;
  (void)pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
}

void stop_watch_after_fork_parent() { restore_fork_mask(); }

void stop_watch_after_fork_child() {
  const uint64_t mask = stop_watched_mask.load();
  for (int sig = 1; sig < NSIG && sig < 64; ++sig) {
    if ((mask & (uint64_t{1} << sig)) == 0) continue;
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0 || !stop_handler_is_ours(current)) continue;
    struct sigaction next = stop_previous[sig];
    if (stop_in_child[sig] != StopSignalWatch::InChild::Previous) {
      next = {};
      sigemptyset(&next.sa_mask);
      next.sa_handler = stop_in_child[sig] == StopSignalWatch::InChild::Default ? SIG_DFL : SIG_IGN;
    }
    (void)sigaction(sig, &next, nullptr);
  }
  stop_watched_mask.store(0);
  stop_pipe_write.store(-1);
  stop_watch_pid.store(0);
  stop_watch_armed.store(false);
  restore_fork_mask();
}

}  // namespace

std::unique_ptr<StopSignalWatch> StopSignalWatch::arm(const std::vector<Watched>& signals,
                                                      std::function<void(int)> on_signal) {
  if (signals.empty() || !on_process_main_thread()) return nullptr;
  if (stop_watch_armed.exchange(true)) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    stop_watch_armed.store(false);
    return nullptr;
  }
  (void)fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<StopSignalWatch> watch(new StopSignalWatch({}, fds[0], fds[1]));
  try {
    watch->thread_ = std::thread([w = watch.get(), on_signal = std::move(on_signal)] {
      name_this_thread("tarvon-signals");
      w->run(on_signal);
    });
  } catch (const std::system_error&) {
    return nullptr;  // the destructor closes the pipe and disarms
  }
  fork_guard::add_hooks({&stop_watch_before_fork, &stop_watch_after_fork_parent, &stop_watch_after_fork_child});
  stop_watch_pid.store(getpid());
  stop_pipe_write.store(fds[1]);
  for (const Watched& watched : signals) {
    const int sig = watched.sig;
    if (sig <= 0 || sig >= NSIG || sig >= 64) continue;
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0 || stop_handler_is_ours(current)) continue;
    stop_previous[sig] = current;
    stop_in_child[sig] = watched.in_child;
    struct sigaction mine = current;
    mine.sa_sigaction = on_stop_signal;
    mine.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    if (sigaction(sig, &mine, nullptr) == 0) {
      watch->signals_.push_back(sig);
      stop_watched_mask.fetch_or(uint64_t{1} << sig);
    }
  }
  return watch;
}

StopSignalWatch::StopSignalWatch(std::vector<int> signals, int read_fd, int write_fd)
    : signals_(std::move(signals)), read_fd_(read_fd), write_fd_(write_fd) {}

StopSignalWatch::~StopSignalWatch() {
  for (int sig : signals_) {
    struct sigaction current{};
    // A handler Python installed meanwhile stands; ours gives way to the one it stood in front of.
    if (sigaction(sig, nullptr, &current) == 0 && stop_handler_is_ours(current)) {
      (void)sigaction(sig, &stop_previous[sig], nullptr);
    }
  }
  stop_watched_mask.store(0);
  stop_pipe_write.store(-1);
  if (thread_.joinable()) {
    const unsigned char quit = kStopWatchQuit;
    ssize_t n = 0;
    do {
      n = write(write_fd_, &quit, 1);
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }
  close(read_fd_);
  close(write_fd_);
  stop_watch_armed.store(false);
}

void StopSignalWatch::run(const std::function<void(int)>& on_signal) const {
  for (;;) {
    struct pollfd p{read_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    unsigned char bytes[64];
    const ssize_t n = read(read_fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kStopWatchQuit) return;
      on_signal(bytes[i]);
    }
  }
}

}  // namespace tarvon::py

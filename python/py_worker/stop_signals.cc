#include "python/py_worker/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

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

}  // namespace

std::unique_ptr<StopSignalWatch> StopSignalWatch::arm(const std::vector<int>& signals,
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
  stop_watch_pid.store(getpid());
  stop_pipe_write.store(fds[1]);
  for (int sig : signals) {
    if (sig <= 0 || sig >= NSIG) continue;
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0 || stop_handler_is_ours(current)) continue;
    stop_previous[sig] = current;
    struct sigaction mine = current;
    mine.sa_sigaction = on_stop_signal;
    mine.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    if (sigaction(sig, &mine, nullptr) == 0) watch->signals_.push_back(sig);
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

// Keeps SIGPIPE away from the calling thread while a TLS library call runs.
//
// The TLS library writes to its socket with plain write(), so a peer that
// went away raises SIGPIPE, whose default action ends the process. Inside
// the guard the signal is blocked; one that the call raised is taken before
// the thread's mask comes back, and the call sees EPIPE like any other
// failed write. errno is left as the call set it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace tarvon {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    already_pending_ = sigpipe_pending();
  }
  ~SigpipeGuard() {
    const int saved = errno;
    if (!already_pending_ && sigpipe_pending()) {
      sigset_t pipe = only_sigpipe();
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  static sigset_t only_sigpipe() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
  }
  static bool sigpipe_pending() {
    sigset_t s;
    return sigpending(&s) == 0 && sigismember(&s, SIGPIPE) == 1;
  }

  sigset_t old_;
  bool already_pending_ = false;
};

}  // namespace tarvon

#include "python/prefork/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/thread_name.h"
#include "core/worker/executor_message.h"
#include "core/worker/scheduler_message.h"

extern char** environ;

namespace tarvon::py {

// What a child wrote to its standard error, relayed and remembered.
class StderrTail {
 public:
  static constexpr size_t kKeep = 4096;

  void append(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data, n);
    if (text_.size() > kKeep) text_.erase(0, text_.size() - kKeep);
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::string wait_tail(std::chrono::milliseconds settle) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, settle, [this] { return done_; });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool done_ = false;
};

namespace {

// The child's program: argv[1] the package root (none when empty), argv[2]
// the number N of the parent's import path entries, the N entries, then
// the application path. The package comes from the root alone; then the
// parent's entries the child's own path lacks go first, in the parent's
// order, and the working directory after them.
constexpr std::string_view kChildBoot =
    "import os, sys\n"
    "root = sys.argv.pop(1)\n"
    "count = int(sys.argv.pop(1))\n"
    "parent_path = sys.argv[1:1 + count]\n"
    "del sys.argv[1:1 + count]\n"
    "if root:\n"
    "    sys.path.insert(0, root)\n"
    "import tarvon.prefork\n"
    "if root:\n"
    "    sys.path.remove(root)\n"
    "sys.path.insert(0, os.getcwd())\n"
    "sys.path[:0] = [p for p in dict.fromkeys(parent_path) if p not in sys.path]\n"
    "raise SystemExit(tarvon.prefork.main(sys.argv[1:]))\n";

void relay_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  name_this_thread("tarvon-prefork-err");
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail->append(buf, static_cast<size_t>(n));
    // The child's standard error is the parent's; a failed relay loses only that text.
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(2, buf + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  tail->finish();
}

std::vector<std::string> child_environment(const std::optional<std::string>& claim_owner, uint64_t result_bound) {
  static constexpr std::string_view kOwner = "TARVON_CLAIM_OWNER=";
  static constexpr std::string_view kBound = "TARVON_RESULT_BOUND=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kOwner) || entry.starts_with(kBound)) continue;
    env.emplace_back(entry);
  }
  if (claim_owner) env.push_back(std::string(kOwner) + *claim_owner);
  env.push_back(std::string(kBound) + std::to_string(result_bound));
  return env;
}

// What the child last wrote to its standard error, without the line ends
// at its end. The child is gone by now, so the relay soon reaches the end of
// the stream; only a process the child left behind holding it open keeps
// the wait to its bound.
std::string trimmed_tail(const ChildProcess& process) {
  std::string tail = process.stderr_tail(std::chrono::milliseconds(5000));
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  return tail;
}

std::string with_tail(std::string text, const ChildProcess& process) {
  const std::string tail = trimmed_tail(process);
  if (!tail.empty()) text += "; its standard error ended with: " + tail;
  return text;
}

// A child that ended before its hello, as one whose application failed to
// import does: its last line first (a Python traceback's exception), then
// what it wrote before that line, so that the cause is read once and first.
std::string ended_text(const ChildProcess& process) {
  static constexpr std::string_view kEnded = "child handshake failed: the child ended before its hello";
  const std::string tail = trimmed_tail(process);
  if (tail.empty()) return std::string(kEnded) + ", writing nothing to its standard error";
  const size_t cut = tail.rfind('\n');
  if (cut == std::string::npos) return std::string(kEnded) + ": " + tail;
  std::string before = tail.substr(0, cut);
  while (!before.empty() && (before.back() == '\n' || before.back() == '\r')) before.pop_back();
  return std::string(kEnded) + ": " + tail.substr(cut + 1) + "; its standard error before that line: " + before;
}

struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_all() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

}  // namespace

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<StderrTail> tail) : pid_(pid), tail_(std::move(tail)) {}

ChildProcess::~ChildProcess() { kill_and_reap(); }

bool ChildProcess::exited() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;  // exited, or the question failed: either way it is gone for us
  return true;
}

void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::string ChildProcess::stderr_tail(std::chrono::milliseconds settle) const { return tail_->wait_tail(settle); }

IoResult<void> CountingFdSink::write_all(std::string_view data) {
  auto done = sink_.write_all(data);
  if (done) written_ += data.size();
  return done;
}

ChildWriter::~ChildWriter() { ::close(fd_); }

std::optional<uint64_t> ChildWriter::taken() const {
  int unread = 0;
  // A pipe answers FIONREAD on either end, and still does once its reader is gone.
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  const uint64_t left = static_cast<uint64_t>(unread);
  return left <= written() ? written() - left : 0;
}

ChildReader::~ChildReader() { ::close(fd_); }

IoResult<size_t> ChildReader::read_some(char* buf, size_t cap) {
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return std::unexpected(IoError::os(ETIMEDOUT));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
      if (r <= 0) continue;
    }
    ssize_t n = ::read(fd_, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

std::expected<PreforkChild, std::string> spawn_prefork_child(const ChildSpec& spec) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    const int e = errno;
    in.close_all();
    out.close_all();
    err.close_all();
    return std::unexpected("failed to spawn child: " + IoError::os(e).text);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  std::vector<std::string> args{spec.python, "-P", "-c", std::string(kChildBoot), spec.package_root,
                                std::to_string(spec.import_path.size())};
  args.insert(args.end(), spec.import_path.begin(), spec.import_path.end());
  args.push_back(spec.app_path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec.claim_owner, spec.result_bound);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, spec.python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in.fds[0]);
  ::close(out.fds[1]);
  ::close(err.fds[1]);
  if (rc != 0) {
    ::close(in.fds[1]);
    ::close(out.fds[0]);
    ::close(err.fds[0]);
    return std::unexpected("failed to spawn child: " + IoError::os(rc).text);
  }
  auto tail = std::make_shared<StderrTail>();
  std::thread(relay_stderr, err.fds[0], tail).detach();

  PreforkChild child;
  child.process = std::make_unique<ChildProcess>(pid, tail);
  child.writer = std::make_unique<ChildWriter>(in.fds[1]);
  child.reader = std::make_unique<ChildReader>(out.fds[0]);
  // Every failure from here on kills and reaps the child (its destructor)
  // and closes both pipes.
  auto end_child = [&] {
    child.writer.reset();
    child.process->kill_and_reap();
  };
  auto fail = [&](std::string text) {
    end_child();
    return std::unexpected(with_tail(std::move(text), *child.process));
  };
  child.reader->set_deadline(std::chrono::steady_clock::now() + spec.handshake_limit);
  auto first = read_executor_frame(child.reader->reader());
  child.reader->set_deadline(std::nullopt);
  if (!first) {
    if (child.reader->timed_out()) {
      return fail("child handshake failed: no hello within " + std::to_string(spec.handshake_limit.count()) +
                  " ms");
    }
    if (first.error().kind() == ProtocolError::Kind::PeerClosed) {
      end_child();
      return std::unexpected(ended_text(*child.process));
    }
    return fail("child handshake failed: " + first.error().text());
  }
  const auto* hello = std::get_if<executor_msg::Hello>(&first->message);
  if (hello == nullptr) return fail("child sent a non-hello frame before the handshake completed");
  scheduler_msg::HelloAck ack{"prefork", 1, {"lease"}};
  if (spec.relays_steps) ack.capabilities.push_back("steps");
  if (auto w = write_scheduler_message(child.writer->writer(), SchedulerMessage{ack}, {}); !w) {
    return fail("failed to acknowledge child handshake: " + w.error().text());
  }
  if (hello->protocol_version != 1) {
    return fail("child speaks worker protocol " + std::to_string(hello->protocol_version) +
                ", we speak 1 (child is " + hello->sdk + " " + hello->version +
                "; check TARVON_PYTHON points at the same install)");
  }
  const auto& caps = hello->capabilities;
  child.has_steps = std::find(caps.begin(), caps.end(), "steps") != caps.end();
  child.has_lease = std::find(caps.begin(), caps.end(), "lease") != caps.end();
  return child;
}

}  // namespace tarvon::py

#include "core/base/process_identity.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/fork_guard.h"

namespace tarvon {
namespace {

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> link_target(const std::string& path) {
  std::string buf(256, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The digits of "<kind>:[4026531836]".
std::optional<std::string> namespace_inode(const std::string& link, std::string_view kind) {
  const size_t open = link.find('[');
  const size_t close = link.rfind(']');
  if (link.size() <= kind.size() || link.compare(0, kind.size(), kind) != 0 || link[kind.size()] != ':' ||
      open != kind.size() + 1 || close == std::string::npos || close <= open + 1) {
    return std::nullopt;
  }
  std::string digits = link.substr(open + 1, close - open - 1);
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  return digits;
}

// The time namespace this process reads clocks in, "-" on a kernel that
// has none (there every process reads one boot time); none when unreadable.
std::optional<std::string> time_namespace() {
  auto link = link_target("/proc/self/ns/time");
  if (!link) {
    if (errno == ENOENT) return std::string("-");
    return std::nullopt;
  }
  return namespace_inode(*link, "time");
}

// "<boot id>:<pid namespace>:<time namespace>" of this process; none unless
// /proc is the one of this process's pid namespace (there /proc/self names
// getpid()).
std::optional<std::string> read_scope() {
  if (link_target("/proc/self") != std::to_string(getpid())) return std::nullopt;
  auto boot = first_line("/proc/sys/kernel/random/boot_id");
  auto link = link_target("/proc/self/ns/pid");
  if (!boot || !link || boot->find(':') != std::string::npos) return std::nullopt;
  auto inode = namespace_inode(*link, "pid");
  auto time = time_namespace();
  if (!inode || !time) return std::nullopt;
  return *boot + ":" + *inode + ":" + *time;
}

// What /proc/<pid>/stat shows of a process: its start (field 22, read in
// this process's time namespace) and whether it has ended.
struct StatLook {
  std::string start_ticks;
  bool ended = false;
};

// The fields after the command, whose ')' is the last one of the line,
// start at field 3, the state. A process that has ended and was not waited
// for yet is 'Z' with one thread (field 20) left: a thread group leader
// that ended while its other threads run is 'Z' too, with more. Killed by
// a signal or ended by exit_group(), the whole group is going: the leader
// ended with the group's nonzero exit code (field 52, as wait() tells
// it), while the other threads may take a while yet to end on a loaded
// machine. A leader that ended alone (pthread_exit) shows 0 there.
std::optional<StatLook> parse_stat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  std::string state;
  std::string threads;
  std::string start;
  for (int at = 3; at <= 22; ++at) {
    if (!(fields >> field)) return std::nullopt;
    if (at == 3) state = field;
    if (at == 20) threads = field;
  }
  for (char c : field) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  start = field;
  // Field 52 is there since Linux 3.5, and reads 0 unless this process may
  // look into that one's memory maps.
  std::string exit_code = "0";
  for (int at = 23; at <= 52 && (fields >> field); ++at) {
    if (at == 52) exit_code = field;
  }
  const bool group_ended = exit_code != "0" && !exit_code.empty();
  return StatLook{start, state == "X" || (state == "Z" && (threads == "1" || group_ended))};
}

std::optional<StatLook> read_stat(int32_t pid) {
  auto stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parse_stat(*stat);
}

}  // namespace

bool stat_line_shows_ended(std::string_view stat) {
  auto look = parse_stat(stat);
  return look && look->ended;
}

namespace {

// The scope and this process's identity as last read. Its mutex is taken
// around a fork (fork_guard.h): a thread reading them as another forks
// would leave it held in the child, whose first beat would never come.
struct IdentityCache {
  std::mutex mu;
  pid_t pid = 0;
  std::optional<std::string> scope;
  std::optional<std::string> self;
  fork_guard::Enrolled enrolled{mu};
};
IdentityCache identity_cache;

// The scope and this process's identity, read again in a forked child.
void refresh_locked() {
  const pid_t self = getpid();
  if (identity_cache.pid == self) return;
  identity_cache.pid = self;
  identity_cache.scope = read_scope();
  identity_cache.self.reset();
  if (!identity_cache.scope) return;
  if (auto look = read_stat(static_cast<int32_t>(self))) {
    identity_cache.self = *identity_cache.scope + ":" + look->start_ticks;
  }
}

}  // namespace

std::optional<std::string> this_process_identity() {
  const std::lock_guard<std::mutex> lock(identity_cache.mu);
  refresh_locked();
  return identity_cache.self;
}

namespace {

std::optional<std::string> this_scope() {
  const std::lock_guard<std::mutex> lock(identity_cache.mu);
  refresh_locked();
  return identity_cache.scope;
}

}  // namespace

std::optional<std::string> process_identity(int32_t pid) {
  const std::optional<std::string> scope = this_scope();
  if (!scope || pid <= 0) return std::nullopt;
  auto look = read_stat(pid);
  if (!look || look->ended) return std::nullopt;
  return *scope + ":" + look->start_ticks;
}

bool process_ended(int32_t pid) {
  if (pid <= 0 || !this_scope()) return false;
  auto look = read_stat(pid);
  return look && look->ended;
}

std::string_view identity_scope(std::string_view identity) {
  const size_t last = identity.rfind(':');
  return last == std::string_view::npos ? std::string_view() : identity.substr(0, last);
}

}  // namespace tarvon

#include "core/storage/sqlite/sqlite_change_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/sql/catalog_store.h"

namespace tarvon {

namespace {

constexpr const char* kLogTarget = "tarvon_core::storage::sqlite";
constexpr uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO;
// A commit writes its log frames first and publishes them in the
// shared-memory index a moment later, so an event can come before the new
// version is readable: after events the version is read again at these
// intervals (ms). The publication makes no event of its own, and on a
// loaded host the writer may wait for a core between the two for far longer
// than the usual microseconds, so the reads go on, ever sparser, for a few
// seconds: a commit is seen by its own event, not by a later one. Idle,
// nothing is read.
constexpr int kRecheckMs[] = {1, 1, 1, 1, 1, 2, 3, 5, 10, 25, 50, 100, 250, 500, 1000, 2000};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct SqliteChangeWatch::Watch {
  SqliteConn conn;
  SqliteStmt data_version;
  std::function<void()> on_change;
  std::string file_name;  // the database's name in its directory
  std::string wal_name;
  int inotify_fd = -1;
  std::optional<int64_t> last_version;

  ~Watch() { close_fd(inotify_fd); }

  std::optional<int64_t> read_version() {
    std::optional<int64_t> out;
    auto row = data_version.step();
    if (row && *row) out = data_version.column_int64(0);
    (void)data_version.reset();
    return out;
  }

  // Empties the inotify queue; true when one of the events names the
  // database file or its log.
  bool drain_events() {
    alignas(struct inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) return ours;  // EAGAIN: nothing left
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0) {
          const std::string_view name(e->name);
          ours = ours || name == file_name || name == wal_name;
        }
        // A lost event queue may have held ours.
        ours = ours || (e->mask & IN_Q_OVERFLOW) != 0;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

  // Calls on_change when the version moved since the last reading.
  void check() {
    const std::optional<int64_t> version = read_version();
    // An unreadable version may hide a commit: look rather than miss it.
    if (version && version == last_version) return;
    last_version = version;
    on_change();
  }

  void run(int stop_fd) {
    name_this_thread("tarvon-sqlwatch");
    struct pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    size_t recheck = std::size(kRecheckMs);  // none pending
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      const int timeout = recheck < std::size(kRecheckMs) ? kRecheckMs[recheck] : -1;
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (ready == 0) {
        ++recheck;
        check();
        continue;
      }
      if (!drain_events()) continue;
      check();
      recheck = 0;
    }
  }
};

std::unique_ptr<SqliteChangeWatch> SqliteChangeWatch::start(const std::string& db_path,
                                                            std::function<void()> on_change) {
  const std::filesystem::path path(db_path);
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  // Read-write without create: the file exists (the store opened it), and a
  // read-only connection to a database in WAL mode is refused where the
  // shared-memory file is not writable. This connection never writes.
  auto conn = SqliteConn::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    log_debug(kLogTarget, "no change watch on " + db_path + ": " + conn.error().message());
    return nullptr;
  }
  auto stmt = conn->prepare(sql::kSqliteDataVersion);
  if (!stmt) {
    log_debug(kLogTarget, "no change watch on " + db_path + ": " + stmt.error().message());
    return nullptr;
  }
  std::unique_ptr<Watch> watch(new Watch{std::move(*conn), std::move(*stmt), std::move(on_change),
                                         path.filename().string(), path.filename().string() + "-wal", -1, std::nullopt});
  watch->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify_fd < 0 || ::inotify_add_watch(watch->inotify_fd, dir.c_str(), kEvents) < 0) {
    log_debug(kLogTarget, "no change watch on " + db_path + ": inotify: " + std::strerror(errno));
    return nullptr;
  }
  watch->last_version = watch->read_version();
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return nullptr;
  return std::unique_ptr<SqliteChangeWatch>(new SqliteChangeWatch(std::move(watch), stop_fd));
}

SqliteChangeWatch::SqliteChangeWatch(std::unique_ptr<Watch> watch, int stop_fd)
    : watch_(std::move(watch)), stop_fd_(stop_fd) {
  thread_ = std::thread([w = watch_.get(), stop_fd] { w->run(stop_fd); });
}

SqliteChangeWatch::~SqliteChangeWatch() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close_fd(stop_fd_);
}

}  // namespace tarvon

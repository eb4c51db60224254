#include "core/db/sqlite/failing_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace tarvon::testing_support {
// A namespace of its own: the test files of this folder are compiled
// together (unity batches), and these names are common ones.
namespace failing_vfs {

// Each armed fault: how many commits to that log pass before one fails.
std::mutex faults_mu;
std::map<std::string, std::vector<int>> faults;  // by the database file's canonical path
std::atomic<bool> any_armed{false};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs wrapper_vfs;

std::string canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The file SQLite sees: ours, with the real VFS's file right after it.
struct FailingFile {
  sqlite3_file base;
  std::string* log_of;  // the database whose write-ahead log this is; null for any other file
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FailingFile* of(sqlite3_file* f) { return reinterpret_cast<FailingFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

// A frame of a write-ahead log starts with a 24-byte header, written on its
// own, whose second big-endian word is nonzero only in a commit's last frame.
bool is_commit_frame(const void* data, int amount, sqlite3_int64 offset) {
  if (amount != 24 || offset < 32) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// True when this commit is the one an armed fault fails.
bool take_fault(const std::string& db) {
  std::lock_guard lock(faults_mu);
  auto it = faults.find(db);
  if (it == faults.end()) return false;
  bool fire = false;
  for (auto f = it->second.begin(); f != it->second.end();) {
    if (*f == 0 && !fire) {
      fire = true;
      f = it->second.erase(f);
    } else {
      if (*f > 0) --*f;
      ++f;
    }
  }
  if (it->second.empty()) faults.erase(it);
  if (faults.empty()) any_armed = false;
  return fire;
}

int x_close(sqlite3_file* f) {
  const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
  delete of(f)->log_of;
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); }
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (any_armed && of(f)->log_of && is_commit_frame(p, n, off) && take_fault(*of(f)->log_of)) {
    return SQLITE_IOERR_WRITE;
  }
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), off, n, p);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods failing_methods = {
    3,           x_close,     x_read,         x_write,          x_truncate,
    x_sync,      x_file_size, x_lock,         x_unlock,         x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  FailingFile* file = of(f);
  file->base.pMethods = nullptr;
  file->log_of = nullptr;
  std::memset(file->real(), 0, static_cast<size_t>(real_vfs->szOsFile));
  const int rc = real_vfs->xOpen(real_vfs, name, file->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // Every file opened gets the methods, so that SQLite closes it through them.
  if (file->real()->pMethods->iVersion < 3) {
    file->real()->pMethods->xClose(file->real());
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    std::string log = name;
    if (log.size() > 4 && log.ends_with("-wal")) log.resize(log.size() - 4);
    file->log_of = new (std::nothrow) std::string(canonical(log));
  }
  file->base.pMethods = &failing_methods;
  return SQLITE_OK;
}

}  // namespace failing_vfs

using namespace failing_vfs;

void install_failing_sqlite_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr) std::abort();
    // What the wrapper does not change runs as the real VFS's own: the same
    // functions, given the same application data and limits.
    wrapper_vfs = *real_vfs;
    wrapper_vfs.pNext = nullptr;
    wrapper_vfs.zName = "tarvon-test-failing";
    wrapper_vfs.szOsFile = static_cast<int>(sizeof(FailingFile)) + real_vfs->szOsFile;
    wrapper_vfs.xOpen = x_open;
    if (sqlite3_vfs_register(&wrapper_vfs, 1) != SQLITE_OK) std::abort();
  });
}

void fail_wal_commit(const std::string& db_path, int n) {
  std::lock_guard lock(faults_mu);
  faults[canonical(db_path)].push_back(n - 1);
  any_armed = true;
}

size_t unfired_wal_commit_faults(const std::string& db_path) {
  std::lock_guard lock(faults_mu);
  auto it = faults.find(canonical(db_path));
  return it == faults.end() ? 0 : it->second.size();
}

}  // namespace tarvon::testing_support

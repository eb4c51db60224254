// A file of SQLite's that fails a write as the disk would: SQLite itself
// answers SQLITE_IOERR_WRITE, and the store's driver code meets the error
// as it meets a real one. Tests only: it is compiled into the test binary
// (failing_vfs_test.cc), beside the driver whose codes it answers.
//
// install_failing_sqlite_vfs() makes a VFS wrapping SQLite's default one
// the default of the test process (once); connections opened after it use
// it and, until a fault is armed, it only passes every call on. A fault is
// armed on one database file: the n-th transaction from then (1: the next)
// committed to that file's write-ahead log, by any connection, fails at the
// write of its commit frame, so none of it is committed.
#pragma once

#include <cstddef>
#include <string>

namespace tarvon::testing_support {

void install_failing_sqlite_vfs();

// Arms the fault on the database file `db_path` (which exists).
void fail_wal_commit(const std::string& db_path, int n);
// Faults armed on `db_path` that have not fired yet.
size_t unfired_wal_commit_faults(const std::string& db_path);

}  // namespace tarvon::testing_support

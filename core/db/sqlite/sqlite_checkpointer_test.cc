#include "core/db/sqlite/sqlite_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::TempDir;

// Sets one of the checkpointer's process-wide knobs for one test and puts
// the old value back when the test ends, a failed assertion included.
template <typename T, T (*Get)(), void (*Set)(T)>
class KnobForTest {
 public:
  explicit KnobForTest(T value) : saved_(Get()) { Set(value); }
  ~KnobForTest() { Set(saved_); }
  KnobForTest(const KnobForTest&) = delete;
  KnobForTest& operator=(const KnobForTest&) = delete;

 private:
  T saved_;
};

// The bound on the log's size.
using WalBoundForTest = KnobForTest<uint64_t, wal_size_bound, set_wal_size_bound>;
// The log's frames past which a catch-up pass runs.
using CatchUpFramesForTest = KnobForTest<int, catch_up_frames, set_catch_up_frames>;

// The log's checkpoint sequence number (bytes 12-15 of its header, big
// endian): SQLite adds one each time the log starts over from its
// beginning.
uint32_t log_sequence(const std::string& path) {
  std::ifstream in(path + "-wal", std::ios::binary);
  unsigned char header[16] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  return (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) | (uint32_t{header[14]} << 8) | header[15];
}

// The frames in the log and how many of them were copied back, as SQLite
// keeps them in the log's index (read without a checkpoint of our own).
struct LogState {
  int64_t frames = 0;
  int64_t copied = 0;
};

LogState log_state(const std::string& path) {
  auto c = SqliteConn::open(path);
  EXPECT_TRUE(c);
  // The same PASSIVE pass copies nothing new when the checkpointer did its
  // work, and reports what the log holds.
  int log = 0;
  int done = 0;
  EXPECT_TRUE(c->exec("PRAGMA schema_version"));
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(c->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done), SQLITE_OK);
  return {log, done};
}

uint64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Writes `pages` pages of blobs in one transaction.
void write_pages(SqliteConn& c, int pages) {
  ASSERT_TRUE(c.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(pages) + ") INSERT INTO t SELECT zeroblob(4000) FROM n; COMMIT"));
}

// Waits for what the checkpointer's thread does, for as long as a machine
// running ten processes a core may keep that thread from running.
template <typename Pred>
bool wait_until(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A new database whose writer connection has the checkpointer installed.
class SqliteCheckpointerTest : public ::testing::Test {
 protected:
  // `bound`: the log's bound for the test (0: the default); `busy_timeout_ms`:
  // how long the writer waits for a lock (0: not at all).
  void open_writer(uint64_t bound = 0, int busy_timeout_ms = 0) {
    if (bound != 0) bound_.emplace(bound);
    checkpointer_.emplace(path_);
    auto opened = SqliteConn::open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    writer_.emplace(std::move(*opened));
    const std::string busy =
        busy_timeout_ms == 0 ? "" : "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms) + "; ";
    ASSERT_TRUE(writer_->exec("PRAGMA journal_mode = WAL; " + busy + "CREATE TABLE t (x BLOB)"));
    checkpointer_->install(*writer_);
  }

  TempDir dir_;
  const std::string path_ = dir_.file("q.db");
  // Declared in this order so the checkpointer stops before the bound is
  // put back, and the writer closes first.
  std::optional<WalBoundForTest> bound_;
  std::optional<SqliteCheckpointer> checkpointer_;
  std::optional<SqliteConn> writer_;
};

// A commit that leaves the log past the threshold is checkpointed by the
// checkpointer's thread, not by the committing connection.
TEST_F(SqliteCheckpointerTest, ALogPastTheThresholdIsCheckpointedOffTheCommittingThread) {
  ASSERT_NO_FATAL_FAILURE(open_writer());
  // Small commits below the threshold ask for nothing.
  ASSERT_TRUE(writer_->exec("INSERT INTO t VALUES (zeroblob(100))"));
  EXPECT_EQ(checkpointer_->runs(), 0u);
  // One commit of well over a thousand pages.
  write_pages(*writer_, 1500);
  ASSERT_TRUE(wait_until([&] { return checkpointer_->runs() > 0; }));
  EXPECT_EQ(checkpointer_->runs(), 1u);
  // The pass copied the frames: a checkpointer connection that never read
  // had no log open and copied nothing.
  const LogState state = log_state(path_);
  EXPECT_GE(state.frames, kCheckpointFrames);
  EXPECT_EQ(state.copied, state.frames);
}

// While a reader's snapshot keeps the log from starting over, a commit
// that adds a few frames to a log past the threshold asks for no pass; the
// next one is asked once the log has grown by the threshold's frames since
// the commit that asked last.
TEST_F(SqliteCheckpointerTest, APassIsAskedOncePerThresholdOfFramesWritten) {
  ASSERT_NO_FATAL_FAILURE(open_writer());
  write_pages(*writer_, 1);
  auto reader = SqliteConn::open(path_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t"));
  write_pages(*writer_, kCheckpointFrames + 100);
  EXPECT_EQ(checkpointer_->passes_asked(), 1u);
  // Each of these adds at most a few frames: together far fewer than the
  // threshold's.
  for (int i = 0; i < 50; ++i) write_pages(*writer_, 1);
  EXPECT_EQ(checkpointer_->passes_asked(), 1u);
  write_pages(*writer_, kCheckpointFrames);
  EXPECT_EQ(checkpointer_->passes_asked(), 2u);
  ASSERT_TRUE(reader->exec("COMMIT"));
  ASSERT_TRUE(wait_until([&] { return checkpointer_->runs() > 0; }));
}

// A writer that commits without a pause outruns every pass on the
// checkpointer's thread, so its log never starts over and only grows; once
// the log holds the catch-up frames, a pass under the write gate copies the
// rest, and a later commit starts the log over (no TRUNCATE needed).
//
// The writer waits only for what the test is about: on a loaded machine the
// thread may not run at all for a while, and a writer that went on would
// take the log to half its bound, where the TRUNCATE pass is the rule. So
// once its log holds three times the catch-up frames without starting over
// (still under half the bound), the writer waits for the next catch-up.
TEST_F(SqliteCheckpointerTest, ABusyWritersLogStartsOverAfterACatchUpUnderTheGate) {
  constexpr int kCatchUp = 2 * kCheckpointFrames;
  CatchUpFramesForTest frames(kCatchUp);
  ASSERT_NO_FATAL_FAILURE(open_writer());
  auto gate = std::make_shared<SqliteWriteGate>();
  checkpointer_->set_write_gate(gate);
  auto commit_through_gate = [&](int pages) {
    std::lock_guard<SqliteWriteGate> turn(*gate);
    write_pages(*writer_, pages);
  };
  commit_through_gate(1);
  const uint32_t first = log_sequence(path_);
  // Commits of a few pages each, back to back, as a busy worker's. Each
  // adds at most twice its pages as frames (the leaves and the pages above
  // them), so `frames_at_most` bounds the log since it last started over.
  constexpr int kPages = 8;
  constexpr int64_t kWaitAt = 3 * kCatchUp;
  static_assert(kWaitAt * (4096 + 24) < static_cast<int64_t>(kWalSizeBound / 2));
  uint64_t pages_written = 0;
  int64_t frames_at_most = 0;
  uint32_t sequence = first;
  while (checkpointer_->catch_ups() < 4) {
    if (frames_at_most >= kWaitAt) {
      const uint64_t seen = checkpointer_->catch_ups();
      ASSERT_TRUE(wait_until([&] { return checkpointer_->catch_ups() > seen; }));
    }
    commit_through_gate(kPages);
    pages_written += kPages;
    frames_at_most += 2 * kPages;
    if (const uint32_t now = log_sequence(path_); now != sequence) {
      sequence = now;
      frames_at_most = 2 * kPages;
    }
  }
  commit_through_gate(1);
  EXPECT_GE(log_sequence(path_) - first, 1u);
  EXPECT_EQ(checkpointer_->truncations(), 0u);
  EXPECT_LT(file_size(path_ + "-wal"), pages_written * 4096);
}

// A reader holding its snapshot keeps the log from starting over; once the
// file passes half the bound, a TRUNCATE pass (after the reader let go) cuts
// it.
TEST_F(SqliteCheckpointerTest, ALogPastTheBoundIsCutOnceReadersLetGo) {
  // The writer waits while the TRUNCATE pass holds the lock, as the store's
  // connections do. Its own pass at three quarters of the bound waits as
  // long for the reader that never lets go, so the wait is kept short
  // while the reader holds on.
  ASSERT_NO_FATAL_FAILURE(open_writer(8 * 1024 * 1024, 1000));
  auto reader = SqliteConn::open(path_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t"));
  // Each commit past the threshold; the held snapshot keeps every frame
  // after it in the log.
  for (int i = 0; i < 3; ++i) write_pages(*writer_, 1200);
  ASSERT_TRUE(wait_until([&] { return checkpointer_->runs() > 0; }));
  EXPECT_GT(file_size(path_ + "-wal"), wal_size_bound());
  ASSERT_TRUE(reader->exec("COMMIT"));
  // From here on the writer waits only for the thread's TRUNCATE pass,
  // which copies and cuts the whole log (about 14 MB) while it holds the
  // lock: on a loaded machine that takes far more than a second, so the
  // wait is bounded for that, not for a reader.
  ASSERT_TRUE(writer_->exec("PRAGMA busy_timeout = 60000"));
  write_pages(*writer_, 1200);
  EXPECT_TRUE(wait_until([&] { return checkpointer_->truncations() > 0; }));
  EXPECT_TRUE(wait_until([&] { return file_size(path_ + "-wal") < wal_size_bound() / 2; }));
}

// A commit that takes the log to three quarters of the bound cuts it
// before it returns, whether or not the thread has caught up.
TEST_F(SqliteCheckpointerTest, ACommitPastThreeQuartersOfTheBoundCutsTheLogBeforeItReturns) {
  ASSERT_NO_FATAL_FAILURE(open_writer(8 * 1024 * 1024, 5000));
  write_pages(*writer_, 1700);  // about 7 MB of log
  EXPECT_LT(file_size(path_ + "-wal"), wal_size_bound() / 4 * 3);
  EXPECT_GE(checkpointer_->truncations(), 1u);
}

// A reader that keeps its snapshot stops every TRUNCATE pass. The commit
// whose TRUNCATE it stopped waited the busy timeout; the commits after it
// do not wait for it again (each did, so every write of the process took
// the busy timeout for as long as the reader stayed), and once the reader
// lets go the log is cut all the same.
TEST_F(SqliteCheckpointerTest, AReaderHoldingItsSnapshotStallsOneCommitNotEveryCommit) {
  constexpr int kBusyMs = 2000;
  ASSERT_NO_FATAL_FAILURE(open_writer(8 * 1024 * 1024, kBusyMs));
  auto reader = SqliteConn::open(path_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t"));
  write_pages(*writer_, 1700);  // past three quarters of the bound; its TRUNCATE meets the reader
  ASSERT_GT(file_size(path_ + "-wal"), wal_size_bound() / 4 * 3);
  // The commits after it may still wait a moment for the thread's own
  // passes, which hold writers while they wait for the reader; a commit
  // waiting for the reader itself would now wait a minute.
  constexpr int kLaterBusyMs = 60000;
  ASSERT_TRUE(writer_->exec("PRAGMA busy_timeout = " + std::to_string(kLaterBusyMs)));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) write_pages(*writer_, 1);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, std::chrono::milliseconds(kLaterBusyMs))
      << "5 small commits took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms beside a reader";
  ASSERT_TRUE(reader->exec("COMMIT"));
  write_pages(*writer_, 1);
  EXPECT_TRUE(wait_until([&] { return file_size(path_ + "-wal") < wal_size_bound() / 2; }));
}

// A write refused for lack of space asks for a TRUNCATE pass whatever the
// log's size.
TEST_F(SqliteCheckpointerTest, ARequestedTruncateCutsTheLog) {
  ASSERT_NO_FATAL_FAILURE(open_writer());
  write_pages(*writer_, 200);
  ASSERT_GT(file_size(path_ + "-wal"), 0u);
  checkpointer_->request_truncate();
  ASSERT_TRUE(wait_until([&] { return checkpointer_->truncations() > 0; }));
  EXPECT_EQ(file_size(path_ + "-wal"), 0u);
}

}  // namespace
}  // namespace tarvon

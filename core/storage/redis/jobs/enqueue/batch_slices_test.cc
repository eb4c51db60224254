#include "core/storage/redis/jobs/enqueue/batch_slices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/sample_records.h"

namespace tarvon::redis_batch {
namespace {

using Mode = TransactionSlices::Mode;

// What a job of the table is to the step: stored with a free key, stored
// with no key, answered by a live holder, or stored after ending its key's
// expired holder.
enum class Kind { Free, Plain, Answered, EndsHolder };

struct Made {
  std::vector<StoreBatchCall> slices;
  // Every command of every slice, in order, and the slice of each.
  std::vector<RedisCommand> commands;
  std::vector<size_t> command_slice;
  std::vector<std::string> places, uniques;
};

// A batch of `kinds`, judged as the kinds say, with the expired holder of
// job i named "holder-i" and its archive two commands naming it.
struct Table {
  RedisKeys keys{"t:"};
  Batch batch;
  Judged judged;

  explicit Table(const std::vector<Kind>& kinds) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      Job job = testing::bare_job();
      job.id = "job-" + std::to_string(i);
      job.queue = "q";
      job.task_name = "t";
      job.created_at = 1000;
      if (kinds[i] != Kind::Plain) job.unique_key = "u" + std::to_string(i);
      batch.jobs.push_back(job);
      batch.planned.push_back(Planned{.depends_on = &kNoDeps, .preset_id = false, .document_bytes = 0, .staged = {}, .document = {}});
      judged.answers.emplace_back();
      const std::string entry = job.unique_key ? keys.unique_key(job.ns, *job.unique_key) : "";
      switch (kinds[i]) {
        case Kind::Plain:
          break;
        case Kind::Free:
          judged.unique_checks[i] = {entry, "free", ""};
          break;
        case Kind::Answered: {
          Job holder = job;
          holder.id = "live-" + std::to_string(i);
          judged.answers[i] = std::make_unique<Job>(holder);
          judged.unique_checks[i] = {entry, "held", holder.id};
          break;
        }
        case Kind::EndsHolder: {
          const std::string h = "holder-" + std::to_string(i);
          judged.holder_ends[i] = {{"SET", keys.archived(h), "doc-" + h}, {"SREM", keys.status_set(JobStatus::Pending), h}};
          judged.unique_checks[i] = {entry, "ends", "doc-" + h};
          break;
        }
      }
      if (!judged.answers[i]) ++judged.written;
    }
  }

  Made slice(SliceLimits limits = {}) {
    BatchSlices s(keys, batch, judged, {.verdict = "v", .prefix = "t:", .job_prefix = "t:job:",
                                        .archived_prefix = "t:archived:", .now = 5},
                  limits);
    return drain(s);
  }

  static Made drain(BatchSlices& s) {
    Made m;
    while (s.next()) {
      m.slices.push_back(s.take(Mode::Write));
      const StoreBatchCall& c = m.slices.back();
      for (const RedisCommand& cmd : c.commands) {
        m.commands.push_back(cmd);
        m.command_slice.push_back(m.slices.size() - 1);
      }
      for (const StoreBatchPlace& p : c.places) m.places.push_back(p.id);
      m.uniques.insert(m.uniques.end(), c.uniques.begin(), c.uniques.end());
      if (m.slices.size() > 10000) break;
    }
    return m;
  }

  inline static const std::vector<std::string> kNoDeps;
};

// Where the archive of job i's expired holder stands in the commands, or
// the commands' count when it is not there.
size_t holder_end_at(const Made& m, const Table& t, size_t i) {
  const std::string archived = t.keys.archived("holder-" + std::to_string(i));
  for (size_t c = 0; c < m.commands.size(); ++c) {
    if (m.commands[c].size() >= 2 && m.commands[c][0] == "SET" && m.commands[c][1] == archived) return c;
  }
  return m.commands.size();
}

// Every job after any kind of job before it: a job that ends an expired
// holder sends that holder's end, whatever came before it; only the stored
// jobs are placed; every job's entry is tested once, as judged.
TEST(BatchSlicesTest, AJobsPhasesNeverDependOnTheJobBeforeIt) {
  const std::vector<Kind> all = {Kind::Free, Kind::Plain, Kind::Answered, Kind::EndsHolder};
  for (Kind before : all) {
    for (Kind after : all) {
      SCOPED_TRACE(::testing::Message() << "before " << static_cast<int>(before) << ", after " << static_cast<int>(after));
      Table t({before, after, Kind::EndsHolder});
      const Made m = t.slice();
      ASSERT_EQ(m.slices.size(), 1u);
      std::vector<std::string> placed;
      std::vector<std::string> checks;
      for (size_t i = 0; i < 3; ++i) {
        if (!t.judged.answers[i]) placed.push_back(t.batch.jobs[i].id);
        if (auto c = t.judged.unique_checks.find(i); c != t.judged.unique_checks.end()) {
          checks.insert(checks.end(), c->second.begin(), c->second.end());
        }
        const bool ends = t.judged.holder_ends.contains(i);
        EXPECT_EQ(holder_end_at(m, t, i) < m.commands.size(), ends) << "job " << i;
      }
      EXPECT_EQ(m.places, placed);
      EXPECT_EQ(m.uniques, checks);
    }
  }
}

// The bounds cut the batch: at most `jobs` jobs a slice, and a job cut over
// slices by the words bound is placed in the slice of its last command,
// its holder's end before its entries.
TEST(BatchSlicesTest, BoundsCutSlicesAndAJobIsPlacedWithItsLastEntry) {
  const std::vector<Kind> kinds = {Kind::Answered, Kind::EndsHolder, Kind::Free, Kind::Answered, Kind::EndsHolder,
                                   Kind::Plain};
  struct Case {
    SliceLimits limits;
    size_t min_slices;
  };
  for (const Case& c : {Case{{.jobs = 2, .words = 20000, .bytes = 1 << 20}, 3},
                        Case{{.jobs = 1000, .words = 9, .bytes = 1 << 20}, 6},
                        Case{{.jobs = 1000, .words = 20000, .bytes = 64}, 6}}) {
    SCOPED_TRACE(::testing::Message() << "jobs " << c.limits.jobs << " words " << c.limits.words << " bytes "
                                    << c.limits.bytes);
    Table t(kinds);
    const Made m = t.slice(c.limits);
    EXPECT_GE(m.slices.size(), c.min_slices);
    size_t jobs = 0;
    for (const StoreBatchCall& s : m.slices) EXPECT_LE(s.places.size(), c.limits.jobs);
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (!t.judged.answers[i]) ++jobs;
      if (t.judged.holder_ends.contains(i)) {
        EXPECT_LT(holder_end_at(m, t, i), m.commands.size()) << "job " << i;
      }
    }
    EXPECT_EQ(m.places.size(), jobs);
    // Each placed job's place is in the last slice naming its id.
    size_t at = 0;
    for (size_t s = 0; s < m.slices.size(); ++s) {
      for (const StoreBatchPlace& p : m.slices[s].places) {
        for (size_t later = s + 1; later < m.slices.size(); ++later) {
          for (const RedisCommand& cmd : m.slices[later].commands) {
            EXPECT_EQ(std::count(cmd.begin(), cmd.end(), p.id), 0) << p.id << " named after its place";
          }
          EXPECT_EQ(std::count(m.slices[later].id_sets.begin(), m.slices[later].id_sets.end(), p.id), 0);
        }
        ++at;
      }
    }
    EXPECT_EQ(at, jobs);
  }
}

// A restart makes the same slices again, from the first job's first phase.
TEST(BatchSlicesTest, RestartMakesTheSameSlices) {
  Table t({Kind::Answered, Kind::EndsHolder, Kind::Free});
  BatchSlices s(t.keys, t.batch, t.judged, {.verdict = "v", .prefix = "t:", .job_prefix = "t:job:",
                                            .archived_prefix = "t:archived:", .now = 5},
                {.jobs = 1, .words = 20000, .bytes = 1 << 20});
  ASSERT_TRUE(s.next());
  const StoreBatchCall first = s.take(Mode::Write);
  ASSERT_TRUE(s.next());
  s.restart();
  EXPECT_EQ(s.at(), 0u);
  EXPECT_EQ(s.phase(), BatchSlices::Phase::HolderEnds);
  const Made again = Table::drain(s);
  ASSERT_EQ(again.slices.size(), 3u);
  EXPECT_EQ(again.slices[0].uniques, first.uniques);
  EXPECT_EQ(again.places, (std::vector<std::string>{"job-1", "job-2"}));
}

}  // namespace
}  // namespace tarvon::redis_batch

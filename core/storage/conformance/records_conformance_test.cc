// Task logs, metrics and replay history: the same on every store.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/storage.h"

namespace tarvon::conformance {
namespace {

// Returns once the millisecond clock has moved past `t`, so the next row a
// store writes gets a later time than the rows before it.
void wait_clock_past(int64_t t) {
  while (now_unix_ms() <= t) std::this_thread::yield();
}

// Writes one line, then waits for the clock to move on.
void log(const Storage& front, const std::string& job, const std::string& task, const std::string& level,
         const std::string& message, std::optional<std::string> ns, std::optional<std::string> extra = std::nullopt) {
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but
  // carries on with its next line.
  ASSERT_TRUE(front.write_task_log(TaskLogLine{job, task, level, message, std::move(extra), std::move(ns)}));
  // The clock is read after the write, so the wait ends at least one millisecond after the row's
  // own time. Orderings checked by the tests then rest on time alone, not on how ids break a tie.
  wait_clock_past(now_unix_ms());
}

// Takes the task before the job, the other way round from log(). The fixed figures 1500 and 2048
// are the wall time and memory that the metrics test reads back.
void metric(const Storage& front, const std::string& task, const std::string& job, bool ok,
            std::optional<std::string> ns) {
  ASSERT_TRUE(front.record_metric(TaskRunMetric{task, job, 1500, 2048, ok, ns}));
  wait_clock_past(now_unix_ms());
}

// Keeps the order of the lines, so comparing the result with a list checks both which lines came
// back and their order.
std::vector<std::string> messages(const std::vector<LogEntry>& lines) {
  std::vector<std::string> out;
  for (const LogEntry& l : lines) out.push_back(l.message);
  return out;
}

using Texts = std::vector<std::string>;

TEST_P(RecordsConformance, RecordsTaskLogsOfAJobComeOldestFirstAcrossNamespacesUnlessOneIsGiven) {
  // before and after bracket the writes; the checks on logged_at are inclusive because the first
  // line may land in the same millisecond as before.
  const int64_t before = now_unix_ms();
  log(store(), "j1", "send", "info", "first", std::nullopt, "{\"n\":1}");
  log(store(), "j1", "send", "warning", "second", "blue");
  log(store(), "j2", "send", "info", "other job", std::nullopt);
  log(store(), "j1", "send", "error", "third", "green");
  const int64_t after = now_unix_ms();

  // An absent namespace means no filter: lines without a namespace, in blue and in green all come
  // back, while the line of j2 stays out.
  auto all = store().get_task_logs("j1", std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(messages(*all), (Texts{"first", "second", "third"}));
  const LogEntry& first = all->front();
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.job_id, "j1");
  EXPECT_EQ(first.task_name, "send");
  EXPECT_EQ(first.level, "info");
  EXPECT_EQ(first.extra, std::optional<std::string>("{\"n\":1}"));
  EXPECT_FALSE(first.ns.has_value());
  EXPECT_GE(first.logged_at, before);
  EXPECT_LE(all->back().logged_at, after);
  const LogEntry& second = (*all)[1];
  EXPECT_EQ(second.level, "warning");
  EXPECT_FALSE(second.extra.has_value());  // written without extra: none read back, not an empty text
  EXPECT_EQ(second.ns, std::optional<std::string>("blue"));

  // A given namespace excludes the lines that have none: "first" belongs to the same job but is
  // not listed under blue.
  EXPECT_EQ(messages(store().get_task_logs("j1", "blue").value()), (Texts{"second"}));
  // An unknown job is a successful, empty answer; value() is called on the result, so an error
  // here would not pass as "no lines".
  EXPECT_TRUE(store().get_task_logs("missing", std::nullopt).value().empty());
}

TEST_P(RecordsConformance, RecordsQueriedTaskLogsComeNewestFirstFilteredAndLimited) {
  // Taken before the first write, so all four lines have logged_at at or after it and the since
  // bound alone drops none of them.
  const int64_t start = now_unix_ms();
  log(store(), "j1", "send", "info", "a", std::nullopt);
  log(store(), "j2", "send", "error", "b", "blue");
  log(store(), "j3", "fetch", "info", "c", "blue");
  log(store(), "j4", "send", "info", "d", std::nullopt);

  // The filter is filled by position: task name, level, since, namespace, limit.
  struct Case {
    TaskLogFilter filter;
    Texts expected;
  };
  // Filters combine with "and": send, error and blue together leave only b, because d is send but
  // info and c is blue but a fetch. A limit of 0 means no lines, not unlimited, and a since one
  // minute ahead of the clock matches nothing.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, start, std::nullopt, 10}, {"d", "c", "b", "a"}},
      {{std::nullopt, std::nullopt, start, std::nullopt, 2}, {"d", "c"}},
      {{std::nullopt, std::nullopt, start, std::nullopt, 0}, {}},
      {{"send", std::nullopt, start, std::nullopt, 10}, {"d", "b", "a"}},
      {{std::nullopt, "info", start, std::nullopt, 10}, {"d", "c", "a"}},
      {{std::nullopt, std::nullopt, start, "blue", 10}, {"c", "b"}},
      {{"send", "error", start, "blue", 10}, {"b"}},
      {{"Send", std::nullopt, start, std::nullopt, 10}, {}},  // names and levels match exactly
      {{std::nullopt, "INFO", start, std::nullopt, 10}, {}},
      {{std::nullopt, std::nullopt, start, "Blue", 10}, {}},
      {{std::nullopt, std::nullopt, now_unix_ms() + 60'000, std::nullopt, 10}, {}},
  };
  for (const Case& c : cases) {
    auto got = store().query_task_logs(c.filter);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(messages(*got), c.expected) << "limit " << c.filter.limit;
  }
  // since is inclusive: from the second line's own instant on.
  auto lines = store().query_task_logs({std::nullopt, std::nullopt, start, std::nullopt, 10}).value();
  // The unfiltered list is d, c, b, a, so index 2 is b. Asking from b's time must keep b and drop
  // a, which log() made strictly earlier.
  EXPECT_EQ(messages(store().query_task_logs({std::nullopt, std::nullopt, lines[2].logged_at, std::nullopt, 10}).value()),
            (Texts{"d", "c", "b"}));
}

TEST_P(RecordsConformance, RecordsANegativeTaskLogLimitIsRefused) {
  log(store(), "j1", "send", "info", "a", std::nullopt);
  // Every other field is permissive and one line is stored, so only the limit of -1 can be the
  // cause of the refusal.
  auto r = store().query_task_logs({std::nullopt, std::nullopt, 0, std::nullopt, -1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  // The whole text is compared, so every store must word this refusal identically, including the
  // offending number.
  EXPECT_EQ(r.error().message(), "config error: task log limit must be non-negative, got -1");
}

TEST_P(RecordsConformance, RecordsTheSameLineWrittenTwiceIsStoredTwice) {
  // Written without log() and its wait, so both rows may share one millisecond. The store must
  // tell them apart by id and must not merge rows of equal content.
  const TaskLogLine line{"j1", "send", "info", "same", std::nullopt, std::nullopt};
  ASSERT_TRUE(store().write_task_log(line));
  ASSERT_TRUE(store().write_task_log(line));
  auto lines = store().get_task_logs("j1", std::nullopt).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].id, lines[1].id);
  EXPECT_EQ(lines[0].message, lines[1].message);
}

TEST_P(RecordsConformance, RecordsMetricsComeNewestFirstSinceAnInstantByTaskAndNamespace) {
  metric(store(), "send", "j0", true, std::nullopt);
  // Read after metric() has waited, so j0 is strictly earlier than since, while j1 may be recorded
  // in that very millisecond and must still be included.
  const int64_t since = now_unix_ms();
  metric(store(), "send", "j1", true, std::nullopt);
  metric(store(), "fetch", "j2", false, "blue");
  metric(store(), "send", "j3", false, "blue");

  // Each metric here has its own job id, so the list of job ids identifies the rows and their
  // order.
  auto jobs = [](const std::vector<MetricEntry>& ms) {
    Texts out;
    for (const MetricEntry& m : ms) out.push_back(m.job_id);
    return out;
  };
  auto all = store().get_metrics(std::nullopt, since, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(jobs(*all), (Texts{"j3", "j2", "j1"}));
  const MetricEntry& j3 = all->front();
  EXPECT_EQ(j3.id.size(), 36u);
  EXPECT_EQ(j3.task_name, "send");
  EXPECT_EQ(j3.wall_time_ns, 1500);
  EXPECT_EQ(j3.memory_bytes, 2048);
  EXPECT_FALSE(j3.succeeded);
  EXPECT_EQ(j3.ns, std::optional<std::string>("blue"));
  EXPECT_GE(j3.recorded_at, since);
  EXPECT_TRUE(all->back().succeeded);

  EXPECT_EQ(jobs(store().get_metrics("send", since, std::nullopt).value()), (Texts{"j3", "j1"}));
  EXPECT_EQ(jobs(store().get_metrics(std::nullopt, since, "blue").value()), (Texts{"j3", "j2"}));
  // With since at 0, j0 appears again, which shows that it was stored and that only the time bound
  // kept it out above.
  EXPECT_EQ(jobs(store().get_metrics("send", 0, std::nullopt).value()), (Texts{"j3", "j1", "j0"}));
  EXPECT_TRUE(store().get_metrics(std::nullopt, now_unix_ms() + 60'000, std::nullopt).value().empty());
}

TEST_P(RecordsConformance, RecordsMetricsKeepSixtyFourBitFiguresWhole) {
  const int64_t since = now_unix_ms();
  // An hour is 3.6 trillion nanoseconds and the memory figure is 51,539,607,552 bytes. Both are
  // beyond 32 bits, so a store that narrows either column or field returns a different number.
  constexpr int64_t kHourNs = 3'600'000'000'000;
  // The 48 is widened before the shift; shifted as a 32-bit int it would overflow.
  constexpr int64_t kMemory = int64_t{48} << 30;
  ASSERT_TRUE(store().record_metric(TaskRunMetric{"long", "j1", kHourNs, kMemory, true, std::nullopt}));
  auto ms = store().get_metrics("long", since, std::nullopt);
  ASSERT_TRUE(ms) << ms.error().message();
  ASSERT_EQ(ms->size(), 1u);
  EXPECT_EQ(ms->front().wall_time_ns, kHourNs);
  EXPECT_EQ(ms->front().memory_bytes, kMemory);
  EXPECT_FALSE(ms->front().ns.has_value());
}

// Lines and metrics of one instant, put in an order unlike their ids (which
// follow the order the rows were made in), with a few before and after it:
// each listing gives them in one order, its instant then its id, newest
// first (a job's lines oldest first), and a limit cuts that order.
TEST_P(RecordsConformance, RecordsLinesAndMetricsOfOneInstantListInOneOrder) {
  // Rows 0 to 2 are at 4000, rows 3 to 62 at 5000 and rows 63 to 65 at 6000, so 60 rows share one
  // instant and only their ids can order them.
  constexpr int kRows = 66;
  std::vector<LogEntry> lines;
  std::vector<MetricEntry> metrics;
  std::vector<std::string> ids;
  // Ids are made for ascending n before anything is stored. Each is made for the same instant the
  // row gets below, so the two conditions must stay alike.
  for (int n = 0; n < kRows; ++n) ids.push_back(new_uuid7_at(n < 3 ? 4000 : n >= kRows - 3 ? 6000 : 5000));
  for (int i = 0; i < kRows; ++i) {
    // 29 and 66 share no factor, so each n comes up exactly once: 0, 29, 58, 21 and so on.
    // Changing kRows to a multiple of 29 would repeat ids.
    const int n = (i * 29) % kRows;  // a fixed shuffle of 0..kRows-1
    const int64_t at = n < 3 ? 4000 : n >= kRows - 3 ? 6000 : 5000;
    // Every third row is blue, 22 of the 66.
    const std::optional<std::string> ns = n % 3 ? std::nullopt : std::optional<std::string>("blue");
    // Odd rows belong to j1. Warnings are the multiples of 4, 17 rows, and since those are even
    // they all belong to j2.
    lines.push_back(LogEntry{ids[n], n % 2 ? "j1" : "j2", "send", n % 4 ? "info" : "warning",
                             "m" + std::to_string(n), std::nullopt, at, ns});
    // Goes through the harness because a TaskLogLine carries neither an id nor a time, and this
    // test has to choose both.
    h().put_task_log(lines.back());
    // Shares its id with the log line; odd rows are send and even rows fetch.
    metrics.push_back(MetricEntry{ids[n], n % 2 ? "send" : "fetch", "j" + std::to_string(n), 1500, 2048, true, at, ns});
    h().put_metric(metrics.back());
  }
  // The messages of the kept lines, in the listing's order.
  auto listed = [&](bool newest_first, const std::function<bool(const LogEntry&)>& keep) {
    std::vector<LogEntry> out;
    for (const LogEntry& l : lines) {
      if (keep(l)) out.push_back(l);
    }
    // The expected order is worked out here from the rows themselves. Time and id change direction
    // together, so oldest first is the exact reverse of newest first.
    std::sort(out.begin(), out.end(), [&](const LogEntry& a, const LogEntry& b) {
      if (a.logged_at != b.logged_at) return newest_first ? a.logged_at > b.logged_at : a.logged_at < b.logged_at;
      return newest_first ? a.id > b.id : a.id < b.id;
    });
    return messages(out);
  };
  // The minimum keeps the end inside the list when the limit is larger, as with 1000 against 66
  // rows.
  auto first = [](Texts all, size_t n) { return Texts(all.begin(), all.begin() + std::min(n, all.size())); };
  const auto every = [](const LogEntry&) { return true; };
  const auto warnings = [](const LogEntry& l) { return l.level == "warning"; };
  // Limit 5 cuts inside the shared instant: m65, m64 and m63 from 6000, then m62 and m61 from
  // 5000. Limit 40 cuts there too, and 1000 is more than there is.
  for (int64_t limit : {1, 5, 40, 1000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto n = static_cast<size_t>(limit);
    EXPECT_EQ(messages(store().query_task_logs({std::nullopt, std::nullopt, 0, std::nullopt, limit}).value()),
              first(listed(true, every), n));
    EXPECT_EQ(messages(store().query_task_logs({std::nullopt, "warning", 0, std::nullopt, limit}).value()),
              first(listed(true, warnings), n));
    // Leaves the multiples of 3 from 3 to 63, 21 rows; the row at exactly 5000 counts because
    // since is inclusive.
    EXPECT_EQ(messages(store().query_task_logs({"send", std::nullopt, 5000, "blue", limit}).value()),
              first(listed(true, [](const LogEntry& l) { return l.logged_at >= 5000 && l.ns == "blue"; }), n));
  }
  EXPECT_EQ(messages(store().get_task_logs("j1", std::nullopt).value()),
            listed(false, [](const LogEntry& l) { return l.job_id == "j1"; }));
  // Even and a multiple of 3 means the multiples of 6 from 0 to 60, 11 rows, oldest first.
  EXPECT_EQ(messages(store().get_task_logs("j2", "blue").value()),
            listed(false, [](const LogEntry& l) { return l.job_id == "j2" && l.ns == "blue"; }));

  auto newest_metrics = [&](const std::function<bool(const MetricEntry&)>& keep) {
    std::vector<MetricEntry> out;
    for (const MetricEntry& m : metrics) {
      if (keep(m)) out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](const MetricEntry& a, const MetricEntry& b) {
      return a.recorded_at != b.recorded_at ? a.recorded_at > b.recorded_at : a.id > b.id;
    });
    return out;
  };
  // Whole entries are compared, so each field must come back as it was put, not just the order.
  EXPECT_EQ(store().get_metrics(std::nullopt, 0, std::nullopt).value(),
            newest_metrics([](const MetricEntry&) { return true; }));
  EXPECT_EQ(store().get_metrics("send", 5000, std::nullopt).value(),
            newest_metrics([](const MetricEntry& m) { return m.task_name == "send" && m.recorded_at >= 5000; }));
  EXPECT_EQ(store().get_metrics(std::nullopt, 0, "blue").value(),
            newest_metrics([](const MetricEntry& m) { return m.ns == "blue"; }));
}

TEST_P(RecordsConformance, RecordsReplaysOfAJobComeNewestFirstWithTheirResults) {
  // The length is given because the text holds a zero byte; built from the pointer alone, the
  // string would stop after two bytes. Results must survive as raw bytes.
  const std::string bytes("\x80\x04\0result", 9);
  // By position: original job, replay job, original result, replay result, original error, replay
  // error.
  ASSERT_TRUE(store().record_replay({"orig", "r1", bytes, std::nullopt, std::nullopt, "boom"}));
  // Makes r2 strictly later than r1. The replay of "other" in between needs no wait, as it is not
  // part of the history read below.
  wait_clock_past(now_unix_ms());
  ASSERT_TRUE(store().record_replay({"other", "r9", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(store().record_replay({"orig", "r2", std::nullopt, bytes, "failed once", std::nullopt}));

  auto history = store().get_replay_history("orig");
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  const ReplayHistoryEntry& newest = (*history)[0];
  const ReplayHistoryEntry& oldest = (*history)[1];
  EXPECT_EQ(newest.replay_job_id, "r2");
  EXPECT_EQ(oldest.replay_job_id, "r1");
  EXPECT_GT(newest.replayed_at, oldest.replayed_at);
  EXPECT_NE(newest.id, oldest.id);
  EXPECT_EQ(newest.original_job_id, "orig");
  // A part that was not given reads back as absent, not as empty text.
  EXPECT_EQ(newest.original_result, std::nullopt);
  EXPECT_EQ(newest.replay_result, std::optional<std::string>(bytes));
  EXPECT_EQ(newest.original_error, std::optional<std::string>("failed once"));
  EXPECT_EQ(newest.replay_error, std::nullopt);
  EXPECT_EQ(oldest.original_result, std::optional<std::string>(bytes));
  EXPECT_EQ(oldest.replay_error, std::optional<std::string>("boom"));
  EXPECT_TRUE(store().get_replay_history("nobody").value().empty());
}

}  // namespace
}  // namespace tarvon::conformance

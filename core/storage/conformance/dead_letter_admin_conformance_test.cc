// Dead-letter administration: keyset and offset listings with their
// filters, the retry with its lineage (one job however many workers retry
// an entry at once), deletions and purges, the auto-retry listing: the same
// on every store.
#include <algorithm>
#include <barrier>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::ids_of;
using OptText = std::optional<std::string>;

// An entry of queue "mail", task "send", failed at `failed_at`.
DeadJobEntry admin_dead_entry(const std::string& id, int64_t failed_at, const OptText& ns = std::nullopt) {
  // The retry test reads these values back from the rebuilt job: the two payload bytes, priority
  // 7, max_retries 4 and timeout 900. The retry_count of 3 is there to be seen reset to 0, and the
  // error to be seen dropped.
  DeadJobEntry e = testing::minimal_dead_entry(id, "orig-" + id, "mail", "send", failed_at);
  e.payload = std::string("\x01\x02", 2);
  e.error = "boom";
  e.retry_count = 3;
  e.priority = 7;
  e.max_retries = 4;
  e.timeout_ms = 900;
  e.ns = ns;
  return e;
}

void entry(StoreHarness& h, const std::string& id, int64_t failed_at, const OptText& ns = std::nullopt) {
  h.put_dead_letter(admin_dead_entry(id, failed_at, ns));
}

// Two layers are checked: the call may fail, and it may succeed without finding a job. Either one
// records a failure and yields a default Job, so callers can go on comparing fields without
// dereferencing something empty. GoogleTest's ASSERT macros return without a value, so a function
// that returns a Job has to use EXPECT.
Job admin_job(const Storage& store, const std::string& id) {
  auto j = store.get_job(id, std::nullopt);
  EXPECT_TRUE(j && *j) << id;
  return j && *j ? **j : Job{};
}

// Walks the listing two entries at a time, feeding each page's last row back as the cursor. Ten
// entries make five full pages, and a sixth, empty one ends the walk. Eight of them share the time
// 1000, so page borders fall inside the tie: after "elsewhere" the next page has to start at "e6".
TEST_P(DeadLetterAdminConformance, DeadLetterAdminKeysetPagesCoverEqualTimestampsWithoutGapsOrRepeats) {
  for (int i = 0; i < 7; ++i) entry(h(), "e" + std::to_string(i), 1000);
  entry(h(), "newest", 2000);
  entry(h(), "oldest", 500);
  // The walk passes no namespace, so this entry shows up in it as well. Among the ties it sorts
  // before "e6" because ids descend and 'l' is greater than '6'.
  entry(h(), "elsewhere", 1000, std::string("acme"));
  std::vector<std::string> seen;
  std::optional<DeadLetterCursor> cursor;
  // The bound ends the walk even if the cursor never advances; the comparison with the expected
  // ids then fails instead of the test hanging.
  for (int pages = 0; pages < 20; ++pages) {
    auto page = store().dead_letters_after(std::string("mail"), std::string("send"), 2, cursor, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const DeadJobSummary& e : *page) {
      EXPECT_TRUE(e.payload.empty());  // listings carry no payload
      seen.push_back(e.id);
    }
    // The cursor needs both parts. With the time alone, the next page would either skip the
    // remaining entries at 1000 or list them again.
    cursor = DeadLetterCursor{page->back().failed_at, page->back().id};
  }
  const std::vector<std::string> expected = {"newest", "elsewhere", "e6", "e5", "e4", "e3",
                                             "e2",     "e1",        "e0", "oldest"};
  EXPECT_EQ(seen, expected);
  auto acme = store().dead_letters_after(std::nullopt, std::nullopt, 10, std::nullopt, std::string("acme"));
  ASSERT_TRUE(acme);
  EXPECT_EQ(ids_of(*acme), std::vector<std::string>{"elsewhere"});
  // A limit of 0 means no entries, not an unlimited listing.
  auto empty = store().dead_letters_after(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto offset_page = store().dead_letters(3, 1, std::nullopt);
  ASSERT_TRUE(offset_page);
  EXPECT_EQ(offset_page->size(), 3u);
  // A negative offset acts as the start of the listing: the single "acme" entry still comes back
  // with offset -4.
  auto by_task = store().dead_letters_by_task("send", 100, -4, std::string("acme"));
  ASSERT_TRUE(by_task);
  EXPECT_EQ(ids_of(*by_task), std::vector<std::string>{"elsewhere"});
}

TEST_P(DeadLetterAdminConformance, DeadLetterAdminRetryBuildsTheJobWithItsLineageAndASecondRetryFindsNothing) {
  DeadJobEntry d1 = admin_dead_entry("d1", 1000);
  // The retry builds the job's metadata from this object and adds the two lineage keys to it.
  d1.job_metadata = R"({"a":1})";
  d1.notes = R"({"n":2})";
  d1.result_ttl_ms = 60000;
  d1.enqueued_by = "ops";
  h().put_dead_letter(d1);
  auto id = store().retry_dead("d1", std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  const Job j = admin_job(store(), *id);
  // The comparison is on exact text, so the store must write compact JSON with sorted keys; '_'
  // sorts before 'a', which puts the lineage keys first.
  EXPECT_EQ(j.metadata.value_or(""), R"({"__dlq_retry_count":1,"__origin_job_id":"orig-d1","a":1})");
  EXPECT_EQ(j.status, JobStatus::Pending);
  // The new job starts with a fresh budget: the entry's retry_count of 3 is not carried over,
  // while max_retries is. The entry's error stays behind too.
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_EQ(j.queue, "mail");
  EXPECT_EQ(j.task_name, "send");
  EXPECT_EQ(j.payload, std::string("\x01\x02", 2));
  EXPECT_EQ(j.priority, 7);
  EXPECT_EQ(j.max_retries, 4);
  EXPECT_EQ(j.timeout_ms, 900);
  EXPECT_EQ(j.result_ttl_ms, std::optional<int64_t>(60000));
  EXPECT_EQ(j.notes.value_or(""), R"({"n":2})");
  EXPECT_EQ(j.enqueued_by.value_or(""), "ops");
  EXPECT_FALSE(j.error.has_value());

  // The first retry consumed the entry, so repeating it gives JobNotFound rather than a second
  // job.
  auto again = store().retry_dead("d1", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);

  // Dead-lettered again and retried: the counter grows, the origin stays.
  auto moved = store().move_to_dead_letter(j, "boom again", std::nullopt, false);
  // The job carries its lineage in its own metadata, and the new entry takes it from there: a
  // count of 1 and origin "orig-d1". The next retry makes the count 2 and keeps that origin,
  // although the job moved here has a different id.
  ASSERT_TRUE(moved) << moved.error().message();
  auto listed = store().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The store chose the new entry's id, so it has to be read from the listing. The size check
  // before it also shows that "d1" has not come back.
  auto second = store().retry_dead(listed->front().id, std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  const nlohmann::json meta = nlohmann::json::parse(admin_job(store(), *second).metadata.value_or("{}"));
  EXPECT_EQ(meta["__dlq_retry_count"], 2);
  EXPECT_EQ(meta["__origin_job_id"], "orig-d1");
}

// A retry outside the entry's namespace must look exactly like a retry of an unknown id, with the
// same kind and message, and must not consume the entry. The same entries are then retried
// successfully.
TEST_P(DeadLetterAdminConformance, DeadLetterAdminRetryOutsideTheEntrysNamespaceFindsNothingAndLeavesIt) {
  entry(h(), "scoped", 1000, std::string("acme"));
  DeadJobEntry unscoped = admin_dead_entry("unscoped", 1000);
  unscoped.metadata = "not json";
  h().put_dead_letter(unscoped);
  // Three ways to miss: the wrong namespace, a namespace given for an entry that has none, and an
  // id that does not exist.
  for (const auto& [id, ns] : std::vector<std::pair<std::string, OptText>>{
           {"scoped", std::string("beta")}, {"unscoped", std::string("acme")}, {"missing", std::nullopt}}) {
    auto r = store().retry_dead(id, ns);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::JobNotFound);
    EXPECT_EQ(r.error().message(), "job not found: " + id);
  }
  auto left = store().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);
  auto ok = store().retry_dead("scoped", std::string("acme"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(admin_job(store(), *ok).ns, std::optional<std::string>("acme"));
  // Unparsable stored metadata starts the job from an empty object.
  auto fresh = store().retry_dead("unscoped", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(admin_job(store(), *fresh).metadata.value_or(""), R"({"__dlq_retry_count":1,"__origin_job_id":"orig-unscoped"})");
}

TEST_P(DeadLetterAdminConformance, DeadLetterAdminDeleteTwicePurgeByTaskAndPurgeByAge) {
  entry(h(), "x", 1000);
  entry(h(), "y", 1000, std::string("acme"));
  // Deleting reports a missing entry as a successful false, unlike a retry, which reports
  // JobNotFound. That is why the results are checked first and their values after.
  auto first = store().delete_dead("x", std::nullopt);
  auto second = store().delete_dead("x", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  // "y" belongs to "acme", so this call must leave it in place; it is counted by the purge by age
  // further down.
  auto wrong_ns = store().delete_dead("y", std::string("beta"));
  ASSERT_TRUE(wrong_ns);
  EXPECT_FALSE(*wrong_ns);

  auto by_task = store().purge_dead_by_task("send", std::string("beta"));
  ASSERT_TRUE(by_task);
  EXPECT_EQ(*by_task, 0u);

  // With "y" this makes 1201 entries for one purge call. A purge that worked in batches and
  // stopped after the first would report a smaller number.
  for (int i = 0; i < 1200; ++i) entry(h(), "old" + std::to_string(i), 100, std::string("acme"));
  entry(h(), "edge", 5000, std::string("acme"));
  entry(h(), "other-ns", 100, std::string("beta"));
  // The cutoff is exclusive: an entry goes when failed_at is below 5000, so "edge" at exactly 5000
  // stays. "other-ns" is old enough but lies outside the namespace.
  auto aged = store().purge_dead(5000, std::string("acme"));
  ASSERT_TRUE(aged);
  EXPECT_EQ(*aged, 1201u);  // y and the 1200 old ones; the edge entry stays
  auto left = store().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(ids_of(*left), (std::vector<std::string>{"edge", "other-ns"}));
  // Raising the cutoff by one millisecond takes in "edge", and dropping the namespace takes in
  // "other-ns".
  auto all_ns = store().purge_dead(5001, std::nullopt);
  ASSERT_TRUE(all_ns);
  EXPECT_EQ(*all_ns, 2u);
}

// A namespace narrows a deletion to itself; without one every namespace is
// in scope.
TEST_P(DeadLetterAdminConformance, DeadLetterAdminDeletionsWithoutANamespaceReachEveryNamespace) {
  entry(h(), "plain", 1000);
  entry(h(), "scoped", 1000, std::string("acme"));
  DeadJobEntry other = admin_dead_entry("other-task", 1000, std::string("acme"));
  other.task_name = "other";
  h().put_dead_letter(other);
  entry(h(), "beta", 1000, std::string("beta"));
  // Both filters must hold at once: "other-task" shares the namespace but not the task, and "beta"
  // and "plain" share the task but not the namespace.
  auto scoped = store().purge_dead_by_task("send", std::string("acme"));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, 1u);
  auto everywhere = store().purge_dead_by_task("send", std::nullopt);
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(*everywhere, 2u);  // plain and beta
  // "other-task" lives in "acme", yet a deletion without a namespace finds it. The removals add up
  // to 1 + 2 + 1, which is all four entries.
  auto deleted = store().delete_dead("other-task", std::nullopt);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 0);
}

// An entry is listed when it failed at or before the cutoff, was not shed, has a dlq_retry_count
// below the maximum, and matches the namespace and one of the queues. Each entry stored here that
// falls outside the expected lists breaks one of these conditions.
TEST_P(DeadLetterAdminConformance, DeadLetterAdminAutoRetryListsOnlyDueUnshedEntriesUnderTheMaximum) {
  entry(h(), "due", 1000);
  entry(h(), "late", 9000);
  DeadJobEntry shed = admin_dead_entry("shed", 1000);
  shed.origin_job_id = "x";
  shed.shed = true;
  h().put_dead_letter(shed);
  DeadJobEntry spent = admin_dead_entry("spent", 1000);
  // The count equals the maximum of 3 passed below, and that already excludes the entry: the
  // comparison is strictly less than.
  spent.dlq_retry_count = 3;
  h().put_dead_letter(spent);
  entry(h(), "scoped", 1000, std::string("acme"));
  // This cutoff is inclusive, so an entry at exactly 5000 is due. purge_dead treats its cutoff the
  // other way and keeps such an entry.
  entry(h(), "at-cutoff", 5000);
  entry(h(), "older", 900);
  DeadJobEntry sms = admin_dead_entry("sms", 800);
  sms.queue = "sms";
  h().put_dead_letter(sms);
  struct Case {
    const char* name;
    OptText ns;
    std::vector<std::string> queues;
    int64_t limit;
    std::vector<std::string> ids;
  };
  // Here a missing namespace selects only entries that have none: "scoped" is absent from the
  // first three cases. The other listings read it as every namespace. Likewise, an empty queue
  // list selects nothing rather than every queue. Several queues are merged into one order by
  // time, and the limit applies after ordering, so a limit of 2 gives the two oldest.
  const std::vector<Case> cases = {
      {"oldest first", std::nullopt, {"mail"}, 50, {"older", "due", "at-cutoff"}},
      {"limited", std::nullopt, {"mail"}, 2, {"older", "due"}},
      {"two queues", std::nullopt, {"sms", "mail"}, 50, {"sms", "older", "due", "at-cutoff"}},
      {"one namespace only", std::string("acme"), {"mail"}, 50, {"scoped"}},
      {"no queue", std::nullopt, {}, 50, {}},
      {"another queue", std::nullopt, {"push"}, 50, {}},
  };
  for (const Case& c : cases) {
    auto due = store().list_dead_for_auto_retry(5000, 3, c.ns, c.queues, c.limit);
    ASSERT_TRUE(due) << c.name << ": " << due.error().message();
    EXPECT_EQ(ids_of(*due), c.ids) << c.name;
  }
}

TEST_P(DeadLetterAdminConformance, DeadLetterAdminListingsFilterOrderAndPage) {
  // Distinct failure times, so every order below is fixed by them alone.
  auto put = [&](const std::string& id, int64_t failed_at, const std::string& queue, const std::string& task,
                 const OptText& ns = std::nullopt) {
    // Starts from the common entry and overrides only the queue and task, so each filter can be
    // tested apart from the other.
    DeadJobEntry e = admin_dead_entry(id, failed_at, ns);
    e.queue = queue;
    e.task_name = task;
    h().put_dead_letter(e);
  };
  put("m-send-1", 1000, "mail", "send");
  put("m-other", 1200, "mail", "other");
  put("s-send", 1500, "sms", "send");
  put("acme", 1800, "mail", "send", std::string("acme"));
  put("m-send-2", 2000, "mail", "send");

  using Page = Result<std::vector<DeadJobSummary>>;
  struct Case {
    const char* name;
    Page page;
    std::vector<std::string> ids;
  };
  const OptText none;
  // The listings run while this table is being built, so the entries must be stored before it. A
  // cursor excludes its own row: after {1800, "acme"} the entries at 1500, 1200 and 1000 remain,
  // and the queue and task filters leave only "m-send-1". Filtering by task alone crosses queues,
  // which is why "s-send" appears there.
  const std::vector<Case> cases = {
      {"all, newest first", store().dead_letters(10, 0, none), {"m-send-2", "acme", "s-send", "m-other", "m-send-1"}},
      {"offset page", store().dead_letters(2, 1, none), {"acme", "s-send"}},
      {"one namespace", store().dead_letters(10, 0, std::string("acme")), {"acme"}},
      {"limit 0", store().dead_letters(0, 0, none), {}},
      {"by task", store().dead_letters_by_task("send", 10, 0, none), {"m-send-2", "acme", "s-send", "m-send-1"}},
      {"by task, paged", store().dead_letters_by_task("send", 2, 1, none), {"acme", "s-send"}},
      {"by task, limit 0", store().dead_letters_by_task("send", 0, 0, none), {}},
      {"after, by queue", store().dead_letters_after(std::string("mail"), none, 10, std::nullopt, none),
       {"m-send-2", "acme", "m-other", "m-send-1"}},
      {"after, by task", store().dead_letters_after(none, std::string("send"), 10, std::nullopt, none),
       {"m-send-2", "acme", "s-send", "m-send-1"}},
      {"after a cursor, by queue and task",
       store().dead_letters_after(std::string("mail"), std::string("send"), 10, DeadLetterCursor{1800, "acme"}, none),
       {"m-send-1"}},
      {"after the last entry", store().dead_letters_after(none, none, 10, DeadLetterCursor{1000, "m-send-1"}, none),
       {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.page) << c.name << ": " << c.page.error().message();
    EXPECT_EQ(ids_of(*c.page), c.ids) << c.name;
  }
  // A summary carries what the entry says, without its payload.
  auto one = store().dead_letters_after(none, std::string("other"), 1, std::nullopt, none);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  const DeadJobSummary& e = one->front();
  EXPECT_EQ(e.original_job_id, "orig-m-other");
  EXPECT_EQ(e.queue, "mail");
  EXPECT_EQ(e.error, "boom");
  EXPECT_EQ(e.retry_count, 3);
  EXPECT_EQ(e.failed_at, 1200);
  EXPECT_EQ(e.priority, 7);
  EXPECT_TRUE(e.payload.empty());
}

// 120 entries of one failure instant, stored in an order unlike their ids,
// with a few before and after it: every listing gives them in one order,
// newest first by failure time then by id (oldest first for the auto-retry
// listing), and its pages, by offset or by cursor, list each entry once.
TEST_P(DeadLetterAdminConformance, DeadLetterAdminEntriesOfOneInstantListInOneOrderPageAfterPage) {
  std::vector<DeadJobEntry> stored;
  for (int i = 0; i < 126; ++i) {
    // 37 and 126 share no factor, so each number from 0 to 125 comes up exactly once: 0, 37, 74,
    // 111, then 148 - 126 = 22, and so on.
    const int n = (i * 37) % 126;  // a fixed shuffle of 0..125
    // Numbers 0 to 2 fail at 4000 and 123 to 125 at 6000, which leaves 120 entries tied at 5000.
    const int64_t failed_at = n < 3 ? 4000 : n > 122 ? 6000 : 5000;
    // Adding 1000 gives every id four digits, from dl-1000 to dl-1125, so comparing ids as text
    // agrees with comparing the numbers. Odd numbers go to "acme" and even ones have no namespace,
    // 63 each.
    stored.push_back(admin_dead_entry("dl-" + std::to_string(1000 + n), failed_at,
                                      n % 2 ? OptText("acme") : OptText()));
    h().put_dead_letter(stored.back());
  }
  // Computes the expected ids in memory from the stored entries, independently of the store. Time
  // and id change direction together: newest first means both descend, oldest first means both
  // ascend.
  auto ordered = [&](bool newest_first, const std::function<bool(const DeadJobEntry&)>& keep) {
    std::vector<DeadJobEntry> out;
    for (const DeadJobEntry& e : stored) {
      if (keep(e)) out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [&](const DeadJobEntry& a, const DeadJobEntry& b) {
      if (a.failed_at != b.failed_at) return newest_first ? a.failed_at > b.failed_at : a.failed_at < b.failed_at;
      return newest_first ? a.id > b.id : a.id < b.id;
    });
    return ids_of(out);
  };
  const auto every = [](const DeadJobEntry&) { return true; };
  const std::vector<std::string> newest = ordered(true, every);

  using Page = std::function<Result<std::vector<DeadJobSummary>>(int64_t limit, int64_t offset)>;
  // Collects ids page by page until an empty page. The offset bound lies well above 126, so a
  // correct store always reaches the empty page, while one that ignores the offset still ends and
  // fails the comparison. A failed page breaks the loop, leaving a short list that fails as well.
  auto by_offset = [](const Page& page, int64_t size) {
    std::vector<std::string> seen;
    for (int64_t offset = 0; offset < 1000; offset += size) {
      auto p = page(size, offset);
      EXPECT_TRUE(p) << p.error().message();
      if (!p || p->empty()) break;
      for (const DeadJobSummary& e : *p) seen.push_back(e.id);
    }
    return seen;
  };
  // Does the same walk with the last row of each page as the next cursor; the guard stops it if
  // the cursor makes no progress.
  auto by_cursor = [&](const OptText& ns, int64_t size) {
    std::vector<std::string> seen;
    std::optional<DeadLetterCursor> cursor;
    for (int guard = 0; guard < 1000; ++guard) {
      auto p = store().dead_letters_after(std::nullopt, std::nullopt, size, cursor, ns);
      EXPECT_TRUE(p) << p.error().message();
      if (!p || p->empty()) break;
      for (const DeadJobSummary& e : *p) seen.push_back(e.id);
      cursor = DeadLetterCursor{p->back().failed_at, p->back().id};
    }
    return seen;
  };
  // Size 1 puts a page border after every entry, 7 divides 126 into exactly 18 full pages, 50 ends
  // on a partial page of 26, and 500 holds everything in one page.
  for (int64_t size : {1, 7, 50, 500}) {
    SCOPED_TRACE("page size " + std::to_string(size));
    EXPECT_EQ(by_offset([&](int64_t l, int64_t o) { return store().dead_letters(l, o, std::nullopt); }, size), newest);
    EXPECT_EQ(by_offset([&](int64_t l, int64_t o) { return store().dead_letters_by_task("send", l, o, std::nullopt); },
                        size),
              newest);
    EXPECT_EQ(by_cursor(std::nullopt, size), newest);
    const std::vector<std::string> acme = ordered(true, [](const DeadJobEntry& e) { return e.ns == "acme"; });
    EXPECT_EQ(by_offset([&](int64_t l, int64_t o) { return store().dead_letters(l, o, std::string("acme")); }, size),
              acme);
    EXPECT_EQ(by_cursor(std::string("acme"), size), acme);
  }
  // Due for an automatic retry: oldest first, a limit cutting through the instant.
  const std::vector<std::string> oldest = ordered(false, [](const DeadJobEntry& e) { return !e.ns; });
  // The twenty are numbers 0 and 2 at 4000 followed by 4 to 38 at 5000, so the limit cuts through
  // the tied entries at dl-1038.
  auto due = store().list_dead_for_auto_retry(5000, 10, std::nullopt, {"mail"}, 20);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_EQ(ids_of(*due), std::vector<std::string>(oldest.begin(), oldest.begin() + 20));
}

// Two workers, each with its own store on the database, retry the same
// entry at the same moment, over and over: each entry becomes exactly one
// job, and the other retry is told the entry is gone.
TEST_P(DeadLetterAdminConformance, DeadLetterAdminConcurrentRetriesOfOneEntryMakeOneJob) {
  constexpr int kRounds = 100;
  auto probe = store().retry_dead("absent", std::nullopt);
  for (int i = 0; i < kRounds; ++i) entry(h(), "c" + std::to_string(i), 1000 + i);
  std::optional<Storage> first = h().open_another();
  std::optional<Storage> second = h().open_another();
  // Checked before the threads start: returning from the test with a joinable std::thread in scope
  // would terminate the process.
  ASSERT_TRUE(first && second);
  // Each worker writes only to its own Outcome, and the test reads them after both joins, so no
  // lock is needed.
  struct Outcome {
    int won = 0;
    int not_found = 0;
    std::string other_error;
  };
  Outcome outcomes[2];
  // Both workers must arrive once in every round. If one left its loop early, the other would wait
  // forever, so a worker records an unexpected error and carries on instead of stopping.
  std::barrier round_start(2);
  auto worker = [&](const Storage& own, Outcome& out) {
    for (int i = 0; i < kRounds; ++i) {
      round_start.arrive_and_wait();
      auto r = own.retry_dead("c" + std::to_string(i), std::nullopt);
      if (r) {
        ++out.won;
      } else if (r.error().kind() == CoreError::Kind::JobNotFound) {
        ++out.not_found;
      } else if (out.other_error.empty()) {
        out.other_error = r.error().message();  // a lock error: the race was not settled cleanly
      }
    }
  };
  // std::thread copies its arguments; the reference wrappers make the workers use these very
  // stores and outcomes.
  std::thread a(worker, std::cref(*first), std::ref(outcomes[0]));
  std::thread b(worker, std::cref(*second), std::ref(outcomes[1]));
  a.join();
  b.join();
  EXPECT_EQ(outcomes[0].other_error, "");
  EXPECT_EQ(outcomes[1].other_error, "");
  // The 200 retries must split into 100 wins and 100 misses. How the wins fall between the two
  // workers depends on scheduling, so only the sums are fixed.
  EXPECT_EQ(outcomes[0].won + outcomes[1].won, kRounds);
  EXPECT_EQ(outcomes[0].not_found + outcomes[1].not_found, kRounds);
  // Counts the stored rows as well, since the return values alone would not reveal a job that was
  // written twice or an entry left behind.
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), kRounds);
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 0);
}

// Rows whose own lifetime is an extreme user value must neither break the
// purges nor the dry run: PostgreSQL would raise on the bigint sum of the
// end instant and result_ttl_ms, failing every maintenance tick.
TEST_P(DeadLetterAdminConformance, DeadLetterLifetimePurgesSurviveExtremeTtls) {
  // A row ends at + ttl_ms. "fifty-seconds-left" has a lifetime below now,
  // so its sum is computed, and found fifty seconds ahead.
  const int64_t now = now_unix_ms();
  struct Row {
    const char* id;
    int64_t at;
    int64_t ttl_ms;
    bool expired;
  };
  // For "forever", 1000 plus the largest int64 does not fit, and the row must count as unexpired
  // rather than wrap into the past. "fifty-seconds-left" ends at 60000 + now - 10000 = now +
  // 50000. "negative" ends far before now, and "spent" ended at 1010.
  const std::vector<Row> rows = {{"forever", 1000, std::numeric_limits<int64_t>::max(), false},
                                 {"fifty-seconds-left", 60'000, now - 10'000, false},
                                 {"negative", 1000, std::numeric_limits<int64_t>::min(), true},
                                 {"spent", 1000, 10, true}};
  for (const Row& r : rows) {
    // Each row is stored in two forms, as a dead-letter entry whose lifetime runs from failed_at
    // and as an archived job whose lifetime runs from completed_at, so both purges face the same
    // extremes.
    DeadJobEntry e = admin_dead_entry(std::string("d-") + r.id, r.at);
    e.result_ttl_ms = r.ttl_ms;
    h().put_dead_letter(e);
    Job a = testing::pending_job(std::string("a-") + r.id);
    a.status = JobStatus::Complete;
    a.completed_at = r.at;
    a.result_ttl_ms = r.ttl_ms;
    h().put_archived(a);
  }
  // The rows all date from 1000 or later, so cutoffs of 0 should match none by age. The two
  // counted in each table are those whose own lifetime has ended, "negative" and "spent".
  RetentionCutoffs cutoffs;
  cutoffs.archived_jobs = 0;
  cutoffs.dead_letter = 0;
  auto dry = store().dry_run_retention(cutoffs, now);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->archived_jobs, 2);
  EXPECT_EQ(dry->dead_letter, 2);
  // The purges are not handed the test's now, unlike the dry run; the fifty seconds of margin keep
  // that row unexpired while the test runs. Finding two rows here also shows that the dry run
  // removed nothing.
  auto archived = store().purge_completed_with_ttl(std::nullopt);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(*archived, 2u);
  auto dead = store().purge_dead_with_ttl(std::nullopt);
  ASSERT_TRUE(dead) << dead.error().message();
  EXPECT_EQ(*dead, 2u);
  // Archived jobs are checked one by one, so removing the wrong two would be noticed even though
  // the count is right.
  for (const Row& r : rows) {
    EXPECT_EQ(h().archived_row(std::string("a-") + r.id).has_value(), !r.expired) << r.id;
  }
  EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), 2);
}

}  // namespace
}  // namespace tarvon::conformance

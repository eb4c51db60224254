// Job listings and paging over the live and archived jobs, in offset and
// keyset form, and the archive by completion time: the same on every store.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/storage/enqueue_request.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::ids_of;
using testing::sample_job;
using OptNs = std::optional<std::string>;
using Jobs = std::vector<Job>;

// Decides the table by exclusion: pending and running are live, and any other value counts as
// archived, even a number outside the enum.
bool archived_status(JobStatus s) { return s != JobStatus::Pending && s != JobStatus::Running; }

// created_at DESC, id DESC: the order of every keyset page.
bool newer(const Job& a, const Job& b) {
  // Ids compare as text, not as numbers: at the same instant "t9" comes before "t10", because '9'
  // is greater than '1'.
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

// The store under test with the jobs a test stored, so that a test can say
// which of them a listing must give and in which order.
class Listing {
 public:
  // Keeps only a reference, so the harness has to outlive the listing.
  explicit Listing(StoreHarness& h) : h_(h) {}

  // Stores the job in the table its status belongs to.
  void add(const Job& j) {
    if (archived_status(j.status)) {
      h_.put_archived(j);
    } else {
      h_.put_job(j);
    }
    all_.push_back(j);
  }
  // Stores in the live table whatever the status says, for jobs such as a complete one that has
  // not been archived yet, which add would send to the archive.
  void add_live(const Job& j) {
    h_.put_job(j);
    all_.push_back(j);
  }

  // A failed read is recorded as a test failure and gives an empty page. ASSERT can't be used in a
  // function that returns a value, so the test goes on from here.
  Jobs page(const JobFilters& f, int64_t limit, int64_t offset) {
    auto r = h_.store().list_jobs_filtered(f, limit, offset);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Jobs{});
  }
  // Without a cursor this is the first page; with one, the page starts at the job following the
  // cursor's position.
  Jobs after(const JobFilters& f, int64_t limit, const std::optional<JobCursor>& cursor) {
    auto r = h_.store().list_jobs_filtered_after(f, limit, cursor);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Jobs{});
  }

  // Walks every keyset page of `page_size`, each cursor taken from the last
  // job of the page before.
  Jobs walk(const JobFilters& f, int64_t page_size) {
    Jobs seen;
    std::optional<JobCursor> cursor;
    // The bound stops a store whose cursor does not advance, which would otherwise loop forever.
    // The longest walk in these tests is 150 jobs one by one, which takes 151 calls.
    for (int guard = 0; guard < 1000; ++guard) {
      Jobs p = after(f, page_size, cursor);
      EXPECT_LE(static_cast<int64_t>(p.size()), page_size);
      // Only an empty page ends the walk, not a short one. A store that cuts a page short in the
      // middle of the order is thus still read to its end, at the price of one more call.
      if (p.empty()) return seen;
      // The cursor needs both parts. With the creation time alone, jobs of the same instant would
      // be skipped or repeated at a page border.
      cursor = JobCursor{p.back().created_at, p.back().id};
      seen.insert(seen.end(), p.begin(), p.end());
    }
    ADD_FAILURE() << "paging did not end";
    return seen;
  }

  // The stored jobs that `keep` accepts, newest first (created_at, then id).
  std::vector<std::string> expected(const std::function<bool(const Job&)>& keep) const {
    // Computes the answer from the jobs kept in memory, without asking the store, so the listing
    // is compared with an independent filter and sort.
    Jobs out;
    for (const Job& j : all_) {
      if (keep(j)) out.push_back(j);
    }
    std::sort(out.begin(), out.end(), newer);
    return ids_of(out);
  }

  // Public so that a test can enter jobs the store has created itself, which add would store a
  // second time.
  Jobs all_;

 private:
  StoreHarness& h_;
};

// An archived job gets a completion time of 10 ms after its creation, so created 1 means completed
// 11. Tests that need another completion order overwrite it.
Job make(const std::string& id, int64_t created_at, JobStatus status) {
  Job j = sample_job(id, created_at);
  j.status = status;
  if (archived_status(status)) j.completed_at = created_at + 10;
  return j;
}

// A mixed population over both tables with distinct created_at values.
void populate(Listing& l) {
  // The fields cycle at different rates so that filters cut across each other. For i = 17: status
  // 17 % 6 = 5 is Cancelled, queue 17 % 3 = 2 is "reports", task (17 / 3) % 2 = 1 is "build", and
  // namespace (17 / 2) % 4 = 0 is none.
  const JobStatus statuses[] = {JobStatus::Pending,  JobStatus::Running, JobStatus::Complete,
                                JobStatus::Failed,   JobStatus::Dead,    JobStatus::Cancelled};
  const char* queues[] = {"default", "emails", "reports"};
  const char* tasks[] = {"send", "build"};
  // "a" and "b" are both contained in "ab", so a namespace filter that matches a part of the text
  // instead of the whole would list too much.
  const OptNs spaces[] = {std::nullopt, "a", "b", "ab"};
  for (int i = 0; i < 48; ++i) {
    // Ids run from job-100 to job-147 and creation times from 1000 to 1470. With three digits
    // throughout, text order and creation order agree.
    Job j = make("job-" + std::to_string(100 + i), 1000 + i * 10, statuses[i % 6]);
    j.queue = queues[i % 3];
    j.task_name = tasks[(i / 3) % 2];
    j.ns = spaces[(i / 2) % 4];
    if (i % 4 == 0) j.metadata = "{\"Tenant\":\"ACME-" + std::to_string(i) + "\"}";
    // Must follow the line above, since each i with i % 8 == 4 is also divisible by 4: job 104
    // first gets the short form and then this one, which adds the "%" and "_" the wildcard cases
    // look for.
    if (i % 8 == 4) j.metadata = "{\"Tenant\":\"ACME-" + std::to_string(i) + "\",\"deal\":\"50%_off\"}";
    if (i % 5 == 0) j.error = "Timeout after " + std::to_string(i) + "s";
    l.add(j);
  }
}

// Runs each filter through offset pages and keyset walks and compares both with the same expected
// ids, so the two styles can't drift apart. The predicate beside each filter says independently
// what the filter should mean.
TEST_P(ListingConformance, ListingEveryFilterInBothPagingStyles) {
  Listing l(h());
  populate(l);
  struct Case {
    const char* name;
    JobFilters filters;
    std::function<bool(const Job&)> keep;
  };
  // A text filter keeps the rows whose field holds the text as written:
  // case-sensitive, "%" and "_" plain characters, a missing field never.
  const auto holds = [](const std::optional<std::string>& field, const std::string& text) {
    // An empty search text is found in any present field, so it keeps the rows that have the field
    // at all and drops those without it.
    return field.has_value() && field->find(text) != std::string::npos;
  };
  // Turns a setter into a finished filter, so that each case fits in one expression of the table
  // and leaves the fields it does not name unset.
  auto f = [](auto set) {
    JobFilters out;
    set(out);
    return out;
  };
  const std::vector<Case> cases = {
      {"none", {}, [](const Job&) { return true; }},
      {"pending", f([](JobFilters& x) { x.status = JobStatus::Pending; }),
       [](const Job& j) { return j.status == JobStatus::Pending; }},
      {"running", f([](JobFilters& x) { x.status = JobStatus::Running; }),
       [](const Job& j) { return j.status == JobStatus::Running; }},
      {"dead", f([](JobFilters& x) { x.status = JobStatus::Dead; }),
       [](const Job& j) { return j.status == JobStatus::Dead; }},
      {"failed", f([](JobFilters& x) { x.status = JobStatus::Failed; }),
       [](const Job& j) { return j.status == JobStatus::Failed; }},
      {"queue", f([](JobFilters& x) { x.queue = "emails"; }), [](const Job& j) { return j.queue == "emails"; }},
      {"task", f([](JobFilters& x) { x.task_name = "build"; }), [](const Job& j) { return j.task_name == "build"; }},
      {"metadata in another case", f([](JobFilters& x) { x.metadata_like = "tenant\":\"acme"; }),
       [](const Job&) { return false; }},
      {"metadata as written", f([](JobFilters& x) { x.metadata_like = "Tenant\":\"ACME"; }),
       [&](const Job& j) { return holds(j.metadata, "Tenant\":\"ACME"); }},
      {"metadata digits", f([](JobFilters& x) { x.metadata_like = "ACME-1"; }),
       [&](const Job& j) { return holds(j.metadata, "ACME-1"); }},
      {"metadata percent and underscore as written", f([](JobFilters& x) { x.metadata_like = "50%_off"; }),
       [&](const Job& j) { return holds(j.metadata, "50%_off"); }},
      {"metadata underscore is no wildcard", f([](JobFilters& x) { x.metadata_like = "ACME_"; }),
       [](const Job&) { return false; }},
      {"metadata percent is no wildcard", f([](JobFilters& x) { x.metadata_like = "Tenant%ACME"; }),
       [](const Job&) { return false; }},
      {"error in another case", f([](JobFilters& x) { x.error_like = "timeout"; }),
       [](const Job&) { return false; }},
      {"error as written", f([](JobFilters& x) { x.error_like = "Timeout"; }),
       [](const Job& j) { return j.error.has_value(); }},
      {"error empty text", f([](JobFilters& x) { x.error_like = ""; }),
       [](const Job& j) { return j.error.has_value(); }},
      {"created bounds inclusive", f([](JobFilters& x) {
         // Both bounds hit a job exactly: 1100 is job-110 and 1250 is job-125, so 16 jobs are
         // expected, and an exclusive bound on either side would lose one.
         x.created_after = 1100;
         x.created_before = 1250;
       }),
       [](const Job& j) { return j.created_at >= 1100 && j.created_at <= 1250; }},
      {"namespace", f([](JobFilters& x) { x.ns = "a"; }), [](const Job& j) { return j.ns == "a"; }},
      {"all together", f([](JobFilters& x) {
         // Sets several filters at once, which must all hold. Two jobs pass, job-114 and job-138:
         // for i = 14, 14 % 6 = 2 is Complete, 14 % 3 = 2 is "reports", and (14 / 2) % 4 = 3 is
         // "ab".
         x.status = JobStatus::Complete;
         x.queue = "reports";
         x.created_after = 1000;
         x.created_before = 1470;
         x.ns = "ab";
       }),
       [](const Job& j) {
         return j.status == JobStatus::Complete && j.queue == "reports" && j.ns == "ab" && j.created_at <= 1470;
       }},
      {"queue and ns across tables", f([](JobFilters& x) {
         // Without a status both tables are read. The matches are i = 12, 21, 36 and 45,
         // alternately pending and failed, so the merged order switches between the tables at each
         // step.
         x.queue = "default";
         x.ns = "b";
       }),
       [](const Job& j) { return j.queue == "default" && j.ns == "b"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = l.expected(c.keep);
    EXPECT_EQ(ids_of(l.page(c.filters, 1000, 0)), want);
    EXPECT_EQ(ids_of(l.walk(c.filters, 4)), want);
    // With a page size of 1 each job becomes a cursor once, so an error at any single position
    // shows.
    EXPECT_EQ(ids_of(l.walk(c.filters, 1)), want);
    // Both ends are cut to the size of the expected list. With two matches, from and to are both 2
    // and the page at offset 3 must be empty; with 48 the slice covers positions 3 to 7.
    const size_t from = std::min<size_t>(3, want.size());
    const size_t to = std::min<size_t>(from + 5, want.size());
    EXPECT_EQ(ids_of(l.page(c.filters, 5, 3)), std::vector<std::string>(want.begin() + from, want.begin() + to));
  }
  // Makes sure the combined filter matches something. If the population changed so that nothing
  // matched, that case would compare two empty lists and prove nothing.
  ASSERT_FALSE(l.expected([](const Job& j) { return j.status == JobStatus::Complete && j.queue == "reports" &&
                                                   j.ns == "ab"; })
                   .empty());
}

// Offset and limit apply after the two tables are merged. Cutting each table on its own and
// joining the pieces would skip the wrong jobs as soon as the offset is above zero.
TEST_P(ListingConformance, ListingOffsetPageOfBothTablesIsCutFromTheMergedOrder) {
  Listing l(h());
  populate(l);
  const std::vector<std::string> want = l.expected([](const Job&) { return true; });
  // Items 6 to 15 of the merged newest-first order.
  EXPECT_EQ(ids_of(l.page({}, 10, 5)), std::vector<std::string>(want.begin() + 5, want.begin() + 15));
  EXPECT_TRUE(l.page({}, 0, 0).empty());
  // A limit of zero or below lists nothing and is not an error, whatever the offset.
  EXPECT_TRUE(l.page({}, -3, 2).empty());
  EXPECT_TRUE(l.page({}, 10, 1000).empty());
  // The sum of limit and offset does not fit in 64 bits here. The page must come out empty instead
  // of wrapping round to a negative bound.
  EXPECT_EQ(l.page({}, INT64_MAX, INT64_MAX).size(), 0u);
  EXPECT_EQ(l.page({}, INT64_MAX, 0).size(), want.size());
}

TEST_P(ListingConformance, ListingShortFrontFormsLeaveTheTextFiltersOut) {
  Listing l(h());
  populate(l);
  // The arguments are status, queue, task, limit, offset and namespace. The three set here leave
  // job-119 and job-143.
  auto short_page = store().list_jobs(std::nullopt, "emails", "send", 100, 0, "a");
  ASSERT_TRUE(short_page) << short_page.error().message();
  EXPECT_EQ(ids_of(*short_page), l.expected([](const Job& j) {
              return j.queue == "emails" && j.task_name == "send" && j.ns == "a";
            }));
  auto short_after = store().list_jobs_after(JobStatus::Pending, std::nullopt, std::nullopt, 100, std::nullopt,
                                             std::nullopt);
  ASSERT_TRUE(short_after);
  EXPECT_EQ(ids_of(*short_after), l.expected([](const Job& j) { return j.status == JobStatus::Pending; }));
  // The cursor is the newest pending job, job-142, but the listing has no status filter. The next
  // three are therefore its neighbours of any status: job-141, job-140 and job-139.
  auto short_next = store().list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 3,
                                            JobCursor{short_after->front().created_at, short_after->front().id},
                                            std::nullopt);
  ASSERT_TRUE(short_next);
  const auto all = l.expected([](const Job& j) { return true; });
  // Looks the cursor job up in the full order, so that the expected slice starts one behind it:
  // the cursor's own job is not listed again.
  const auto at = std::find(all.begin(), all.end(), short_after->front().id);
  EXPECT_EQ(ids_of(*short_next), std::vector<std::string>(at + 1, at + 4));
}

TEST_P(ListingConformance, ListingEqualCreationTimesAcrossTables) {
  Listing l(h());
  // The live id lies between the two archived ones. A merge that favours one table on equal times
  // would put "m-live" at an end instead of in the middle.
  l.add(make("m-live", 500, JobStatus::Pending));
  l.add(make("z-archived", 500, JobStatus::Complete));
  l.add(make("a-archived", 500, JobStatus::Dead));
  // Both forms: the greater id first, whichever table holds the job.
  const std::vector<std::string> want{"z-archived", "m-live", "a-archived"};
  EXPECT_EQ(ids_of(l.page({}, 10, 0)), want);
  EXPECT_EQ(ids_of(l.after({}, 10, std::nullopt)), want);
}

// Every job of one enqueue_batch shares its created_at: offset pages of any
// size and keyset pages list each such job once, in one order (id
// descending), with and without filters, live, archived and merged.
TEST_P(ListingConformance, ListingJobsOfOneInstantPageOnceInOneOrder) {
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < 70; ++i) {
    EnqueueRequest r = testing::request(i % 2 ? "odd" : "even");
    // Every third job goes to "other", while the task alternates, so the queue and task filters
    // select different, overlapping parts of the batch.
    r.queue = i % 3 ? "q" : "other";
    requests.push_back(std::move(r));
  }
  auto batch = store().enqueue_batch(requests);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 70u);
  const int64_t instant = batch->front().created_at;
  Listing l(h());
  for (const Job& j : *batch) {
    // The test depends on this: with differing creation times the id would no longer decide the
    // order, and ties would not be tested.
    ASSERT_EQ(j.created_at, instant);
    Job listed = j;
    listed.payload.clear();
    // Entered directly because enqueue_batch has already stored the job.
    l.all_.push_back(listed);
  }
  // 30 more of the same instant in the archive, their ids among the live ones'.
  for (int i = 0; i < 30; ++i) {
    // Shares its first 35 characters with every second live id, taken from indexes 0 to 58. Live
    // and archived jobs so alternate in id order, and a listing that appends one table to the
    // other can't pass.
    Job j = make((*batch)[static_cast<size_t>(i) * 2].id.substr(0, 35) + "x", instant, JobStatus::Complete);
    j.queue = i % 3 ? "q" : "other";
    j.task_name = i % 2 ? "odd" : "even";
    l.add(j);
  }
  struct Case {
    const char* name;
    JobFilters filters;
    std::function<bool(const Job&)> keep;
  };
  JobFilters queue_q;
  queue_q.queue = "q";
  JobFilters pending;
  pending.status = JobStatus::Pending;
  JobFilters complete;
  complete.status = JobStatus::Complete;
  JobFilters task_odd;
  task_odd.task_name = "odd";
  const std::vector<Case> cases = {
      {"none", {}, [](const Job&) { return true; }},
      {"queue", queue_q, [](const Job& j) { return j.queue == "q"; }},
      {"pending", pending, [](const Job& j) { return j.status == JobStatus::Pending; }},
      {"complete", complete, [](const Job& j) { return j.status == JobStatus::Complete; }},
      {"task", task_odd, [](const Job& j) { return j.task_name == "odd"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = l.expected(c.keep);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(ids_of(l.page(c.filters, 1000, 0)), want);
    // The sizes cover single jobs, pages that leave a remainder and, with 100 jobs in the
    // unfiltered case, a page that holds exactly everything.
    for (int64_t size : {1, 4, 7, 100}) {
      SCOPED_TRACE(size);
      std::vector<std::string> paged;
      // Runs past the end by up to one page, so that a page beyond the last job is read as well
      // and must add nothing. With 100 jobs and size 100 the offsets are 0 and 100.
      for (int64_t offset = 0; offset < static_cast<int64_t>(want.size()) + size; offset += size) {
        for (const Job& j : l.page(c.filters, size, offset)) paged.push_back(j.id);
      }
      EXPECT_EQ(paged, want);
      EXPECT_EQ(ids_of(l.walk(c.filters, size)), want);
    }
  }
}

TEST_P(ListingConformance, ListingKeysetPagingOverTiesListsEveryJobOnce) {
  Listing l(h());
  // 150 jobs over both tables share three creation instants.
  const JobStatus statuses[] = {JobStatus::Pending, JobStatus::Running, JobStatus::Complete, JobStatus::Cancelled};
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 have no common factor, so (i * 37) % 150 gives each id from t0 to t149 once, in
    // an order unlike that of insertion. The three instants get 50 jobs each.
    Job j = make("t" + std::to_string((i * 37) % 150), 7000 + (i % 3), statuses[i % 4]);
    j.queue = i % 2 ? "odd" : "even";
    l.add(j);
  }
  const auto everything = l.expected([](const Job&) { return true; });
  ASSERT_EQ(everything.size(), 150u);
  // At 50 each page ends exactly where one instant gives way to the next, at 7 the borders fall
  // inside the ties, and 149 to 151 surround the total.
  for (int64_t size : {1, 7, 50, 149, 150, 151}) {
    SCOPED_TRACE(size);
    const Jobs seen = l.walk({}, size);
    EXPECT_EQ(ids_of(seen), everything);
    // The distinct ids number as many as the jobs seen, so no job was listed twice.
    EXPECT_EQ(std::set<std::string>(everything.begin(), everything.end()).size(), seen.size());
  }
  JobFilters odd;
  odd.queue = "odd";
  EXPECT_EQ(ids_of(l.walk(odd, 8)), l.expected([](const Job& j) { return j.queue == "odd"; }));
  JobFilters complete;
  complete.status = JobStatus::Complete;
  EXPECT_EQ(ids_of(l.walk(complete, 6)), l.expected([](const Job& j) { return j.status == JobStatus::Complete; }));
}

TEST_P(ListingConformance, ListingListedJobsCarryNoPayloadNorResult) {
  Listing l(h());
  Job live = make("live", 2, JobStatus::Running);
  // A result on a job that is still running: the live table has to drop it from listings just as
  // the archive does.
  live.result = "partial";
  live.error = "e";
  Job archived = make("archived", 1, JobStatus::Complete);
  archived.result = "done";
  archived.error = "e";
  l.add_live(live);
  l.add(archived);
  for (const Jobs& listed : {l.page({}, 10, 0), l.after({}, 10, std::nullopt)}) {
    ASSERT_EQ(listed.size(), 2u);
    for (const Job& j : listed) {
      EXPECT_TRUE(j.payload.empty()) << j.id;
      EXPECT_FALSE(j.result) << j.id;
      // The error text is not among the fields left out, so it must survive next to the missing
      // payload and result.
      EXPECT_EQ(j.error, "e") << j.id;
    }
  }
  // The archive listing is a separate read from the two above, so it is checked for the same
  // omissions.
  auto archive = store().list_archived(10, 0, std::nullopt);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_TRUE(archive->front().payload.empty());
  EXPECT_FALSE(archive->front().result);
  EXPECT_EQ(archive->front().completed_at, 11);
}

TEST_P(ListingConformance, ListingListedJobsKeepTheirOtherFields) {
  Listing l(h());
  Job j = make("full", 42, JobStatus::Pending);
  j.queue = "q";
  j.priority = 3;
  j.metadata = "{}";
  j.ns = "n";
  j.has_deps = true;
  j.debounce_key = "dk";
  j.enqueued_by = "me";
  l.add(j);
  Job archived = make("full-arch", 41, JobStatus::Dead);
  archived.ns = "n";
  archived.progress = 77;
  l.add(archived);
  Jobs listed = l.page({}, 10, 0);
  ASSERT_EQ(listed.size(), 2u);
  // Compares the whole job with only the payload taken out, so a listing that loses or swaps any
  // other compared field fails. The results are left as the fixture gives them.
  Job want = j;
  want.payload.clear();
  EXPECT_EQ(listed[0], want);
  Job want_arch = archived;
  want_arch.payload.clear();
  EXPECT_EQ(listed[1], want_arch);
}

TEST_P(ListingConformance, ListingArchiveListingByCompletionTime) {
  Listing l(h());
  // Created order and completion order differ; one row never completed.
  Job first = make("first", 100, JobStatus::Complete);
  // Completion runs 900, 700, 500 for first, fourth and second, while newest-created first would
  // give third, second, first, fourth. An archive sorted by creation time can't pass.
  first.completed_at = 900;
  Job second = make("second", 200, JobStatus::Dead);
  second.completed_at = 500;
  second.ns = "a";
  Job third = make("third", 300, JobStatus::Cancelled);
  third.completed_at.reset();
  Job fourth = make("fourth", 50, JobStatus::Complete);
  fourth.completed_at = 700;
  fourth.ns = "a";
  for (const Job& j : {first, second, third, fourth}) l.add(j);
  // A live job newer than all the others, which must not appear in any archive listing.
  l.add(make("live", 1000, JobStatus::Pending));

  // The row without a completion time comes last.
  const std::vector<std::string> order{"first", "fourth", "second", "third"};
  auto all = store().list_archived(10, 0, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids_of(*all), order);
  auto window = store().list_archived(2, 1, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(ids_of(*window), (std::vector<std::string>(order.begin() + 1, order.begin() + 3)));
  auto in_a = store().list_archived(10, 0, "a");
  ASSERT_TRUE(in_a);
  EXPECT_EQ(ids_of(*in_a), (std::vector<std::string>{"fourth", "second"}));
  // The cursor holds completion time and id. Only "second" follows: "third", which has no
  // completion time, is last in the offset form but is not given after a cursor.
  auto next = store().list_archived_after(10, ArchivedJobCursor{700, "fourth"}, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(ids_of(*next), std::vector<std::string>{"second"});
}

TEST_P(ListingConformance, ListingArchivePagesOverTiesInOneOrder) {
  Listing l(h());
  for (int i = 0; i < 40; ++i) {
    // 7 and 40 have no common factor, so the ids c0 to c39 are distinct. Four completion times are
    // shared by ten jobs each, and the id must break those ties.
    Job j = make("c" + std::to_string(i * 7 % 40), i, JobStatus::Complete);
    j.completed_at = 5000 + i % 4;
    j.ns = i % 5 == 0 ? OptNs("x") : std::nullopt;
    l.add(j);
  }
  auto order = [](bool only_x, const Jobs& all) {
    Jobs out;
    for (const Job& j : all) {
      if (!only_x || j.ns == "x") out.push_back(j);
    }
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
      // The times can be unwrapped because each job of this test has one. This order is separate
      // from newer, which sorts by creation time.
      return a.completed_at != b.completed_at ? *a.completed_at > *b.completed_at : a.id > b.id;
    });
    return ids_of(out);
  };
  for (const OptNs& ns : {OptNs{}, OptNs{"x"}}) {
    for (int64_t size : {1, 3, 40}) {
      std::vector<std::string> seen;
      std::optional<ArchivedJobCursor> cursor;
      // Size 1 needs 41 calls at most, so the bound is reached only when the cursor fails to
      // advance; the comparison after the loop then fails.
      for (int guard = 0; guard < 100; ++guard) {
        auto p = store().list_archived_after(size, cursor, ns);
        ASSERT_TRUE(p) << p.error().message();
        if (p->empty()) break;
        cursor = ArchivedJobCursor{*p->back().completed_at, p->back().id};
        for (const Job& j : *p) seen.push_back(j.id);
      }
      EXPECT_EQ(seen, order(ns.has_value(), l.all_)) << size;
      // Offset pages walk the same order, ties included.
      std::vector<std::string> paged;
      // The range is fixed at 40 even for namespace "x", which has only 8 jobs. The pages beyond
      // those must be empty and add nothing.
      for (int64_t offset = 0; offset < 40; offset += size) {
        auto p = store().list_archived(size, offset, ns);
        ASSERT_TRUE(p) << p.error().message();
        for (const Job& j : *p) paged.push_back(j.id);
      }
      EXPECT_EQ(paged, seen) << size;
    }
  }
}

// A status filter lists the jobs of the table that status lives in: a
// complete job not archived yet is not listed as complete.
TEST_P(ListingConformance, ListingAStatusFilterReadsTheTableThatHoldsTheStatus) {
  Listing l(h());
  // Has to go through add_live, since add would put a complete job into the archive and the case
  // would be lost.
  l.add_live(make("live-complete", 10, JobStatus::Complete));
  l.add(make("archived-complete", 20, JobStatus::Complete));
  l.add(make("pending", 30, JobStatus::Pending));
  JobFilters complete;
  complete.status = JobStatus::Complete;
  EXPECT_EQ(ids_of(l.page(complete, 10, 0)), std::vector<std::string>{"archived-complete"});
  EXPECT_EQ(ids_of(l.after(complete, 10, std::nullopt)), std::vector<std::string>{"archived-complete"});
  JobFilters pending;
  pending.status = JobStatus::Pending;
  // The same rule for the live side: a pending filter gives the live job alone, in both paging
  // forms.
  EXPECT_EQ(ids_of(l.page(pending, 10, 0)), std::vector<std::string>{"pending"});
  EXPECT_EQ(ids_of(l.after(pending, 10, std::nullopt)), std::vector<std::string>{"pending"});
}

// A keyset page of fewer than one job is empty, whatever the cursor.
TEST_P(ListingConformance, ListingKeysetLimitBelowOneListsNothing) {
  Listing l(h());
  populate(l);
  for (int64_t limit : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    // The cursor lies before the whole listing, as the newest job was created at 1470. With a
    // valid limit it would give all 48 jobs, so the limit alone makes the page empty.
    EXPECT_TRUE(l.after({}, limit, JobCursor{5000, "x"}).empty()) << limit;
    EXPECT_TRUE(l.after({}, limit, std::nullopt).empty()) << limit;
    auto a = store().list_archived_after(limit, std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->empty()) << limit;
  }
}

// A status number outside the six reads back as pending in every listing.
TEST_P(ListingConformance, ListingUnknownStatusNumbersListAsPending) {
  Job live = make("live", 2, JobStatus::Running);
  // Stored straight through the harness, because add would take 9 for an archived status and put
  // the job in the wrong table.
  live.status = static_cast<JobStatus>(9);
  h().put_job(live);
  Job archived = make("archived", 1, JobStatus::Dead);
  archived.status = static_cast<JobStatus>(6);
  h().put_archived(archived);
  // Used only for its two reading calls. Its own record of jobs stays empty, so the checks name
  // the expected statuses directly.
  Listing l(h());
  for (const Jobs& listed : {l.page({}, 10, 0), l.after({}, 10, std::nullopt)}) {
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].status, JobStatus::Pending);
    EXPECT_EQ(listed[1].status, JobStatus::Pending);
  }
  auto archive = store().list_archived(10, 0, std::nullopt);
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(archive->front().status, JobStatus::Pending);
}

}  // namespace
}  // namespace tarvon::conformance

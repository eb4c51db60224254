// VeZadad job listings: list_jobs and list_jobs_filtered by offset,
// list_jobs_after and list_jobs_filtered_after by keyset cursor, over live
// and archived jobs together, newest first.
//
// A listing's namespace is its own `namespace` argument, not the queue's:
// without one it lists every namespace. Checks run in a fixed order before
// the store is asked: the page bounds, the status word, the cursor.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py_job.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Serves four listings from two bodies: offset_listing pages by a row count, keyset_listing by the
// position of the last job seen, and a flag in each says whether the extra filters are present.
// extract_listing reads the arguments into a ListingArgs, the shared checks validate it and fill
// in the parsed status, and one store query returns the jobs. The offset form gives Python a list,
// the keyset form a pair of jobs and next cursor. The name tables fix the slot numbers that
// extract_listing counts with, so the two must change together.
constexpr const char* kListNames[] = {"status", "queue", "task_name", "limit", "offset", "namespace"};
const Signature kListJobs{"VeZadad.list_jobs()", kListNames, 0};
// Matches kListNames except in slot 4, where `after` stands in place of `offset`. That shared
// layout lets one extraction function serve both.
constexpr const char* kListAfterNames[] = {"status", "queue", "task_name", "limit", "after", "namespace"};
const Signature kListJobsAfter{"VeZadad.list_jobs_after()", kListAfterNames, 0};
// The four extra filters take slots 3 to 6, which moves limit to 7, offset to 8 and namespace to
// 9.
constexpr const char* kFilteredNames[] = {"status",        "queue",          "task_name", "metadata_like",
                                          "error_like",    "created_after",  "created_before", "limit",
                                          "offset",        "namespace"};
const Signature kListFiltered{"VeZadad.list_jobs_filtered()", kFilteredNames, 0};
constexpr const char* kFilteredAfterNames[] = {"status",        "queue",          "task_name", "metadata_like",
                                               "error_like",    "created_after",  "created_before", "limit",
                                               "after",         "namespace"};
const Signature kListFilteredAfter{"VeZadad.list_jobs_filtered_after()", kFilteredAfterNames, 0};

// One listing call: its filters, its page bounds and the text of its status
// word and cursor, as extracted.
struct ListingArgs {
  // Its status member stays unset through extraction and is filled later by parse_status_filter
  // from the text below; the other filters are extracted straight into it.
  JobFilters filters;
  std::optional<std::string> status;
  // Of offset and after, a call fills just one, depending on its paging form; the other keeps its
  // initial value and is not read.
  int64_t limit = 50;
  int64_t offset = 0;
  std::optional<std::string> after;
};

// The arguments shared by every listing, in parameter order: status, queue,
// task_name; then, for the filtered pair, the four extra filters. `page` is
// the slot of `limit`; `offset` or `after` and then `namespace` follow it.
bool extract_listing(const BoundArgs& a, bool filtered, bool keyset, ListingArgs& out) {
  JobFilters& f = out.filters;
  // The chain follows parameter order and stops at the first failure, so with several bad
  // arguments the leftmost is the one reported.
  if (!a.extract(0, out.status) || !a.extract(1, f.queue) || !a.extract(2, f.task_name)) return false;
  // In the plain listings limit, offset or after, and namespace sit in slots 3, 4 and 5; in the
  // filtered ones they sit in 7, 8 and 9.
  size_t page = 3;
  if (filtered) {
    if (!a.extract(3, f.metadata_like) || !a.extract(4, f.error_like) || !a.extract(5, f.created_after) ||
        !a.extract(6, f.created_before)) {
      return false;
    }
    page = 7;
  }
  if (!a.extract(page, out.limit)) return false;
  // The slot is the same for both forms, but the target differs: optional text for a cursor, an
  // integer for an offset.
  if (!(keyset ? a.extract(page + 1, out.after) : a.extract(page + 1, out.offset))) return false;
  return a.extract(page + 2, f.ns);
}

// The plain listing uses the same store query as the filtered one; its four extra filters were
// never extracted and so stay at their defaults.
PyObject* offset_listing(Queue& q, BoundArgs& a, bool filtered) {
  ListingArgs l;
  if (!extract_listing(a, filtered, false, l)) return nullptr;
  // parse_status_filter writes into l.filters, so it has to run before the query; otherwise the
  // status the caller gave would be ignored without an error.
  if (!check_offset_page(l.limit, l.offset) || !parse_status_filter(l.status, l.filters.status)) return nullptr;
  auto jobs = with_store(q, [&](const Storage& s) { return s.list_jobs_filtered(l.filters, l.limit, l.offset); });
  if (!jobs) return raise_core_error(jobs.error());
  return py_job_list(std::move(*jobs));
}

PyObject* keyset_listing(Queue& q, BoundArgs& a, bool filtered) {
  ListingArgs l;
  if (!extract_listing(a, filtered, true, l)) return nullptr;
  std::optional<PageCursor> after;
  // Evaluated left to right: a call with both a bad limit and a bad cursor reports the limit.
  if (!check_keyset_limit(l.limit) || !parse_status_filter(l.status, l.filters.status) ||
      !parse_after_cursor(l.after, after)) {
    return nullptr;
  }
  std::optional<JobCursor> cursor;
  // The time in this cursor is a created_at, unlike the archive listing's, which prefers
  // completed_at. It has to match what the next cursor is built from below.
  if (after) cursor = JobCursor{after->first, after->second};
  auto jobs = with_store(q, [&](const Storage& s) { return s.list_jobs_filtered_after(l.filters, l.limit, cursor); });
  if (!jobs) return raise_core_error(jobs.error());
  std::optional<std::string> next;
  // An empty page has no last job, and back() on an empty vector is undefined, hence the test;
  // next then stays empty. The cursor is built before the vector is moved into the result.
  if (!jobs->empty()) next = next_page_cursor(jobs->size(), l.limit, jobs->back().created_at, jobs->back().id);
  return jobs_page_tuple(std::move(*jobs), std::move(next));
}

// queue_method_def takes a function of exactly this shape as a template argument, so the flag is
// fixed in a small wrapper for each Python name.
PyObject* list_jobs(Queue& q, BoundArgs& a) { return offset_listing(q, a, false); }
PyObject* list_jobs_filtered(Queue& q, BoundArgs& a) { return offset_listing(q, a, true); }
PyObject* list_jobs_after(Queue& q, BoundArgs& a) { return keyset_listing(q, a, false); }
PyObject* list_jobs_filtered_after(Queue& q, BoundArgs& a) { return keyset_listing(q, a, true); }

// The defaults in these text signatures repeat the initial values in ListingArgs: limit 50, offset
// 0, and None for the optional members.
MethodGroup listing_group() {
  MethodGroup g;
  g.order = kAdminListingGroup;
  g.methods = {
      queue_method_def<kListJobs, list_jobs>(
          "list_jobs",
          "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)\n--\n\n"
          "List jobs with optional filters and pagination.\n"
          "\n"
          "A namespace scopes, it does not isolate: without `namespace` the listing\n"
          "reaches the jobs of every namespace in the store."),
      queue_method_def<kListJobsAfter, list_jobs_after>(
          "list_jobs_after",
          "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)"
          "\n--\n\n"
          "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
          "`next_cursor` back as `after` for the following page (`None` when the\n"
          "page was the last). O(page) at any depth, stable under inserts.\n"
          "\n"
          "Without `namespace` it reaches every namespace (a namespace scopes, it\n"
          "does not isolate)."),
      queue_method_def<kListFiltered, list_jobs_filtered>(
          "list_jobs_filtered",
          "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, "
          "error_like=None, created_after=None, created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
          "List jobs with extended filters.\n"
          "\n"
          "Without `namespace` it reaches every namespace (a namespace scopes, it\n"
          "does not isolate)."),
      queue_method_def<kListFilteredAfter, list_jobs_filtered_after>(
          "list_jobs_filtered_after",
          "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, "
          "error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)\n--\n\n"
          "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.\n"
          "\n"
          "Without `namespace` it reaches every namespace (a namespace scopes, it\n"
          "does not isolate)."),
  };
  return g;
}

// Built while static objects are initialised, so the group is in place before the first Python
// call.
const GroupRegistrar kListingGroup(vezadad_class(), listing_group());

}  // namespace
}  // namespace tarvon::py

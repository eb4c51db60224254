// Retention purges, row caps, the audit prune, the dry run and the topic
// message purge on a SQL store.
//
// Every deletion goes through purge_in_batches: each batch is one member of
// the shared batch family (purge_batches.h) inside one "BEGIN IMMEDIATE"
// transaction on a freshly taken pooled connection, so the write lock is
// held for one batch at a time and workers interleave between batches. The
// dry run and the topic purge run their statements without a transaction.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/sqlstore/purge_batches.h"
#include "core/storage/purge_loop.h"
#include "core/storage/sqlstore/statements.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/sql/catalog_jobs_aux.h"
#include "core/sql/catalog_records.h"
#include "core/sql/catalog_topics.h"
#include "core/sql/catalog_topics_purge.h"
#include "core/sql/delete_statements.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

using OptText = std::optional<std::string>;

// Batch arguments: rows older than (or, for lifetimes, ending before)
// `instant`; the trims' oldest `rows` of a scope.
PurgeBatchArgs at(int64_t instant, OptText ns = std::nullopt, OptText access = std::nullopt) {
  // The row number is left as the struct makes it: the passes built on this helper select by time
  // and filters, and the open loop sets no size of its own here.
  PurgeBatchArgs a;
  a.instant = instant;
  a.ns = std::move(ns);
  a.access = std::move(access);
  return a;
}

// Leaves the instant unset, since a trim goes by a number of rows and not by a cutoff. trim_over
// builds this anew for each batch because the number changes as the loop goes on.
PurgeBatchArgs oldest(OptText ns, int64_t rows) {
  PurgeBatchArgs a;
  a.ns = std::move(ns);
  a.rows = rows;
  return a;
}

// A pass of the open loop over one member with fixed arguments.
Result<uint64_t> open_pass(const SqlStore& store, PurgeMember member, PurgeBatchArgs args) {
  // The same arguments serve the whole loop, so the instant stands still while batches run: a row
  // that passes the cutoff meanwhile is left to a later pass. Capturing by reference is sound
  // because the loop ends before this function returns.
  return purge_in_batches([&] { return store.purge_batch(member, args); });
}

// Pass 1 by the table's cutoff (rows without a lifetime of their own), only
// when a cutoff is given; pass 2 by each row's own lifetime against now.
Result<uint64_t> two_passes(const SqlStore& store, PurgeMember before, PurgeMember expired,
                            std::optional<int64_t> cutoff) {
  // Read once, before pass 1, so a long first pass does not move the moment that lifetimes are
  // judged against.
  const int64_t now = now_unix_ms();
  uint64_t first = 0;
  // Without a cutoff the first count stays 0 and only the lifetime pass runs. If pass 1 fails,
  // pass 2 is not tried, and the batches already committed stay deleted though their count is not
  // reported.
  if (cutoff) {
    auto n = open_pass(store, before, at(*cutoff));
    if (!n) return fail(std::move(n.error()));
    first = *n;
  }
  auto second = open_pass(store, expired, at(now));
  if (!second) return fail(std::move(second.error()));
  return first + *second;
}

// Counts the scope, then deletes its oldest rows until the excess is used up. The count scope and
// ns must describe the same rows; otherwise the excess would be worked out on one set and taken
// from another.
Result<uint64_t> trim_over(const SqlStore& store, PurgeMember member, const sql::Select& count_scope,
                           const OptText& ns, int64_t cap) {
  // The count is a separate read made before the first batch, holding no lock over the loop. Rows
  // added after it do not raise the excess, so the scope may end slightly over its cap until the
  // next trim.
  auto count = store.with_connection([&](SqlSession& c) { return sqlstore::query_count(c, count_scope); });
  if (!count) return fail(std::move(count.error()));
  // With 130 rows and a cap of 100 the excess is 30. A negative cap is read as 0, which makes the
  // whole scope excess; 80 rows under a cap of 100 give -20, and the limited loop receives that as
  // it is.
  const int64_t excess = *count - std::max<int64_t>(cap, 0);
  return purge_in_batches_limited(excess, [&](int64_t rows) {
    return store.purge_batch(member, oldest(ns, rows));
  });
}

// (topic, name) rows folded into topic -> the set of names.
Result<std::map<std::string, std::set<std::string>>> read_topic_name_sets(SqlSession& c, const sql::Select& select) {
  // Ordered sets matter here: purge_topic_messages compares two of them with std::includes, which
  // needs both ranges sorted. Repeated pairs collapse, so the size of a set is the number of
  // distinct names.
  std::map<std::string, std::set<std::string>> out;
  auto done = sqlstore::query(c, select, [&](const db::RowView& row) -> Result<void> {
    auto topic = row.text_at(0);
    if (!topic) return fail(std::move(topic.error()));
    auto name = row.text_at(1);
    if (!name) return fail(std::move(name.error()));
    out[std::move(*topic)].insert(std::move(*name));
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return out;
}

}  // namespace

// One call is one transaction, so a batch that fails is taken back alone and the batches before it
// stay deleted.
Result<uint64_t> SqlStore::purge_batch(PurgeMember member, const PurgeBatchArgs& args) const {
  return with_immediate_transaction([&](SqlSession& c) { return run_purge_batch(c, member, args); });
}

Result<uint64_t> SqlStore::purge_completed(int64_t cutoff) const {
  return open_pass(*this, PurgeMember::Completed, at(cutoff));
}

// An absent namespace leaves the filter unset. This is a single pass by cutoff; the pass over the
// rows' own lifetimes belongs to purge_dead_with_ttl.
Result<uint64_t> SqlStore::purge_dead(int64_t cutoff, const OptText& ns) const {
  return open_pass(*this, PurgeMember::Dead, at(cutoff, ns));
}

Result<uint64_t> SqlStore::purge_completed_with_ttl(std::optional<int64_t> cutoff) const {
  return two_passes(*this, PurgeMember::ArchivedBefore, PurgeMember::ExpiredArchived, cutoff);
}

Result<uint64_t> SqlStore::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  return two_passes(*this, PurgeMember::DeadBefore, PurgeMember::ExpiredDead, cutoff);
}

Result<std::optional<int64_t>> SqlStore::oldest_archived_by_window() const {
  return with_connection([&](SqlSession& c) -> Result<std::optional<int64_t>> {
    // Stays empty when the select yields no row, which the caller can tell apart from a read that
    // failed. A later row would overwrite an earlier one, so the answer relies on the select to
    // give the one that counts.
    std::optional<int64_t> oldest;
    auto read = sqlstore::query(c, sql::archived_jobs_oldest_by_window_select(),
                                [&](const sql::RowView& row) -> Result<void> {
                                  // This local hides the file's at() helper inside the lambda.
                                  auto at = row.int64_at(0);
                                  if (!at) return fail(std::move(at.error()));
                                  oldest = *at;
                                  return {};
                                });
    if (!read) return fail(std::move(read.error()));
    return oldest;
  });
}

Result<uint64_t> SqlStore::purge_job_errors(int64_t cutoff) const {
  return open_pass(*this, PurgeMember::JobErrors, at(cutoff));
}

Result<uint64_t> SqlStore::purge_metrics(int64_t cutoff) const {
  return open_pass(*this, PurgeMember::Metrics, at(cutoff));
}

Result<uint64_t> SqlStore::purge_task_logs(int64_t cutoff) const {
  return open_pass(*this, PurgeMember::TaskLogs, at(cutoff));
}

Result<uint64_t> SqlStore::trim_archived_over(const OptText& ns, int64_t cap) const {
  return trim_over(*this, PurgeMember::TrimArchived, sql::archived_jobs_namespace_count(ns), ns, cap);
}

Result<uint64_t> SqlStore::trim_dead_over(const OptText& ns, int64_t cap) const {
  return trim_over(*this, PurgeMember::TrimDead, sql::dead_letter_count_select(ns), ns, cap);
}

// Two passes over one member: first records of any access older than cutoffs.all, then those with
// access "read" older than cutoffs.read. With all = 1000 and read = 5000, a read record at 3000
// outlives the first pass and goes in the second, while another kind at 3000 stays. Rows gone in
// the first pass cannot be counted again, so the sum is exact.
Result<uint64_t> SqlStore::prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const {
  auto all = open_pass(*this, PurgeMember::AuditLog, at(cutoffs.all, ns));
  if (!all) return fail(std::move(all.error()));
  auto reads = open_pass(*this, PurgeMember::AuditLog,
                         at(cutoffs.read, ns, std::string("read")));
  if (!reads) return fail(std::move(reads.error()));
  return *all + *reads;
}

Result<RetentionCounts> SqlStore::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const {
  return with_connection([&](SqlSession& c) -> Result<RetentionCounts> {
    // Each count as the passes would see it; absent cutoffs count nothing.
    auto count_if = [&](const std::optional<int64_t>& cutoff, auto select) -> Result<int64_t> {
      if (!cutoff) return int64_t{0};
      return sqlstore::query_count(c, select(*cutoff));
    };
    // The steps below add into these fields, so they depend on the struct starting its counts at
    // zero.
    RetentionCounts out;
    // Pairs a total with the count to add to it. Archived jobs and dead letters appear twice, once
    // by cutoff and once by lifetime, mirroring two_passes; the cutoff is for rows without a
    // lifetime of their own, so a row is not counted in both.
    const std::pair<int64_t*, std::function<Result<int64_t>()>> steps[] = {
        {&out.archived_jobs, [&] { return count_if(cutoffs.archived_jobs, sql::archived_jobs_before_count_select); }},
        {&out.archived_jobs, [&] { return sqlstore::query_count(c, sql::archived_jobs_expired_count_select(now)); }},
        {&out.dead_letter, [&] { return count_if(cutoffs.dead_letter, sql::dead_letter_count_before_select); }},
        {&out.dead_letter, [&] { return sqlstore::query_count(c, sql::dead_letter_count_expired_select(now)); }},
        {&out.task_logs, [&] { return count_if(cutoffs.task_logs, sql::task_logs_count_before); }},
        {&out.task_metrics, [&] { return count_if(cutoffs.task_metrics, sql::task_metrics_before_count_select); }},
        {&out.job_errors, [&] { return count_if(cutoffs.job_errors, sql::job_errors_before_count_select); }},
    };
    // The counts are separate statements with no transaction around them, so under concurrent
    // writes they may reflect slightly different moments. The first failure drops the totals
    // gathered so far.
    for (const auto& [into, run] : steps) {
      auto n = run();
      if (!n) return fail(std::move(n.error()));
      *into += *n;
    }
    return out;
  });
}

// Gathers up to limit message ids from three sources in turn, expired, passed by the log cursors,
// and fully acknowledged, then deletes them together. Each source gets only the room left by those
// before it.
Result<uint64_t> SqlStore::purge_topic_messages(int64_t now, int64_t limit) const {
  // Also keeps a negative limit from reaching the cast to size_t below, where it would turn into a
  // huge cap.
  if (limit < 1) return uint64_t{0};
  return with_connection([&](SqlSession& c) -> Result<uint64_t> {
    const size_t cap = static_cast<size_t>(limit);
    std::vector<sql::TopicCursorRow> cursor_rows;
    auto read_cursors = sqlstore::query(c, sql::topic_subscriptions_log_cursors_select(),
                                           [&](const db::RowView& row) -> Result<void> {
                                             auto topic = row.text_at(0);
                                             if (!topic) return fail(std::move(topic.error()));
                                             OptText cursor;
                                             // A null cursor is handed on as an empty optional
                                             // instead of being dropped, so topic_purge_bounds
                                             // still learns that the subscription exists.
                                             if (!row.is_null(1)) {
                                               auto t = row.text_at(1);
                                               if (!t) return fail(std::move(t.error()));
                                               cursor = std::move(*t);
                                             }
                                             cursor_rows.emplace_back(std::move(*topic), std::move(cursor));
                                             return {};
                                           });
    if (!read_cursors) return fail(std::move(read_cursors.error()));
    auto ids = sqlstore::query_texts(c, sql::topic_messages_expired_ids_select(now, limit));
    if (!ids) return fail(std::move(ids.error()));
    std::vector<std::string> doomed = std::move(*ids);
    // Messages at or before the smallest cursor were read by every log
    // subscription of their topic.
    for (const auto& [topic, bound] : sql::topic_purge_bounds(cursor_rows)) {
      // Must come before the subtraction below, which is unsigned and would wrap if doomed were
      // larger than cap. With a limit of 100 and 70 ids found, the next topic is asked for at most
      // 30.
      if (doomed.size() >= cap) break;
      auto upto = sqlstore::query_texts(
          c, sql::topic_messages_ids_upto_select(topic, bound, static_cast<int64_t>(cap - doomed.size())));
      if (!upto) return fail(std::move(upto.error()));
      // An id already found as expired can come again here and uses up room twice. With a limit of
      // 10, 6 expired ids and 4 from here of which 2 repeat, 8 messages are deleted; the rest wait
      // for another call.
      doomed.insert(doomed.end(), upto->begin(), upto->end());
    }
    if (doomed.size() < cap) {
      auto pairs = read_topic_name_sets(c, sql::topic_deliveries_subscription_pairs_select());
      if (!pairs) return fail(std::move(pairs.error()));
      std::map<std::string, std::set<std::string>> log_names;
      // The log names are consulted only while walking the pairs, so with no deliveries this read
      // is spared.
      if (!pairs->empty()) {
        auto names = read_topic_name_sets(c, sql::topic_subscriptions_log_names_select());
        if (!names) return fail(std::move(names.error()));
        log_names = std::move(*names);
      }
      for (const auto& [topic, delivered] : *pairs) {
        if (doomed.size() >= cap) break;
        // Messages every log subscriber acknowledged; a topic one of whose
        // log subscribers never took a delivery keeps its messages.
        if (auto it = log_names.find(topic); it != log_names.end() &&
            !std::includes(delivered.begin(), delivered.end(), it->second.begin(), it->second.end())) {
          continue;
        }
        // Looks only at as many of the oldest messages as still fit. Newer acknowledged messages
        // behind them are not examined in this call.
        auto oldest = sqlstore::query_texts(
            c, sql::topic_messages_oldest_ids_select(topic, static_cast<int64_t>(cap - doomed.size())));
        if (!oldest) return fail(std::move(oldest.error()));
        if (oldest->empty()) continue;
        std::map<std::string, int64_t> acked;
        auto counted = sqlstore::query(c, sql::topic_deliveries_acked_counts_select(topic, *oldest, true),
                                          [&](const db::RowView& row) -> Result<void> {
                                            auto id = row.text_at(0);
                                            if (!id) return fail(std::move(id.error()));
                                            auto n = row.int64_at(1);
                                            if (!n) return fail(std::move(n.error()));
                                            acked[std::move(*id)] = *n;
                                            return {};
                                          });
        if (!counted) return fail(std::move(counted.error()));
        for (const std::string& id : *oldest) {
          auto it = acked.find(id);
          // A message goes when its acknowledged count equals the number of distinct subscriptions
          // with deliveries in the topic: with three of them, 3 goes and 2 stays. A message
          // missing from the counts stays too.
          if (it != acked.end() && it->second == static_cast<int64_t>(delivered.size())) doomed.push_back(id);
        }
      }
    }
    // Returns before a write transaction is opened, so a call that finds nothing does not take the
    // write lock.
    if (doomed.empty()) return uint64_t{0};
    // The sources can overlap, and std::unique drops only neighbouring repeats, so the sort has to
    // come first.
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    // The messages and their delivery rows go together: delivery rows left
    // behind by a failed second delete would never be removed, so a
    // failure takes back the first.
    return immediate_transaction(c, [&](SqlSession& t) -> Result<uint64_t> {
      auto deleted = sqlstore::exec(t, sql::topic_messages_by_ids_delete(doomed));
      if (!deleted) return fail(std::move(deleted.error()));
      if (auto d = sqlstore::exec(t, sql::topic_deliveries_by_message_ids_delete(doomed)); !d) {
        return fail(std::move(d.error()));
      }
      // Counts the messages the first delete really removed, not doomed.size(): the ids were read
      // before this transaction, and another purge may have taken some since. Delivery rows are
      // not included.
      return static_cast<uint64_t>(*deleted);
    });
  });
}

}  // namespace tarvon

// Reads the SQL store harnesses share: both stores keep the same tables, so
// a stored dead-letter entry or audit record reads back the same way from
// either. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/audit.h"
#include "core/storage/conformance/store_harness.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_jobs_build.h"
#include "core/sql/expr.h"
#include "core/sql/schema.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::conformance {

// Reads stored dead letters and audit records straight from a SQL store's tables and hands them to
// tests as plain record values. Both functions borrow a session through with_connection and report
// a failed read as a non-fatal test expectation, so the calling test carries on with whatever is
// returned. A dead letter is put together from two selects per id, while audit records come from a
// single select over the whole table.
inline std::vector<DeadLetterRecord> sql_dead_letter_rows(const SqlStore& store, const std::string& original_job_id) {
  namespace d = sql::col::dead_letter;
  auto r = store.with_connection([&](SqlSession& c) -> Result<std::vector<DeadLetterRecord>> {
    sql::Select ids = sql::select_from(sql::Table::dead_letter, {sql::ref(d::id)},
                                       sql::eq(d::original_job_id, sql::Bind::text(original_job_id)));
    // Several dead letters can share one original job, so ordering by id gives tests a stable
    // sequence to compare.
    ids.order_by = {{d::id, sql::Direction::Asc}};
    auto found = sqlstore::query_texts(c, ids);
    if (!found) return fail(std::move(found.error()));
    std::vector<DeadLetterRecord> out;
    for (const std::string& id : *found) {
      DeadLetterRecord record;
      auto entry = sqlstore::query(c, sql::dead_letter_by_id_select(id), [&](const db::RowView& row) -> Result<void> {
        auto e = sql::dead_letter_entry_from_select_row(row);
        if (!e) return fail(std::move(e.error()));
        // This replaces the whole entry, so it has to come before the second select sets shed on
        // it; in the other order the flag would be overwritten.
        record.entry = std::move(*e);
        return {};
      });
      if (!entry) return fail(std::move(entry.error()));
      // The columns the retry row leaves out.
      const sql::Select rest = sql::select_from(
          sql::Table::dead_letter, {sql::ref(d::shed), sql::ref(d::topic), sql::ref(d::subscription_name)},
          sql::eq(d::id, sql::Bind::text(id)), 1);
      // Columns are read by position in the select list above: 0 is shed, 1 topic, 2
      // subscription_name. A NULL in either of the last two leaves the record's field as it was
      // constructed.
      auto more = sqlstore::query(c, rest, [&](const db::RowView& row) -> Result<void> {
        auto shed = row.bool_at(0);
        if (!shed) return fail(std::move(shed.error()));
        record.entry.shed = *shed;
        if (!row.is_null(1)) record.topic = *row.text_at(1);
        if (!row.is_null(2)) record.subscription_name = *row.text_at(2);
        return {};
      });
      if (!more) return fail(std::move(more.error()));
      out.push_back(std::move(record));
    }
    return out;
  });
  EXPECT_TRUE(r) << original_job_id << ": " << r.error().message();
  // An empty vector means either no matching rows or a failed read; only the expectation above
  // tells them apart.
  return r.value_or(std::vector<DeadLetterRecord>{});
}

// Every stored audit record, by id.
inline std::vector<AuditRecord> sql_audit_records(const SqlStore& store) {
  // Filled from inside the row callback, so if the query fails partway the rows read before the
  // failure are still returned.
  std::vector<AuditRecord> out;
  auto r = store.with_connection([&](SqlSession& c) {
    return c.query(SqlQuery{"SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, "
                            "outcome, principal_kind, access FROM audit_log ORDER BY id",
                            {}},
                   [&](const db::RowView& row) -> Result<void> {
                     // Keeps NULL distinct from an empty string for target_kind and target, the
                     // two columns read through it.
                     auto opt = [&](int i) {
                       return row.is_null(i) ? std::optional<std::string>() : std::optional(*row.text_at(i));
                     };
                     AuditRecord a;
                     a.id = *row.text_at(0);
                     a.ns = *row.text_at(1);
                     a.at_ms = *row.int64_at(2);
                     a.token_id = *row.text_at(3);
                     a.principal = *row.text_at(4);
                     a.operation = *row.text_at(5);
                     a.target_kind = opt(6);
                     a.target = opt(7);
                     a.outcome = *row.text_at(8);
                     a.principal_kind = *row.text_at(9);
                     a.access = *row.text_at(10);
                     out.push_back(std::move(a));
                     return {};
                   });
  });
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

}  // namespace tarvon::conformance

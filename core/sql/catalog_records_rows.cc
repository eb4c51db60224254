#include "core/sql/catalog_records_rows.h"

#include <optional>

#include "core/sql/insert_rows.h"
#include "core/sql/record_columns.h"

namespace tarvon::sql {

namespace {

// Reads the columns of a topics row in order into fields (a topic's name
// is its key, not a field of TopicEntry); the first failure is kept and
// every later read is skipped.
class Cells {
 public:
  Cells(const RowView& row, int expected) : row_(row) {
    if (row.column_count() < expected) {
      error_ = CoreError::storage("row has " + std::to_string(row.column_count()) + " columns, expected " +
                                  std::to_string(expected));
    }
  }

  Cells& text(std::string& out) { return take(out, &RowView::text_at); }
  Cells& int64(int64_t& out) { return take(out, &RowView::int64_at); }
  Cells& opt_int64(std::optional<int64_t>& out) { return take_opt(out, &RowView::int64_at); }

  template <typename T>
  Result<T> finish(T value) {
    if (error_) return fail(std::move(*error_));
    return value;
  }

 private:
  template <typename T, typename Get>
  Cells& take(T& out, Get get) {
    const int i = next_++;
    if (error_) return *this;
    auto v = (row_.*get)(i);
    if (v) {
      out = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
    return *this;
  }

  template <typename T, typename Get>
  Cells& take_opt(std::optional<T>& out, Get get) {
    if (!error_ && row_.is_null(next_)) {
      ++next_;
      out.reset();
      return *this;
    }
    T value{};
    take(value, get);
    if (!error_) out = std::move(value);
    return *this;
  }

  const RowView& row_;
  int next_ = 0;
  std::optional<CoreError> error_;
};

// A record read through the select list made from its table's columns.
template <class F, size_t N>
Result<typename F::Record> described_from_row(const RowView& row, const F (&fields)[N], const TableColumns& cols) {
  typename F::Record rec{};
  const int expected = static_cast<int>(cols.size());
  if (row.column_count() < expected) {
    return fail(CoreError::storage("row has " + std::to_string(row.column_count()) + " columns, expected " +
                                   std::to_string(expected)));
  }
  if (auto r = read_record_row(row, rec, fields, cols); !r) return fail(std::move(r.error()));
  return rec;
}

}  // namespace

Result<CircuitBreakerState> circuit_breaker_from_row(const RowView& row) {
  return described_from_row(row, circuit_breaker_fields, circuit_breakers_columns);
}

Result<PeriodicEntry> periodic_entry_from_row(const RowView& row) {
  return described_from_row(row, periodic_entry_fields, periodic_tasks_columns);
}

Result<MetricEntry> metric_entry_from_row(const RowView& row) {
  return described_from_row(row, metric_entry_fields, task_metrics_columns);
}

Result<LogEntry> log_entry_from_row(const RowView& row) {
  return described_from_row(row, log_entry_fields, task_logs_columns);
}

Result<ReplayHistoryEntry> replay_entry_from_row(const RowView& row) {
  return described_from_row(row, replay_entry_fields, replay_history_columns);
}

Result<SubEntry> sub_entry_from_row(const RowView& row) {
  return described_from_row(row, sub_entry_fields, topic_subscriptions_columns);
}

Result<std::pair<std::string, TopicEntry>> topic_entry_from_row(const RowView& row) {
  std::pair<std::string, TopicEntry> t;
  Cells c(row, 4);
  c.text(t.first).text(t.second.mode).opt_int64(t.second.retention_ms).int64(t.second.created_at);
  return c.finish(std::move(t));
}

}  // namespace tarvon::sql

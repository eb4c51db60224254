#include "core/sql/catalog_records_rows.h"

#include <optional>

namespace tarvon::sql {

namespace {

// Reads the columns of one row in order into fields; the first failure is
// kept and every later read is skipped.
class Cells {
 public:
  Cells(const RowView& row, int expected) : row_(row) {
    if (row.column_count() < expected) {
      error_ = CoreError::storage("row has " + std::to_string(row.column_count()) + " columns, expected " +
                                  std::to_string(expected));
    }
  }

  Cells& text(std::string& out) { return take(out, &RowView::text_at); }
  Cells& bytes(std::string& out) { return take(out, &RowView::bytes_at); }
  Cells& int64(int64_t& out) { return take(out, &RowView::int64_at); }
  Cells& int32(int32_t& out) { return take(out, &RowView::int32_at); }
  Cells& boolean(bool& out) { return take(out, &RowView::bool_at); }
  Cells& float64(double& out) { return take(out, &RowView::double_at); }
  Cells& opt_text(std::optional<std::string>& out) { return take_opt(out, &RowView::text_at); }
  Cells& opt_bytes(std::optional<std::string>& out) { return take_opt(out, &RowView::bytes_at); }
  Cells& opt_int64(std::optional<int64_t>& out) { return take_opt(out, &RowView::int64_at); }
  Cells& opt_int32(std::optional<int32_t>& out) { return take_opt(out, &RowView::int32_at); }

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

}  // namespace

Result<CircuitBreakerState> circuit_breaker_from_row(const RowView& row) {
  CircuitBreakerState b;
  Cells c(row, 14);
  c.text(b.task_name).int32(b.state).int32(b.failure_count);
  c.opt_int64(b.last_failure_at).opt_int64(b.opened_at).opt_int64(b.half_open_at);
  c.int32(b.threshold).int64(b.window_ms).int64(b.cooldown_ms).int32(b.half_open_max_probes);
  c.float64(b.half_open_success_rate).int32(b.half_open_probe_count).int32(b.half_open_success_count);
  c.int32(b.half_open_failure_count);
  return c.finish(std::move(b));
}

Result<PeriodicEntry> periodic_entry_from_row(const RowView& row) {
  PeriodicEntry p;
  Cells c(row, 11);
  c.text(p.name).text(p.task_name).text(p.cron_expr).opt_bytes(p.args).opt_bytes(p.kwargs).text(p.queue);
  c.boolean(p.enabled).opt_int64(p.last_run).int64(p.next_run).opt_text(p.timezone).opt_text(p.ns);
  return c.finish(std::move(p));
}

Result<MetricEntry> metric_entry_from_row(const RowView& row) {
  MetricEntry m;
  Cells c(row, 8);
  c.text(m.id).text(m.task_name).text(m.job_id).int64(m.wall_time_ns).int64(m.memory_bytes);
  c.boolean(m.succeeded).int64(m.recorded_at).opt_text(m.ns);
  return c.finish(std::move(m));
}

Result<LogEntry> log_entry_from_row(const RowView& row) {
  LogEntry l;
  Cells c(row, 8);
  c.text(l.id).text(l.job_id).text(l.task_name).text(l.level).text(l.message).opt_text(l.extra);
  c.int64(l.logged_at).opt_text(l.ns);
  return c.finish(std::move(l));
}

Result<ReplayHistoryEntry> replay_entry_from_row(const RowView& row) {
  ReplayHistoryEntry r;
  Cells c(row, 8);
  c.text(r.id).text(r.original_job_id).text(r.replay_job_id).int64(r.replayed_at);
  c.opt_bytes(r.original_result).opt_bytes(r.replay_result).opt_text(r.original_error).opt_text(r.replay_error);
  return c.finish(std::move(r));
}

Result<SubEntry> sub_entry_from_row(const RowView& row) {
  SubEntry s;
  Cells c(row, 13);
  c.text(s.topic).text(s.subscription_name).text(s.task_name).text(s.queue).boolean(s.active).boolean(s.durable);
  c.opt_text(s.owner_worker_id).int64(s.created_at).opt_int32(s.priority).opt_int32(s.max_retries);
  c.opt_int64(s.timeout_ms).text(s.mode).opt_text(s.cursor);
  return c.finish(std::move(s));
}

Result<std::pair<std::string, TopicEntry>> topic_entry_from_row(const RowView& row) {
  std::pair<std::string, TopicEntry> t;
  Cells c(row, 4);
  c.text(t.first).text(t.second.mode).opt_int64(t.second.retention_ms).int64(t.second.created_at);
  return c.finish(std::move(t));
}

}  // namespace tarvon::sql

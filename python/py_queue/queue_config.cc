/*
 * Turns the constructor's Python arguments into a checked, native configuration, in two stages.
 * The binding stage needs the interpreter lock and fills a QueueArgs by position; the checking
 * stage works on native values alone, stops at the first fault with its text, and otherwise builds
 * the QueueConfig. Helpers convert seconds to milliseconds with overflow detection, split the
 * drain time into seconds and nanoseconds, and print a rejected number in plain decimal form.
 * Choosing the backend is a separate step that works from the raw backend name and URL, since the
 * checked configuration carries neither.
 */
#include "python/py_queue/queue_config.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "core/base/text_forms.h"
#include "core/events/events_config.h"
#include "python/py/binder.h"
#include "python/py_queue/queue_checks.h"

namespace tarvon::py {

// CPython takes the part before the "--" line as the text signature for introspection, so that
// marker and the blank line after it must stay exactly as they are. The defaults are written out
// by hand here and again as the member initialisers of QueueArgs; a change to one needs the same
// change to the other.
const char* const kVeZadadDoc =
    "VeZadad(db_path=\".tarvon/tarvon.db\", workers=0, default_retry=3, default_timeout=300, default_priority=0, "
    "result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"tarvon\", pool_size=None, "
    "scheduler_poll_interval_ms=50, scheduler_reap_interval=100, scheduler_cleanup_interval=1200, "
    "scheduler_batch_size=None, namespace=None, push_dispatch=None, dlq_auto_retry_delay=None, "
    "dlq_auto_retry_max=1, retention=None, auto_migrate=True, event_sinks=None, event_sinks_drain=5.0, "
    "call_timeout=None)\n--\n\n"
    "The core queue engine exposed to Python.";

namespace {

// A name's position is the index that bind_queue_args passes to extract, so a name inserted in the
// middle shifts all later indices there, including the 22 used for call_timeout.
constexpr const char* kNames[] = {
    "db_path",
    "workers",
    "default_retry",
    "default_timeout",
    "default_priority",
    "result_ttl",
    "backend",
    "db_url",
    "schema",
    "pool_size",
    "scheduler_poll_interval_ms",
    "scheduler_reap_interval",
    "scheduler_cleanup_interval",
    "scheduler_batch_size",
    "namespace",
    "push_dispatch",
    "dlq_auto_retry_delay",
    "dlq_auto_retry_max",
    "retention",
    "auto_migrate",
    "event_sinks",
    "event_sinks_drain",
    "call_timeout",
};

const Signature kSignature{"VeZadad.__new__()", kNames, 0};

// Gives no value when the product leaves the int64_t range: 9223372036854775 seconds still fits,
// one more does not. Negative input is converted as it stands, so callers reject it first.
std::optional<int64_t> to_millis(int64_t secs) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

// The standard lets hardware_concurrency return 0 when the count is unknown; 4 then stands in,
// which keeps the result above 0.
uint64_t resolve_workers(uint64_t workers) {
  if (workers != 0) return workers;
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 4;
}

}  // namespace

bool bind_queue_args(PyObject* args, PyObject* kwargs, QueueArgs& out) {
  BoundArgs a(kSignature);
  if (!a.bind(args, kwargs)) return false;
  std::optional<DictEntries<int64_t>> retention;
  // The chain stops at the first argument that fails, in index order, so `out` may be partly
  // filled when this returns false.
  const bool ok = a.extract(0, out.db_path) && a.extract(1, out.workers) && a.extract(2, out.default_retry) &&
                  a.extract(3, out.default_timeout) && a.extract(4, out.default_priority) &&
                  a.extract(5, out.result_ttl) && a.extract(6, out.backend) && a.extract(7, out.db_url) &&
                  a.extract(8, out.schema) && a.extract(9, out.pool_size) &&
                  a.extract(10, out.scheduler_poll_interval_ms) && a.extract(11, out.scheduler_reap_interval) &&
                  a.extract(12, out.scheduler_cleanup_interval) && a.extract(13, out.scheduler_batch_size) &&
                  a.extract(14, out.ns) && a.extract(15, out.push_dispatch) &&
                  a.extract(16, out.dlq_auto_retry_delay) && a.extract(17, out.dlq_auto_retry_max) &&
                  a.extract(18, retention) && a.extract(19, out.auto_migrate) && a.extract(20, out.event_sinks) &&
                  a.extract(21, out.event_sinks_drain) && a.extract(22, out.call_timeout);
  if (!ok) return false;
  // True is a number to Python, not a duration: refused as a string is.
  if (a[22] != nullptr && PyBool_Check(a[22])) {
    PyErr_SetString(PyExc_TypeError, "argument 'call_timeout': must be real number, not bool");
    return false;
  }
  if (retention) out.retention = std::move(retention->entries);
  return true;
}

// Works from the scientific form: it collects the digits without sign or point, then places the
// point by the exponent.
std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, "d.ddde+XX", spelled out without exponent.
  char buf[64];
  // The result code needs no check: the shortest scientific form of a double takes at most 24
  // characters.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  std::string sign;
  std::string digits;
  // Stops before the 'e', so a minus seen here is the number's own sign and not the exponent's.
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') {
      sign = "-";
    } else if (sci[i] != '.') {
      digits += sci[i];
    }
  }
  const long exponent = std::stol(sci.substr(e + 1));
  // The decimal point sits after digit number `point` (counted from 1).
  const long point = exponent + 1;
  std::string out;
  // 0.05 arrives as "5e-02": point is -1, so one zero goes between "0." and the digit. 1500
  // arrives as "1.5e+03": point is 4 and the digits "15" are padded to "1500". 12.5 has the digits
  // "125" with point 2 and is split after the second.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Only zero yields "0" here, so minus zero prints without its sign.
  if (out == "0") sign.clear();
  return sign + out;
}

std::expected<DrainDuration, std::string> drain_duration(double secs) {
  // 2^64 seconds and beyond do not fit the duration's seconds.
  if (std::isnan(secs) || std::isinf(secs) || secs < 0 || secs >= 18446744073709551616.0) {
    return std::unexpected("event_sinks_drain must be a finite, non-negative number of seconds, got " +
                           plain_decimal(secs));
  }
  const double whole = std::floor(secs);
  DrainDuration d;
  // The range check above makes this cast defined; a double of 2^64 or more has no uint64_t value.
  d.secs = static_cast<uint64_t>(whole);
  const double nanos = std::round((secs - whole) * 1e9);
  // Rounding can fill a whole second: 0.9999999999 gives 1e9 nanoseconds, which becomes 1 second
  // and 0 nanoseconds, keeping nanos below one billion.
  if (nanos >= 1e9) {
    if (d.secs == UINT64_MAX) {
      d.nanos = 999'999'999;
    } else {
      d.secs += 1;
    }
  } else {
    d.nanos = static_cast<uint32_t>(nanos);
  }
  return d;
}

std::expected<RetentionConfig, std::string> parse_retention_config(
    const std::vector<std::pair<std::string, int64_t>>& windows) {
  RetentionConfig config;
  // The first bad entry in the given order decides the error. A window of 0 is stored as a present
  // value, distinct from a table that was not named.
  for (const auto& [table, secs] : windows) {
    if (secs < 0) return std::unexpected("retention windows must be non-negative");
    const auto ms = to_millis(secs);
    if (!ms) return std::unexpected("retention window too large, would overflow");
    if (table == "archived_jobs") {
      config.archived_jobs_ttl_ms = ms;
    } else if (table == "dead_letter") {
      config.dead_letter_ttl_ms = ms;
    } else if (table == "task_logs") {
      config.task_logs_ttl_ms = ms;
    } else if (table == "task_metrics") {
      config.task_metrics_ttl_ms = ms;
    } else if (table == "job_errors") {
      config.job_errors_ttl_ms = ms;
    } else {
      return std::unexpected("unknown retention table " + shown_text(table));
    }
  }
  return config;
}

// The order of the checks decides which error a caller with several faults sees. The sign checks
// come before the conversions, so a negative dlq_auto_retry_max is reported ahead of a result_ttl
// that overflows.
std::expected<QueueConfig, std::string> check_queue_args(const QueueArgs& a) {
  QueueConfig c;
  auto drain = drain_duration(a.event_sinks_drain);
  if (!drain) return std::unexpected(std::move(drain.error()));
  c.event_sinks_drain = *drain;
  if (a.event_sinks) {
    // Read and validated now so that a broken configuration fails here, not
    // when a worker starts; only the text is kept (each worker reads its
    // own copy). Nothing here reads the environment or connects.
    if (auto config = EventsConfig::from_json(*a.event_sinks); !config) return std::unexpected(config.error().text());
  }
  c.event_sinks = a.event_sinks;
  if (a.result_ttl && *a.result_ttl < 0) return std::unexpected("result_ttl must be non-negative");
  if (a.dlq_auto_retry_delay && *a.dlq_auto_retry_delay < 0) {
    return std::unexpected("dlq_auto_retry_delay must be non-negative");
  }
  if (a.dlq_auto_retry_max < 0) return std::unexpected("dlq_auto_retry_max must be non-negative");
  if (a.result_ttl) {
    c.result_ttl_ms = to_millis(*a.result_ttl);
    if (!c.result_ttl_ms) return std::unexpected("result_ttl too large, would overflow");
  }
  if (a.retention) {
    auto retention = parse_retention_config(*a.retention);
    if (!retention) return std::unexpected(std::move(retention.error()));
    c.retention = *retention;
  }
  if (a.dlq_auto_retry_delay) {
    c.dlq_auto_retry_delay_ms = to_millis(*a.dlq_auto_retry_delay);
    if (!c.dlq_auto_retry_delay_ms) return std::unexpected("dlq_auto_retry_delay too large, would overflow");
  }
  if (a.call_timeout) {
    // A day at most: a bound is meant for a server that stopped answering,
    // and one beyond that is no bound at all.
    const double secs = *a.call_timeout;
    // NaN needs its own test because both comparisons are false for it; infinity fails the upper
    // limit.
    if (std::isnan(secs) || secs < 0.001 || secs > 86400) {
      return std::unexpected("call_timeout must be a number of seconds from 0.001 to 86400, got " +
                             plain_decimal(secs));
    }
    // Rounds to the nearest millisecond. The lower limit of 0.001 keeps the result at 1 or more,
    // so a given timeout never turns into 0.
    c.call_timeout = std::chrono::milliseconds(static_cast<int64_t>(std::llround(secs * 1000)));
  }
  if (auto fault = queue_args_fault(a)) return std::unexpected(std::move(*fault));
  // From here on nothing can fail. The backend name, db_url, schema and pool_size are not copied,
  // so whoever opens the store must still have the QueueArgs.
  c.db_path = a.db_path;
  c.workers = resolve_workers(a.workers);
  c.default_retry = a.default_retry;
  c.default_timeout = a.default_timeout;
  c.default_priority = a.default_priority;
  c.scheduler_poll_interval_ms = a.scheduler_poll_interval_ms;
  c.scheduler_reap_interval = a.scheduler_reap_interval;
  c.scheduler_cleanup_interval = a.scheduler_cleanup_interval;
  if (a.scheduler_batch_size) c.scheduler_batch_size = *a.scheduler_batch_size == 0 ? 1 : *a.scheduler_batch_size;
  c.ns = a.ns;
  c.push_dispatch = a.push_dispatch;
  c.dlq_auto_retry_max = a.dlq_auto_retry_max;
  c.auto_migrate = a.auto_migrate;
  return c;
}

// Names match exactly, including case. For the server backends only the presence of db_url is
// tested, not its content, and for sqlite a given db_url is ignored.
std::expected<StoreBackend, std::string> select_backend(const std::string& backend,
                                                       const std::optional<std::string>& db_url) {
  if (backend == "sqlite") return StoreBackend::Sqlite;
  if (backend == "postgres" || backend == "postgresql") {
    if (!db_url) return std::unexpected("db_url is required for postgres backend");
    return StoreBackend::Postgres;
  }
  if (backend == "redis") {
    if (!db_url) return std::unexpected("db_url is required for redis backend");
    return StoreBackend::Redis;
  }
  return std::unexpected("Unknown backend: " + shown_text(backend) + ". Available backends: sqlite, postgres, redis.");
}

}  // namespace tarvon::py

/*
 * Checks listing arguments and converts small values for the administration methods. The checks
 * and parsers return false with a ValueError already set, so a caller only has to return nullptr.
 * Both parsers clear their output first, so absent and refused input each leave it empty and only
 * the return value tells the two apart.
 */
#include "python/py_queue/admin_support.h"

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/worker/text_rules.h"
#include "python/py/checks.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_job.h"

namespace tarvon::py {

bool check_offset_page(int64_t limit, int64_t offset) {
  if (limit >= 0 && offset >= 0) return true;
  raise_value_error("limit and offset must be non-negative");
  return false;
}

bool check_keyset_limit(int64_t limit) {
  if (limit >= 0) return true;
  raise_value_error("limit must be non-negative");
  return false;
}

bool parse_status_filter(const std::optional<std::string>& word, std::optional<JobStatus>& out) {
  out.reset();
  if (!word) return true;
  out = job_status_from_lower_word(*word);
  if (out) return true;
  raise_value_error("Invalid status: " + named_text(*word) + ". Use: pending, running, complete, failed, dead, cancelled");
  return false;
}

bool parse_after_cursor(const std::optional<std::string>& after, std::optional<PageCursor>& out) {
  out.reset();
  if (!after) return true;
  // Bounded like every name first, so a huge text is not echoed whole.
  if (!check_name(*after, "after", EmptyName::Allowed)) return false;
  auto cursor = parse_page_cursor(*after);
  if (!cursor) {
    raise_value_error(cursor.error().message());
    return false;
  }
  out = std::move(*cursor);
  return true;
}

std::optional<std::string> next_page_cursor(size_t count, int64_t limit, int64_t key, const std::string& id) {
  // The zero test matters for limit 0, where an empty page would otherwise count as full and there
  // is no last row to name. With limit 20, 20 rows give a cursor such as "1700:abc" and 19 give
  // none.
  if (count == 0 || static_cast<int64_t>(count) < limit) return std::nullopt;
  return std::to_string(key) + ":" + id;
}

int64_t cutoff_seconds_ago(int64_t seconds) { return sat_sub(now_unix_ms(), sat_mul(seconds, 1000)); }

PyObject* py_opt_str(const std::optional<std::string>& value) {
  return py_optional(value, [](const std::string& s) { return py_str(s); });
}

}  // namespace tarvon::py

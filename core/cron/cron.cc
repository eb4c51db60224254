#include "core/cron/cron.h"

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/base/text_forms.h"
#include "core/cron/cron_expr.h"

namespace tarvon {
namespace {

using date::days;
using date::local_seconds;
using date::sys_days;
using date::sys_seconds;

// Instants outside years -9999..9999 are not taken as calendar dates: the
// calendar and the search ahead of them must stay inside date's range.
int64_t first_calendar_second() {
  return sys_seconds(sys_days(date::year(-9999) / date::January / 1)).time_since_epoch().count();
}
int64_t last_calendar_second() {
  return sys_seconds(sys_days(date::year(9999) / date::December / 31) + days(1)).time_since_epoch().count() - 1;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The whole second at or before the instant, or the current time's when the
// instant is no calendar date.
int64_t start_second(int64_t after_ms) {
  const int64_t s = floor_div(after_ms, 1000);
  if (s >= first_calendar_second() && s <= last_calendar_second()) return s;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

Result<cron::CronExpr> parse(std::string_view expr) {
  auto parsed = cron::CronExpr::parse(expr);
  if (!parsed) {
    return fail(CoreError::config("invalid cron expression " + shown_text(expr) + ": " + parsed.error()));
  }
  return std::move(*parsed);
}

CoreError no_next_run(std::string_view expr) {
  return CoreError::config("no next run time for " + shown_text(expr));
}

CoreError invalid_timezone(std::string_view name) {
  return CoreError::config("invalid timezone " + shown_text(name));
}

}  // namespace

bool is_no_next_run(const CoreError& e, std::string_view expr) {
  const CoreError expected = no_next_run(expr);
  return e.kind() == expected.kind() && e.message() == expected.message();
}

Result<int64_t> next_cron_run(std::string_view expr, int64_t after_ms) {
  auto parsed = parse(expr);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto next = parsed->next_match_at_or_after(start_second(after_ms) + 1);
  if (!next) return fail(no_next_run(expr));
  return *next * 1000;
}

Result<int64_t> next_cron_run_in_timezone(std::string_view expr, int64_t after_ms, std::string_view timezone) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(timezone);
  } catch (const std::exception&) {
    return fail(invalid_timezone(timezone));
  }
  auto parsed = parse(expr);
  if (!parsed) return fail(std::move(parsed.error()));

  const sys_seconds after{std::chrono::seconds(start_second(after_ms))};
  try {
    int64_t from = zone->to_local(after).time_since_epoch().count() + 1;
    while (true) {
      const auto local = parsed->next_match_at_or_after(from);
      if (!local) return fail(no_next_run(expr));
      const local_seconds wall{std::chrono::seconds(*local)};
      const date::local_info info = zone->get_info(wall);
      switch (info.result) {
        case date::local_info::unique:
          return (*local - info.first.offset.count()) * 1000;
        case date::local_info::ambiguous: {
          // Fire times are whole seconds, so "after the instant" is "after
          // its whole second".
          const int64_t earlier = *local - info.first.offset.count();
          if (earlier > after.time_since_epoch().count()) return earlier * 1000;
          return (*local - info.second.offset.count()) * 1000;
        }
        case date::local_info::nonexistent:
          // The zone skips this wall-clock time: go on from the first local
          // second after the gap.
          from = (info.second.begin + info.second.offset).time_since_epoch().count();
          if (from <= *local) from = *local + 1;
          break;
      }
    }
  } catch (const std::exception&) {
    // The zone's data could not be read from the tz database.
    return fail(invalid_timezone(timezone));
  }
}

}  // namespace tarvon

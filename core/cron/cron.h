// The next fire time of a cron expression (grammar: cron_expr.h).
//
// next_cron_run reads the expression in UTC; next_cron_run_in_timezone
// reads it in the local wall-clock time of an IANA zone from the operating
// system's tz database, the name matched exactly (letter case included).
// Both return the first fire time strictly after `after_ms`, in
// milliseconds since the epoch, always a whole second. An instant too far
// from the present to be a calendar date is replaced by the current time.
//
// Daylight-saving changes in a zone:
//   - a local time the zone skips (the spring gap) is passed over: a daily
//     02:30 in New York does not fire on the day the clocks jump from 02:00
//     to 03:00;
//   - a local time that occurs twice (the autumn overlap) fires at its
//     earlier instant, unless that instant is at or before `after_ms`, in
//     which case the later one is taken; so the next fire time is never at
//     or before the instant it was computed from, and a schedule stored from
//     it does not fire twice in the repeated hour.
//
// Failures are CoreError::Config: "invalid timezone '<name>'" (checked
// before the expression), "invalid cron expression '<expr>': <why>" and
// "no next run time for '<expr>'" when no fire time lies ahead. The name,
// the expression and any piece of it a reason quotes are shown as messages
// show values (shown_text): cut after 64 bytes, control characters escaped.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

// The longest expression a schedule may declare: generous for any real
// schedule (a list of every second of a minute is under 200 bytes), and a
// bound on what a declaration stores and every fire parses again.
inline constexpr std::size_t kMaxCronExprBytes = 1024;

Result<int64_t> next_cron_run(std::string_view expr, int64_t after_ms);
Result<int64_t> next_cron_run_in_timezone(std::string_view expr, int64_t after_ms, std::string_view timezone);

// Whether `e` is the "no next run time" failure of the two calls above: a
// valid expression whose every fire time lies behind (a year field whose
// last year has passed), as against one that cannot be read at all.
bool is_no_next_run(const CoreError& e, std::string_view expr);

}  // namespace tarvon

// CronExpr: a parsed cron expression and the search for its next matching
// wall-clock second.
//
// Grammar. Six or seven fields separated by whitespace, seconds first:
//
//   seconds  minutes  hours  day-of-month  month  day-of-week  [year]
//   0-59     0-59     0-23   1-31          1-12   0-7          1970-2099
//
// or one of the shorthands "@yearly", "@monthly", "@weekly" (Sunday 00:00),
// "@daily" and "@hourly". A field is a comma-separated list of items; an
// item is "*", a value, a range "a-b" (a <= b), each optionally followed by
// "/step" (step >= 1; "a/step" runs from a to the field's maximum). Months
// may be written JAN-DEC and days of week SUN-SAT, in any letter case; in
// the day-of-week field 0 and 7 both mean Sunday. "?" stands for "*" in the
// two day fields. A five-field (minute-first) expression is refused.
//
// Day of month and day of week must BOTH match (a restricted day-of-week
// narrows a restricted day-of-month rather than widening it): "0 0 0 13 *
// FRI" fires only on Friday the 13th.
//
// The search works on a civil timeline: whole seconds counted from
// 1970-01-01 00:00:00 of the clock being read (UTC, or a zone's local
// wall-clock time), so it knows nothing of offsets or daylight-saving
// changes; callers map civil seconds to instants.
//
// A CronExpr is a plain value; every method is const and thread-safe.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon::cron {

inline constexpr int kMinYear = 1970;
inline constexpr int kMaxYear = 2099;

class CronExpr {
 public:
  // The expression, or the parser's own description of what is wrong with
  // it (for example "expected 6 or 7 fields, found 5").
  static std::expected<CronExpr, std::string> parse(std::string_view text);

  // The first civil second >= `from` that every field matches, or nullopt
  // when there is none (a year field wholly before `from`, or a day that
  // never exists such as February 30). Without a year field the search
  // gives up after 400 years of calendar, long enough for any combination
  // of day, month and weekday to recur; with one, after its last year.
  std::optional<int64_t> next_match_at_or_after(int64_t from) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bits 1..31
  std::bitset<13> months_;         // bits 1..12
  std::bitset<7> days_of_week_;    // 0 = Sunday
  std::optional<std::bitset<kMaxYear - kMinYear + 1>> years_;  // absent: every year

  // The first second of the day at or after `second_of_day` that matches
  // the time fields.
  std::optional<int64_t> first_time_of_day(int64_t second_of_day) const;
};

}  // namespace tarvon::cron

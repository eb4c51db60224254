#include "core/base/time_text.h"

#include <cstdio>

namespace tarvon {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day count from 1970-01-01, by 400-year
// eras that start on March 1 (so the leap day ends a year); exact for any
// day count an int64 millisecond instant can reach.
CivilDate civil_from_days(int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;                                 // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11], March first
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string rfc3339_millis(int64_t unix_ms) {
  const int64_t days = floor_div(unix_ms, kMsPerDay);
  // The remainder taken directly: days * kMsPerDay may lie below INT64_MIN.
  int64_t ms_of_day = unix_ms % kMsPerDay;
  if (ms_of_day < 0) ms_of_day += kMsPerDay;
  CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) {
    date = {1970, 1, 1};
    ms_of_day = 0;
  }
  const int64_t ms = ms_of_day % 1000;
  const int64_t secs = ms_of_day / 1000;
  char year[16];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  } else {
    std::snprintf(year, sizeof year, "%c%06lld", date.year < 0 ? '-' : '+',
                  static_cast<long long>(date.year < 0 ? -date.year : date.year));
  }
  char rest[48];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", date.month, date.day,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60), static_cast<long long>(ms));
  return std::string(year) + rest;
}

}  // namespace tarvon

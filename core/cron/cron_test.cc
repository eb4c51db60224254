/*
 * Checks the cron functions from the outside, through the fire times they return and the exact
 * text of their errors. Successes and refusals are kept as tables of rows, and each loop turns a
 * row's text into an instant, calls the UTC or the zone function depending on whether the zone is
 * empty, and compares the result. Separate tests cover instants outside the calendar, very long
 * input and loose whitespace. The zone rows depend on the rules in the machine's tz database.
 */
#include "core/cron/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace tarvon {
namespace {

// "2026-03-08T07:30:00Z" or "...:00.500Z" as milliseconds since the epoch.
int64_t at(const std::string& iso) {
  // Zero-initialised so that the fields sscanf does not fill have a defined value when timegm
  // reads them.
  std::tm tm{};
  int ms = 0;
  // Without a fraction the scan stops at the missing dot, returns 6 and leaves `ms` at 0. The
  // fraction is read as a whole number, so it needs three digits: ".500" is 500 ms, but ".5" would
  // be 5.
  int n = std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &ms);
  EXPECT_GE(n, 6) << iso;
  // std::tm counts years from 1900 and months from 0, so 2026-03 becomes 126 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would use the zone of the machine running the tests and
  // shift the expected values.
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// One row of the success table. Both instants are written in UTC, even where the expression is
// read in a zone: 09:00 in Berlin is expected as 08:00Z in January and 07:00Z in July.
struct NextCase {
  const char* expr;
  const char* zone;  // "" reads the expression in UTC through next_cron_run
  const char* after;
  const char* expected;
};

// An empty zone selects the UTC function rather than being passed on as a zone name, so both entry
// points share one table.
Result<int64_t> next(const NextCase& c) {
  if (std::string(c.zone).empty()) return next_cron_run(c.expr, at(c.after));
  return next_cron_run_in_timezone(c.expr, at(c.after), c.zone);
}

// Compares computed fire times with instants worked out by hand. For "10/20" the seconds are 10,
// 30 and 50, so :31 leads to :50. For "2027-2040/5" the years are 2027, 2032 and 2037, and since
// the start is itself the 2027 fire time, 2032 is expected. February 29 falls on a Tuesday in
// 2028, then on a Sunday, Friday and Wednesday, and first on a Monday in 2044.
TEST(CronNextRunTest, TableOfExpressionsZonesAndInstants) {
  // In the autumn rows the result depends on which pass of the repeated hour the start lies in. In
  // Paris, 00:40Z is 02:40 in the first pass, so the next half hour on the local clock is 03:30,
  // or 02:30Z, and the second 02:30 is passed over. Starting at 01:10Z, the clock reads 02:10 in
  // the second pass, so 02:30 is still ahead and is expected at 01:30Z.
  const NextCase cases[] = {
      // A fire time equal to the instant is not returned; sub-seconds are dropped.
      {"0 0 * * * *", "", "2026-01-01T12:00:00.000Z", "2026-01-01T13:00:00Z"},
      {"0 30 12 * * *", "", "2026-01-01T12:30:00.500Z", "2026-01-02T12:30:00Z"},
      {"0 0 0 * * *", "", "1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00Z"},
      // Shorthands.
      {"@daily", "", "2026-01-01T10:00:00Z", "2026-01-02T00:00:00Z"},
      {"@hourly", "", "2026-01-01T10:00:00.001Z", "2026-01-01T11:00:00Z"},
      {"@weekly", "", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
      {"@monthly", "", "2026-01-31T23:59:59Z", "2026-02-01T00:00:00Z"},
      {"@yearly", "", "2026-06-15T00:00:00Z", "2027-01-01T00:00:00Z"},
      // Ranges, steps and lists.
      {"0 0 9-17 * * MON-FRI", "", "2026-01-02T17:00:00Z", "2026-01-05T09:00:00Z"},
      {"*/15 * * * * *", "", "2026-01-01T00:00:44Z", "2026-01-01T00:00:45Z"},
      {"0 */20 * * * *", "", "2026-01-01T00:41:00Z", "2026-01-01T01:00:00Z"},
      {"10/20 * * * * *", "", "2026-01-01T00:00:31Z", "2026-01-01T00:00:50Z"},
      {"0 0 6,18 * * *", "", "2026-01-01T06:00:00Z", "2026-01-01T18:00:00Z"},
      {"0 5-10/5,30 * * * *", "", "2026-01-01T00:11:00Z", "2026-01-01T00:30:00Z"},
      {"0 0 0 1-7/3 * *", "", "2026-01-02T00:00:00Z", "2026-01-04T00:00:00Z"},
      // Names in any letter case; 7 is Sunday like 0.
      {"0 0 12 * JAN,jul Sun", "", "2026-02-01T00:00:00Z", "2026-07-05T12:00:00Z"},
      {"0 0 0 * * 7", "", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
      {"0 0 0 ? * 0", "", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
      // Day of month and day of week must both match: Friday the 13th.
      {"0 0 0 13 * FRI", "", "2026-01-01T00:00:00Z", "2026-02-13T00:00:00Z"},
      {"0 0 0 13 * FRI", "", "2026-02-13T00:00:00Z", "2026-03-13T00:00:00Z"},
      // February 29 and the last days of months.
      {"0 0 0 29 2 *", "", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 *", "", "2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"},
      {"0 0 0 29 FEB MON", "", "2026-01-01T00:00:00Z", "2044-02-29T00:00:00Z"},
      {"0 0 0 31 * *", "", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
      {"0 0 0 31 * *", "", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 0 30 * *", "", "2026-01-30T00:00:00Z", "2026-03-30T00:00:00Z"},
      {"59 59 23 31 12 *", "", "2026-12-31T23:59:58.999Z", "2026-12-31T23:59:59Z"},
      {"59 59 23 31 12 *", "", "2026-12-31T23:59:59.000Z", "2027-12-31T23:59:59Z"},
      // The year field.
      {"0 0 0 1 1 * 2030", "", "2026-05-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"0 0 0 1 1 * 2027-2040/5", "", "2027-01-01T00:00:00Z", "2032-01-01T00:00:00Z"},
      {"59/2147483647 * * * * *", "", "2026-01-01T00:00:00Z", "2026-01-01T00:00:59Z"},

      // Zones without a daylight-saving change in sight.
      {"0 0 9 * * *", "Europe/Berlin", "2026-01-10T12:00:00Z", "2026-01-11T08:00:00Z"},
      {"0 0 9 * * *", "Europe/Berlin", "2026-07-10T12:00:00Z", "2026-07-11T07:00:00Z"},
      {"0 0 9 * * *", "Asia/Tokyo", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"0 0 0 * * *", "UTC", "2026-01-01T10:00:00Z", "2026-01-02T00:00:00Z"},
      {"0 0 0 29 2 *", "America/New_York", "2026-01-01T00:00:00Z", "2028-02-29T05:00:00Z"},

      // Europe/Paris, spring: 2026-03-29 02:00 CET jumps to 03:00 CEST (01:00Z).
      {"0 30 2 * * *", "Europe/Paris", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00Z"},
      {"0 0 * * * *", "Europe/Paris", "2026-03-29T00:30:00Z", "2026-03-29T01:00:00Z"},
      {"0 */30 * * * *", "Europe/Paris", "2026-03-29T00:45:00Z", "2026-03-29T01:00:00Z"},
      {"0 0 3 * * *", "Europe/Paris", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      // Europe/Paris, autumn: 2026-10-25 03:00 CEST falls back to 02:00 CET (01:00Z).
      {"0 30 2 * * *", "Europe/Paris", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"0 30 2 * * *", "Europe/Paris", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"0 30 * * * *", "Europe/Paris", "2026-10-25T00:40:00Z", "2026-10-25T02:30:00Z"},
      // From inside the second pass the earlier 02:30 lies behind: the later one.
      {"0 30 * * * *", "Europe/Paris", "2026-10-25T01:10:00Z", "2026-10-25T01:30:00Z"},
      {"0 0 * * * *", "Europe/Paris", "2026-10-25T01:00:00Z", "2026-10-25T02:00:00Z"},

      // America/New_York, spring: 2026-03-08 02:00 EST jumps to 03:00 EDT (07:00Z).
      {"0 30 2 * * *", "America/New_York", "2026-03-08T05:00:00Z", "2026-03-09T06:30:00Z"},
      {"0 0 * * * *", "America/New_York", "2026-03-08T06:30:00Z", "2026-03-08T07:00:00Z"},
      {"0 30 3 * * *", "America/New_York", "2026-03-08T05:00:00Z", "2026-03-08T07:30:00Z"},
      // America/New_York, autumn: 2026-11-01 02:00 EDT falls back to 01:00 EST (06:00Z).
      {"0 30 1 * * *", "America/New_York", "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
      {"0 30 1 * * *", "America/New_York", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
      {"0 30 1 * * *", "America/New_York", "2026-11-01T06:10:00Z", "2026-11-01T06:30:00Z"},
      {"0 0 * * * *", "America/New_York", "2026-11-01T05:00:00Z", "2026-11-01T07:00:00Z"},
      {"0 0 1 * * *", "America/New_York", "2026-11-01T05:59:59.999Z", "2026-11-02T06:00:00Z"},
      // A year field is searched up to its own years, however far before them the instant lies.
      {"0 0 0 1 1 * 2026", "", "1500-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 0 1 1 * 2026", "Europe/Berlin", "1500-01-01T00:00:00Z", "2025-12-31T23:00:00Z"},
  };
  for (const NextCase& c : cases) {
    // Adds the row's expression, zone and start to each failure message, since the assertions in
    // the loop are shared by all rows.
    SCOPED_TRACE(std::string(c.expr) + " in '" + c.zone + "' after " + c.after);
    auto got = next(c);
    // ASSERT leaves the test here, because the next line must not dereference a result that holds
    // an error. A wrong value below only records a failure, and the loop continues.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, at(c.expected));
  }
}

// Uses the two extreme int64 values, for which the search is expected to start from the current
// time.
TEST(CronNextRunTest, AnInstantBeyondTheCalendarSearchesFromNow) {
  // Read before the calls, so the clock the functions consult later should show the same time or
  // slightly more.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const int64_t far : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto got = next_cron_run("@hourly", far);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The result cannot be known exactly, so it is held to a window. The next full hour is at most
    // 3600 seconds ahead, and a second of slack on either side allows for rounding and for time
    // passing between the two clock readings.
    EXPECT_GT(*got, now - 1000);
    EXPECT_LE(*got, now + 3600 * 1000 + 1000);
    // The epoch began on a full hour, so a UTC hour boundary is a multiple of 3600000 ms.
    EXPECT_EQ(*got % 3600000, 0);
  }
}

// One row of the refusal table; `message` is the complete text, including the "config error: "
// prefix.
struct ErrorCase {
  const char* expr;
  const char* zone;  // "" for next_cron_run
  const char* message;
};

// Pins the wording of refusals, so a change to any message in the parser must be matched here. A
// "?" is refused in the seconds field because only the day fields accept it, and "MON," fails on
// the empty item after its comma.
TEST(CronNextRunTest, RefusalsCarryTheirMessages) {
  // The rows without a next run hold valid expressions. February 30 is given up only after the
  // 400-year search, while the year 2020 ends it at once. The New York row names 02:30 on
  // 2026-03-08, which the clocks skip, and its year field leaves no other date to try.
  const ErrorCase cases[] = {
      {"0 * * * *", "", "config error: invalid cron expression '0 * * * *': expected 6 or 7 fields, found 5"},
      {"", "", "config error: invalid cron expression '': expected 6 or 7 fields, found 0"},
      {"0 0 0 * * * * *", "", "config error: invalid cron expression '0 0 0 * * * * *': expected 6 or 7 fields, found 8"},
      {"61 * * * * *", "",
       "config error: invalid cron expression '61 * * * * *': value 61 out of range 0-59 in the seconds field"},
      {"0 0 24 * * *", "",
       "config error: invalid cron expression '0 0 24 * * *': value 24 out of range 0-23 in the hours field"},
      {"0 0 0 0 * *", "",
       "config error: invalid cron expression '0 0 0 0 * *': value 0 out of range 1-31 in the day-of-month field"},
      {"*/0 * * * * *", "", "config error: invalid cron expression '*/0 * * * * *': invalid step '0' in the seconds field"},
      {"5-3 * * * * *", "",
       "config error: invalid cron expression '5-3 * * * * *': range '5-3' runs backwards in the seconds field"},
      {"0 0 0 * FOO *", "",
       "config error: invalid cron expression '0 0 0 * FOO *': invalid value 'FOO' in the month field"},
      {"0 0 0 * * MON,", "",
       "config error: invalid cron expression '0 0 0 * * MON,': empty list item in the day-of-week field"},
      {"? * * * * *", "", "config error: invalid cron expression '? * * * * *': invalid value '?' in the seconds field"},
      {"0 0 0 1 1 * 1969", "",
       "config error: invalid cron expression '0 0 0 1 1 * 1969': value 1969 out of range 1970-2099 in the year field"},
      {"@every", "", "config error: invalid cron expression '@every': unknown shorthand '@every'"},
      {"@DAILY", "", "config error: invalid cron expression '@DAILY': unknown shorthand '@DAILY'"},
      // Nothing ahead: a past year, or a day that never comes.
      {"* * * * * * 2020", "", "config error: no next run time for '* * * * * * 2020'"},
      {"0 0 0 30 2 *", "", "config error: no next run time for '0 0 0 30 2 *'"},
      {"0 0 0 1 1 * 2020", "Europe/Paris", "config error: no next run time for '0 0 0 1 1 * 2020'"},
      // A daily time that only exists in the skipped hour of that one day.
      {"0 30 2 8 3 * 2026", "America/New_York", "config error: no next run time for '0 30 2 8 3 * 2026'"},
      // Zones: exact names; the zone is checked before the expression.
      {"0 0 0 * * *", "Mars/Olympus_Mons", "config error: invalid timezone 'Mars/Olympus_Mons'"},
      {"0 0 0 * * *", "europe/paris", "config error: invalid timezone 'europe/paris'"},
      {"0 0 0 * * *", "../../etc/passwd", "config error: invalid timezone '../../etc/passwd'"},
      {"not cron", "Nowhere/Else", "config error: invalid timezone 'Nowhere/Else'"},
      {"0 * * * *", "Europe/Paris", "config error: invalid cron expression '0 * * * *': expected 6 or 7 fields, found 5"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in '" + c.zone + "'");
    // The start matters for the rows without a next run: it lies after 2020 but before 2026-03-08,
    // so the New York row fails because of the skipped hour and not because its date has passed.
    const int64_t after = at("2026-03-01T00:00:00Z");
    auto got = std::string(c.zone).empty() ? next_cron_run(c.expr, after)
                                            : next_cron_run_in_timezone(c.expr, after, c.zone);
    // The value is streamed only when the assertion fails, which is when the result does hold one.
    ASSERT_FALSE(got.has_value()) << *got;
    // The kind is checked apart from the text, because callers can branch on it without reading
    // the message.
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A long expression, zone or piece of an expression is cut short in the
// message, as every message shows a long value; nothing is echoed whole.
TEST(CronNextRunTest, LongValuesAreCutShortInTheirMessages) {
  // 10 << 20 is 10485760 bytes, far above the 64 that a message shows.
  const std::string big(10 << 20, 'x');
  const std::string cut = "'" + std::string(64, 'x') + "'... (" + std::to_string(big.size()) + " bytes)";
  const std::string fields = "0 0 0 * * " + big;
  // The prefix "0 0 0 * * " takes 10 of the 64 bytes shown, which leaves 54 for the x's. In the
  // shorthand row below, the "@" takes one and leaves 63.
  const std::string cut_fields =
      "'0 0 0 * * " + std::string(54, 'x') + "'... (" + std::to_string(fields.size()) + " bytes)";
  // Holds std::string rather than the pointers of the other tables, because these texts are built
  // at run time.
  struct Case {
    std::string expr;
    std::string zone;
    std::string message;
  };
  // The first row has no whitespace and counts as one field. The shorthand and day-of-week rows
  // quote a long value twice, once as the expression and once as the piece at fault, and both must
  // be cut.
  const Case cases[] = {
      {big, "", "config error: invalid cron expression " + cut + ": expected 6 or 7 fields, found 1"},
      {"@" + big, "", "config error: invalid cron expression '@" + std::string(63, 'x') + "'... (" +
                          std::to_string(big.size() + 1) + " bytes): unknown shorthand '@" + std::string(63, 'x') +
                          "'... (" + std::to_string(big.size() + 1) + " bytes)"},
      {fields, "", "config error: invalid cron expression " + cut_fields + ": invalid value " + cut +
                       " in the day-of-week field"},
      {"0 0 0 * * *", big, "config error: invalid timezone " + cut},
      {"0 0 0 * * *", "Europe/\r\nParis", "config error: invalid timezone 'Europe/\\x0d\\x0aParis'"},
  };
  for (const Case& c : cases) {
    // The start of 0 has no influence, since each row fails before a search begins.
    auto got = c.zone.empty() ? next_cron_run(c.expr, 0) : next_cron_run_in_timezone(c.expr, 0, c.zone);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // A bound on the whole message that does not rely on the expected text above being right.
    EXPECT_LT(got.error().message().size(), 400u);
  }
}

// The text starts with a space, ends with a newline and mixes a tab with double spaces, yet must
// split into exactly six fields.
TEST(CronNextRunTest, WhitespaceBetweenFieldsIsFree) {
  auto got = next_cron_run(" 0\t30  12 * * *\n", at("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, at("2026-01-01T12:30:00Z"));
}

}  // namespace
}  // namespace tarvon

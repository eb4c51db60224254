/*
 * Turns the text of a cron expression into one bit set per field, then searches the calendar for
 * the next second whose bits are all set. Parsing splits the text into words, swaps a shorthand
 * for its six fields, reads each word into a list of flags indexed by value, and packs those flags
 * into the object. The search skips unwanted years and months in single jumps, steps through the
 * remaining days one at a time, and looks for a time of day only on a day that matches. Errors
 * travel back as plain text that names the field at fault.
 */
#include "core/cron/cron_expr.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/base/text_forms.h"

namespace tarvon::cron {
namespace {

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<std::string_view, 13>* names;  // index = value; empty entries unused
  bool question_mark_is_any = false;               // the two day fields
};

// The first entry is empty so that the index equals the month number, JAN being 1; read_value
// skips empty entries.
constexpr std::array<std::string_view, 13> kMonthNames = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 13> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const FieldSpec kSeconds{"seconds", 0, 59, nullptr};
const FieldSpec kMinutes{"minutes", 0, 59, nullptr};
const FieldSpec kHours{"hours", 0, 23, nullptr};
const FieldSpec kDayOfMonth{"day-of-month", 1, 31, nullptr, true};
const FieldSpec kMonth{"month", 1, 12, &kMonthNames};
// The maximum is 7 so that both spellings of Sunday are accepted; parse folds 7 into 0 afterwards.
const FieldSpec kDayOfWeek{"day-of-week", 0, 7, &kDayNames, true};
const FieldSpec kYear{"year", kMinYear, kMaxYear, nullptr};

using Fault = std::unexpected<std::string>;

// Only `a` is converted to upper case, so `b` must already be upper case, as the name tables are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// A number or, where the field has them, a name.
std::expected<int, std::string> read_value(std::string_view text, const FieldSpec& f) {
  // A text that matches no name falls through to the number parser, so "JAN" and "1" both give 1
  // in the month field.
  if (f.names != nullptr) {
    for (size_t i = 0; i < f.names->size(); ++i) {
      if (!(*f.names)[i].empty() && iequals(text, (*f.names)[i])) return static_cast<int>(i);
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "5x";
  // a number too large for int is reported through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fault("invalid value " + shown_text(text) + " in the " + f.name + " field");
  }
  if (v < f.min || v > f.max) {
    return Fault("value " + std::to_string(v) + " out of range " + std::to_string(f.min) + "-" +
                 std::to_string(f.max) + " in the " + f.name + " field");
  }
  return v;
}

// Sets the bits of one field from its text; bit i stands for value i.
std::expected<std::vector<bool>, std::string> read_field(std::string_view text, const FieldSpec& f) {
  // One slot per value from 0 to the maximum, so a value is its own index; values below the
  // field's minimum stay false.
  std::vector<bool> bits(static_cast<size_t>(f.max) + 1, false);
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (item.empty()) return Fault("empty list item in the " + std::string(f.name) + " field");

    std::string_view range = item;
    int step = 1;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      // A step below 1 must be refused here, because the loop that sets the bits would not advance
      // with a step of 0.
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1) {
        return Fault("invalid step " + shown_text(step_text) + " in the " + f.name + " field");
      }
    }
    int lo = f.min;
    int hi = f.max;
    if (range == "*" || (f.question_mark_is_any && range == "?")) {
      // the whole field
    } else if (const size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = read_value(range.substr(0, dash), f);
      if (!a) return Fault(a.error());
      auto b = read_value(range.substr(dash + 1), f);
      if (!b) return Fault(b.error());
      // Names are compared by value, so "FRI-SUN" is 5-0 and is refused, while "FRI-7" covers
      // Friday to Sunday.
      if (*a > *b) return Fault("range " + shown_text(range) + " runs backwards in the " + f.name + " field");
      lo = *a;
      hi = *b;
    } else {
      auto v = read_value(range, f);
      if (!v) return Fault(v.error());
      lo = *v;
      // "a/step" runs to the end of the field; a bare value is just itself.
      hi = item.find('/') == std::string_view::npos ? *v : f.max;
    }
    // The counter is 64-bit because a step may be as large as int allows: "59/2147483647" sets bit
    // 59, then moves to 2147483706, which an int could not hold.
    for (int64_t v = lo; v <= hi; v += step) bits[static_cast<size_t>(v)] = true;

    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

// Moves value `offset` to bit 0; with an offset of 1970, the year 2030 lands on bit 60.
template <size_t N>
std::bitset<N> to_bitset(const std::vector<bool>& bits, int offset) {
  std::bitset<N> out;
  // Bits past N (day-of-week 7, folded into 0 by the caller) are dropped.
  for (size_t i = static_cast<size_t>(offset); i < bits.size() && i - static_cast<size_t>(offset) < N; ++i) {
    if (bits[i]) out.set(i - static_cast<size_t>(offset));
  }
  return out;
}

// The returned views point into `text`, which must outlive them. Leading, trailing and repeated
// whitespace produces no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Matches the exact lower-case word; an empty result means the word is unknown. The views refer to
// string literals, so parse can split them without keeping a copy.
std::string_view expand_shorthand(std::string_view word) {
  if (word == "@yearly") return "0 0 0 1 1 *";
  if (word == "@monthly") return "0 0 0 1 * *";
  if (word == "@weekly") return "0 0 0 * * SUN";
  if (word == "@daily") return "0 0 0 * * *";
  if (word == "@hourly") return "0 0 * * * *";
  return {};
}

// The lowest set bit at or above `from`, or -1.
template <size_t N>
int next_bit(const std::bitset<N>& bits, int from) {
  for (int i = from; i < static_cast<int>(N); ++i) {
    if (bits.test(static_cast<size_t>(i))) return i;
  }
  return -1;
}

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kSearchYears = 400;

// Division rounding towards minus infinity, for b > 0 as used here. Second -1 belongs to day -1,
// whereas plain division would put it on day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  std::vector<std::string_view> fields = split_whitespace(text);
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    const std::string_view expanded = expand_shorthand(fields[0]);
    if (expanded.empty()) return Fault("unknown shorthand " + shown_text(fields[0]));
    fields = split_whitespace(expanded);
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return Fault("expected 6 or 7 fields, found " + std::to_string(fields.size()));
  }
  // The order is that of the fields in the text, and the indexes into `bits` below depend on it.
  static const FieldSpec* const kFields[] = {&kSeconds, &kMinutes,   &kHours, &kDayOfMonth,
                                             &kMonth,   &kDayOfWeek, &kYear};
  std::vector<std::vector<bool>> bits;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto field = read_field(fields[i], *kFields[i]);
    if (!field) return Fault(field.error());
    bits.push_back(std::move(*field));
  }
  // This has to happen before the packing below, since to_bitset<7> drops bit 7.
  if (bits[5][7]) bits[5][0] = true;  // 7 is Sunday too
  CronExpr e;
  e.seconds_ = to_bitset<60>(bits[0], 0);
  e.minutes_ = to_bitset<60>(bits[1], 0);
  e.hours_ = to_bitset<24>(bits[2], 0);
  e.days_of_month_ = to_bitset<32>(bits[3], 0);
  e.months_ = to_bitset<13>(bits[4], 0);
  e.days_of_week_ = to_bitset<7>(bits[5], 0);
  if (bits.size() == 7) e.years_ = to_bitset<kMaxYear - kMinYear + 1>(bits[6], kMinYear);
  return e;
}

// Expects a value from 0 to 86399. The starting minute limits the search only within the starting
// hour, and the starting second only within the starting minute; later ones begin at 0. For "0
// 0,30 9 * * *" from 09:10:05, minute 10 moves on to 30 and the result is 09:30:00, or 34200.
std::optional<int64_t> CronExpr::first_time_of_day(int64_t second_of_day) const {
  const int h0 = static_cast<int>(second_of_day / 3600);
  const int m0 = static_cast<int>(second_of_day / 60 % 60);
  const int s0 = static_cast<int>(second_of_day % 60);
  for (int h = next_bit(hours_, h0); h >= 0; h = next_bit(hours_, h + 1)) {
    const int m_from = h == h0 ? m0 : 0;
    for (int m = next_bit(minutes_, m_from); m >= 0; m = next_bit(minutes_, m + 1)) {
      const int s = next_bit(seconds_, h == h0 && m == m0 ? s0 : 0);
      if (s >= 0) return int64_t{h} * 3600 + int64_t{m} * 60 + s;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> CronExpr::next_match_at_or_after(int64_t from) const {
  using namespace date;
  int64_t day = floor_div(from, kSecondsPerDay);
  // With floored days this stays within 0 to 86399 even before 1970: from -1 gives day -1 and
  // second 86399.
  int64_t second_of_day = from - day * kSecondsPerDay;
  const int start_year = int(year_month_day(sys_days(days(day))).year());
  // A year field bounds the search by itself (the year jump below skips
  // the years before it at once); without one, 400 years cover every
  // combination of day, month and weekday.
  const int last_year = years_ ? kMaxYear : start_year + kSearchYears;
  while (true) {
    const year_month_day ymd{sys_days(days(day))};
    const int y = int(ymd.year());
    if (y > last_year) return std::nullopt;
    // The lower bound is tested first because a year before 1970 would give a negative index;
    // years past the last one have already returned above.
    if (years_ && (y < kMinYear || !years_->test(static_cast<size_t>(y - kMinYear)))) {
      // Jump to the first day of the next year the field allows.
      const int next_year = next_bit(*years_, std::max(y + 1, kMinYear) - kMinYear);
      if (next_year < 0) return std::nullopt;
      day = sys_days(year(next_year + kMinYear) / January / 1).time_since_epoch().count();
      // Each move to a later day restarts at midnight, otherwise matches early in that day would
      // be missed.
      second_of_day = 0;
      continue;
    }
    if (!months_.test(unsigned(ymd.month()))) {
      // Adding a month to a year_month carries December into January of the next year.
      const year_month next = year_month(ymd.year(), ymd.month()) + months(1);
      day = sys_days(next / 1).time_since_epoch().count();
      second_of_day = 0;
      continue;
    }
    const weekday wd{sys_days(days(day))};
    if (days_of_month_.test(unsigned(ymd.day())) && days_of_week_.test(wd.c_encoding())) {
      // The starting day may match but have no fire time left; the search then goes on with the
      // next day.
      if (auto t = first_time_of_day(second_of_day)) return day * kSecondsPerDay + *t;
    }
    ++day;
    second_of_day = 0;
  }
}

}  // namespace tarvon::cron

/*
 * Reads a namespace quota from JSON, checks it, and turns rate texts such as "100/s" into numbers.
 * parse_namespace_quota is the full path: it reads the fields through a table, then validates, and
 * reports a fault of either step as a config error. read_record alone does not check the limits or
 * the rate, so its caller must validate separately. Validation parses the rate only to test it;
 * the quota keeps the text.
 */
#include "core/records/quota.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/base/doc_reader_ext.h"
#include "core/base/text_forms.h"
#include "core/base/utf8_chars.h"

namespace tarvon {

namespace {

// Indexed by the numeric value of OnExcess in on_excess_word, so the words must stay in enum
// order.
constexpr std::array<std::string_view, 2> kOnExcessWords = {"reject", "drop"};

constexpr FieldDef kQuotaFields[] = {
    {"max_pending", Presence::Optional},   {"on_excess", Presence::Default},
    {"enqueue_rate", Presence::Optional},  {"max_running", Presence::Optional},
    {"max_archived_rows", Presence::Optional}, {"max_dead_rows", Presence::Optional},
};

DocStatus read_on_excess(DocReader& r, OnExcess& out) { return read_word(r, kOnExcessWords, out); }

// `i` is a row of kQuotaFields, so table and switch must change together; row 5 falls to the
// default.
DocStatus read_quota_field(DocReader& r, NamespaceQuota& q, size_t i) {
  switch (i) {
    case 0: return read_opt(r, q.max_pending, &DocReader::read_i64);
    case 1: return read_on_excess(r, q.on_excess);
    case 2: return read_opt(r, q.enqueue_rate, &DocReader::read_string);
    case 3: return read_opt(r, q.max_running, &DocReader::read_i64);
    case 4: return read_opt(r, q.max_archived_rows, &DocReader::read_i64);
    default: return read_opt(r, q.max_dead_rows, &DocReader::read_i64);
  }
}

// A decimal floating-point number: an optional sign, then digits with an
// optional point (at least one digit on either side) and an optional
// exponent, or the words inf, infinity or nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars does not accept a plus, so the sign is taken off here and a minus is put back at
  // the end.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ascii_lowercase(s, "inf") || equals_ascii_lowercase(s, "infinity")) return neg ? -INFINITY : INFINITY;
  if (equals_ascii_lowercase(s, "nan")) return NAN;
  // from_chars takes a minus of its own, so without this scan `+-5` would pass as -5 once the plus
  // is gone. Here it shows no digit and is refused.
  size_t i = 0, digits = 0;
  auto is_digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range is infinity or a value below 1: not a rate either way.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
  if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
  if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
  return std::nullopt;
}

}  // namespace

std::string_view on_excess_word(OnExcess e) { return kOnExcessWords[static_cast<size_t>(e)]; }

Result<OnExcess> deserialize_on_excess(std::string_view document) {
  return read_whole_document(document, OnExcess::Reject, read_on_excess);
}

template <>
Result<NamespaceQuota> read_record<NamespaceQuota>(std::string_view document) {
  return read_record<NamespaceQuota>(document, "NamespaceQuota", kQuotaFields, 0, read_quota_field);
}

Result<void> validate_namespace_quota(const NamespaceQuota& q) {
  const std::pair<std::string_view, const std::optional<int64_t>*> limits[] = {
      {"max_pending", &q.max_pending},
      {"max_running", &q.max_running},
      {"max_archived_rows", &q.max_archived_rows},
      {"max_dead_rows", &q.max_dead_rows},
  };
  // An absent limit passes and so does 0; the first negative one in this order is named.
  for (const auto& [name, value] : limits) {
    if (*value && **value < 0) {
      return fail(CoreError::config("namespace quota " + std::string(name) + " must not be negative"));
    }
  }
  if (q.enqueue_rate && !parse_rate_limit(*q.enqueue_rate)) {
    return fail(CoreError::config("namespace quota enqueue_rate " + quoted_text(*q.enqueue_rate) +
                                  " is not a rate like \"100/s\""));
  }
  return {};
}

Result<NamespaceQuota> parse_namespace_quota(std::string_view text) {
  auto q = read_record<NamespaceQuota>(text);
  // text() leaves off the `json error:` prefix, so the config message does not name two kinds of
  // error.
  if (!q) return fail(CoreError::config("invalid namespace quota: " + q.error().text()));
  auto valid = validate_namespace_quota(*q);
  if (!valid) return fail(valid.error());
  return q;
}

// `90/m` gives 90 and 90 / 60 = 1.5 per second; white space around either part is trimmed.
std::optional<RateLimit> parse_rate_limit(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  auto n = parse_decimal(trim_white_space(text.substr(0, slash)));
  // `inf` and `nan` parse as numbers above, so they are stopped here. `0.5/s` is refused too, as
  // the count must be at least 1 whatever the unit.
  if (!n || !std::isfinite(*n) || *n < 1) return std::nullopt;
  auto secs = unit_seconds(trim_white_space(text.substr(slash + 1)));
  if (!secs) return std::nullopt;
  return RateLimit{*n, *n / *secs};
}

}  // namespace tarvon

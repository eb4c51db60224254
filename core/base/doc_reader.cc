/*
 * Pulls typed values straight out of JSON text with one cursor, pos_, and builds no tree in
 * between. A typed read skips whitespace, looks at the next byte, and then either consumes the
 * value or returns a DocError placed by line and column. The struct, map, list and tagged readers
 * walk the punctuation themselves and call back to the caller for the values, so a callback has to
 * consume exactly its own value. Those container readers pair enter() with leave(), which makes
 * nesting draw on the shared budget remaining_depth_, while skip_value keeps a stack of its own.
 * An error leaves the cursor wherever reading stopped.
 */
#include "core/base/doc_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

// The place where the text stops picks the message: `[1` ends with the list one, while `[1,` ends
// with the value one because next_item has already accepted the comma.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidNumber = "invalid number";

// Just the four characters JSON allows; isspace would also let vertical tab and form feed through.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shortest round-trip digits in plain notation, with ".0" added to whole
// numbers: 1.7e12 reads back as "1700000000000.0".
std::string float_text(double f) {
  // Handled first because these texts hold no point, so the code below would append ".0" to them.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Fixed notation of the largest and the smallest doubles runs to a little over 300 characters,
  // so the conversion fits and its error code needs no check.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Each trailing byte carries six bits and the lead byte the rest: 0xE9 becomes C3 A9. The last
// branch relies on cp being at most 0x10FFFF, which holds for a joined surrogate pair.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass the
  // ASCII test below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // Smallest code point that needs n bytes. A lower result is an overlong form, such as C0 80 for
  // zero, and is refused at the end.
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string DocError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One word gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`". An empty
// list yields just "one of ".
std::string expected_words(std::span<const std::string_view> words) {
  std::string out;
  if (words.size() == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  if (words.size() == 1) return "`" + std::string(words[0]) + "`";
  out = "one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

DocError DocReader::at_index(size_t index, std::string message) const {
  DocError e;
  e.message = std::move(message);
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
  return e;
}

// Points at the last byte consumed, for faults noticed after taking it. peek_error points one byte
// further, at a byte that was only looked at.
DocError DocReader::error(std::string message) const { return at_index(pos_, std::move(message)); }

// The clamp makes both kinds of error report the same place at the end of the text.
DocError DocReader::peek_error(std::string message) const {
  return at_index(std::min(text_.size(), pos_ + 1), std::move(message));
}

// Consumes only whitespace, so a second call returns the same byte. Callers take a negative result
// as the end of the text.
int DocReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

// Takes one level from the budget. On failure the level is handed back here, since callers then
// return without reaching leave(); after success the caller owes one leave() on every path.
// Reaching zero is the failure, so a budget of 3 allows two open containers.
DocStatus DocReader::enter(bool) {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

// Matches the rest of a literal whose first letter the caller has already taken. A wrong byte is
// consumed before the error is made, so the column includes it. What follows the word is not
// checked here: after `nullx` the x is left for the next read.
DocStatus DocReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Expects the opening quote to be consumed already, and consumes the closing one. The decoded text
// replaces whatever out held; on error out keeps the part decoded so far.
DocStatus DocReader::parse_string_body(std::string& out) {
  out.clear();
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error(kEofString));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) return std::unexpected(error(kEofString));
      char e = text_[pos_++];
      if (std::optional<char> unescaped = json_escaped_char(e)) {
        out += *unescaped;
        continue;
      }
      if (e != 'u') return std::unexpected(error("invalid escape"));
      // Takes exactly four hex digits in either case, so `00e9` gives 0xE9, and leaves the cursor
      // after the last digit taken.
      auto hex4 = [&](uint32_t& v) -> DocStatus {
        v = 0;
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= text_.size()) return std::unexpected(error(kEofString));
          char h = text_[pos_++];
          int d = (h >= '0' && h <= '9') ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (d < 0) return std::unexpected(error("invalid escape"));
          v = v * 16 + static_cast<uint32_t>(d);
        }
        return {};
      };
      uint32_t cp;
      TARVON_DOC_TRY(hex4(cp));
      // A low surrogate is only valid right after a high one, and that case is consumed below, so
      // meeting one here is an error.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          if (pos_ >= text_.size()) return std::unexpected(error(kEofString));
          return std::unexpected(error("unexpected end of hex escape"));
        }
        pos_ += 2;
        uint32_t lo;
        TARVON_DOC_TRY(hex4(lo));
        if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(out, cp);
      continue;
    }
    // Raw control bytes, newline and tab included, may appear in a JSON string only as escapes.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // ASCII comes through here too, with length 1. Copying whole sequences keeps a malformed one
    // from being half written to out.
    size_t n = utf8_len(text_, pos_);
    if (n == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// Walks the text by the JSON grammar and picks a representation afterwards. Integers that fit 64
// bits come back exact, as Unsigned or Signed; a point, an exponent or too large a magnitude gives
// a Float. The cursor ends at the first byte that cannot continue the number, and judging that
// byte is left to the next read.
std::expected<DocReader::Number, DocError> DocReader::parse_number() {
  size_t start = pos_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++pos_;
  }
  int c = peek();
  if (c < '0' || c > '9') {
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    return std::unexpected(peek_error(kInvalidNumber));
  }
  bool fits = true;
  uint64_t mag = 0;
  // A leading zero stands alone: `01` is refused, while `0`, `0.5` and `0e1` go on.
  if (c == '0') {
    ++pos_;
    int n = peek();
    if (n >= '0' && n <= '9') return std::unexpected(peek_error(kInvalidNumber));
  } else {
    while (peek() >= '0' && peek() <= '9') {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // Tests mag * 10 + d against the maximum without computing it. With mag at
      // 1844674407370955161 a next digit of 5 still fits and 6 does not. Once fits is false mag
      // stays frozen, but the remaining digits are still consumed.
      if (mag > (UINT64_MAX - d) / 10) fits = false;
      if (fits) mag = mag * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) {
      if (peek() < 0) return std::unexpected(peek_error(kEofValue));
      return std::unexpected(peek_error(kInvalidNumber));
    }
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) {
      if (peek() < 0) return std::unexpected(peek_error(kEofValue));
      return std::unexpected(peek_error(kInvalidNumber));
    }
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  Number num{};
  if (!is_float && fits) {
    if (!neg) {
      num.kind = Number::Unsigned;
      num.u = mag;
      return num;
    }
    // INT64_MIN has a magnitude one above INT64_MAX, so it cannot be made by negating an int64_t
    // and is chosen by name. `-0` also ends up here, as Signed 0, and read_integer depends on that
    // kind.
    if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      num.kind = Number::Signed;
      num.i = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
      return num;
    }
  }
  // strtod needs a terminated string and text_ is only a view, hence the copy. Integers beyond 64
  // bits arrive here too: 18446744073709551616 becomes a float.
  std::string digits(text_.substr(start, pos_ - start));
  double f = std::strtod(digits.c_str(), nullptr);
  // A literal such as `1e400` overflows to infinity and is refused; one too small, such as
  // `1e-400`, is accepted as strtod rounds it.
  if (std::isinf(f)) return std::unexpected(error("number out of range"));
  num.kind = Number::Float;
  num.f = f;
  return num;
}

// Names the value that was found, for a type error. Scalars are consumed, so the error column
// falls after them, while arrays and objects stay unread and the column stays before the bracket.
// If the scalar is itself malformed, its syntax error is returned and takes the place of the type
// error.
std::expected<std::string, DocError> DocReader::describe_unexpected() {
  int c = peek_ws();
  switch (c) {
    case 'n':
      ++pos_;
      if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
      return std::string("null");
    case 't':
      ++pos_;
      if (auto st = parse_ident("rue"); !st) return std::unexpected(st.error());
      return std::string("boolean `true`");
    case 'f':
      ++pos_;
      if (auto st = parse_ident("alse"); !st) return std::unexpected(st.error());
      return std::string("boolean `false`");
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_body(s); !st) return std::unexpected(st.error());
      return "string " + quoted_for_display(s);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (n->kind == Number::Unsigned) return "integer `" + std::to_string(n->u) + "`";
        if (n->kind == Number::Signed) return "integer `" + std::to_string(n->i) + "`";
        return "floating point `" + float_text(n->f) + "`";
      }
      if (c < 0) return std::unexpected(peek_error(kEofValue));
      return std::unexpected(peek_error(kExpectedValue));
  }
}

// Has no success path, so callers can return it directly. Reading a string from `42` gives
// "invalid type: integer `42`, expected a string".
DocStatus DocReader::invalid_type(std::string_view expected) {
  auto found = describe_unexpected();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(error("invalid type: " + *found + ", expected " + std::string(expected)));
}

// False means that another value or the end of the text comes next and only whitespace was
// consumed. A word that starts with n but is not null is an error, not false.
std::expected<bool, DocError> DocReader::take_null() {
  if (peek_ws() != 'n') return false;
  ++pos_;
  if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
  return true;
}

DocStatus DocReader::read_string(std::string& out) {
  if (peek_ws() != '"') return invalid_type("a string");
  ++pos_;
  return parse_string_body(out);
}

// out is written only once the whole word has matched, so `trux` leaves it alone.
DocStatus DocReader::read_bool(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    ++pos_;
    TARVON_DOC_TRY(parse_ident("rue"));
    out = true;
    return {};
  }
  if (c == 'f') {
    ++pos_;
    TARVON_DOC_TRY(parse_ident("alse"));
    out = false;
    return {};
  }
  return invalid_type("a boolean");
}

// Accepts integer literals only: `1.0` and `1e3` are floats here even though their values are
// whole, and so are integers too large for 64 bits. type_name serves the messages alone, and out
// stays untouched on error.
template <typename T>
DocStatus DocReader::read_integer(T& out, std::string_view type_name) {
  int c = peek_ws();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type(type_name);
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  std::string expected(type_name);
  if (n->kind == Number::Float) {
    return std::unexpected(error("invalid type: floating point `" + float_text(n->f) + "`, expected " + expected));
  }
  // A negative number (even "-0") never reads as an unsigned type.
  const bool unsigned_text = n->kind == Number::Unsigned;
  // in_range compares the true values, so 300 fails for uint8_t. The signedness test is needed for
  // `-0`, which is held as Signed 0 and would otherwise be in range for an unsigned T.
  const bool fits = unsigned_text ? std::in_range<T>(n->u) : std::is_signed_v<T> && std::in_range<T>(n->i);
  if (!fits) {
    const std::string text = unsigned_text ? std::to_string(n->u) : std::to_string(n->i);
    return std::unexpected(error("invalid value: integer `" + text + "`, expected " + expected));
  }
  out = unsigned_text ? static_cast<T>(n->u) : static_cast<T>(n->i);
  return {};
}

DocStatus DocReader::read_i32(int32_t& out) { return read_integer(out, "i32"); }
DocStatus DocReader::read_i64(int64_t& out) { return read_integer(out, "i64"); }
DocStatus DocReader::read_u64(uint64_t& out) { return read_integer(out, "u64"); }
// Same range as read_u64; the two differ only in the type named in errors.
DocStatus DocReader::read_usize(uint64_t& out) { return read_integer(out, "usize"); }
DocStatus DocReader::read_u8(uint8_t& out) { return read_integer(out, "u8"); }
DocStatus DocReader::read_u32(uint32_t& out) { return read_integer(out, "u32"); }

// Integer literals are accepted as well; those beyond 2^53 may be rounded to the nearest double.
DocStatus DocReader::read_f64(double& out) {
  int c = peek_ws();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type("f64");
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  out = n->kind == Number::Float ? n->f : n->kind == Number::Signed ? static_cast<double>(n->i)
                                                                    : static_cast<double>(n->u);
  return {};
}

// Takes the closing bracket that next_item saw but left in place. The comma case arises when an
// array holds more than its reader wanted: with two fields, `[1,2,3]` gives "trailing characters"
// and `[1,2,]` gives "trailing comma".
DocStatus DocReader::end_container(char close, const char* eof) {
  int c = peek_ws();
  if (c == close) {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == close) return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingChars));
  }
  if (c < 0) return std::unexpected(peek_error(eof));
  return std::unexpected(peek_error(kTrailingChars));
}

DocStatus DocReader::end_seq() { return end_container(']', kEofList); }

DocStatus DocReader::end_map() { return end_container('}', kEofObject); }

// Bytes are written as an array of numbers from 0 to 255: `[104,105]` reads as "hi", and 256 is an
// error from read_u8.
DocStatus DocReader::read_bytes(std::string& out) {
  out.clear();
  return read_seq([&]() -> DocStatus {
    uint8_t b = 0;
    TARVON_DOC_TRY(read_u8(b));
    out += static_cast<char>(b);
    return {};
  });
}

// The old contents are dropped first; if an element fails, out keeps the ones read before it.
DocStatus DocReader::read_string_list(std::vector<std::string>& out) {
  out.clear();
  return read_seq([&]() -> DocStatus {
    std::string s;
    TARVON_DOC_TRY(read_string(s));
    out.push_back(std::move(s));
    return {};
  });
}

// Moves to the next item of an open container. True leaves the cursor at the item's first byte;
// false leaves it at the closing bracket, which the caller still has to consume. first must start
// out true when no item has been read, so that no comma is demanded, and is cleared here. A comma
// before the first item is passed on to the item's reader, which refuses it.
std::expected<bool, DocError> DocReader::next_item(char close, bool& first) {
  const bool list = close == ']';
  int c = peek_ws();
  if (c == close) return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c < 0) {
    return std::unexpected(peek_error(list ? kEofList : kEofObject));
  } else if (!first) {
    return std::unexpected(peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
  first = false;
  // Only a comma leads to a closing bracket here, since one without a comma has returned false
  // above.
  if (c == close) return std::unexpected(peek_error(kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  return true;
}

// Starts just past the `{` and stops with the `}` still ahead, so the caller has to follow with
// end_map(). on_member must take the colon as well as the value; leaving the colon to it lets
// errors about the key point at the key.
DocStatus DocReader::each_member(const std::function<DocStatus(const std::string& key)>& on_member) {
  bool first = true;
  while (true) {
    auto more = next_item('}', first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    std::string key;
    TARVON_DOC_TRY(read_key(key));
    TARVON_DOC_TRY(on_member(key));
  }
}

// The type check comes before enter(), so a mismatch costs no depth. read_item is called with the
// cursor on the item and has to consume all of it.
DocStatus DocReader::read_items(char open, std::string_view type, const std::function<DocStatus()>& read_item) {
  const bool list = open == '[';
  if (peek_ws() != open) return invalid_type(type);
  TARVON_DOC_TRY(enter(true));
  ++pos_;
  bool first = true;
  // The lambda catches the early returns of the loop so that leave() runs after a failure too;
  // otherwise the level would stay taken.
  DocStatus body = [&]() -> DocStatus {
    while (true) {
      auto more = next_item(list ? ']' : '}', first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      TARVON_DOC_TRY(read_item());
    }
  }();
  leave();
  if (!body) return body;
  return list ? end_seq() : end_map();
}

DocStatus DocReader::read_seq(const std::function<DocStatus()>& read_element) {
  return read_items('[', "a sequence", read_element);
}

// read_value gets the decoded key with the colon already consumed. Repeated keys are passed on
// each time, in text order, so handling duplicates is up to the callback.
DocStatus DocReader::read_map(const std::function<DocStatus(std::string key)>& read_value) {
  return read_items('{', "a map", [&]() -> DocStatus {
    std::string key;
    TARVON_DOC_TRY(read_key(key));
    TARVON_DOC_TRY(expect_colon());
    return read_value(std::move(key));
  });
}

// Accepts a variant as `"word"` or as an object with that word as its sole key and null as the
// value, `{"word":null}`. out is the index into words and is set as soon as the word matches, so
// it may have changed even when the rest of the object fails.
DocStatus DocReader::read_enum(std::span<const std::string_view> words, size_t& out) {
  int c = peek_ws();
  auto lookup = [&](const std::string& w) -> DocStatus {
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) {
        out = i;
        return {};
      }
    }
    return std::unexpected(error("unknown variant `" + w + "`, expected " + expected_words(words)));
  };
  if (c == '"') {
    ++pos_;
    std::string w;
    TARVON_DOC_TRY(parse_string_body(w));
    return lookup(w);
  }
  if (c == '{') {
    TARVON_DOC_TRY(enter(true));
    ++pos_;
    // As in read_items, the early returns stay inside the lambda so that leave() is reached.
    DocStatus body = [&]() -> DocStatus {
      int k = peek_ws();
      if (k != '"') {
        if (k == '}' || k < 0) return std::unexpected(peek_error(kExpectedValue));
        return invalid_type("variant identifier");
      }
      ++pos_;
      std::string w;
      TARVON_DOC_TRY(parse_string_body(w));
      TARVON_DOC_TRY(lookup(w));
      TARVON_DOC_TRY(expect_colon());
      int v = peek_ws();
      if (v != 'n') return invalid_type("unit variant");
      ++pos_;
      TARVON_DOC_TRY(parse_ident("ull"));
      int e = peek_ws();
      if (e == '}') {
        ++pos_;
        return {};
      }
      if (e < 0) return std::unexpected(error(kEofObject));
      return std::unexpected(error(kExpectedValue));
    }();
    leave();
    return body;
  }
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  return std::unexpected(peek_error(kExpectedValue));
}

DocStatus DocReader::expect_colon() {
  int colon = peek_ws();
  if (colon != ':') {
    if (colon < 0) return std::unexpected(peek_error(kEofObject));
    return std::unexpected(peek_error("expected `:`"));
  }
  ++pos_;
  return {};
}

// Uses peek() rather than peek_ws() because next_item has already moved the cursor to the first
// byte of the key.
DocStatus DocReader::read_key(std::string& key) {
  if (peek() != '"') return std::unexpected(peek_error(kKeyMustBeString));
  ++pos_;
  return parse_string_body(key);
}

// Steps over the opening quote unchecked, so the caller must have seen it. The key is decoded in
// full, which keeps bad escapes an error even in skipped data.
DocStatus DocReader::skip_key() {
  ++pos_;
  std::string key;
  TARVON_DOC_TRY(parse_string_body(key));
  return expect_colon();
}

// Discards one value but still checks its syntax. The outer loop reads the start of a value and
// the inner loop deals with what follows one. For `[1,{"a":2}]` the stack grows to `[` and then
// `[{`, shrinks at each closing bracket, and the function returns when it is empty.
DocStatus DocReader::skip_value() {
  // Iterative, so skipped values may nest to any depth.
  std::vector<char> stack;
  while (true) {
    int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    if (c == '[' || c == '{') {
      ++pos_;
      stack.push_back(static_cast<char>(c));
      // An empty container is already a finished value, so it is popped and falls through to the
      // inner loop. A filled one goes back to the outer loop for its first value, for an object
      // after the key and colon.
      int n = peek_ws();
      if (c == '[' && n == ']') {
        ++pos_;
        stack.pop_back();
      } else if (c == '{' && n == '}') {
        ++pos_;
        stack.pop_back();
      } else if (c == '{') {
        if (n != '"') {
          if (n < 0) return std::unexpected(peek_error(kEofObject));
          return std::unexpected(peek_error(kKeyMustBeString));
        }
        TARVON_DOC_TRY(skip_key());
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      ++pos_;
      std::string s;
      TARVON_DOC_TRY(parse_string_body(s));
    } else if (c == 't') {
      ++pos_;
      TARVON_DOC_TRY(parse_ident("rue"));
    } else if (c == 'f') {
      ++pos_;
      TARVON_DOC_TRY(parse_ident("alse"));
    } else if (c == 'n') {
      ++pos_;
      TARVON_DOC_TRY(parse_ident("ull"));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
    } else {
      return std::unexpected(peek_error(kExpectedValue));
    }
    // A value ended; close containers or go to the next element/member.
    while (true) {
      // A scalar at the top level returns here on the first pass, with nothing after it consumed.
      if (stack.empty()) return {};
      int n = peek_ws();
      char top = stack.back();
      if (n == ',') {
        ++pos_;
        int after = peek_ws();
        // After a comma an array goes straight on to a value, while an object must first give a
        // key and colon, so that the outer loop finds a value next in both cases.
        if (top == '[') {
          if (after == ']') return std::unexpected(peek_error(kTrailingComma));
          break;
        }
        if (after == '}') return std::unexpected(peek_error(kTrailingComma));
        if (after != '"') {
          if (after < 0) return std::unexpected(peek_error(kEofValue));
          return std::unexpected(peek_error(kKeyMustBeString));
        }
        TARVON_DOC_TRY(skip_key());
        break;
      }
      // The container just closed is itself a finished value of its parent, so the loop looks
      // again at what follows.
      if ((top == '[' && n == ']') || (top == '{' && n == '}')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      if (n < 0) return std::unexpected(peek_error(top == '[' ? kEofList : kEofObject));
      return std::unexpected(peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
  }
}

// Hands out the value's source text as written, with inner spacing and escapes kept and leading
// whitespace left off. The scan ahead applies the depth limit, which skip_value does not;
// skip_value then checks the syntax and finds the end.
DocStatus DocReader::read_raw_value(std::string& out) {
  int c = peek_ws();
  size_t start = pos_;
  if (c == '[' || c == '{') {
    // Nested values read into a field count against the depth limit.
    int depth_needed = 0;
    int cur = 0;
    bool in_str = false;
    for (size_t i = pos_; i < text_.size(); ++i) {
      char ch = text_[i];
      // Brackets inside strings must not count as nesting. Skipping the byte after a backslash
      // keeps an escaped quote from ending the string early.
      if (in_str) {
        if (ch == '\\') ++i;
        else if (ch == '"') in_str = false;
        continue;
      }
      if (ch == '"') in_str = true;
      else if (ch == '[' || ch == '{') {
        ++cur;
        if (cur > depth_needed) depth_needed = cur;
        // The same limit as enter(): with 3 levels remaining, two nested brackets pass and the
        // third fails.
        if (cur >= remaining_depth_) {
          size_t save = pos_;
          // peek_error takes its place from pos_, so the cursor moves to the offending bracket for
          // the message and is then put back.
          pos_ = i;
          DocError e = peek_error("recursion limit exceeded");
          pos_ = save;
          // Report only if the text is otherwise well formed up to there.
          return std::unexpected(e);
        }
      } else if (ch == ']' || ch == '}') {
        if (--cur == 0) break;
      }
    }
  }
  TARVON_DOC_TRY(skip_value());
  out.assign(text_.substr(start, pos_ - start));
  return {};
}

// Null for an Optional field counts as absent: read_field is not called and the caller's target
// stays as it was. For the other kinds null goes to read_field like any value.
DocStatus DocReader::read_field_value(const FieldDef& def, size_t i,
                                      const std::function<DocStatus(size_t)>& read_field) {
  if (def.presence == Presence::Optional) {
    auto is_null = take_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return {};
  }
  return read_field(i);
}

// Starts just past the `{` and consumes the `}`. Keys may come in any order and are matched
// against the field names first and the aliases second; rules decide whether an unknown key is
// skipped or refused.
DocStatus DocReader::read_object_form(std::string_view struct_name, std::span<const FieldDef> fields,
                                      const std::function<DocStatus(size_t)>& read_field, const StructRules& rules) {
  std::vector<bool> seen(fields.size(), false);
  TARVON_DOC_TRY(each_member([&](const std::string& key) -> DocStatus {
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        idx = i;
        break;
      }
    }
    // An alias resolves to its field's index, so giving a field under both its name and an alias
    // counts as a duplicate.
    for (const KeyAlias& a : rules.aliases) {
      if (idx == fields.size() && a.key == key) idx = a.field;
    }
    // Comes before the unknown-key check so that this key passes even with deny_unknown set. A
    // field or alias of the same name takes precedence.
    if (idx == fields.size() && !rules.skipped_key.empty() && key == rules.skipped_key) {
      TARVON_DOC_TRY(expect_colon());
      return skip_value();
    }
    if (idx < fields.size() && seen[idx]) {
      return std::unexpected(error("duplicate field `" + std::string(fields[idx].name) + "`"));
    }
    if (idx == fields.size() && rules.deny_unknown) {
      std::vector<std::string_view> names;
      for (const FieldDef& f : fields) names.push_back(f.name);
      return std::unexpected(error("unknown field `" + key + "`, expected " + expected_words(names)));
    }
    TARVON_DOC_TRY(expect_colon());
    if (idx == fields.size()) return skip_value();
    // Set before the value is read and whatever it is, so a field given first as null and then
    // again is still a duplicate.
    seen[idx] = true;
    return read_field_value(fields[idx], idx, read_field);
  }));
  // Reports the first missing Required field in declaration order, not text order. Optional and
  // Default fields may be absent without an error.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      // Reported after the closing brace is consumed.
      TARVON_DOC_TRY(end_map());
      return std::unexpected(error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  (void)struct_name;
  return end_map();
}

// Matches elements to fields by position. The cursor is just past the `[` when first is true, or
// after an element already read when it is false, as with the tag in read_tagged_struct.
// count_extra picks how surplus elements fail: with a count of them all, or with the error from
// end_seq().
DocStatus DocReader::read_array_form(std::string_view struct_name, std::span<const FieldDef> fields,
                                     size_t min_array_len, const std::function<DocStatus(size_t)>& read_field,
                                     bool first, bool count_extra) {
  for (size_t i = 0; i < fields.size(); ++i) {
    auto more = next_item(']', first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // With four fields and min_array_len 3, three elements are enough. A single element stops at
      // i = 1; if field 1 is Default, the loop below moves on to 2 and the message says "invalid
      // length 2".
      if (i >= min_array_len) break;
      TARVON_DOC_TRY(end_seq());
      // Fields with a default take it; the count names the first field
      // that cannot be left off.
      size_t missing = i;
      while (missing + 1 < min_array_len && fields[missing].presence == Presence::Default) ++missing;
      return std::unexpected(error("invalid length " + std::to_string(missing) + ", expected struct " +
                                   std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                   " elements"));
    }
    FieldDef def = fields[i];
    // Every field of the array form is required except those that may be
    // left off at the end, but null still means absent for optional ones.
    TARVON_DOC_TRY(read_field_value(def, i, read_field));
  }
  if (!count_extra) return end_seq();
  // Starts from the full field count even if the array ended early; the loop then meets the `]` at
  // once and a permitted short array passes. Three elements for two fields give "invalid length
  // 3", a tag element not being counted.
  size_t count = fields.size();
  while (true) {
    auto more = next_item(']', first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    TARVON_DOC_TRY(skip_value());
    ++count;
  }
  TARVON_DOC_TRY(end_seq());
  if (count == fields.size()) return {};
  return std::unexpected(error("invalid length " + std::to_string(count) + ", expected struct " +
                               std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements"));
}

// Takes the plain string form only, unlike read_enum. out is written only when the word is known.
DocStatus DocReader::read_tag_word(std::span<const std::string_view> words, size_t& out) {
  if (peek_ws() != '"') return invalid_type("variant identifier");
  ++pos_;
  std::string word;
  TARVON_DOC_TRY(parse_string_body(word));
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) {
      out = i;
      return {};
    }
  }
  return std::unexpected(error("unknown variant `" + word + "`, expected " + expected_words(words)));
}

// Reads the whole object, as a second tag after the first must be found and refused. Other values
// are only checked for syntax, so a syntax error anywhere in the object surfaces before a field is
// read. The cursor ends past the `}`, and the caller has to rewind it.
DocStatus DocReader::scan_for_tag(std::string_view tag, std::span<const std::string_view> words, size_t& out) {
  ++pos_;  // the '{'
  bool found = false;
  TARVON_DOC_TRY(each_member([&](const std::string& key) -> DocStatus {
    if (key != tag) {
      TARVON_DOC_TRY(expect_colon());
      return skip_value();
    }
    if (found) return std::unexpected(error("duplicate field `" + std::string(tag) + "`"));
    TARVON_DOC_TRY(expect_colon());
    TARVON_DOC_TRY(read_tag_word(words, out));
    found = true;
    return {};
  }));
  TARVON_DOC_TRY(end_map());
  if (!found) return std::unexpected(error("missing field `" + std::string(tag) + "`"));
  return {};
}

// The tag may be any member of an object but must be the first element of an array. begin_variant
// is called once the tag is known and before any read_field call, so it can prepare the target
// that read_field fills.
DocStatus DocReader::read_tagged_struct(std::string_view enum_name, std::string_view tag,
                                        std::span<const std::string_view> words,
                                        const std::function<TaggedVariant(size_t)>& begin_variant,
                                        const std::function<DocStatus(size_t)>& read_field) {
  const int c = peek_ws();
  if (c != '{' && c != '[') {
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    return invalid_type("internally tagged enum " + std::string(enum_name));
  }
  TARVON_DOC_TRY(enter(true));
  DocStatus st = [&]() -> DocStatus {
    size_t word = 0;
    if (c == '{') {
      // The tag may come after keys of the variant it picks: find it
      // first, then read the object again as that variant.
      const size_t start = pos_;
      TARVON_DOC_TRY(scan_for_tag(tag, words, word));
      // Back to just past the `{`, where read_object_form expects to start.
      pos_ = start + 1;
      const TaggedVariant v = begin_variant(word);
      StructRules rules;
      rules.deny_unknown = true;
      // The second pass meets the tag again; without this, deny_unknown would refuse it as an
      // unknown field.
      rules.skipped_key = tag;
      return read_object_form(v.struct_name, v.fields, read_field, rules);
    }
    ++pos_;
    bool first = true;
    auto more = next_item(']', first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      TARVON_DOC_TRY(end_seq());
      return std::unexpected(error("invalid length 0, expected internally tagged enum " + std::string(enum_name)));
    }
    TARVON_DOC_TRY(read_tag_word(words, word));
    const TaggedVariant v = begin_variant(word);
    return read_array_form(v.struct_name, v.fields, v.min_array_len, read_field, /*first=*/false,
                           /*count_extra=*/true);
  }();
  leave();
  return st;
}

DocStatus DocReader::read_struct(std::string_view struct_name, std::span<const FieldDef> fields,
                                 size_t min_array_len, const std::function<DocStatus(size_t)>& read_field) {
  return read_struct(struct_name, fields, min_array_len, read_field, StructRules{});
}

// Takes a struct as an object or as an array of its fields in order. rules apply to the object
// form alone, and min_array_len to the array form alone.
DocStatus DocReader::read_struct(std::string_view struct_name, std::span<const FieldDef> fields,
                                 size_t min_array_len, const std::function<DocStatus(size_t)>& read_field,
                                 const StructRules& rules) {
  int c = peek_ws();
  if (c == '{' || c == '[') {
    TARVON_DOC_TRY(enter(true));
    ++pos_;
    DocStatus st = c == '{' ? read_object_form(struct_name, fields, read_field, rules)
                            : read_array_form(struct_name, fields, min_array_len, read_field);
    leave();
    return st;
  }
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  return invalid_type("struct " + std::string(struct_name));
}

// For use after the last read: only whitespace may remain, so the second value in `1 2` is an
// error.
DocStatus DocReader::finish() {
  int c = peek_ws();
  if (c >= 0) return std::unexpected(peek_error(kTrailingChars));
  return {};
}

// The results leave through read_field, so std::monostate fills the place of the value that
// read_whole_document passes along. An error is moved on into the returned Result.
Result<void> read_record_document(std::string_view text, std::string_view struct_name,
                                  std::span<const FieldDef> fields, size_t min_array_len,
                                  const std::function<DocStatus(DocReader&, size_t)>& read_field) {
  auto read = read_whole_document(text, std::monostate{}, [&](DocReader& r, std::monostate&) {
    return r.read_struct(struct_name, fields, min_array_len, [&](size_t i) { return read_field(r, i); });
  });
  if (!read) return fail(std::move(read.error()));
  return {};
}

}  // namespace tarvon

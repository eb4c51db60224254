#include "core/base/doc_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>

#include "core/base/text_forms.h"

namespace tarvon {

namespace {

struct ShortEscape {
  char raw;
  char letter;
};

constexpr ShortEscape kJsonShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                             {'\n', 'n'}, {'\r', 'r'},   {'\t', 't'}};

}  // namespace

char json_escape_letter(unsigned char c) {
  if (c >= 0x20 && c != '"' && c != '\\') return 0;
  for (const ShortEscape& e : kJsonShortEscapes) {
    if (static_cast<unsigned char>(e.raw) == c) return e.letter;
  }
  return 0;
}

std::optional<char> json_escaped_char(char letter) {
  if (letter == '/') return '/';
  for (const ShortEscape& e : kJsonShortEscapes) {
    if (e.letter == letter) return e.raw;
  }
  return std::nullopt;
}

namespace {

// Whether one of the eight bytes of `w` needs an escape: a control
// character, a quote or a backslash. Each test is exact for "some byte
// is": a borrow that crosses into a higher byte comes only from a byte
// that is one.
bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (hit & kHigh) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // The characters that need no escape are copied a run at a time, and
  // looked through eight at a time: most texts (names, ids) have none.
  size_t run = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    for (const size_t end = std::min(i + 8, n); i < end; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      if (char letter = json_escape_letter(c)) {
        out += '\\';
        out += letter;
      } else {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

std::string quoted_for_display(std::string_view s) {
  const ShownCut cut = shown_cut(s);
  std::string out = "\"";
  for (unsigned char c : cut.shown) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  out += cut.after;
  return out;
}

void DocWriter::key(std::string_view k) {
  // A member's name is a record's field name, which needs no escape: it is
  // written with its quotes, separator and colon in one append when none
  // of its characters needs one (a document is dozens of names).
  char text[64];
  const size_t lead = first_ ? 0 : 1;
  first_ = false;
  bool plain = k.size() + 4 <= sizeof text;
  for (size_t i = 0; plain && i < k.size(); ++i) {
    const auto c = static_cast<unsigned char>(k[i]);
    plain = c >= 0x20 && c != '"' && c != '\\';
  }
  if (!plain) {
    if (lead) out_ += ',';
    append_json_string(out_, k);
    out_ += ':';
    return;
  }
  text[0] = ',';
  text[lead] = '"';
  std::memcpy(text + lead + 1, k.data(), k.size());
  text[lead + 1 + k.size()] = '"';
  text[lead + 2 + k.size()] = ':';
  out_.append(text, lead + 3 + k.size());
}

void DocWriter::decimal(int64_t v) {
  char text[24];
  out_.append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
}

DocWriter& DocWriter::str(std::string_view k, std::string_view v) {
  key(k);
  append_json_string(out_, v);
  return *this;
}

DocWriter& DocWriter::opt_str(std::string_view k, const std::optional<std::string>& v) {
  return v ? str(k, *v) : null(k);
}

DocWriter& DocWriter::i64(std::string_view k, int64_t v) {
  key(k);
  decimal(v);
  return *this;
}

DocWriter& DocWriter::opt_i64(std::string_view k, std::optional<int64_t> v) { return v ? i64(k, *v) : null(k); }

DocWriter& DocWriter::u64(std::string_view k, uint64_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

void DocWriter::f64_value(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  out_ += t;
  if (t.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

DocWriter& DocWriter::f64(std::string_view k, double v) {
  key(k);
  f64_value(v);
  return *this;
}

DocWriter& DocWriter::f64(const DocKey& k, double v) {
  key(k);
  f64_value(v);
  return *this;
}

DocWriter& DocWriter::boolean(std::string_view k, bool v) {
  key(k);
  out_.append(v ? "true" : "false", v ? 4 : 5);
  return *this;
}

namespace {

// Each byte value's decimal text and a comma after it, four characters a
// value (the text left-aligned), and the text's length: a long payload is
// written by table lookups into one buffer grown once.
struct ByteTexts {
  char text[256][4];
  uint8_t len[256];
  ByteTexts() : text{}, len{} {
    for (int b = 0; b < 256; ++b) {
      const std::string t = std::to_string(b) + ",";
      t.copy(text[b], t.size());
      len[b] = static_cast<uint8_t>(t.size());
    }
  }
};

}  // namespace

void DocWriter::bytes_value(std::string_view v) {
  static const ByteTexts kTexts;
  out_ += '[';
  if (!v.empty()) {
    size_t at = out_.size();
    out_.resize(at + 4 * v.size());
    char* w = out_.data();
    for (const char c : v) {
      const auto b = static_cast<unsigned char>(c);
      std::memcpy(w + at, kTexts.text[b], 4);
      at += kTexts.len[b];
    }
    out_.resize(at - 1);  // without the last comma
  }
  out_ += ']';
}

DocWriter& DocWriter::bytes(std::string_view k, std::string_view v) {
  key(k);
  bytes_value(v);
  return *this;
}

DocWriter& DocWriter::bytes(const DocKey& k, std::string_view v) {
  key(k);
  bytes_value(v);
  return *this;
}

DocWriter& DocWriter::opt_bytes(std::string_view k, const std::optional<std::string>& v) {
  return v ? bytes(k, *v) : null(k);
}

DocWriter& DocWriter::str_list(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  out_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ',';
    append_json_string(out_, v[i]);
  }
  out_ += ']';
  return *this;
}

DocWriter& DocWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

DocWriter& DocWriter::null(std::string_view k) {
  key(k);
  out_ += "null";
  return *this;
}

DocWriter& DocWriter::str(const DocKey& k, std::string_view v) {
  key(k);
  append_json_string(out_, v);
  return *this;
}

DocWriter& DocWriter::i64(const DocKey& k, int64_t v) {
  key(k);
  decimal(v);
  return *this;
}

DocWriter& DocWriter::boolean(const DocKey& k, bool v) {
  key(k);
  out_.append(v ? "true" : "false", v ? 4 : 5);
  return *this;
}

DocWriter& DocWriter::null(const DocKey& k) {
  const std::string_view t = k.with_null();
  out_.append(t.data() + first_, t.size() - first_);
  first_ = false;
  return *this;
}

std::string DocWriter::finish() && {
  out_ += '}';
  return std::move(out_);
}

}  // namespace tarvon

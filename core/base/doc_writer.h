// DocWriter: the compact writer of stored-record JSON documents.
//
// Members are written in the order the caller adds them (declaration order
// for records), with no whitespace outside strings. Strings escape quote,
// backslash and control characters (\b \f \n \r \t, others as \u00xx with
// lower-case hex); everything else, non-ASCII included, is written as its
// UTF-8 bytes. Byte strings are arrays of decimal byte values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvon {

void append_json_string(std::string& out, std::string_view s);

// JSON's two-character escapes, one table both ways: the letter that follows
// the backslash for `c`, or 0 when `c` has no such escape (the other control
// characters are written as \u00xx) ...
char json_escape_letter(unsigned char c);
// ... and the character an escape letter stands for, or none; a reader also
// takes `\/` for '/', which a writer never needs.
std::optional<char> json_escaped_char(char letter);

// `s` quoted for a message rather than a document: quote, backslash, \n, \r,
// \t and \0 escaped, other control characters and DEL as \u{x} (lower-case
// hex, no leading zeros), everything else as it stands; a value over 64
// bytes cut as shown_text cuts it.
std::string quoted_for_display(std::string_view s);

// A member name known when the program is built, checked then: one that
// needs no escape, whose text (the comma that parts it from the member
// before, the quoted name, the colon, and "null" for a member without a
// value) is made once, so that a document of dozens of members writes each
// name in one copy. A name with a quote, a backslash or a control
// character, or longer than kMaxName, does not compile.
class DocKey {
 public:
  static constexpr size_t kMaxName = 58;
  consteval explicit DocKey(std::string_view name) : name_len_(name.size()) {
    if (name.size() > kMaxName) throw "a member name longer than DocKey::kMaxName";
    text_[0] = ',';
    text_[1] = '"';
    for (size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == '"' || c == '\\') throw "a member name that needs an escape";
      text_[2 + i] = name[i];
    }
    size_t at = 2 + name.size();
    for (char c : std::string_view("\":null")) text_[at++] = c;
  }
  // `,"name":` and `,"name":null`.
  std::string_view with_comma() const { return {text_, name_len_ + 4}; }
  std::string_view with_null() const { return {text_, name_len_ + 8}; }

 private:
  char text_[kMaxName + 8]{};
  size_t name_len_;
};

class DocWriter {
 public:
  // Room for a job's document (about 800 bytes with a short payload) from
  // the start, not grown into by six copies.
  DocWriter() {
    out_.reserve(1024);
    out_ += '{';
  }

  DocWriter& str(std::string_view key, std::string_view v);
  DocWriter& opt_str(std::string_view key, const std::optional<std::string>& v);
  DocWriter& i64(std::string_view key, int64_t v);
  DocWriter& opt_i64(std::string_view key, std::optional<int64_t> v);
  DocWriter& u64(std::string_view key, uint64_t v);
  DocWriter& f64(std::string_view key, double v);
  DocWriter& boolean(std::string_view key, bool v);
  DocWriter& bytes(std::string_view key, std::string_view v);
  DocWriter& opt_bytes(std::string_view key, const std::optional<std::string>& v);
  DocWriter& str_list(std::string_view key, const std::vector<std::string>& v);
  // A value that is already JSON text.
  DocWriter& raw(std::string_view key, std::string_view json);
  DocWriter& null(std::string_view key);

  // The same under a name checked when the program was built.
  DocWriter& str(const DocKey& key, std::string_view v);
  DocWriter& i64(const DocKey& key, int64_t v);
  DocWriter& f64(const DocKey& key, double v);
  DocWriter& boolean(const DocKey& key, bool v);
  DocWriter& bytes(const DocKey& key, std::string_view v);
  DocWriter& null(const DocKey& key);

  std::string finish() &&;

 private:
  void key(std::string_view k);
  void key(const DocKey& k) {
    const std::string_view t = k.with_comma();
    out_.append(t.data() + first_, t.size() - first_);
    first_ = false;
  }
  void decimal(int64_t v);
  void f64_value(double v);
  void bytes_value(std::string_view v);
  std::string out_;
  bool first_ = true;
};

}  // namespace tarvon

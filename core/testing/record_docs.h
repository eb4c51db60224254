// Test helpers for record documents: change or drop one member of a compact
// document, and check a read's failure text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon::testing_docs {

// Index just past the value that starts at `from` (compact documents).
inline size_t value_end(const std::string& doc, size_t from) {
  size_t depth = 0, i = from;
  bool in_str = false;
  for (; i < doc.size(); ++i) {
    char c = doc[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  return i;
}

// The document with the top-level member `key` given `value`.
inline std::string with_member(const std::string& doc, std::string_view key, std::string_view value) {
  std::string needle = "\"" + std::string(key) + "\":";
  auto at = doc.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return doc;
  size_t start = at + needle.size();
  return doc.substr(0, start) + std::string(value) + doc.substr(value_end(doc, start));
}

// The document without the top-level member `key`.
inline std::string without_member(const std::string& doc, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  auto at = doc.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return doc;
  size_t from = at, to = value_end(doc, at + needle.size());
  if (doc[to] == ',') ++to;
  else if (doc[from - 1] == ',') --from;
  return doc.substr(0, from) + doc.substr(to);
}

inline std::string without_members(std::string doc, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) doc = without_member(doc, k);
  return doc;
}

// A failed read: a json error whose text starts with `message` and carries
// a position.
template <typename R>
void expect_json_failure(const Result<R>& r, const std::string& message, const std::string& context) {
  ASSERT_FALSE(r.has_value()) << context;
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << context;
  const std::string& text = r.error().text();
  EXPECT_EQ(text.substr(0, message.size()), message) << context << ": " << text;
  EXPECT_NE(text.find(" at line "), std::string::npos) << context << ": " << text;
}

// One row of a record-reading table: the document either reads as `want()`
// or fails with a message starting with `error`.
template <typename R>
struct DocCase {
  std::string name;
  std::string doc;
  std::string error;  // empty: reads
  std::function<R()> want;
};

template <typename R>
void run_doc_cases(const std::vector<DocCase<R>>& cases) {
  for (const auto& c : cases) {
    auto r = read_record<R>(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want()) << c.name;
    } else {
      expect_json_failure(r, c.error, c.name);
    }
  }
}

}  // namespace tarvon::testing_docs

// Renders every catalogue case in both dialects and diffs the listing
// against testdata/statements.golden, so a reviewer reads the SQL itself.
// TARVON_UPDATE_GOLDEN=1 rewrites the file instead. Also checks invariants
// over the whole catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/storage/sql/golden_cases.h"

namespace tarvon::sql {

// Wraps statements, fragments, select lists and orderings as named cases, joins those of four
// areas into one list, and tests what they render to. Each wrapper moves its input into a closure,
// so a case owns what it renders and can be rendered again in either dialect. A case may be
// limited to one dialect through its only field; the listing then prints a note for the other
// dialect and the invariant test skips it. The list is rebuilt for every test, and the listing
// follows its order.
GoldenCase statement_case(std::string name, std::string variant, Statement statement) {
  return {std::move(name), std::move(variant), [s = std::move(statement)](Dialect d) { return render(s, d); },
          std::nullopt};
}

GoldenCase fragment_case(std::string name, std::string variant, Expr fragment) {
  return {std::move(name), std::move(variant),
          [e = std::move(fragment)](Dialect d) { return render_fragment(e, d); }, std::nullopt};
}

GoldenCase list_case(std::string name, std::string variant, std::vector<Expr> list) {
  return {std::move(name), std::move(variant), [l = std::move(list)](Dialect d) { return render_fragment(l, d); },
          std::nullopt};
}

// Takes no variant, unlike the other wrappers, so an ordering can be listed once under a given
// name; a second one would fail CaseNamesAreUnique.
GoldenCase ordering_case(std::string name, Ordering ordering) {
  return {std::move(name), "", [o = std::move(ordering)](Dialect d) { return render_fragment(o, d); }, std::nullopt};
}

// Meant to go around another wrapper's result: it takes the case by value, sets the limit and
// hands it back, leaving name, variant and renderer alone.
GoldenCase only_in(Dialect dialect, GoldenCase c) {
  c.only = dialect;
  return c;
}

// The order of the areas, and of the cases within each, is the order of the golden file, so
// reordering them changes the listing without any change in SQL.
std::vector<GoldenCase> all_golden_cases() {
  std::vector<GoldenCase> all;
  for (auto area : {read_fragment_golden_cases, insert_golden_cases, update_golden_cases, delete_golden_cases}) {
    for (GoldenCase& c : area()) all.push_back(std::move(c));
  }
  return all;
}

namespace {

constexpr const char* kGoldenPath = TARVON_SOURCE_DIR "/core/storage/sql/testdata/statements.golden";

std::string bind_types(const Rendered& r) {
  if (r.binds.empty()) return "(none)";
  std::string out;
  for (const Bind& b : r.binds) {
    if (!out.empty()) out += ", ";
    out += bind_type_name(b.type());
    if (b.is_null()) out += " NULL";
  }
  return out;
}

std::string listing() {
  std::string out =
      "# Every catalogue statement and fragment, per dialect and variant: its SQL, its bind types in\n"
      "# placeholder order and whether it may be kept prepared. Regenerate with TARVON_UPDATE_GOLDEN=1.\n";
  for (const GoldenCase& c : all_golden_cases()) {
    out += "\n== " + c.name + (c.variant.empty() ? "" : " [" + c.variant + "]") + "\n";
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
      out += d == Dialect::Sqlite ? "sqlite:   " : "postgres: ";
      // Checked before rendering, so the closure is never called here for a dialect the case
      // excludes. The note keeps both dialect lines under every heading, which makes the gap
      // visible in the listing.
      if (c.only && *c.only != d) {
        out += *c.only == Dialect::Sqlite ? "(SQLite only)\n" : "(PostgreSQL only)\n";
        continue;
      }
      const Rendered r = c.render(d);
      out += r.sql + "\n";
      out += "  binds: " + bind_types(r) + "\n";
      out += std::string("  cache: ") + (r.cacheable ? "yes" : "no") + "\n";
    }
  }
  return out;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StatementsGoldenTest, ListingMatchesTheGoldenFile) {
  const std::string now = listing();
  const char* update = std::getenv("TARVON_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(kGoldenPath, std::ios::binary) << now;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  const std::string golden = read_file(kGoldenPath);
  if (golden == now) return;
  std::istringstream a(golden), b(now);
  std::string la, lb;
  int line = 0;
  while (true) {
    ++line;
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    // Comparing the flags catches a text that merely has extra lines: the ended stream yields an
    // empty string, equal to a blank line.
    if (la != lb || more_a != more_b) {
      FAIL() << "statements.golden differs at line " << line << "\n  golden:   " << (more_a ? la : "<end>")
             << "\n  rendered: " << (more_b ? lb : "<end>")
             << "\nIf the change is intended, rerun with TARVON_UPDATE_GOLDEN=1 and review the diff.";
    }
  }
}

TEST(StatementsGoldenTest, CaseNamesAreUnique) {
  std::set<std::string> seen;
  for (const GoldenCase& c : all_golden_cases()) {
    EXPECT_TRUE(seen.insert(c.name + " [" + c.variant + "]").second) << c.name << " " << c.variant;
  }
}

// Counts "?" placeholders outside quoted identifiers.
size_t sqlite_placeholders(const std::string& sql) {
  size_t n = 0;
  bool in_ident = false;
  for (char c : sql) {
    if (c == '`') in_ident = !in_ident;
    if (!in_ident && c == '?') ++n;
  }
  return n;
}

// The $n numbers in text order, outside quoted identifiers.
std::vector<int> postgres_placeholders(const std::string& sql) {
  std::vector<int> out;
  bool in_ident = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    // A doubled quote inside a name toggles twice and changes nothing, so a $ in the rest of that
    // name is not taken for a marker.
    if (sql[i] == '"') in_ident = !in_ident;
    if (in_ident || sql[i] != '$') continue;
    int n = 0;
    size_t k = i + 1;
    while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) n = n * 10 + (sql[k++] - '0');
    out.push_back(n);
  }
  return out;
}

// The SQL with every quoted identifier blanked out: what remains is
// keywords, punctuation and placeholders, where no value may appear.
std::string without_identifiers(const std::string& sql) {
  // Each opening quote leaves one space and the name is dropped, so "id" = $1 becomes a space
  // followed by = $1. The opening character is remembered, so a backtick inside a double-quoted
  // name does not end it.
  std::string out;
  char quote = 0;
  for (char c : sql) {
    if (quote == 0 && (c == '"' || c == '`')) {
      quote = c;
      out += ' ';
    } else if (c == quote) {
      quote = 0;  // a doubled quote reopens at once, which keeps it blank
    } else if (quote == 0) {
      out += c;
    }
  }
  return out;
}

// Texts that would betray a value spliced into the SQL.
std::vector<std::string> value_texts(const Bind& b) {
  if (b.is_null()) return {};
  switch (b.type()) {
    case BindType::Text:
    case BindType::Bytes:
      return b.as_string().size() >= 3 ? std::vector<std::string>{b.as_string()} : std::vector<std::string>{};
    case BindType::Int64:
      // Shorter numbers are passed over because they could match by accident: a bound 12 would be
      // found in the marker $12.
      return b.as_int64() >= 1000 || b.as_int64() <= -1000 ? std::vector<std::string>{std::to_string(b.as_int64())}
                                                          : std::vector<std::string>{};
    case BindType::TextArray: {
      std::vector<std::string> out;
      for (const auto& s : b.as_text_array()) {
        if (s.size() >= 3) out.push_back(s);
      }
      return out;
    }
    default:
      return {};
  }
}

void check_sqlite(const Rendered& lite) {
  EXPECT_EQ(sqlite_placeholders(lite.sql), lite.binds.size()) << lite.sql;
  EXPECT_EQ(lite.sql.find('$'), std::string::npos) << lite.sql;
  for (const Bind& b : lite.binds) {
    EXPECT_NE(b.type(), BindType::TextArray);
    EXPECT_NE(b.type(), BindType::Int32Array);
  }
}

void check_postgres(const Rendered& pg) {
  const std::vector<int> numbers = postgres_placeholders(pg.sql);
  // Ends only this helper when the counts differ, so the loop does not add follow-on failures, and
  // the caller still goes on to check_no_value_text.
  ASSERT_EQ(numbers.size(), pg.binds.size()) << pg.sql;
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1)) << pg.sql;
  EXPECT_EQ(pg.sql.find('?'), std::string::npos) << pg.sql;
}

void check_no_value_text(const Rendered& r) {
  // Identifiers are removed first because a sample value may equal a column name; a bound status
  // beside a column "status" is correct and must not fail.
  const std::string bare = without_identifiers(r.sql);
  for (const Bind& b : r.binds) {
    for (const std::string& v : value_texts(b)) EXPECT_EQ(bare.find(v), std::string::npos) << v << " in " << bare;
  }
}

TEST(StatementsGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  for (const GoldenCase& c : all_golden_cases()) {
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
      if (c.only && *c.only != d) continue;
      const Rendered r = c.render(d);
      if (d == Dialect::Sqlite) {
        check_sqlite(r);
      } else {
        check_postgres(r);
      }
      check_no_value_text(r);
    }
  }
}

}  // namespace
}  // namespace tarvon::sql

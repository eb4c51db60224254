/*
 * Renders statement cases to text, compares that text with a stored file and checks rules on the
 * rendered SQL. golden_listing renders each case per dialect, swaps known select lists for their
 * names and appends SQL, binds and cache answer; expect_matches_golden_file then compares or
 * rewrites. expect_rendering_invariants is a separate path that renders the cases again and looks
 * at the full SQL, without the name swap. prepare_on_postgres goes further and has a server parse
 * the statement.
 */
#include "core/testing/golden_harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_coord.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_periodic.h"
#include "core/sql/catalog_records.h"
#include "core/sql/catalog_topics.h"
#include "core/sql/catalog_workflow.h"
#include "core/sql/job_rows.h"

namespace tarvon::sql {
namespace {

// In Types mode a null bind keeps its type name and gains " NULL". In TypesAndValues mode
// describe_bind supplies the whole text.
std::string bind_list(const Rendered& r, BindListing binds) {
  if (r.binds.empty()) return "(none)";
  std::string out;
  for (const Bind& b : r.binds) {
    if (!out.empty()) out += ", ";
    if (binds == BindListing::TypesAndValues) {
      out += describe_bind(b);
      continue;
    }
    out += bind_type_name(b.type());
    if (b.is_null()) out += " NULL";
  }
  return out;
}

std::string title(const GoldenCase& c) { return c.name + (c.variant.empty() ? "" : " [" + c.variant + "]"); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value must be exactly "1"; an unset variable or another value such as "true" leaves the
// files alone.
bool updating_golden_files() {
  const char* update = std::getenv("TARVON_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

// Counts "?" placeholders outside quoted identifiers.
size_t sqlite_placeholders(const std::string& sql) {
  size_t n = 0;
  bool in_ident = false;
  for (char c : sql) {
    // A doubled backtick inside an identifier flips the flag twice, so the scan is still inside
    // the identifier after it.
    if (c == '`') in_ident = !in_ident;
    if (!in_ident && c == '?') ++n;
  }
  return n;
}

// The SQL with every quoted identifier blanked out: what remains is
// keywords, punctuation and placeholders, where no value may appear.
std::string without_identifiers(const std::string& sql) {
  std::string out;
  // Holds the character that opened the identifier, so the other kind of quote inside it does not
  // close it. The space written at the opening keeps the words on both sides apart.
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
  std::vector<std::string> out;
  // Shorter texts are skipped because they could turn up by chance inside a keyword.
  auto add_text = [&out](const std::string& s) {
    if (s.size() >= 3) out.push_back(s);
  };
  // Small numbers can stand in the SQL for good reason, as in a placeholder like $12. So 999 is
  // skipped, while 1000 and -1000 are searched for.
  auto add_number = [&out](int64_t v) {
    if (v >= 1000 || v <= -1000) out.push_back(std::to_string(v));
  };
  switch (b.type()) {
    case BindType::Text:
    case BindType::Bytes:
      add_text(b.as_string());
      break;
    case BindType::Int64:
      add_number(b.as_int64());
      break;
    case BindType::Int32:
      add_number(b.as_int32());
      break;
    case BindType::TextArray:
      for (const auto& s : b.as_text_array()) add_text(s);
      break;
    // Other types, Int32Array among them, give no text and so are not searched for.
    default:
      break;
  }
  return out;
}

// The searches for "$" and "FOR UPDATE" cover the whole text, quoted identifiers included. The
// checks are EXPECTs, so one failure doesn't hide the next.
void expect_sqlite_invariants(const Rendered& lite) {
  EXPECT_EQ(sqlite_placeholders(lite.sql), lite.binds.size()) << lite.sql;
  EXPECT_LE(lite.binds.size(), kSqliteMaxBinds);
  EXPECT_EQ(lite.sql.find('$'), std::string::npos) << lite.sql;
  EXPECT_EQ(lite.sql.find("FOR UPDATE"), std::string::npos) << lite.sql;
  for (const Bind& b : lite.binds) {
    EXPECT_NE(b.type(), BindType::TextArray);
    EXPECT_NE(b.type(), BindType::Int32Array);
  }
}

// The numbers must run 1, 2, 3 in text order, so using $1 twice fails even when the counts agree:
// {1, 1} has 1 where 2 is due. A count mismatch ends this helper, but its caller goes on.
void expect_postgres_invariants(const Rendered& pg) {
  const std::vector<int> numbers = postgres_placeholders(pg.sql);
  ASSERT_EQ(numbers.size(), pg.binds.size()) << pg.sql;
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1)) << pg.sql;
  EXPECT_EQ(pg.sql.find('?'), std::string::npos) << pg.sql;
}

}  // namespace

// Writes three lines, and golden files depend on their exact spacing; a change here alters each
// listing built with it.
void append_rendered(std::string& out, const char* label, const Rendered& r, BindListing binds) {
  out += label + r.sql + "\n";
  out += "  binds: " + bind_list(r, binds) + "\n";
  out += std::string("  cache: ") + (r.cacheable ? "yes" : "no") + "\n";
}

namespace {

// The select lists made from record descriptions. A listing writes each
// out once, in the case of its own name, and as "<name>" wherever a
// statement selects it, so a column added to a record changes one line.
std::vector<GoldenCase> named_select_lists() {
  return {list_case("jobs_select_columns", "", jobs_select_columns()),
          list_case("jobs_dispatch_select_columns", "", jobs_dispatch_select_columns()),
          list_case("jobs_full_select_columns", "", jobs_full_select_columns()),
          list_case("archived_jobs_select_columns", "", archived_jobs_select_columns()),
          list_case("archived_jobs_summary_select_columns", "", archived_jobs_summary_select_columns()),
          list_case("dead_letter_select_columns", "", dead_letter_select_columns()),
          list_case("dead_letter_summary_select_columns", "", dead_letter_summary_select_columns()),
          list_case("dead_letter_full_select_columns", "", dead_letter_full_select_columns()),
          list_case("circuit_breakers_select_columns", "", circuit_breakers_select_columns()),
          list_case("periodic_tasks_select_columns", "", periodic_tasks_select_columns()),
          list_case("task_metrics_select_columns", "", task_metrics_select_columns()),
          list_case("task_logs_select_columns", "", task_logs_select_columns()),
          list_case("replay_history_select_columns", "", replay_history_select_columns()),
          list_case("topic_subscriptions_select_columns", "", topic_subscriptions_select_columns()),
          list_case("workflow_runs_select_columns", "", workflow_runs_select_columns()),
          list_case("workflow_nodes_select_columns", "", workflow_nodes_select_columns())};
}

// Turns "SELECT a, b FROM t" into "SELECT <cols> FROM t" when a list named cols renders as "a, b".
// Lists are tried in vector order, so where one list's text contains another's, the earlier one is
// replaced first.
Rendered with_lists_by_name(Rendered r, const std::string& case_name, Dialect d,
                            const std::vector<GoldenCase>& lists) {
  for (const GoldenCase& list : lists) {
    // A case that is itself one of the lists keeps its full text; otherwise the columns would not
    // be written out anywhere.
    if (list.name == case_name) return r;
  }
  for (const GoldenCase& list : lists) {
    const std::string text = list.render(d).sql;
    const std::string name = "<" + list.name + ">";
    // The search goes on after the inserted name, so the replacement is not scanned again.
    for (size_t at = r.sql.find(text); at != std::string::npos; at = r.sql.find(text, at + name.size())) {
      r.sql.replace(at, text.size(), name);
    }
  }
  return r;
}

}  // namespace

std::string golden_listing(const std::string& header, const std::vector<GoldenCase>& cases, BindListing binds) {
  const std::vector<GoldenCase> lists = named_select_lists();
  std::string out = header;
  for (const GoldenCase& c : cases) {
    out += "\n== " + title(c) + "\n";
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
      const char* label = d == Dialect::Sqlite ? "sqlite:   " : "postgres: ";
      // The other dialect still gets a line, so the listing shows that it was left out on purpose.
      if (c.only && *c.only != d) {
        out += label;
        out += *c.only == Dialect::Sqlite ? "(SQLite only)\n" : "(PostgreSQL only)\n";
        continue;
      }
      append_rendered(out, label, with_lists_by_name(c.render(d), c.name, d, lists), binds);
    }
  }
  return out;
}

// GTEST_SKIP and FAIL return from this function, not from the test that called it, so statements
// after the call still run.
void expect_matches_golden_file(const std::string& path, const std::string& listing) {
  if (updating_golden_files()) {
    std::ofstream(path, std::ios::binary) << listing;
    GTEST_SKIP() << "rewrote " << path;
  }
  const std::string golden = read_file(path);
  if (golden == listing) return;
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  const std::string file = path.substr(path.find_last_of('/') + 1);
  std::istringstream a(golden), b(listing);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    // Comparing the two flags as well catches a text that ends early where the other has an empty
    // line, which the line contents alone would not show.
    if (la != lb || more_a != more_b) {
      FAIL() << file << " differs at line " << line << "\n  golden:   " << (more_a ? la : "<end>")
             << "\n  rendered: " << (more_b ? lb : "<end>")
             << "\nIf the change is intended, rerun with TARVON_UPDATE_GOLDEN=1 and review the diff.";
    }
  }
}

// The same name may appear again with another variant; the pair must be unique. An empty variant
// counts as a variant too.
void expect_unique_case_names(const std::vector<GoldenCase>& cases) {
  std::set<std::string> seen;
  for (const GoldenCase& c : cases) {
    EXPECT_TRUE(seen.insert(c.name + " [" + c.variant + "]").second) << c.name << " " << c.variant;
  }
}

std::vector<int> postgres_placeholders(const std::string& sql) {
  std::vector<int> out;
  bool in_ident = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '"') in_ident = !in_ident;
    if (in_ident || sql[i] != '$') continue;
    // "$12" gives 12. A "$" without digits gives 0, which can't match the numbering from 1 that
    // expect_postgres_invariants asks for.
    int n = 0;
    size_t k = i + 1;
    while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) n = n * 10 + (sql[k++] - '0');
    out.push_back(n);
  }
  return out;
}

// This is a plain substring search, so a value also counts as found when it is part of a longer
// word or number.
void expect_no_value_text(const Rendered& r) {
  const std::string bare = without_identifiers(r.sql);
  for (const Bind& b : r.binds) {
    for (const std::string& v : value_texts(b)) EXPECT_EQ(bare.find(v), std::string::npos) << v << " in " << bare;
  }
}

void expect_rendering_invariants(const GoldenCase& c) {
  SCOPED_TRACE(c.name + " [" + c.variant + "]");
  for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
    if (c.only && *c.only != d) continue;
    const Rendered r = c.render(d);
    if (d == Dialect::Sqlite) {
      expect_sqlite_invariants(r);
    } else {
      expect_postgres_invariants(r);
    }
    expect_no_value_text(r);
  }
}

// The type list is left out when there are no binds, because PREPARE does not accept empty
// parentheses. A failed PREPARE leaves nothing to deallocate, so its error is returned at once.
Result<void> prepare_on_postgres(PgConn& conn, const std::string& name, const Rendered& r) {
  std::string types;
  for (const Bind& b : r.binds) types += (types.empty() ? "" : ", ") + std::string(bind_type_name(b.type()));
  auto prepared = conn.exec("PREPARE " + name + (types.empty() ? "" : " (" + types + ")") + " AS " + r.sql);
  if (!prepared) return fail(std::move(prepared.error()));
  (void)conn.exec("DEALLOCATE " + name);
  return {};
}

}  // namespace tarvon::sql

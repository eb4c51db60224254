// Test helpers every test folder shares: temporary directories, the
// switches that say whether the test servers are required, the test
// servers' URLs and a schema name of a test's own. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/migrations/runner.h"
#include "core/migrations/statement.h"
#include "core/db/postgres/pg_session.h"

namespace tarvon::testing_support {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvon-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// True where a missing test server is a failure, not a skip: under CI
// (CI=true) and under scripts/test.sh, which starts the servers itself and
// sets TARVON_TEST_STRICT=1.
inline bool servers_required() {
  const char* ci = std::getenv("CI");
  const char* strict = std::getenv("TARVON_TEST_STRICT");
  return (ci != nullptr && std::string(ci) == "true") || (strict != nullptr && std::string(strict) == "1");
}

// The URL of the test server that the environment variable `variable`
// names (scripts/test-services.sh sets them), or empty when none is
// configured.
inline std::string test_server_url(const char* variable) {
  const char* url = std::getenv(variable);
  return url ? url : "";
}

// The PostgreSQL test server's URL, or empty when none is configured.
inline std::string pg_test_url() { return test_server_url("TARVON_TEST_PG_URL"); }

// `v` in ascending order, for comparing what a read gives in no set order.
// Whether `r` failed with an error of `kind` whose message holds `part`.
template <typename T>
::testing::AssertionResult failed_with(const Result<T>& r, CoreError::Kind kind, std::string_view part) {
  if (r) return ::testing::AssertionFailure() << "it succeeded";
  if (r.error().kind() != kind) {
    return ::testing::AssertionFailure() << "an error of another kind (" << static_cast<int>(r.error().kind())
                                         << "): " << r.error().message();
  }
  if (r.error().message().find(part) == std::string::npos) {
    return ::testing::AssertionFailure() << "no '" << part << "' in: " << r.error().message();
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ids of `records`, in their order.
template <typename R>
std::vector<std::string> ids_of(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(r.id);
  return out;
}

// A schema name no other test process uses at the same time.
inline std::string unique_schema_name(const std::string& prefix) {
  std::random_device rd;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
}

}  // namespace tarvon::testing_support

// Skips locally, fails where servers are required, when the test server
// that the environment variable `variable` (a string literal) names is not
// configured.
#define TARVON_REQUIRE_TEST_SERVER(variable)                                                 \
  do {                                                                                       \
    if (::tarvon::testing_support::test_server_url(variable).empty()) {                      \
      if (::tarvon::testing_support::servers_required()) FAIL() << variable " is not set";   \
      GTEST_SKIP() << variable " is not set; start servers with "                            \
                      "eval \"$(scripts/test-services.sh start)\"";                          \
    }                                                                                        \
  } while (0)

#define TARVON_REQUIRE_PG_URL() TARVON_REQUIRE_TEST_SERVER("TARVON_TEST_PG_URL")

// The SQLite store in the conformance suite: a fresh migrated file per test.
#include "core/storage/conformance/store_harness.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

class SqliteHarness final : public StoreHarness {
 public:
  const Storage& store() const override { return run_.store(); }
  void put_job(const Job& job) override { run_.insert(job); }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run_.depend(job_id, depends_on);
  }
  std::optional<Job> live_row(const std::string& id) const override { return run_.live(id); }
  std::optional<Job> archived_row(const std::string& id) const override { return run_.archived(id); }

 private:
  testing::RunStore run_;
};

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreConformance,
                         ::testing::Values(HarnessFactory{"sqlite", [] { return std::make_unique<SqliteHarness>(); }}),
                         harness_name);

}  // namespace
}  // namespace tarvon::conformance

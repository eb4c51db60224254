// The SQLite store in the conformance suite: a fresh migrated file per test.
#include "core/storage/conformance/store_harness.h"
#include "core/testing/run_fixtures.h"

#include <string>

namespace tarvon::conformance {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class SqliteHarness final : public StoreHarness {
 public:
  const Storage& store() const override { return run_.store(); }
  void put_job(const Job& job) override { run_.insert(job); }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run_.depend(job_id, depends_on);
  }
  std::optional<Job> live_row(const std::string& id) const override { return run_.live(id); }
  std::optional<Job> archived_row(const std::string& id) const override { return run_.archived(id); }
  std::optional<int32_t> delivery_attempts(const std::string& topic, const std::string& subscription_name,
                                           const std::string& message_id) const override {
    // The names come from the tests themselves; quoted all the same.
    auto attempts = run_.text("SELECT attempts FROM topic_deliveries WHERE topic = " + quoted(topic) +
                              " AND subscription_name = " + quoted(subscription_name) +
                              " AND message_id = " + quoted(message_id));
    if (!attempts) return std::nullopt;
    return static_cast<int32_t>(std::stol(*attempts));
  }

 private:
  testing::RunStore run_;
};

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreConformance,
                         ::testing::Values(HarnessFactory{"sqlite", [] { return std::make_unique<SqliteHarness>(); }}),
                         harness_name);

}  // namespace
}  // namespace tarvon::conformance

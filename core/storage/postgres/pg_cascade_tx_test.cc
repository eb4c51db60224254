// Ending a job and cancelling its dependents commit together on
// PostgreSQL: while the cascade waits for a dependent's row, another
// connection still sees the job stored and no dead letter; once it commits,
// the job and its dependent are archived at once. Needs TARVON_TEST_PG_URL;
// skips without it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

class PgCascadeTransactionTest : public PgStoreFixture<> {
 protected:
  std::string count(PgConn& conn, const std::string& tbl, const std::string& where) {
    return value(conn, "SELECT count(*) FROM " + table(tbl) + " WHERE " + where);
  }
};

TEST_F(PgCascadeTransactionTest, EndingAJobAndItsCascadeCommitTogether) {
  struct Case {
    const char* what;
    std::function<bool(const PostgresStorage&, const Job&)> end;
    int dead_letters;
  };
  const std::vector<Case> cases{
      {"dead-lettered",
       [](const PostgresStorage& s, const Job& j) { return s.move_to_dead_letter(j, "boom", std::nullopt, false).has_value(); },
       1},
      {"cancelled", [](const PostgresStorage& s, const Job& j) {
         auto r = s.cancel_job(j.id, std::nullopt);
         return r.has_value() && r->first;
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnqueueRequest parent_req;
    parent_req.task_name = "parent";
    auto parent = store_->enqueue(parent_req);
    ASSERT_TRUE(parent) << parent.error().message();
    EnqueueRequest child_req;
    child_req.task_name = "child";
    child_req.depends_on = {parent->id};
    auto child = store_->enqueue(child_req);
    ASSERT_TRUE(child) << child.error().message();

    auto holder = PgConn::connect(url());
    ASSERT_TRUE(holder) << holder.error().message();
    auto observer = PgConn::connect(url());
    ASSERT_TRUE(observer) << observer.error().message();
    ASSERT_TRUE(holder->exec("BEGIN"));
    ASSERT_TRUE(holder->exec("SELECT id FROM " + table("jobs") + " WHERE id = '" + child->id + "' FOR UPDATE"));

    auto ended = std::async(std::launch::async, [&] { return c.end(*store_, *parent); });
    // The cascade has reached the dependent's row and waits for it.
    ASSERT_TRUE(another_session_waits_on(*holder));

    // Nothing of the end is visible before the cascade is done.
    const std::string is_parent = "id = '" + parent->id + "'";
    const std::string is_child = "id = '" + child->id + "'";
    EXPECT_EQ(count(*observer, "jobs", is_parent), "1");
    EXPECT_EQ(count(*observer, "archived_jobs", is_parent), "0");
    EXPECT_EQ(count(*observer, "dead_letter", "original_job_id = '" + parent->id + "'"), "0");

    ASSERT_TRUE(holder->exec("ROLLBACK"));
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(count(*observer, "jobs", is_parent + " OR " + is_child), "0");
    EXPECT_EQ(count(*observer, "archived_jobs", is_parent + " OR " + is_child), "2");
    EXPECT_EQ(count(*observer, "dead_letter", "original_job_id = '" + parent->id + "'"),
              std::to_string(c.dead_letters));
    auto archived_child = store_->get_job(child->id, std::nullopt);
    ASSERT_TRUE(archived_child && archived_child->has_value());
    EXPECT_EQ((*archived_child)->status, JobStatus::Cancelled);
  }
}

}  // namespace
}  // namespace tarvon

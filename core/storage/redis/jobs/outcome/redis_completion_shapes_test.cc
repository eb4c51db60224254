// The completion script's elements as its packer shapes them, on a real
// server: elements alike but for their ids and keys share a shape, elements
// of other commands take one of their own, and elements that differ in more
// values than a shape's layout can name each travel as a shape of their
// own; every element's commands run as they were given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/script_args.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::RedisDbTest;

class RedisCompletionShapesTest : public RedisDbTest {};

// An element for job `id` (its document "doc-<id>" read as it stands) whose
// commands set `sets` keys of its own and drop the job; `apart`: with two
// commands more that run apart from the others' gatherings (a hash field,
// and a set of the job's own).
CompletionElementArgs element(const std::string& id, int sets, bool apart) {
  std::vector<RedisCommand> commands;
  for (int i = 0; i < sets; ++i) {
    commands.push_back({"SET", "shapes:" + id + ":" + std::to_string(i), id + "-" + std::to_string(i)});
  }
  if (apart) {
    commands.push_back({"HSET", "shapes:" + id + ":hash", "f", id});
    commands.push_back({"SADD", "shapes:" + id + ":own", id});
  }
  commands.push_back({"SADD", "shapes:done", id});
  commands.push_back({"DEL", "shapes:job:" + id});
  return CompletionElementArgs{.id = id,
                               .job = "shapes:job:" + id,
                               .claim = "shapes:claim:" + id,
                               .read = "doc-" + id,
                               .read_at = std::nullopt,
                               .fenced = false,
                               .owner = "",
                               .attempt = 0,
                               .ns = std::nullopt,
                               .epoch = std::nullopt,
                               .dependents = "shapes:job:" + id + ":dependents",
                               .staged = std::nullopt,
                               .commands = std::move(commands)};
}

TEST_F(RedisCompletionShapesTest, EveryShapeOfElementsRunsEachElementsCommands) {
  struct Element {
    std::string id;
    int sets = 0;  // count of its own keys set
    bool apart = false;
  };
  struct Case {
    const char* what;
    std::vector<Element> elements;
  };
  std::vector<Case> cases = {
      {"alike", {{"a1", 2}, {"a2", 2}, {"a3", 2}}},
      {"two forms in turn", {{"b1", 1}, {"b2", 3}, {"b3", 1}, {"b4", 3}}},
      {"more values than a layout names", {{"c1", 150}, {"c2", 150}, {"c3", 2}}},
      {"one", {{"d1", 300}}},
      {"commands apart among alike ones", {{"e1", 1}, {"e2", 1, true}, {"e3", 1}, {"e4", 2, true}}},
      {"more values of a gathering than one call sends", {}},
  };
  for (int i = 0; i < 600; ++i) cases.back().elements.push_back({"f" + std::to_string(i), 1, i % 2 == 0});
  size_t done = 0;  // the elements of the cases so far: all in shapes:done
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompletionCall call{.all = false, .element_count = 0, .prefix = "shapes:", .now = 1, .elements = {}};
    for (const auto& [id, sets, apart] : c.elements) {
      run({"SET", "shapes:job:" + id, "doc-" + id});
      call.elements.push_back(element(id, sets, apart));
    }
    call.element_count = static_cast<int64_t>(call.elements.size());
    auto reply = eval_call(*conn_, call);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_TRUE(reply->is_array());
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ(reply->at(0).text(), std::string(c.elements.size(), 'd'));
    for (const auto& [id, sets, apart] : c.elements) {
      SCOPED_TRACE(id);
      EXPECT_EQ(run({"EXISTS", "shapes:job:" + id}).integer(), 0);
      EXPECT_EQ(run({"SISMEMBER", "shapes:done", id}).integer(), 1);
      for (int i = 0; i < sets; ++i) {
        EXPECT_EQ(run({"GET", "shapes:" + id + ":" + std::to_string(i)}).text(), id + "-" + std::to_string(i));
      }
      EXPECT_EQ(run({"HEXISTS", "shapes:" + id + ":hash", "f"}).integer(), apart ? 1 : 0);
      EXPECT_EQ(run({"SISMEMBER", "shapes:" + id + ":own", id}).integer(), apart ? 1 : 0);
    }
    done += c.elements.size();
    EXPECT_EQ(run({"SCARD", "shapes:done"}).integer(), static_cast<int64_t>(done));
    // Each element applies once: the same call again finds every job gone.
    auto again = eval_call(*conn_, call);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->at(0).text(), std::string(c.elements.size(), 'g'));
  }
}

}  // namespace
}  // namespace tarvon

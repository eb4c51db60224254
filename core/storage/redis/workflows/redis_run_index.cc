/*
 * Compares runs_all with runs_ns_indexed in one pipeline and returns at once when they agree;
 * otherwise it mends the difference by walks of run_index_fill.lua. The order matters: noted runs
 * are settled first, missing runs are entered next, and surplus ones are dropped last, the later
 * stages deciding from counts read again. A walk's position lives in its call object alone, so
 * after an error the next check starts from a fresh comparison.
 */
#include "core/storage/redis/workflows/redis_run_index.h"

#include <string>
#include <vector>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/keys/redis_workflow_keys.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/workflows/redis_workflow_scripts.h"

namespace tarvon {

namespace {

// Members one step of the fill walks: a step ends in about a millisecond
// whatever the store holds.
constexpr int64_t kFillWork = 1000;

// The exchange can succeed while one command in it is refused, so each reply is checked too;
// callers then read replies by position without testing them.
Result<std::vector<RedisReply>> pipeline(RedisLease& conn, const std::vector<RedisCommand>& commands) {
  auto replies = conn.pipeline(commands);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (const RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return std::move(*replies);
}

// The first count is runs_all's, the second ns_indexed's. A pipeline is not a transaction, so
// another client's write may fall between the two.
Result<std::pair<int64_t, int64_t>> counts(const RedisWorkflowKeys& keys, RedisLease& conn) {
  auto seen = pipeline(conn, {{"ZCARD", keys.runs_all()}, {"ZCARD", keys.runs_ns_indexed()}});
  if (!seen) return fail(std::move(seen.error()));
  return std::pair<int64_t, int64_t>((*seen)[0].integer(), (*seen)[1].integer());
}

// Every namespace index of the store, for a drop, whose gone runs no longer
// name their namespace.
Result<std::vector<std::string>> namespace_indexes(const RedisWorkflowKeys& keys, RedisLease& conn) {
  std::vector<std::string> out;
  std::string cursor = "0";
  // SCAN both starts and ends at cursor 0, so the test comes after the first page. A page may be
  // empty while the cursor is not yet 0.
  do {
    auto page = conn.command({"SCAN", cursor, "MATCH", keys.runs_by_ns_prefix() + "*", "COUNT", "500"});
    if (!page) return fail(redis_core_error(page.error()));
    if (auto ok = page->check(); !ok) return fail(redis_core_error(ok.error()));
    if (!page->is_array() || page->size() != 2) return fail(CoreError::redis("unexpected SCAN reply"));
    cursor = std::string(page->at(0).text());
    for (size_t i = 0; i < page->at(1).size(); ++i) out.emplace_back(page->at(1).at(i).text());
  } while (cursor != "0");
  return out;
}

// End walks until the script reports nothing left; CountsAgree may stop after any step that evens
// the counts.
enum class Until { End, CountsAgree };

// One walk of run_index_fill.lua in `mode`, a step at a time, down to
// `min_score` ("" for the whole index).
Result<void> walk(const RedisStorage& store, const RedisWorkflowKeys& keys, RedisLease& conn, std::string mode,
                  std::string min_score, std::vector<std::string> by_ns, Until until) {
  WorkflowRunIndexFillCall call{.runs_all = keys.runs_all(), .ns_indexed = keys.runs_ns_indexed(),
                                .ns_filled = keys.runs_ns_filled(), .by_ns = std::move(by_ns),
                                .mode = std::move(mode), .run_prefix = keys.run(""),
                                .by_ns_prefix = keys.runs_by_ns_prefix(), .work = kFillWork, .after_score = {},
                                .after_id = {}, .min_score = std::move(min_score)};
  for (;;) {
    auto step = eval_write(store, conn, call);
    if (!step) return fail(std::move(step.error()));
    if (!step->is_array() || step->size() != 4) return fail(CoreError::redis("unexpected reply of the run index fill"));
    // Only a 1 asks for another step; the two texts after it are the position that step goes on
    // from.
    if (step->at(0).integer() != 1) return {};
    call.after_score = std::string(step->at(1).text());
    call.after_id = std::string(step->at(2).text());
    // Costs one more exchange a step but can save many: with 50000 runs and ten missing among the
    // newest 1000, the walk ends after one step instead of about fifty.
    if (until == Until::CountsAgree) {
      auto now = counts(keys, conn);
      if (!now) return fail(std::move(now.error()));
      if (now->first == now->second) return {};
    }
  }
}

struct Top {
  std::string id, score;
};

// The reply is a member followed by its score. An empty index gives an empty Top, so two empty
// indexes count as having the same newest run.
Top top_of(const RedisReply& r) {
  if (r.size() < 2) return {};
  return {std::string(r.at(0).text()), std::string(r.at(1).text())};
}

}  // namespace

Result<void> fill_run_ns_index(const RedisStorage& store, RedisLease& conn) {
  const RedisWorkflowKeys keys(store.keys().prefix());
  auto seen = pipeline(conn, {{"ZCARD", keys.runs_all()},
                              {"ZCARD", keys.runs_ns_indexed()},
                              {"ZREVRANGE", keys.runs_all(), "0", "0", "WITHSCORES"},
                              {"ZREVRANGE", keys.runs_ns_indexed(), "0", "0", "WITHSCORES"},
                              {"ZCARD", keys.runs_ns_filled()}});
  if (!seen) return fail(std::move(seen.error()));
  const Top all_top = top_of((*seen)[2]);
  const Top indexed_top = top_of((*seen)[3]);
  const bool same_top = all_top.id == indexed_top.id;
  // Equal counts alone prove little: runs_all holding b and c against an index holding a and b
  // gives 2 and 2, but the newest runs, c and b, differ.
  if ((*seen)[0].integer() == (*seen)[1].integer() && same_top && (*seen)[4].integer() == 0) return {};
  // Settling can take runs out of the indexes, so it goes before the counts that decide the later
  // walks.
  if ((*seen)[4].integer() > 0) {
    if (auto settled = walk(store, keys, conn, "settle", "", {}, Until::End); !settled) return settled;
  }
  // An empty ns_indexed has an empty top score, which makes this walk cover the whole of runs_all.
  if (!same_top) {
    // The runs from the index's newest on: where an older build's runs
    // most often are.
    if (auto entered = walk(store, keys, conn, "enter", indexed_top.score, {}, Until::End); !entered) return entered;
  }
  auto now = counts(keys, conn);
  if (!now) return fail(std::move(now.error()));
  if (now->first > now->second) {
    if (auto entered = walk(store, keys, conn, "enter", "", {}, Until::CountsAgree); !entered) return entered;
    now = counts(keys, conn);
    if (!now) return fail(std::move(now.error()));
  }
  // Still more indexed than stored, say 12 against 10: the surplus is runs that are gone. Only
  // this case pays for the SCAN over the keyspace.
  if (now->first < now->second) {
    auto indexes = namespace_indexes(keys, conn);
    if (!indexes) return fail(std::move(indexes.error()));
    return walk(store, keys, conn, "drop", "", std::move(*indexes), Until::End);
  }
  return {};
}

}  // namespace tarvon

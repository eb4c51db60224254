// The holder rule of a unique key, route by route: every route that meets a
// key judges its holder alike (none; live, answered or refused by the
// route's contract; pending past its expiry, ended in the same step and its
// key taken), and a job's end frees only its own key. The same on every
// store.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/enqueue_requests.h"
#include "core/storage/claim_loop.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/validate_debounce.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

enum class Holder { None, LivePending, LiveRunning, Expired, Ended, SameBatch };
enum class Route { Enqueue, Batch, UniqueBatch, Debounced, RetryDead };

const char* name_of(Holder h) {
  switch (h) {
    case Holder::None: return "no holder";
    case Holder::LivePending: return "a live pending holder";
    case Holder::LiveRunning: return "a live running holder";
    case Holder::Expired: return "a pending holder past its expiry";
    case Holder::Ended: return "an ended holder";
    case Holder::SameBatch: return "an earlier job of the same batch";
  }
  return "?";
}

const char* name_of(Route r) {
  switch (r) {
    case Route::Enqueue: return "enqueue";
    case Route::Batch: return "enqueue_batch";
    case Route::UniqueBatch: return "the unique batch of a publish";
    case Route::Debounced: return "the debounced enqueue";
    case Route::RetryDead: return "retry_dead";
  }
  return "?";
}

constexpr int64_t kHolderLifetime = 3'600'000;

EnqueueRequest keyed_in(const std::string& key, const std::string& queue, std::optional<int64_t> expires_at) {
  EnqueueRequest r = request("task", std::nullopt, queue);
  r.unique_key = key;
  r.expires_at = expires_at;
  return r;
}

bool is_live(const std::optional<Job>& j) {
  return j && (j->status == JobStatus::Pending || j->status == JobStatus::Running);
}

class HolderTable {
 public:
  HolderTable(const Storage& s, StoreHarness& h) : s_(s), h_(h) {}

  // Makes the holder of `key` (in `queue`, which nothing else uses) in
  // state `state`: its job, none for no holder.
  std::optional<Job> make(Holder state, const std::string& key, const std::string& queue) {
    if (state == Holder::None || state == Holder::SameBatch) return std::nullopt;
    const int64_t now = now_unix_ms();
    auto made = s_.enqueue_unique({keyed_in(key, queue, state == Holder::Expired ? now - 1000 : now + kHolderLifetime)});
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return std::nullopt;
    EXPECT_FALSE(made->front().already_existed);
    Job job = made->front().job;
    if (state == Holder::LiveRunning) {
      auto got = s_.claim_due_jobs({queue}, now_unix_ms(), std::nullopt, 1, {}, std::string("w"));
      EXPECT_TRUE(got && got->claimed.size() == 1);
      if (got && got->claimed.size() == 1) job = got->claimed.front();
    }
    if (state == Holder::Ended) {
      EXPECT_TRUE(s_.cancel_job(job.id, std::nullopt));
    }
    return job;
  }

  std::optional<Job> read(const std::string& id) {
    auto j = s_.get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }

  // The key answers `live` (its one live job), or is free when none; a
  // probe that took the free key is ended again.
  void expect_answers(const std::string& key, const std::string& queue, const std::optional<std::string>& live) {
    auto probe = s_.enqueue_unique({keyed_in(key, queue, std::nullopt)});
    ASSERT_TRUE(probe) << probe.error().message();
    if (live) {
      EXPECT_TRUE(probe->front().already_existed) << "key " << key << " is free beside its live job " << *live;
      EXPECT_EQ(probe->front().job.id, *live) << "key " << key;
    } else {
      EXPECT_FALSE(probe->front().already_existed) << "key " << key << " answered " << probe->front().job.id;
      EXPECT_TRUE(s_.cancel_job(probe->front().job.id, std::nullopt));
    }
  }

  // Every entry the store keeps names a live job, no two the same key.
  void expect_entries_live() {
    std::set<std::string> keys;
    for (const std::string& id : h_.unique_entry_ids()) {
      const std::optional<Job> j = read(id);
      EXPECT_TRUE(is_live(j)) << "an entry names job " << id << ", which is not live";
      if (j && j->unique_key) {
        EXPECT_TRUE(keys.insert(*j->unique_key).second) << "two entries of " << *j->unique_key;
      }
    }
  }

  // Ends each live keyed job in turn: its key is free at once, and every
  // other key still answers its own live job.
  void expect_each_end_frees_only_its_key(const std::map<std::string, std::pair<std::string, std::string>>& live) {
    std::map<std::string, std::pair<std::string, std::string>> left = live;  // key -> (queue, job)
    for (const auto& [key, at] : live) {
      SCOPED_TRACE("ending the live job of " + key);
      // A running job ends by its run (a cancel only asks it to stop).
      const std::optional<Job> j = read(at.second);
      ASSERT_TRUE(is_live(j));
      if (j->status == JobStatus::Running) {
        ASSERT_TRUE(s_.complete_job(at.second, std::nullopt, std::nullopt));
      } else {
        ASSERT_TRUE(s_.cancel_job(at.second, std::nullopt));
      }
      left.erase(key);
      expect_answers(key, at.first, std::nullopt);
      for (const auto& [other, where] : left) expect_answers(other, where.first, where.second);
    }
  }

 private:
  const Storage& s_;
  StoreHarness& h_;
};

// What a route answered: an error text, or a job per request with whether
// it was the holder answered.
struct Answer {
  std::optional<std::string> error;
  std::vector<UniqueEnqueueResult> jobs;
};

TEST_P(UniqueConformance, UniqueEveryRouteJudgesAHolderByOneRule) {
  HolderTable t(store(), h());
  const Holder holders[] = {Holder::None,    Holder::LivePending, Holder::LiveRunning,
                            Holder::Expired, Holder::Ended,       Holder::SameBatch};
  const Route routes[] = {Route::Enqueue, Route::Batch, Route::UniqueBatch, Route::Debounced, Route::RetryDead};
  std::map<std::string, std::pair<std::string, std::string>> live;  // key -> (queue, its live job)
  int n = 0;
  for (Route route : routes) {
    for (Holder state : holders) {
      const bool batch = route == Route::Batch || route == Route::UniqueBatch;
      if (state == Holder::SameBatch && !batch) continue;
      SCOPED_TRACE(std::string(name_of(route)) + " over " + name_of(state));
      const std::string i = std::to_string(n++);
      const std::string key = "k" + i, other = "f" + i, queue = "q" + i;
      // The dead job whose retry takes the key, dead before the holder came.
      std::string entry_id, dead_id;
      if (route == Route::RetryDead) {
        auto d = store().enqueue_unique({keyed_in(key, queue, std::nullopt)});
        ASSERT_TRUE(d) << d.error().message();
        auto moved = store().move_to_dead_letter(d->front().job, "boom", std::nullopt, false);
        ASSERT_TRUE(moved) << moved.error().message();
        const std::vector<DeadLetterRecord> rows = h().dead_letter_rows(d->front().job.id);
        ASSERT_EQ(rows.size(), 1u);
        entry_id = rows.front().entry.id;
        dead_id = d->front().job.id;
      }
      const std::optional<Job> holder = t.make(state, key, queue);
      const bool held = state == Holder::LivePending || state == Holder::LiveRunning;

      Answer a;
      switch (route) {
        case Route::Enqueue: {
          auto r = store().enqueue_unique({keyed_in(key, queue, std::nullopt)});
          if (!r) {
            a.error = r.error().message();
          } else {
            a.jobs = *r;
          }
          break;
        }
        case Route::Batch: {
          std::vector<EnqueueRequest> rs = {keyed_in(state == Holder::SameBatch ? key : other, queue, std::nullopt),
                                            keyed_in(key, queue, std::nullopt)};
          auto r = store().enqueue_batch(rs);
          if (!r) {
            a.error = r.error().message();
          } else {
            for (Job& j : *r) a.jobs.push_back({std::move(j), false});
          }
          break;
        }
        case Route::UniqueBatch: {
          std::vector<EnqueueRequest> rs = {keyed_in(state == Holder::SameBatch ? key : other, queue, std::nullopt),
                                            keyed_in(key, queue, std::nullopt)};
          auto r = store().enqueue_unique_batch(rs);
          if (!r) {
            a.error = r.error().message();
          } else {
            a.jobs = *r;
          }
          break;
        }
        case Route::Debounced: {
          EnqueueRequest r = keyed_in(key, queue, std::nullopt);
          r.debounce_key = "d" + i;
          const DebounceOptions o{.window_ms = 1000, .max_wait_ms = 2000, .max_pending = std::nullopt,
                                  .replace_payload = false};
          auto out = store().enqueue_debounced(o, {r});
          if (!out) {
            a.error = out.error().message();
          } else {
            a.jobs.push_back(UniqueEnqueueResult{out->front(), false});
          }
          break;
        }
        case Route::RetryDead: {
          auto r = store().retry_dead(entry_id, std::nullopt);
          if (!r) {
            a.error = r.error().message();
          } else if (auto j = t.read(*r)) {
            a.jobs.push_back({*j, false});
          }
          break;
        }
      }

      // The answer, and the job that holds the key after it.
      std::optional<std::string> holds = held ? std::optional<std::string>(holder->id) : std::nullopt;
      bool wrote = !a.error.has_value();
      switch (route) {
        case Route::Enqueue:
          ASSERT_FALSE(a.error) << *a.error;
          ASSERT_EQ(a.jobs.size(), 1u);
          EXPECT_EQ(a.jobs[0].already_existed, held);
          if (held) {
            EXPECT_EQ(a.jobs[0].job.id, holder->id);
          }
          holds = a.jobs[0].job.id;
          break;
        case Route::Batch:
          if (held) {
            EXPECT_EQ(a.error, "unique key '" + key + "' is held by live job " + holder->id);
          } else if (state == Holder::SameBatch) {
            ASSERT_TRUE(a.error);
            EXPECT_TRUE(a.error->starts_with("unique key '" + key + "' is held by job ")) << *a.error;
            EXPECT_TRUE(a.error->ends_with(" of the same batch")) << *a.error;
          } else {
            ASSERT_FALSE(a.error) << *a.error;
            ASSERT_EQ(a.jobs.size(), 2u);
            holds = a.jobs[1].job.id;
            live[other] = {queue, a.jobs[0].job.id};
          }
          if (a.error) t.expect_answers(other, queue, std::nullopt);
          break;
        case Route::UniqueBatch:
          ASSERT_FALSE(a.error) << *a.error;
          ASSERT_EQ(a.jobs.size(), 2u);
          EXPECT_FALSE(a.jobs[0].already_existed);
          EXPECT_EQ(a.jobs[1].already_existed, held || state == Holder::SameBatch);
          if (held) {
            EXPECT_EQ(a.jobs[1].job.id, holder->id);
          }
          if (state == Holder::SameBatch) {
            EXPECT_EQ(a.jobs[1].job.id, a.jobs[0].job.id);
          } else {
            live[other] = {queue, a.jobs[0].job.id};
          }
          holds = a.jobs[1].job.id;
          break;
        case Route::Debounced:
          EXPECT_EQ(a.error, "config error: " + std::string(kDebouncedUniqueKeyRefusal));
          break;
        case Route::RetryDead:
          if (held) {
            EXPECT_EQ(a.error, "unique key '" + key + "' is held by live job " + holder->id);
          } else {
            ASSERT_FALSE(a.error) << *a.error;
            ASSERT_EQ(a.jobs.size(), 1u);
            EXPECT_EQ(a.jobs[0].job.unique_key, key);
            EXPECT_EQ(a.jobs[0].job.status, JobStatus::Pending);
            holds = a.jobs[0].job.id;
          }
          break;
      }
      if (route == Route::RetryDead) {
        // A refused retry keeps its dead letter; one that ran took it.
        EXPECT_EQ(h().dead_letter_rows(dead_id).size(), held ? 1u : 0u);
      }

      // The holder after the route: an expired one is ended as expired by
      // a route that wrote, and left as it was by one that refused.
      if (holder) {
        const std::optional<Job> after = t.read(holder->id);
        if (state == Holder::Expired && wrote) {
          EXPECT_FALSE(is_live(after)) << "the expired holder is left pending beside the job that took its key";
          if (after) {
            EXPECT_EQ(after->error, std::string(kExpiredBeforeExecution));
          }
        } else if (state == Holder::Expired || held) {
          ASSERT_TRUE(after);
          EXPECT_EQ(after->status, holder->status);
        }
      }
      if (state == Holder::Expired && !wrote) {
        // Left pending past its expiry, it still holds its key for now:
        // ended here as a claim would end it, the key is free.
        ASSERT_TRUE(store().cancel_job(holder->id, std::nullopt));
      }
      t.expect_answers(key, queue, holds);
      t.expect_entries_live();
      if (holds) live[key] = {queue, *holds};
    }
  }
  t.expect_each_end_frees_only_its_key(live);
  t.expect_entries_live();
}

// The unique batch of a publish to 4 subscriptions, over every mix of no
// holder, a live one and one past its expiry for each subscription's key:
// the live holders are answered, the rest stored with their expired
// holders ended; after the stale jobs are ended again each key answers its
// one live job.
TEST_P(UniqueConformance, UniqueBatchOverEveryMixOfHoldersLeavesOneLiveJobPerKey) {
  HolderTable t(store(), h());
  const Holder states[] = {Holder::None, Holder::LivePending, Holder::Expired};
  for (int mix = 0; mix < 81; ++mix) {
    const std::string m = std::to_string(mix);
    SCOPED_TRACE("mix " + m);
    std::vector<Holder> of(4);
    std::vector<std::optional<Job>> holders;
    std::vector<EnqueueRequest> batch;
    for (int s = 0, rest = mix; s < 4; ++s, rest /= 3) {
      of[s] = states[rest % 3];
      const std::string key = "m" + m + "::" + std::to_string(s);
      holders.push_back(t.make(of[s], key, "pub" + m));
      batch.push_back(keyed_in(key, "pub" + m, std::nullopt));
    }
    auto out = store().enqueue_unique_batch(batch);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 4u);
    for (int s = 0; s < 4; ++s) {
      const bool held = of[s] == Holder::LivePending;
      EXPECT_EQ((*out)[s].already_existed, held) << "subscription " << s;
      if (held) {
        EXPECT_EQ((*out)[s].job.id, holders[s]->id) << "subscription " << s;
      }
      if (of[s] == Holder::Expired) {
        EXPECT_FALSE(is_live(t.read(holders[s]->id))) << "subscription " << s << ": expired holder left live";
        // A stale job's end (here a cancel, as a claim passing it would
        // end it) frees nothing of the key's live job.
        (void)store().cancel_job(holders[s]->id, std::nullopt);
      }
    }
    for (int s = 0; s < 4; ++s) {
      t.expect_answers(batch[s].unique_key.value(), "pub" + m, (*out)[s].job.id);
    }
    t.expect_entries_live();
  }
}

}  // namespace
}  // namespace tarvon::conformance

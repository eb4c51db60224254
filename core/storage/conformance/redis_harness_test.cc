// The Redis store in the conformance suite: a logical database of the test's
// own on the server scripts/test-services.sh starts (TARVON_TEST_REDIS_URL),
// flushed with FLUSHDB when the test ends. Without the server the tests
// skip, except where servers are required (CI, TARVON_TEST_STRICT=1): there
// they fail.
//
// The doors stage state with Redis commands through the store's own writers
// (the job document writer, the key builders, the record documents), as
// the store's operations leave it: a live job is its document plus its
// status, listing and namespace indexes, and, pending, its place in its
// queue's claim indexes (or its blocked_by set) as the store's own
// placement gives it, again when a dependency edge is added; an archived job
// its document plus the archive's indexes. Coordination at a chosen instant goes
// through the store's own *_at operations (the same scripts, `now` passed
// in). Write faults go through the store's write-step seam
// (redis_write_step.h).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/topic_origin.h"
#include "core/storage/conformance/conformance_families.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/steps/redis_step_journal.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/testing/redis_test_db.h"

namespace tarvon::conformance {
namespace {

using testing_support::RedisTestDb;

// Records a skip (or, where servers are required, a failure) on the test
// being set up, which then does not run.
void redis_require_server() { TARVON_REQUIRE_REDIS_URL(); }

// Runs the conformance tests against a RedisStorage in a database claimed for one harness. Tests
// act through front_, while the doors stage and inspect the same keys over a separate connection,
// conn_, using the key builders of store_ so that both sides agree on names. Where a job needs its
// claim indexes, the doors hand over to the store's own placement.
class RedisHarness final : public StoreHarness {
 public:
  // Each early return leaves front_ empty, and store() passes that on to require_front.
  // Expectations are used because the fatal ASSERT macros cannot return from a constructor.
  RedisHarness() {
    redis_require_server();
    // redis_require_server() returns here even after it has recorded a skip, so the empty URL has
    // to stop the setup before a database is claimed.
    if (testing_support::redis_test_url().empty()) return;
    auto db = RedisTestDb::claim();
    EXPECT_TRUE(db) << db.error();
    if (!db) return;
    db_ = std::move(*db);
    auto opened = RedisStorage::open(db_->url(), std::string(kRedisKeyPrefix));
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    // Shared, because front_ serves the tests from the same store whose keys and connections the
    // doors use.
    store_ = std::make_shared<const RedisStorage>(std::move(*opened));
    front_.emplace(store_);
  }
  // The front goes before the store it was built on. The members then fall in reverse order of
  // declaration, so conn_ is closed before db_ goes.
  ~RedisHarness() override {
    front_.reset();
    store_.reset();
  }

  const Storage& store() const override { return require_front(front_); }

  void put_job(const Job& job) override {
    const RedisKeys& k = keys();
    // jobs_all takes the negated creation time, so an ascending read gives the newest first: a job
    // made at 5000 scores -5000 and comes before one made at 4000.
    std::vector<RedisCommand> cmds = {
        {"SET", k.job(job.id), write_job_fields(job)},
        {"SADD", k.status_set(job.status), job.id},
        {"SADD", k.jobs_by_queue(job.queue), job.id},
        {"SADD", k.jobs_by_task(job.task_name), job.id},
        {"SADD", k.namespace_index_key(job.ns), job.id},
        {"ZADD", k.jobs_all(), score(-job.created_at), job.id},
    };
    if (job.status == JobStatus::Pending) {
      if (auto d = k.job_debounce_key(job)) cmds.push_back({"ZADD", *d, score(job.created_at), job.id});
    }
    // Only a pending or running job holds its unique key; a job put in another status leaves the
    // key free. SET overwrites, so the last such job put holds the entry.
    if ((job.status == JobStatus::Pending || job.status == JobStatus::Running) && job.unique_key) {
      cmds.push_back({"SET", k.unique_key(job.ns, *job.unique_key), job.id});
    }
    if (job.cancel_requested) cmds.push_back({"SADD", k.cancel_requested(), job.id});
    transaction(cmds);
    // Must follow the transaction, since placement is given only the id and works from what is
    // stored.
    place({job.id});
  }

  void put_archived(const Job& job) override {
    const RedisKeys& k = keys();
    // One score serves both the overall and the namespace index, so the two list archived jobs in
    // the same order.
    const std::string at = score(archive_order_score(job));
    std::vector<RedisCommand> cmds = {
        {"SET", k.archived(job.id), write_job_fields(job)},
        {"ZADD", k.archived_all(), at, job.id},
        {"ZADD", k.archived_namespace_key(job.ns), at, job.id},
        {"SADD", k.archived_status_set(job.status), job.id},
        {"SADD", k.archived_by_queue(job.queue), job.id},
    };
    // A job enters the expiry index only if it has both a completion time and a result lifetime:
    // 1000 plus 500 gives 1500. If the sum overflows 64 bits, the job is left out instead of
    // getting a wrapped time.
    int64_t expiry = 0;
    if (job.completed_at && job.result_ttl_ms &&
        !__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &expiry)) {
      cmds.push_back({"ZADD", k.archived_expiry(), score(expiry), job.id});
    }
    transaction(cmds);
  }

  void put_dead_letter(const DeadJobEntry& entry) override {
    // dead_letter_rows() finds entries through the overall index, so a document without that index
    // entry would not be seen.
    const RedisKeys& k = keys();
    transaction({{"SET", k.dead_letter(entry.id), write_record(entry)},
                 {"ZADD", k.dead_letters_all(), score(entry.failed_at), entry.id},
                 {"ZADD", k.dead_letter_namespace_key(entry.ns), score(entry.failed_at), entry.id}});
  }

  // The record documents and index entries the store's own writes leave.
  void put_task_log(const LogEntry& line) override {
    const RedisKeys& k = keys();
    // Lines of one millisecond get equal scores, and Redis orders equal scores by member, here the
    // id. That gives the time-then-id order the listings are checked for.
    transaction({{"SET", k.make_key({"log", line.id}), write_record(line)},
                 {"ZADD", k.make_key({"logs", "by_job", line.job_id}), score(line.logged_at), line.id},
                 {"ZADD", k.make_key({"logs", "all"}), score(line.logged_at), line.id}});
  }
  void put_metric(const MetricEntry& metric) override {
    const RedisKeys& k = keys();
    const std::string at = score(metric.recorded_at);
    transaction({{"SET", k.make_key({"metric", metric.id}), write_record(metric)},
                 {"ZADD", k.make_key({"metrics", "all"}), at, metric.id},
                 {"ZADD", k.make_key({"metrics", "by_task", metric.task_name}), at, metric.id},
                 {"ZADD", k.make_key({"metrics", "by_job", metric.job_id}), at, metric.id}});
  }

  void put_job_error(const JobError& error) override {
    // LT only ever lowers an existing score, so the index keeps the job's earliest failure: errors
    // at 500, 300 and 900 leave 300. The list itself keeps them in the order they were put.
    transaction({{"RPUSH", keys().job_errors(error.job_id), write_record(error)},
                 {"ZADD", keys().jobs_with_errors(), "LT", score(error.failed_at), error.job_id}});
  }

  // The waiting job is placed again: out of its claim indexes while the new
  // dependency is not complete.
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    const RedisKeys& k = keys();
    // The edge is stored from both ends, under the waiting job and under the job it waits for.
    std::vector<RedisCommand> cmds = {{"SADD", k.job_depends_on(job_id), depends_on},
                                      {"SADD", k.job_dependents(depends_on), job_id}};
    // The removal joins the transaction that adds the edge, so the job is never seen with the new
    // dependency while still claimable under its old place. If no live job has this id, only the
    // edge is written.
    if (auto job = load(job_id, false)) append_claim_index_removal(k, *job, cmds);
    transaction(cmds);
    place({job_id});
  }

  std::vector<DeadLetterRecord> dead_letter_rows(const std::string& original_job_id) const override {
    std::vector<DeadLetterRecord> rows;
    // No index used here goes from the original job to its dead letters, so all entries are read
    // and filtered by the job id in their documents.
    for (const std::string& id : members("ZRANGE", keys().dead_letters_all())) {
      auto doc = raw({"GET", keys().dead_letter(id)});
      if (!doc || doc->is_nil()) continue;
      auto entry = read_record<DeadJobEntry>(doc->text());
      EXPECT_TRUE(entry) << entry.error().message();
      if (!entry || entry->original_job_id != original_job_id) continue;
      // The topic and subscription come from the entry's notes and stay absent when the notes hold
      // no topic origin.
      DeadLetterRecord row{*entry, std::nullopt, std::nullopt};
      if (auto origin = extract_topic_origin(entry->notes)) {
        row.topic = origin->topic;
        row.subscription_name = origin->subscription;
      }
      rows.push_back(std::move(row));
    }
    // The index is ordered by failure time; sorting by id gives callers an order that does not
    // depend on it.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.entry.id < b.entry.id; });
    return rows;
  }

  std::optional<Storage> open_another() const override {
    // Same database and same prefix, so the second store sees what the first one wrote. It has its
    // own RedisStorage and shares no object with store_.
    auto other = RedisStorage::open(db_->url(), std::string(kRedisKeyPrefix));
    if (!other) return std::nullopt;
    return redis_front(*other);
  }

  std::optional<Job> live_row(const std::string& id) const override { return load(id, false); }
  std::optional<Job> archived_row(const std::string& id) const override { return load(id, true); }

  // Leased delivery on Redis keeps a delivery state, not a count of attempts.
  std::optional<int32_t> delivery_attempts(const std::string&, const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  bool counts_delivery_attempts() const override { return false; }
  bool has_delivery(const std::string& topic, const std::string& subscription_name,
                    const std::string& message_id) const override {
    // HEXISTS answers 1 or 0 and integer() gives -1 for a failed command, so comparing with 1 does
    // not take a failure for a delivery.
    return integer({"HEXISTS", keys().make_key({"pmdeliv", topic, subscription_name}), message_id}) == 1;
  }

  void put_claim(const ClaimRecord& claim) override {
    // The value is owner, colon, claim time, then a dot and the epoch if there is one: owner w1 at
    // 5000 with epoch 3 is "w1:5000.3". claim_record() takes the same form apart.
    std::string value = claim.owner + ":" + format_i64_decimal(claim.claimed_at);
    if (claim.epoch) value += "." + format_i64_decimal(*claim.epoch);
    // The claim key expires after 86,400,000 ms, one day. Its entry in the time index carries no
    // expiry of its own.
    std::vector<RedisCommand> cmds = {{"SET", keys().exec_claim(claim.job_id), value, "PX", "86400000"},
                                      {"ZADD", keys().exec_claims_by_time(), score(claim.claimed_at), claim.job_id}};
    if (claim.settle_deadline_ms) {
      cmds.push_back({"SET", keys().claim_settle(claim.job_id), format_i64_decimal(*claim.settle_deadline_ms)});
    }
    transaction(cmds);
  }

  std::optional<ClaimRecord> claim_record(const std::string& job_id) const override {
    auto value = raw({"GET", keys().exec_claim(job_id)});
    if (!value || value->is_nil()) return std::nullopt;
    const std::string text(value->text());
    // Searches from the right because an owner may contain colons itself: "host:1:5000.3" gives
    // owner "host:1", time 5000 and epoch 3.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    ClaimRecord claim{job_id, text.substr(0, colon), 0, std::nullopt, std::nullopt};
    const std::string rest = text.substr(colon + 1);
    const size_t dot = rest.find('.');
    // Without a dot, find() returns npos and substr takes the whole rest, so a claim with no epoch
    // needs no separate branch.
    claim.claimed_at = std::stoll(rest.substr(0, dot));
    if (dot != std::string::npos) claim.epoch = std::stoll(rest.substr(dot + 1));
    // The settle deadline lives under its own key, and its absence leaves the field unset.
    auto settle = raw({"GET", keys().claim_settle(job_id)});
    if (settle && !settle->is_nil()) claim.settle_deadline_ms = std::stoll(std::string(settle->text()));
    return claim;
  }

  // Journal rows as the step commits write them: the position's row, the
  // key's entry and the running byte total; no namespace.
  void put_step(const std::string& job_id, const std::string& step_key) override {
    // Position 0 holds the row and the key's entry points back to it. Incrementing by 0 creates
    // the total if it is absent and leaves an existing one unchanged.
    transaction({{"HSET", keys().job_steps(job_id), "0", step_row_value(1, write_step_doc(step_key, "run", {}, {})),
                  std::string(kStepKeyFieldPrefix) + step_key, "0"},
                 {"HINCRBY", keys().job_steps(job_id), std::string(kStepTotalField), "0"}});
  }
  void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                     int64_t result_len) override {
    // Fills positions from up to from + count - 1, with keys named after them: from 3 and count 2
    // write k3 and k4. result_len reaches only the running total, not the row documents.
    RedisCommand rows = {"HSET", keys().job_steps(job_id)};
    for (int32_t i = from; i < from + count; ++i) {
      const std::string pos = std::to_string(i);
      rows.push_back(pos);
      rows.push_back(step_row_value(1, write_step_doc("k" + pos, kind, {}, {})));
      rows.push_back(std::string(kStepKeyFieldPrefix) + "k" + pos);
      rows.push_back(pos);
    }
    std::vector<RedisCommand> cmds = {
        {"HINCRBY", keys().job_steps(job_id), std::string(kStepTotalField), std::to_string(result_len * count)}};
    // HSET without any field is an error and would spoil the transaction, so a count of 0 sends
    // the total alone.
    if (count > 0) cmds.push_back(rows);
    transaction(cmds);
  }

  int64_t count_records(Records kind, const std::optional<std::string>& job_id) const override {
    // With a job id the count covers that job, otherwise the whole store. EXISTS answers 1 or 0,
    // which serves as the count for records a job has at most one of.
    const RedisKeys& k = keys();
    switch (kind) {
      case Records::Jobs:
        return job_id ? integer({"EXISTS", k.job(*job_id)}) : integer({"ZCARD", k.jobs_all()});
      case Records::Archived:
        return job_id ? integer({"EXISTS", k.archived(*job_id)}) : integer({"ZCARD", k.archived_all()});
      case Records::Dependencies:
        if (job_id) return integer({"SCARD", k.job_depends_on(*job_id)});
        // Counts only the waiting side, so an edge stored from both ends is counted once.
        return sum_over("*:depends_on", "SCARD");
      case Records::JobErrors:
        if (job_id) return integer({"LLEN", k.job_errors(*job_id)});
        return sum_over("job_errors:*", "LLEN");
      case Records::Claims:
        // Counts the claim keys themselves, because an entry in the time index can remain after
        // its key has expired.
        return job_id ? integer({"EXISTS", k.exec_claim(*job_id)}) : count_matching("exec_claim:*");
      case Records::DeadLetters:
        if (job_id) return static_cast<int64_t>(dead_letter_rows(*job_id).size());
        return integer({"ZCARD", k.dead_letters_all()});
      case Records::Metrics:
        return count_metrics(job_id);
      case Records::Steps:
        if (job_id) return step_rows(keys().job_steps(*job_id));
        return sum_of_step_rows();
    }
    return 0;
  }

  std::vector<std::string> cancel_flagged_ids() const override {
    return members("SMEMBERS", keys().cancel_requested());
  }
  std::vector<std::string> unique_entry_ids() const override {
    std::vector<std::string> out;
    // Returns the job ids the entries hold, not the key names, in whatever order SCAN yields them.
    for (const std::string& entry : scan("jobs:unique:*")) {
      auto id = raw({"GET", entry});
      EXPECT_TRUE(id && !id->is_nil()) << entry << " is no entry";
      if (id && !id->is_nil()) out.emplace_back(id->text());
    }
    return out;
  }

  // An index of the namespace holding a string: the append refuses the
  // whole list before its first write.
  void refuse_audit_namespace(const std::string& ns) override {
    transaction({{"SET", keys().make_key({"audit", "all", ns}), "refused"}});
  }
  std::vector<AuditRecord> audit_records() const override {
    std::vector<AuditRecord> out;
    // Goes by the record documents, not by the audit indexes. A document that cannot be read fails
    // the test and is left out.
    for (const std::string& key : scan("audit:rec:*")) {
      auto doc = raw({"GET", key});
      if (!doc || doc->is_nil()) continue;
      auto record = read_record<AuditRecord>(doc->text());
      EXPECT_TRUE(record) << key << ": " << record.error().message();
      if (record) out.push_back(std::move(*record));
    }
    // SCAN promises no order, so the records are sorted by id before they are compared.
    std::sort(out.begin(), out.end(), [](const AuditRecord& a, const AuditRecord& b) { return a.id < b.id; });
    return out;
  }

  // Through the store's write-step seam: a lost connection is a real one
  // (CLIENT KILL of the step's connection from another, after a
  // transaction's writes are queued and before EXEC); Busy is the server's
  // BUSY answer, the step not sent.
  void fail_write_step(int n, StepFault fault) override {
    // The hook gets its own share of the fault state and a copy of the settings, so it does not
    // reach back into the harness.
    auto faults = faults_;
    {
      std::lock_guard lock(faults->mu);
      // n counts from now: with 4 steps seen, n = 2 arms step 6, and n = 1 means the very next
      // step. Steps are counted only once a hook is installed.
      faults->armed.push_back({faults->steps + n, fault});
    }
    const RedisSettings settings = db_->settings();
    // A returned error stands in for the step's outcome, while nullopt lets the step go ahead.
    // Setting the hook again loses nothing, since earlier armed faults stay in the shared state.
    store_->set_write_fault([faults, settings](int64_t client_id) -> std::optional<RedisError> {
      std::optional<StepFault> fire;
      {
        // The lock covers only the counting and the lookup; it is released before the kill below,
        // which talks to the server.
        std::lock_guard lock(faults->mu);
        const int64_t step = ++faults->steps;
        auto& armed = faults->armed;
        for (auto it = armed.begin(); it != armed.end(); ++it) {
          if (it->first != step) continue;
          fire = it->second;
          // Removed as it fires, so each fault strikes once and unfired_faults() counts only those
          // still waiting.
          armed.erase(it);
          break;
        }
      }
      if (!fire) return std::nullopt;
      if (*fire == StepFault::Busy) {
        return RedisError::reply("BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSCRIPT.");
      }
      if (*fire == StepFault::Failed) {
        return RedisError::reply("MISCONF Redis is configured to save RDB snapshots, but it's currently unable to "
                                 "persist to disk.");
      }
      // Reached for the lost connection only. The kill is sent from a new connection because the
      // step's own is in the middle of its transaction.
      auto killer = RedisConn::open(settings, RedisTimeouts{});
      EXPECT_TRUE(killer) << killer.error().text;
      if (killer) {
        auto killed = killer->command({"CLIENT", "KILL", "ID", std::to_string(client_id)});
        EXPECT_TRUE(killed) << killed.error().text;
      }
      // The step continues and meets the closed connection by itself, so the store handles a
      // genuine network failure instead of a made-up error.
      return std::nullopt;
    });
  }
  // Lets a test tell whether the steps it armed faults for were really reached.
  size_t unfired_faults() const override {
    std::lock_guard lock(faults_->mu);
    return faults_->armed.size();
  }

 private:
  const RedisKeys& keys() const { return store_->keys(); }
  // Redis holds scores as doubles, exact for whole numbers up to 2^53; present-day millisecond
  // times have 13 digits and lie far below that.
  static std::string score(int64_t v) { return format_i64_decimal(v); }

  // Opened on first use and kept, apart from the connections leased from the store.
  RedisConn& conn() const {
    if (!conn_) conn_.emplace(db_->connect());
    return *conn_;
  }
  // Empty means the command failed, which also fails the test. A nil reply is a value, so callers
  // that may find no key check for both.
  std::optional<RedisReply> raw(const RedisCommand& c) const {
    auto r = conn().command(c);
    EXPECT_TRUE(r) << c.front() << ": " << r.error().text;
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  int64_t integer(const RedisCommand& c) const {
    auto r = raw(c);
    // -1 marks a failed command; no count from Redis is negative.
    return r ? r->integer() : -1;
  }
  void transaction(const std::vector<RedisCommand>& cmds) const {
    auto r = conn().transaction(cmds);
    ASSERT_TRUE(r) << r.error().text;
  }
  std::vector<std::string> members(const std::string& cmd, const std::string& key) const {
    RedisCommand c = {cmd, key};
    // ZRANGE needs its bounds, 0 to -1 for the whole set; SMEMBERS and HKEYS take the key alone.
    if (cmd == "ZRANGE") c = {"ZRANGE", key, "0", "-1"};
    std::vector<std::string> out;
    auto r = raw(c);
    for (size_t i = 0; r && i < r->size(); ++i) out.emplace_back(r->at(i).text());
    return out;
  }
  // The keys under the prefix matching `pattern` (the test database holds
  // this store's keys only).
  std::vector<std::string> scan(const std::string& pattern) const {
    std::vector<std::string> out;
    std::string cursor = "0";
    do {
      // The store's prefix is added here, so callers give patterns without it.
      auto r = raw({"SCAN", cursor, "MATCH", keys().prefix() + pattern, "COUNT", "500"});
      if (!r) break;
      // Copied out because the reply dies with this turn of the loop. Only the cursor "0" ends the
      // scan; a batch without keys does not.
      cursor = std::string(r->at(0).text());
      for (size_t i = 0; i < r->at(1).size(); ++i) out.emplace_back(r->at(1).at(i).text());
    } while (cursor != "0");
    return out;
  }
  int64_t count_matching(const std::string& pattern) const { return static_cast<int64_t>(scan(pattern).size()); }
  // The counter must be the command that fits the type of the matching keys, such as SCARD for
  // sets or LLEN for lists.
  int64_t sum_over(const std::string& pattern, const std::string& counter) const {
    int64_t n = 0;
    for (const auto& key : scan(pattern)) n += integer({counter, key});
    return n;
  }
  // The position fields of a step hash.
  int64_t step_rows(const std::string& key) const {
    // The hash also holds the key entries and the byte total, so only field names made entirely of
    // digits count. After one put_step() there are three fields and the answer is 1.
    int64_t n = 0;
    for (const std::string& field : members("HKEYS", key)) {
      if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) ++n;
    }
    return n;
  }
  int64_t sum_of_step_rows() const {
    int64_t n = 0;
    for (const auto& key : scan("job_steps:*")) n += step_rows(key);
    return n;
  }
  int64_t count_metrics(const std::optional<std::string>& job_id) const {
    const std::string all = keys().make_key({"metrics", "all"});
    if (!job_id) return integer({"ZCARD", all});
    int64_t n = 0;
    // Reads each document's own job id instead of trusting the by_job index, so the count reflects
    // the stored metrics.
    for (const auto& id : members("ZRANGE", all)) {
      auto doc = raw({"GET", keys().make_key({"metric", id})});
      if (!doc || doc->is_nil()) continue;
      auto m = read_record<MetricEntry>(doc->text());
      if (m && m->job_id == *job_id) ++n;
    }
    return n;
  }
  void place(const std::vector<std::string>& ids) const {
    // Placement runs on a connection leased from the store, as the store's own code would, and
    // takes the current time as its now.
    auto lease = store_->acquire_connection();
    ASSERT_TRUE(lease) << lease.error().message();
    auto placed = place_unindexed_jobs(*store_, *lease, ids, now_unix_ms());
    ASSERT_TRUE(placed) << placed.error().message();
  }
  std::optional<Job> load(const std::string& id, bool archived) const {
    auto lease = store_->acquire_connection();
    EXPECT_TRUE(lease) << lease.error().message();
    if (!lease) return std::nullopt;
    auto job = archived ? load_archived_job(*lease, keys(), id) : load_job(*lease, keys(), id);
    EXPECT_TRUE(job) << job.error().message();
    // The result wraps an optional: an error and a missing job both come out empty, but only the
    // error has failed the test above.
    return job ? *job : std::nullopt;
  }

  // mu guards both fields, because the store may run steps on other threads while a test arms or
  // counts faults.
  struct Faults {
    std::mutex mu;
    int64_t steps = 0;
    // Pairs of absolute step number and fault; fail_write_step() has already turned its relative n
    // into that number.
    std::vector<std::pair<int64_t, StepFault>> armed;
  };

  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  // Declared before store_ and conn_, so it is destroyed after them and the database outlives both
  // users of it.
  std::unique_ptr<RedisTestDb> db_;
  std::shared_ptr<const RedisStorage> store_;
  std::optional<Storage> front_;
  // Mutable because the const readers open it on first use.
  mutable std::optional<RedisConn> conn_;
};

// Each call builds a new harness, so no test shares a claimed database or fault state with another
// harness.
const HarnessFactory kRedis{"redis", [] { return std::make_unique<RedisHarness>(); }};

TARVON_CONFORMANCE_EVERY_FAMILY(Redis, kRedis);
TARVON_CONFORMANCE_FAMILY(Redis, ReadyClaim, kRedis);

}  // namespace
}  // namespace tarvon::conformance

// The one payload bound on every call that stores a payload, on every
// store: the quota gates every new job passes, a workflow's fan-out and its
// deferred node jobs. At the bound the call stores the payload whole; one
// byte more is refused with the one refusal (capabilities.h), and nothing
// is written, so the same call at the bound succeeds afterwards. The front's
// bound is lowered to 1 MiB (Storage::with_payload_bound) so that no row
// writes the store's 64 MiB.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/uuid7.h"
#include "core/quota/quota_gate.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/storage/storage.h"

namespace tarvon::conformance {
namespace {

constexpr uint64_t kLoweredBound = 1024 * 1024;

// A call's answer: the refusal's text (empty when it stored; another
// failure marked "error: "), and the id of the job that carries the payload.
struct BoundAnswer {
  std::string refusal;
  std::string job_id;
};

template <typename T>
BoundAnswer answer_of(const Result<T>& r, const std::function<std::string(const T&)>& id) {
  if (r) return {"", id(*r)};
  if (r.error().kind() == CoreError::Kind::Refused) return {r.error().message(), ""};
  return {"error: " + r.error().message(), ""};
}

template <typename T>
BoundAnswer answer_of(const WorkflowResult<T>& r, const std::function<std::string(const T&)>& id) {
  if (r) return {"", id(*r)};
  if (const auto* refused = std::get_if<WorkflowRefusal>(&r.error())) return {refused->message, ""};
  return {"error: " + std::get<CoreError>(r.error()).message(), ""};
}

EnqueueRequest carrying(Bytes payload) {
  EnqueueRequest r = testing::request("task");
  r.payload = std::move(payload);
  return r;
}

std::string last_id(const std::vector<Job>& jobs) { return jobs.back().id; }
std::string last_unique_id(const std::vector<UniqueEnqueueResult>& jobs) { return jobs.back().job.id; }

TEST_P(WorkflowEngineConformance, EveryCallThatStoresAPayloadTakesTheBoundAndRefusesOneByteMore) {
  const Storage st = store().with_payload_bound(kLoweredBound);
  ASSERT_EQ(st.capabilities().max_payload_bytes, kLoweredBound);
  // The knob only lowers: a higher bound leaves the store's own.
  EXPECT_EQ(store().with_payload_bound(UINT64_MAX).capabilities().max_payload_bytes,
            store().capabilities().max_payload_bytes);

  // Each row: its name, the argument its refusal names, and a call that
  // stores `payload`, the same target each time (a key, a parent, a node).
  struct Row {
    const char* name;
    const char* arg;
    std::function<BoundAnswer(const Bytes&)> call;
  };
  const std::string unique_key = new_uuid7();
  const std::string debounce_key = new_uuid7();
  const std::string batch_key = new_uuid7();
  const std::string fan_run = make_run({});
  put_node(*s, node(fan_run, "fan"));
  const std::string late_run = make_run({});
  put_node(*s, node(late_run, "late"));
  const std::function<std::string(const Job&)> job_id = [](const Job& j) { return j.id; };
  const std::vector<Row> rows = {
      {"enqueue", "payload", [&](const Bytes& p) { return answer_of(gate_enqueue(st, carrying(p)), job_id); }},
      {"enqueue_unique", "payload",
       [&](const Bytes& p) {
         EnqueueRequest r = carrying(p);
         r.unique_key = unique_key;
         return answer_of<UniqueEnqueueResult>(gate_enqueue_unique(st, r),
                                               [](const UniqueEnqueueResult& u) { return u.job.id; });
       }},
      {"enqueue_debounced", "payload",
       [&](const Bytes& p) {
         EnqueueRequest r = carrying(p);
         r.debounce_key = debounce_key;
         DebounceOptions o;
         o.window_ms = 60000;
         o.max_wait_ms = 60000;
         o.replace_payload = true;
         return answer_of(gate_enqueue_debounced(st, r, o), job_id);
       }},
      {"enqueue_batch", "payloads[1]",
       [&](const Bytes& p) {
         return answer_of<std::vector<Job>>(gate_enqueue_batch(st, {carrying(""), carrying(p)}), last_id);
       }},
      {"enqueue_unique_batch", "payloads[1]",
       [&](const Bytes& p) {
         std::vector<EnqueueRequest> rs = {carrying(""), carrying(p)};
         rs[0].unique_key = batch_key + "-0";
         rs[1].unique_key = batch_key + "-1";
         return answer_of<std::vector<UniqueEnqueueResult>>(gate_enqueue_unique_batch(st, rs), last_unique_id);
       }},
      {"expand_fan_out", "child_payloads[1]",
       [&](const Bytes& p) {
         return answer_of<std::vector<std::string>>(
             expand_fan_out(st, *s, fan_run, "fan", {"fan[0]", "fan[1]"}, {"", p}, settings()),
             [](const std::vector<std::string>& ids) { return ids.back(); });
       }},
      {"create_deferred_job", "payload",
       [&](const Bytes& p) {
         return answer_of<std::string>(create_deferred_job(st, *s, late_run, "late", p, settings()),
                                       [](const std::string& id) { return id; });
       }},
  };

  const Bytes over(kLoweredBound + 1, 'o');
  const Bytes at(kLoweredBound, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t jobs = h().count_records(Records::Jobs, std::nullopt);
    const int64_t dead = h().count_records(Records::DeadLetters, std::nullopt);
    const BoundAnswer refused = row.call(over);
    EXPECT_EQ(refused.refusal, std::string(row.arg) +
                                   " is 1048577 bytes, more than a job may carry: at most 1048576 bytes (1 MiB); "
                                   "keep large data outside the job and pass a reference to it");
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), jobs);
    EXPECT_EQ(h().count_records(Records::DeadLetters, std::nullopt), dead);
    // Nothing held the target: the same call at the bound stores the payload whole.
    const BoundAnswer stored = row.call(at);
    ASSERT_EQ(stored.refusal, "");
    auto job = store().get_job(stored.job_id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->payload, at);
  }
  EXPECT_EQ(stored_node(fan_run, "fan").fan_out_count, 2);
  EXPECT_TRUE(stored_node(late_run, "late").job_id);
}

}  // namespace
}  // namespace tarvon::conformance

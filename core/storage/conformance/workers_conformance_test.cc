// The worker registry through the front: registration, heartbeats that
// report a drain back, drain requests and status changes, listing per
// namespace, deregistration, and the heartbeats as the liveness judge reads
// them: stamped and aged on the store's own clock. A worker is named by its
// namespace and its id: the same id in two namespaces is two workers for
// each of these. The same on every store.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/racers.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::sorted;

using testing::bare_worker_registration;

void register_at(const StoreHarness& h, const WorkerRegistration& r, int64_t now) {
  auto done = h.store().backend().register_worker_at(r, now);
  ASSERT_TRUE(done) << r.worker_id << ": " << done.error().message();
}

// The run full_worker_registration records.
const WorkerProcess kHost1Process{std::string("host-1"), 4242, std::string("boot-1:4026531836:777"),
                                  std::string("run-1")};
// That run after its host was renamed: still the run, which an entry
// knows by its token.
const WorkerProcess kHost1Renamed{std::string("host-1-renamed"), 4242, kHost1Process.identity, std::string("run-1")};

std::vector<WorkerBeat> beats(const Storage& st) {
  auto r = st.list_worker_beats();
  EXPECT_TRUE(r) << r.error().message();
  auto out = r.value_or(std::vector<WorkerBeat>{});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return worker_name(a) < worker_name(b); });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.worker_id < b.worker_id; });
  return out;
}

std::vector<std::string> every_id(const Storage& st) {
  std::vector<std::string> out;
  for (WorkerBeat& b : beats(st)) out.push_back(std::move(b.worker_id));
  return out;
}

std::vector<WorkerRecord> workers(const Storage& st, const std::optional<std::string>& ns) {
  auto r = st.list_workers(ns);
  EXPECT_TRUE(r) << r.error().message();
  auto out = r.value_or(std::vector<WorkerRecord>{});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.worker_id < b.worker_id; });
  return out;
}

WorkerRecord only_worker(const Storage& st, const std::optional<std::string>& ns) {
  auto list = workers(st, ns);
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? WorkerRecord{} : list.front();
}

// The entry of `id` in `ns` removed by the process it records, as that
// process's stop removes it; nothing when there is none.
void leave(const Storage& st, const std::string& id, const std::optional<std::string>& ns) {
  auto listed = st.list_workers(ns);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const WorkerRecord& w : *listed) {
    if (w.worker_id != id) continue;
    auto gone = st.deregister_own_worker(id, ns, process_of(w));
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_TRUE(*gone) << id;
  }
}

std::optional<bool> heartbeat(const Storage& st, const std::string& id, std::optional<std::string> health,
                              const std::optional<std::string>& ns = std::nullopt) {
  auto r = st.worker_heartbeat(id, health, ns);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

bool drain(const Storage& st, const std::string& id, const std::optional<std::string>& ns) {
  auto r = st.request_worker_drain(id, ns);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(true);
}

TEST_P(WorkersConformance, ARegistrationStoresEveryColumn) {
  register_at(h(), testing::full_worker_registration("w1", "acme"), 1000);
  const WorkerRecord expected{{.worker_id = "w1",
                               .queues = "default,low",
                               .tags = "{\"zone\":\"a\"}",
                               .resources = "[\"db\"]",
                               .resource_health = "{\"db\":\"ok\"}",
                               .threads = 8,
                               .hostname = "host-1",
                               .pid = 4242,
                               .pool_type = "thread",
                               .sdk = "python",
                               .sdk_version = "3.12",
                               .registry_fingerprint = "fp",
                               .ns = "acme",
                               .process_identity = "boot-1:4026531836:777",
                               .run_token = "run-1"},
                              /*last_heartbeat=*/1000,
                              /*status=*/"active",
                              /*started_at=*/1000};
  EXPECT_EQ(only_worker(store(), "acme"), expected);
  register_at(h(), bare_worker_registration("plain"), 2000);
  WorkerRecord bare;
  bare.worker_id = "plain";
  bare.last_heartbeat = 2000;
  bare.queues = "default";
  bare.status = "active";
  bare.threads = 1;
  bare.started_at = 2000;
  EXPECT_EQ(only_worker(store(), std::nullopt), bare);
}

TEST_P(WorkersConformance, RegisteringAgainRenewsTheWorkerInItsOneRow) {
  register_at(h(), testing::full_worker_registration("w1", "acme"), 1000);
  ASSERT_TRUE(drain(store(), "w1", "acme"));
  WorkerRegistration again = bare_worker_registration("w1");
  again.ns = "acme";
  register_at(h(), again, 2000);

  WorkerRecord w = only_worker(store(), "acme");
  // The times, queues and threads are overwritten and a drain cleared.
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.started_at, 2000);
  EXPECT_EQ(w.last_heartbeat, 2000);
  EXPECT_EQ(w.queues, "default");
  EXPECT_EQ(w.threads, 1);
  // What was not sent again keeps its stored value.
  const WorkerRegistration first = testing::full_worker_registration("w1", "acme");
  EXPECT_EQ(w.tags, first.tags);
  EXPECT_EQ(w.resources, first.resources);
  EXPECT_EQ(w.resource_health, first.resource_health);
  EXPECT_EQ(w.hostname, first.hostname);
  EXPECT_EQ(w.pid, first.pid);
  EXPECT_EQ(w.pool_type, first.pool_type);
  EXPECT_EQ(w.sdk, first.sdk);
  EXPECT_EQ(w.sdk_version, first.sdk_version);
  EXPECT_EQ(w.registry_fingerprint, first.registry_fingerprint);
  EXPECT_EQ(w.process_identity, first.process_identity);
  EXPECT_EQ(every_id(store()), std::vector<std::string>{"w1"});
}

TEST_P(WorkersConformance, ListingIsPerNamespace) {
  register_at(h(), bare_worker_registration("plain"), 1);
  register_at(h(), testing::full_worker_registration("a1", "acme"), 1);
  register_at(h(), testing::full_worker_registration("a2", "acme"), 1);
  register_at(h(), testing::full_worker_registration("e", ""), 1);
  auto ids = [&](const std::optional<std::string>& ns) {
    std::vector<std::string> out;
    for (const auto& w : workers(store(), ns)) out.push_back(w.worker_id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(ids("acme"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids(""), (std::vector<std::string>{"e"}));
  EXPECT_EQ(ids("none"), std::vector<std::string>{});
}

TEST_P(WorkersConformance, AHeartbeatRenewsTheWorkerAndReportsADrain) {
  const Storage& st = store();
  EXPECT_EQ(heartbeat(st, "ghost", std::nullopt), std::nullopt);
  EXPECT_EQ(every_id(st), std::vector<std::string>{});

  register_at(h(), testing::full_worker_registration("w", std::nullopt), 1000);
  const int64_t before = now_unix_ms();
  EXPECT_EQ(heartbeat(st, "w", std::string("{\"db\":\"down\"}")), false);
  WorkerRecord w = only_worker(st, std::nullopt);
  EXPECT_GE(w.last_heartbeat, before);
  EXPECT_EQ(w.resource_health, "{\"db\":\"down\"}");
  EXPECT_EQ(w.started_at, 1000);

  // Drained: the next beat says so; a beat without resource health clears it.
  EXPECT_TRUE(drain(st, "w", std::nullopt));
  EXPECT_EQ(heartbeat(st, "w", std::nullopt), true);
  EXPECT_EQ(only_worker(st, std::nullopt).resource_health, std::nullopt);
  EXPECT_EQ(only_worker(st, std::nullopt).status, "draining");

  // Set active again, then gone.
  ASSERT_TRUE(st.set_worker_status("w", false, std::nullopt));
  EXPECT_EQ(heartbeat(st, "w", std::nullopt), false);
  leave(st, "w", std::nullopt);
  EXPECT_EQ(heartbeat(st, "w", std::nullopt), std::nullopt);
  EXPECT_EQ(every_id(st), std::vector<std::string>{});
}

TEST_P(WorkersConformance, ADrainRequestAndAStatusChangeAreScopedByNamespace) {
  const Storage& st = store();
  register_at(h(), testing::full_worker_registration("w", "b"), 1000);
  EXPECT_FALSE(drain(st, "w", std::string("a")));
  EXPECT_FALSE(drain(st, "w", std::nullopt));
  EXPECT_EQ(only_worker(st, "b").status, "active");
  EXPECT_TRUE(drain(st, "w", std::string("b")));
  EXPECT_EQ(only_worker(st, "b").status, "draining");
  EXPECT_FALSE(drain(st, "ghost", std::string("b")));

  ASSERT_TRUE(st.set_worker_status("w", false, std::string("b")));
  EXPECT_EQ(only_worker(st, "b").status, "active");
  ASSERT_TRUE(st.set_worker_status("w", true, std::nullopt));
  ASSERT_TRUE(st.set_worker_status("w", true, std::string("a")));
  EXPECT_EQ(only_worker(st, "b").status, "active");
  ASSERT_TRUE(st.set_worker_status("w", true, std::string("b")));
  EXPECT_EQ(only_worker(st, "b").status, "draining");
  // Unknown workers are no error and create nothing.
  ASSERT_TRUE(st.set_worker_status("ghost", true, std::string("b")));
  auto ghost = st.deregister_own_worker("ghost", std::string("b"), kHost1Process);
  ASSERT_TRUE(ghost) << ghost.error().message();
  EXPECT_FALSE(*ghost);
  auto elsewhere = st.deregister_own_worker("w", std::nullopt, kHost1Process);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_FALSE(*elsewhere);
  EXPECT_EQ(every_id(st), std::vector<std::string>{"w"});
}

// Worker "w" of kHost1Process, in "acme" and in "other".
void register_in_two_namespaces(const StoreHarness& harness) {
  WorkerRegistration entry = testing::full_worker_registration("w", "acme");
  register_at(harness, entry, 1000);
  entry.ns = "other";
  register_at(harness, entry, 1000);
}

// Runs other than the one an entry records (kHost1Process).
struct OtherProcess {
  const char* name;
  WorkerProcess process;
};
const OtherProcess kOtherProcesses[] = {
    {"another run of the same process", {std::string("host-1"), 4242, kHost1Process.identity, "run-2"}},
    {"another process on the host", {std::string("host-1"), 4243, std::string("boot-1:4026531836:778"), "run-2"}},
    // Equal fields, as processes without an identity in pid namespaces of
    // one host name show them: only the token tells them apart.
    {"the same fields without a token (an older build's)",
     {std::string("host-1"), 4242, kHost1Process.identity, std::nullopt}},
    // An older build that took the entry over rewrote the process but kept
    // the token it does not know.
    {"the run's token under another identity",
     {std::string("host-1"), 4242, std::string("boot-1:4026532999:777"), std::string("run-1")}},
    {"the run's token without an identity", {std::string("host-1"), 4242, std::nullopt, std::string("run-1")}},
};

// A run removes only the entry that is its own: another run under the
// same id that wrote the entry over keeps it. The host the run names is not
// compared: one renamed since still removes its own.
TEST_P(WorkersConformance, AProcessRemovesOnlyTheEntryThatRecordsIt) {
  const Storage& st = store();
  register_in_two_namespaces(h());
  for (const OtherProcess& c : kOtherProcesses) {
    auto gone = st.deregister_own_worker("w", std::string("acme"), c.process);
    ASSERT_TRUE(gone) << c.name << ": " << gone.error().message();
    EXPECT_FALSE(*gone) << c.name;
    EXPECT_EQ(workers(st, std::string("acme")).size(), 1u) << c.name;
  }
  auto gone = st.deregister_own_worker("w", std::string("acme"), kHost1Renamed);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(workers(st, std::string("acme")).empty());
  EXPECT_EQ(workers(st, std::string("other")).size(), 1u);  // the same id in another namespace
  EXPECT_FALSE(*st.deregister_own_worker("w", std::string("acme"), kHost1Process));
  EXPECT_EQ(every_id(st), std::vector<std::string>{"w"});
}

// A stopping process marks only the entry that records it "draining": the
// status of another process that wrote the entry over under the same id
// stays, and so does the same id's in another namespace.
TEST_P(WorkersConformance, AProcessMarksDrainingOnlyTheEntryThatRecordsIt) {
  const Storage& st = store();
  register_in_two_namespaces(h());
  auto status_of = [&](const std::optional<std::string>& ns) {
    const std::vector<WorkerRecord> rows = workers(st, ns);
    return rows.size() == 1 ? rows[0].status : std::string("<" + std::to_string(rows.size()) + " rows>");
  };
  for (const OtherProcess& c : kOtherProcesses) {
    auto marked = st.mark_own_worker_draining("w", std::string("acme"), c.process);
    ASSERT_TRUE(marked) << c.name << ": " << marked.error().message();
    EXPECT_FALSE(*marked) << c.name;
    EXPECT_EQ(status_of(std::string("acme")), "active") << c.name;
  }
  auto marked = st.mark_own_worker_draining("w", std::string("acme"), kHost1Renamed);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_TRUE(*marked);
  EXPECT_EQ(status_of(std::string("acme")), "draining");
  EXPECT_EQ(status_of(std::string("other")), "active");
  // The heartbeat reads the mark back as a drain request.
  auto beat = st.worker_heartbeat("w", std::nullopt, std::string("acme"));
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(*beat, std::optional<bool>(true));
  // No entry: nothing is created.
  leave(st, "w", std::string("acme"));
  auto none = st.mark_own_worker_draining("w", std::string("acme"), kHost1Process);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(workers(st, std::string("acme")).empty());
}

// The token of the run of process `pid` (of_process).
std::string run_of(int32_t pid) { return "run-" + std::to_string(pid); }

// The registration of a run of process `pid` on host-1, of worker "w" in
// "acme".
WorkerRegistration of_process(int32_t pid, std::optional<std::string> ns = std::string("acme")) {
  WorkerRegistration r = testing::full_worker_registration("w", std::move(ns));
  r.pid = pid;
  r.run_token = run_of(pid);
  return r;
}

// The run of_process(pid) records.
WorkerProcess run_of_process(int32_t pid) { return process_of(of_process(pid)); }

// Whether the take went through (false: refused); the holder a refusal
// named goes to `holder`.
bool take(const Storage& st, const WorkerRegistration& r, std::optional<int64_t> seen,
          std::optional<WorkerProcess>* holder = nullptr) {
  auto out = st.take_worker_entry(r, seen);
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return false;
  if (holder != nullptr) *holder = *out;
  return !out->has_value();
}

OwnBeat own_beat(const Storage& st, int32_t pid, std::optional<std::string> health = std::nullopt,
                 const std::optional<std::string>& ns = std::string("acme")) {
  auto out = st.own_worker_heartbeat("w", health, ns, run_of_process(pid));
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or(OwnBeat{});
}

// Taking an entry is one step that fails while another run holds it: an
// absent entry, this run's own (its token), or one whose heartbeat is
// still the value seen standing still is taken (written as a
// registration); any other is left as it is, and the answer names the run
// it records.
TEST_P(WorkersConformance, AnEntryIsTakenOnlyWhenAbsentOwnOrSeenStandingStill) {
  const Storage& st = store();
  const WorkerProcess first = run_of_process(100);
  ASSERT_TRUE(take(st, of_process(100), std::nullopt));
  WorkerRecord held = only_worker(st, "acme");
  EXPECT_EQ(held.pid, 100);
  EXPECT_EQ(held.status, "active");
  EXPECT_GT(held.last_heartbeat, 1'000'000'000'000);  // the store's now
  EXPECT_EQ(held.started_at, held.last_heartbeat);

  struct Refused {
    const char* name;
    WorkerRegistration by;
    std::optional<int64_t> seen;
  };
  WorkerRegistration same_process = of_process(100);
  same_process.run_token = "run-100-again";
  WorkerRegistration no_token = of_process(100);
  no_token.run_token.reset();
  WorkerRegistration other_identity = of_process(100);
  other_identity.process_identity = "boot-1:4026532999:777";
  const Refused refused[] = {
      {"another process, nothing seen", of_process(200), std::nullopt},
      {"another process, an older heartbeat seen", of_process(200), held.last_heartbeat - 1},
      // Equal host, pid and identity (none, for processes without one in pid
      // namespaces of one host name): another run all the same.
      {"another run of the same host, pid and identity", same_process, std::nullopt},
      {"the same fields without a token", no_token, std::nullopt},
      {"the run's token under another identity", other_identity, std::nullopt},
  };
  for (const Refused& c : refused) {
    std::optional<WorkerProcess> holder;
    EXPECT_FALSE(take(st, c.by, c.seen, &holder)) << c.name;
    EXPECT_EQ(holder, first) << c.name;
    EXPECT_EQ(only_worker(st, "acme"), held) << c.name;
  }

  // Its own run takes it again whatever was seen, as a registration (a
  // drain request cleared), on a host renamed since too.
  ASSERT_TRUE(drain(st, "w", "acme"));
  WorkerRegistration renamed = of_process(100);
  renamed.hostname = "host-1-renamed";
  EXPECT_TRUE(take(st, renamed, std::nullopt));
  EXPECT_EQ(only_worker(st, "acme").status, "active");
  EXPECT_EQ(only_worker(st, "acme").hostname, "host-1-renamed");

  // Seen standing still at its value: another process takes it, stamped anew.
  register_at(h(), of_process(100), 1'000);
  EXPECT_TRUE(take(st, of_process(200), 1'000));
  WorkerRecord taken = only_worker(st, "acme");
  EXPECT_EQ(taken.pid, 200);
  EXPECT_GT(taken.last_heartbeat, 1'000);
  EXPECT_EQ(every_id(st), std::vector<std::string>{"w"});

  // The run an entry records is its taker's wholly: a taker without an
  // identity and a token leaves none of the run before it, and owns
  // nothing: only a take over its standing heartbeat moves it.
  register_at(h(), of_process(200), 1'000);
  WorkerRegistration bare_taker = of_process(300);
  bare_taker.process_identity.reset();
  bare_taker.run_token.reset();
  EXPECT_TRUE(take(st, bare_taker, 1'000));
  const WorkerRecord bare = only_worker(st, "acme");
  EXPECT_EQ(process_of(bare), (WorkerProcess{std::string("host-1"), 300, std::nullopt, std::nullopt}));
  EXPECT_EQ(*st.deregister_own_worker("w", std::string("acme"), process_of(bare)), false);
  EXPECT_FALSE(take(st, bare_taker, std::nullopt));
  ASSERT_TRUE(take(st, of_process(200), bare.last_heartbeat));

  // The same id in another namespace is another entry.
  EXPECT_TRUE(take(st, of_process(300, "other"), std::nullopt));
  EXPECT_EQ(only_worker(st, "other").pid, 300);
  EXPECT_EQ(only_worker(st, "acme").pid, 200);
}

// Processes taking one entry at once: exactly one holds it, whether the
// entry was absent or seen standing still by all of them.
TEST_P(WorkersConformance, OfProcessesTakingOneEntryAtOnceExactlyOneWins) {
  const Storage& st = store();
  for (int round = 0; round < 5; ++round) {
    for (const bool stale : {false, true}) {
      leave(st, "w", std::string("acme"));
      if (stale) register_at(h(), of_process(1), 1'000);
      const std::optional<int64_t> seen = stale ? std::optional<int64_t>(1'000) : std::nullopt;
      std::vector<std::optional<WorkerProcess>> answers(4);
      const auto outcome = testing_support::race(4, [&](int racer) -> Result<bool> {
        auto out = st.take_worker_entry(of_process(10 + racer), seen);
        if (!out) return fail(std::move(out.error()));
        answers[static_cast<size_t>(racer)] = *out;
        return !out->has_value();
      });
      EXPECT_EQ(outcome.errors, 0) << round << (stale ? " stale" : " absent");
      ASSERT_EQ(outcome.winners, 1) << round << (stale ? " stale" : " absent");
      const WorkerRecord held = only_worker(st, "acme");
      for (size_t racer = 0; racer < answers.size(); ++racer) {
        if (held.pid == static_cast<int32_t>(10 + racer)) continue;
        // Every loser was told of the winner.
        EXPECT_EQ(answers[racer], run_of_process(held.pid.value_or(0))) << round;
      }
    }
  }
}

// A run's own beat renews only the entry that is its own; a missing entry
// and one another run took are answered, not written.
TEST_P(WorkersConformance, AnOwnBeatRenewsOnlyTheEntryThatRecordsItsProcess) {
  const Storage& st = store();
  EXPECT_EQ(own_beat(st, 100).entry, OwnBeat::Entry::Missing);
  EXPECT_TRUE(workers(st, "acme").empty());

  register_at(h(), of_process(100), 1'000);
  register_at(h(), of_process(100, "other"), 1'000);
  EXPECT_EQ(own_beat(st, 100, std::string("{\"ok\":1}")), OwnBeat{});  // its own: beaten, no drain
  WorkerRecord beaten = only_worker(st, "acme");
  EXPECT_GT(beaten.last_heartbeat, 1'000);
  EXPECT_EQ(beaten.resource_health, "{\"ok\":1}");
  EXPECT_EQ(only_worker(st, "other").last_heartbeat, 1'000);  // the same id in another namespace

  ASSERT_TRUE(drain(st, "w", "acme"));
  EXPECT_EQ(own_beat(st, 100), (OwnBeat{.entry = OwnBeat::Entry::Own, .draining = true, .holder = {}}));

  register_at(h(), of_process(200), 2'000);
  const OwnBeat found = own_beat(st, 100);
  EXPECT_EQ(found, (OwnBeat{.entry = OwnBeat::Entry::Other, .draining = false, .holder = run_of_process(200)}));
  EXPECT_EQ(only_worker(st, "acme").last_heartbeat, 2'000);
  // Another run of the very same process (one host, pid and identity) is
  // not the entry's run either.
  WorkerRegistration twin = of_process(200);
  twin.run_token = "run-200-again";
  auto twin_beat = st.own_worker_heartbeat("w", std::nullopt, std::string("acme"), process_of(twin));
  ASSERT_TRUE(twin_beat) << twin_beat.error().message();
  EXPECT_EQ(twin_beat->entry, OwnBeat::Entry::Other);
  EXPECT_EQ(twin_beat->holder, run_of_process(200));
  EXPECT_EQ(only_worker(st, "acme").last_heartbeat, 2'000);
}

// One id in three scopes (two namespaces and the default one) is three
// workers: each registers, beats, drains, changes status, lists, leaves
// and is removed on its own.
TEST_P(WorkersConformance, OneIdInTwoNamespacesIsTwoWorkers) {
  const Storage& st = store();
  register_at(h(), testing::full_worker_registration("h1", "x"), 1'000);
  register_at(h(), testing::full_worker_registration("h1", "y"), 2'000);
  register_at(h(), bare_worker_registration("h1"), 3'000);
  auto stamps = [&] {
    std::vector<std::pair<std::optional<std::string>, int64_t>> out;
    for (const WorkerBeat& b : beats(st)) out.emplace_back(b.ns, b.last_heartbeat);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Stamps = std::vector<std::pair<std::optional<std::string>, int64_t>>;
  EXPECT_EQ(stamps(), (Stamps{{std::nullopt, 3'000}, {"x", 1'000}, {"y", 2'000}}));
  EXPECT_EQ(only_worker(st, "x").last_heartbeat, 1'000);
  EXPECT_EQ(only_worker(st, "y").last_heartbeat, 2'000);

  // A beat of y's renews y's entry alone.
  EXPECT_EQ(heartbeat(st, "h1", std::string("{\"y\":1}"), std::string("y")), false);
  Stamps after = stamps();
  EXPECT_EQ(after[0], (std::pair<std::optional<std::string>, int64_t>{std::nullopt, 3'000}));
  EXPECT_EQ(after[1], (std::pair<std::optional<std::string>, int64_t>{"x", 1'000}));
  EXPECT_GT(after[2].second, 2'000);
  EXPECT_EQ(only_worker(st, "x").resource_health, testing::full_worker_registration("h1", "x").resource_health);
  EXPECT_EQ(only_worker(st, "y").resource_health, "{\"y\":1}");

  // A drain asked through x drains x's worker only.
  EXPECT_TRUE(drain(st, "h1", std::string("x")));
  EXPECT_EQ(heartbeat(st, "h1", std::nullopt, std::string("y")), false);
  EXPECT_EQ(heartbeat(st, "h1", std::nullopt, std::nullopt), false);
  EXPECT_EQ(heartbeat(st, "h1", std::nullopt, std::string("x")), true);
  EXPECT_EQ(only_worker(st, "y").status, "active");
  ASSERT_TRUE(st.set_worker_status("h1", true, std::string("y")));
  EXPECT_EQ(only_worker(st, std::nullopt).status, "active");
  EXPECT_EQ(only_worker(st, "y").status, "draining");

  // Registered again: still one entry of each, the drain request cleared.
  register_at(h(), testing::full_worker_registration("h1", "x"), 4'000);
  EXPECT_EQ(every_id(st), (std::vector<std::string>{"h1", "h1", "h1"}));
  EXPECT_EQ(only_worker(st, "x").status, "active");
  EXPECT_EQ(only_worker(st, "y").status, "draining");

  // x's worker leaves: y's and the default one's stay.
  leave(st, "h1", std::string("x"));
  EXPECT_TRUE(workers(st, "x").empty());
  EXPECT_EQ(heartbeat(st, "h1", std::nullopt, std::string("x")), std::nullopt);
  EXPECT_EQ(stamps().size(), 2u);

  // The default one judged dead at its stamp is removed; y's, judged at the
  // same id and an old stamp of its own, is not (it beat since).
  std::vector<WorkerBeat> judged = {{"h1", 2'000, 0, "y"}};
  for (const WorkerBeat& b : beats(st)) {
    if (!b.ns) judged.push_back(b);
  }
  ASSERT_EQ(judged.size(), 2u);
  auto removed = st.remove_unchanged_workers(judged);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, std::vector<std::string>{"h1"});
  EXPECT_TRUE(workers(st, std::nullopt).empty());
  EXPECT_EQ(only_worker(st, "y").worker_id, "h1");
}

// The test servers run on this host: the store's clock and this process's
// agree to well within this.
constexpr int64_t kSameHostSlackMs = 5'000;

// Registration and heartbeats are stamped by the store's clock, and the
// beats listing ages each heartbeat on that same clock: a stamp placed a
// minute back reads a minute old, a fresh one reads (about) none.
TEST_P(WorkersConformance, HeartbeatsAreStampedAndAgedOnTheStoresClock) {
  const Storage& st = store();
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(st.take_worker_entry(testing::full_worker_registration("fresh", "acme"), std::nullopt));
  register_at(h(), bare_worker_registration("minute-old"), before - 60'000);
  register_at(h(), bare_worker_registration("unborn"), before + 3'600'000);
  const WorkerRecord fresh = only_worker(st, "acme");
  EXPECT_NEAR(static_cast<double>(fresh.last_heartbeat), static_cast<double>(before), kSameHostSlackMs);
  EXPECT_EQ(fresh.started_at, fresh.last_heartbeat);

  std::vector<WorkerBeat> listed = beats(st);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].worker_id, "fresh");
  EXPECT_GE(listed[0].age_ms, 0);
  EXPECT_LT(listed[0].age_ms, kSameHostSlackMs);
  EXPECT_EQ(listed[1].worker_id, "minute-old");
  EXPECT_NEAR(static_cast<double>(listed[1].age_ms), 60'000.0, kSameHostSlackMs);
  EXPECT_EQ(listed[1].age_ms + listed[1].last_heartbeat, listed[0].age_ms + listed[0].last_heartbeat)
      << "the ages of one listing are read against one now";
  // A stamp ahead of the store's clock reads as a negative age.
  EXPECT_NEAR(static_cast<double>(listed[2].age_ms), -3'600'000.0, kSameHostSlackMs);

  // A beat brings the minute-old stamp to the store's now.
  EXPECT_EQ(heartbeat(st, "minute-old", std::nullopt), false);
  listed = beats(st);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_LT(listed[1].age_ms, kSameHostSlackMs);
  EXPECT_GE(listed[1].last_heartbeat, before - kSameHostSlackMs);
}

// The registry as the liveness judge reads it: every worker of every
// namespace with its heartbeat as stored, however far from any clock; and
// a removal that takes a worker out only while its heartbeat is still at
// most the one judged.
TEST_P(WorkersConformance, BeatsListEveryWorkerAndRemovalSparesAWorkerThatBeatSince) {
  const Storage& st = store();
  constexpr int64_t kFar = 4'000'000'000'000;  // the year 2096
  register_at(h(), bare_worker_registration("still"), 1'000);
  register_at(h(), testing::full_worker_registration("beat-since", "acme"), 2'000);
  register_at(h(), bare_worker_registration("far-ahead"), kFar);
  register_at(h(), bare_worker_registration("re-registered"), 3'000);
  register_at(h(), bare_worker_registration("still-too"), 1'000);
  std::vector<WorkerBeat> seen;
  for (const WorkerBeat& b : beats(st)) seen.push_back({b.worker_id, b.last_heartbeat, 0, b.ns});
  const std::vector<WorkerBeat> stored = {{"beat-since", 2'000, 0, "acme"}, {"far-ahead", kFar}, {"re-registered", 3'000},
                                          {"still", 1'000}, {"still-too", 1'000}};
  EXPECT_EQ(seen, stored);

  register_at(h(), bare_worker_registration("re-registered"), 3'001);
  auto beat = st.worker_heartbeat("beat-since", std::nullopt, std::string("acme"));
  ASSERT_TRUE(beat) << beat.error().message();
  std::vector<WorkerBeat> judged = seen;
  judged.push_back({"never-registered", 5});
  auto removed = st.remove_unchanged_workers(judged);
  ASSERT_TRUE(removed) << removed.error().message();
  // "still" and "still-too" go one right after the other, by the same text
  // with the same bound: the second run deletes its own row too.
  EXPECT_EQ(*removed, (std::vector<std::string>{"far-ahead", "still", "still-too"}));
  EXPECT_EQ(every_id(st), (std::vector<std::string>{"beat-since", "re-registered"}));
  removed = st.remove_unchanged_workers({});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

}  // namespace
}  // namespace tarvon::conformance

#include "core/scheduler/predecessor_watch.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "core/base/call_deadline.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/process_identity.h"
#include "core/scheduler/store_health.h"

namespace tarvon {
namespace {

constexpr const char* kWatchTarget = "tarvon_core::scheduler::maintenance";
// The longest sleep between two checks of `stopped`.
constexpr int64_t kStopCheckMs = 100;
// No look has gone unanswered since the last that was answered.
constexpr int64_t kAnswered = std::numeric_limits<int64_t>::max();

struct Look {
  bool ok = false;
  std::optional<WorkerBeat> entry;
};

// A look that only the watch's own short bound on a wait cut (it waits
// for the store only so long at a time, so that signals are seen) is
// tried again at the next look, its line DEBUG: a server that another
// client's long step holds (a large batch's transaction holds it whole, a
// long script answers BUSY) is waited out, as every other call of the run
// waits it out. Once the store has gone unanswered for as long as a poll
// round waits (store_answer_wait()) since the first such look began,
// `unanswered_from` (kAnswered while the last look was answered), its
// lines are WARNINGs, as any other failure's are at once.
Look look(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
          int64_t& unanswered_from) {
  // A scope of the look's own, with the bounds the thread has: a cut it
  // notes is this look's.
  std::optional<ScopedCallDeadline> own;
  if (call_deadline::bounded()) own.emplace(std::chrono::hours(24));
  auto beats = store.list_worker_beats();
  if (!beats) {
    const int64_t now = monotonic_now_ms();
    const bool cut_here = own && own->cut_since() && !call_deadline::stopped();
    if (cut_here) unanswered_from = std::min(unanswered_since(now), unanswered_from);
    const bool waited_out = !cut_here || now - unanswered_from >= store_answer_wait().count();
    log(waited_out ? LogLevel::Warn : LogLevel::Debug, kWatchTarget,
        "reading the registry entry of " + worker_id + " failed: " + beats.error().message());
    return {};
  }
  unanswered_from = kAnswered;
  Look out{true, std::nullopt};
  for (WorkerBeat& b : *beats) {
    if (b.worker_id == worker_id && b.ns == ns) out.entry = std::move(b);
  }
  return out;
}

// What the watch saw of the entry: its heartbeat value since when, its age
// at the last look, and the process it names (once read).
struct Seen {
  int64_t value = 0;
  int64_t since_mono_ms = 0;
  int64_t age_ms = 0;
  bool described = false;
  WorkerProcess process;
};

// Reads the host and process the entry names; leaves `seen` undescribed
// when the read fails (the next look tries again).
void describe(const Storage& store, const WatchingRun& run, Seen& seen) {
  auto records = store.list_workers(run.ns);
  if (!records) return;
  seen.described = true;
  for (const WorkerRecord& r : *records) {
    if (r.worker_id == run.worker_id) seen.process = process_of(r);
  }
}

// What is certain from the process the entry records: only an entry of
// this host and scope (boot, pid and time namespace) names a pid this
// process can look up and reads its start as the holder read it, and only
// that start tells whether the pid is still the process.
std::optional<Predecessor> certainty(const WatchingRun& run, const WorkerProcess& entry) {
  if (!entry.hostname || !run.host || *entry.hostname != *run.host || !entry.pid || *entry.pid <= 0) {
    return std::nullopt;
  }
  if (!entry.identity || !run.identity || identity_scope(*entry.identity).empty() ||
      identity_scope(*entry.identity) != identity_scope(*run.identity)) {
    return std::nullopt;
  }
  const std::optional<std::string> now = process_identity(*entry.pid);
  if (!now) {
    // A zombie runs nothing, whether it is the process recorded or one that
    // got its pid after it.
    if (process_ended(*entry.pid)) return Predecessor::Gone;
    // Unreadable is no answer (EPERM: it exists under another user).
    if (kill(*entry.pid, 0) != 0 && errno == ESRCH) return Predecessor::Gone;
    return std::nullopt;
  }
  if (*now != *entry.identity) return Predecessor::Gone;
  if (*entry.pid == run.pid) return run.live_here ? Predecessor::Live : Predecessor::Gone;
  return Predecessor::Live;
}

std::string watch_seconds(int64_t ms) {
  return std::to_string(ms / 1000) + "." + std::to_string(std::max<int64_t>(ms, 0) % 1000 / 100) + " s";
}

// The one line a watch that waits logs as it begins.
void log_watch_begins(const WatchingRun& run, const Seen& seen, int64_t age_ms, int64_t window_ms, int64_t period) {
  const int64_t wait = age_ms < 0 ? window_ms : std::clamp(window_ms - age_ms, 2 * period, window_ms);
  std::string who = "an earlier process under this id";
  if (seen.process.hostname || seen.process.pid) {
    who += " (host " + seen.process.hostname.value_or("?") + ", pid " +
           (seen.process.pid ? std::to_string(*seen.process.pid) : "?") + ")";
  }
  log_info(kWatchTarget, "[tarvon] worker " + run.worker_id + ": " + who + " last beat " + watch_seconds(age_ms) +
                             " ago; watching its heartbeat for up to " + watch_seconds(wait) +
                             " before taking over the id and handing back the jobs it was running (a live process "
                             "beats within that time)");
}

// One look's verdict, if it decides, and what showed a live holder (or
// that the process the entry names decided).
std::optional<Predecessor> look_once(const Storage& store, const WatchingRun& run, int64_t mono, int64_t window_ms,
                                     std::optional<Seen>& seen, HeldBy& held_by,
                                     int64_t& unanswered_from) {
  const int64_t period = std::max<int64_t>(heartbeat_interval_ms(window_ms), 1);
  const Look now = look(store, run.worker_id, run.ns, unanswered_from);
  if (!now.ok) return std::nullopt;
  if (!now.entry) {
    seen.reset();
    return Predecessor::Gone;
  }
  const bool first = !seen;
  if (first) {
    seen.emplace();
    seen->value = now.entry->last_heartbeat;
    seen->since_mono_ms = mono;
  } else if (now.entry->last_heartbeat != seen->value) {
    seen->age_ms = now.entry->age_ms;
    held_by = HeldBy::Heartbeat;
    return Predecessor::Live;
  }
  seen->age_ms = now.entry->age_ms;
  if (!seen->described) describe(store, run, *seen);
  if (auto certain = certainty(run, seen->process)) {
    held_by = HeldBy::Process;
    return certain;
  }
  if (first) log_watch_begins(run, *seen, now.entry->age_ms, window_ms, period);
  const int64_t still = sat_sub(mono, seen->since_mono_ms);
  if (still >= 2 * period && now.entry->age_ms >= window_ms) return Predecessor::Gone;
  if (still >= window_ms) return Predecessor::Gone;
  return std::nullopt;
}

WatchOutcome outcome(Predecessor found, const std::optional<Seen>& seen, HeldBy held_by) {
  WatchOutcome out{.found = found, .seen_heartbeat = std::nullopt, .holder = {}, .held_by = held_by,
                   .beat_age_ms = std::nullopt, .certain = false};
  if (!seen) return out;
  out.certain = held_by == HeldBy::Process;
  // INT64_MIN: no heartbeat was readable; a take over it needs the value.
  if (seen->value != INT64_MIN) out.seen_heartbeat = seen->value;
  out.holder = seen->process;
  out.beat_age_ms = seen->age_ms;
  return out;
}

}  // namespace

bool gone_process_holds(const WatchOutcome& watched, const WorkerProcess& holder) {
  if (watched.found != Predecessor::Gone || !watched.certain) return false;
  const WorkerProcess& gone = watched.holder;
  return gone.hostname && gone.pid && gone.identity && gone == holder;
}

WatchOutcome watch_predecessor(const Storage& store, const WatchingRun& run, Clock& clock, int64_t window_ms,
                               const std::function<bool()>& stopped) {
  const int64_t started = clock.monotonic_ms();
  const int64_t window = std::max<int64_t>(window_ms, 1);
  // Several looks a period, so that a twin's beat is seen soon after it lands.
  const int64_t look_every = std::max<int64_t>(heartbeat_interval_ms(window) / 4, 1);
  std::optional<Seen> seen;
  HeldBy held_by = HeldBy::Heartbeat;
  int64_t next_look = started;
  int64_t unanswered_from = kAnswered;
  for (;;) {
    int64_t mono = clock.monotonic_ms();
    if (mono >= next_look) {
      if (auto verdict = look_once(store, run, mono, window, seen, held_by, unanswered_from)) {
        return outcome(*verdict, seen, held_by);
      }
      mono = clock.monotonic_ms();
      next_look = sat_add(mono, look_every);
    }
    // Looks that succeed decide within a window: the store's failures kept
    // this one from deciding. The take decides instead, on what was seen.
    if (sat_sub(mono, started) >= 2 * window) return outcome(Predecessor::Gone, seen, held_by);
    if (stopped && stopped()) return outcome(Predecessor::Stopped, seen, held_by);
    const int64_t pause = std::clamp<int64_t>(next_look - mono, 1, kStopCheckMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

}  // namespace tarvon

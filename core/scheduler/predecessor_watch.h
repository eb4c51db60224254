// watch_predecessor: whether the earlier process under a worker id is gone,
// as a run that starts under that id decides it before it takes the id's
// registry entry and claims anything.
//
// A worker id is one live process in its namespace. A worker restarted
// under its own id (a supervisor that brings "worker-1" back as
// "worker-1") finds the claims of the process before it under that id:
// once that process is gone, the new run takes the entry and hands them
// back itself. A process that finds the entry held by another live process
// does not run at all.
//
// The registry entry of the id in the run's namespace tells which (the
// same id in another namespace is another worker, whose beats say nothing
// of this one's predecessor), by the judge's own rule
// (liveness_judge.h) or by a certainty:
//   - no entry, or an entry that leaves the registry during the watch: gone
//     (it ended and deregistered, or a judge reaped it);
//   - certain, only where the entry can be compared: it names this host
//     and a process of this scope, the boot and the pid and time namespaces
//     (its identity, core/base/process_identity.h: a process in another
//     time namespace reads every start shifted). The pid no longer exists,
//     names a process that ended and was not waited for (a zombie), or
//     names a process that started at another time (the pid was reused),
//     or the entry is this very process's (an earlier run of this process
//     that could not deregister) while no other run of the id is live in
//     it: gone at once. The pid names that same process, another one or
//     this one while another run of the id is live in it: live at once. An
//     entry of another scope (a restarted machine, another machine of the
//     same name, a container that shares the host's name, a time namespace
//     of its own), or one where either side has no identity (an older
//     build's, a /proc not of its pid namespace), is never judged by its
//     pid: its heartbeat decides;
//   - otherwise the run, which has not registered or beaten yet, watches the
//     stored heartbeat on its own monotonic clock: any change is another
//     live process's beat; the value is gone once it is at least the
//     liveness window old on the store's clock and was seen standing still
//     for two heartbeat periods, or seen standing still for a whole window
//     whatever the store's clock says. A live process whose beats are held
//     up (its store locked for writes for a while, its clock far ahead of
//     ours) beats again before that.
// So a watch whose looks succeed lasts at most a window: about the window
// less the age of the last beat when the run starts, at least two periods. It logs one INFO
// line when it begins to wait (what it waits for, how long).
//
// "Gone" is what the watch saw, not yet the entry: the run then takes the
// entry in one store step (take_worker_entry) that holds only while its
// heartbeat is still the value seen (seen_heartbeat), so that a process
// that beat meanwhile, or took the entry first, keeps it. A look that
// fails leaves the watch going, its failure logged (at DEBUG while only
// the calling thread's own short bound on a wait cut the looks, for less
// time in all than a poll round waits for the store); a watch that the store's answers have not
// let decide within two windows answers "gone" with what it saw, and the
// take decides the same way.
//
// A take can also find the very process the watch judged gone for certain
// still holding the entry, its heartbeat moved: a beat it sent before it
// died that the store committed only after the watch read the entry (a
// PostgreSQL COMMIT that reached the server, a Redis command the server
// had not yet read). A beat is fenced on the run's own token, so a
// heartbeat that moved under that same run's entry was written by that run
// alone: it is no other live process. The run watches again, by the same
// rule, and takes over what it then sees (gone_process_holds).
//
// Blocks the calling thread for up to the watch; call it without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/storage/storage.h"

namespace tarvon {

enum class Predecessor : uint8_t {
  Gone,     // take the entry, then hand its claims back
  Live,     // another live process holds the id: this run does not start
  Stopped,  // the run was asked to stop before the watch ended
};

// What showed a live holder.
enum class HeldBy : uint8_t {
  Process,    // the process the entry records runs on this host (certain)
  Heartbeat,  // its heartbeat moved during the watch
};

// What the watch found, and what it saw of the entry.
struct WatchOutcome {
  Predecessor found = Predecessor::Gone;
  // The heartbeat value the watch saw standing still; none when it saw no
  // entry (or read none).
  std::optional<int64_t> seen_heartbeat;
  // The process the entry names, as far as the watch read it.
  WorkerProcess holder;
  // Live: what showed it.
  HeldBy held_by = HeldBy::Heartbeat;
  // The age of the entry's last beat on the store's clock at the last
  // look; none when no entry was read.
  std::optional<int64_t> beat_age_ms;
  // Decided by the process the entry names (its pid, start, scope), not
  // by its heartbeat.
  bool certain = false;
};

// The run that watches: its id, and what tells its own entry from others.
struct WatchingRun {
  std::string worker_id;
  // The run's namespace: the entry watched is the id's in it.
  std::optional<std::string> ns;
  // This host's name, this process's id and identity, as the run registers
  // them.
  std::optional<std::string> host;
  int32_t pid = 0;
  std::optional<std::string> identity;
  // Another run of the id is live in this process.
  bool live_here = false;
};

// `stopped` ends the watch early (answering Stopped) when the run is asked
// to stop before it began; it is asked at least every 100 ms.
WatchOutcome watch_predecessor(const Storage& store, const WatchingRun& run, Clock& clock, int64_t window_ms,
                              const std::function<bool()>& stopped);

// Whether `holder`, the run a take over `watched` found holding the entry,
// is the very run the watch judged gone for certain (the same host, pid,
// identity and token): then only that run's own beat moved the heartbeat,
// and the run watches again instead of refusing.
bool gone_process_holds(const WatchOutcome& watched, const WorkerProcess& holder);

}  // namespace tarvon

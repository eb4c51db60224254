/*
 * Runs atomic writes against Redis over a leased connection, as MULTI/EXEC transactions,
 * transactions cut into slices, or single script calls, and sorts the replies into a result, an
 * error or an empty answer that asks the caller to read again. The transaction senders and the
 * one-call sender load the script first, then show the writes to the test probe, then ask the
 * armed fault, and only then let EXEC or the lone call go out. Replies are matched to commands by
 * position alone, so a change to the order sent must change exec_at with it. The fault slot and
 * the wake-warning flag are reached through the store, while the probe and the wait allowance are
 * shared by the whole process.
 */
#include "core/storage/redis/redis_write_step.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "core/base/call_deadline.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {


// Returns a copy made under the lock, so the fault is later called with the mutex free and may
// take its time or be replaced meanwhile.
RedisWriteFault armed_fault(const RedisStorage& store) {
  RedisWriteFaultSlot& slot = store.write_fault_slot();
  std::lock_guard lock(slot.mu);
  return slot.fault;
}

// The server's id of `conn`, which the armed fault is given.
Result<int64_t> client_id(RedisLease& conn) {
  // This is a round trip of its own and must come before MULTI: inside an open transaction the
  // server would answer QUEUED instead of a number.
  auto id = conn.command({"CLIENT", "ID"});
  if (!id) return fail(redis_core_error(id.error()));
  auto n = id->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

// The EXEC reply and the PUBLISH replies after it.
Result<ExecReply> read_exec(const RedisStorage& store, std::vector<RedisReply>& replies, size_t exec_at,
                            size_t writes) {
  RedisReply& exec = replies[exec_at];
  if (auto ok = exec.check(); !ok) return fail(redis_core_error(ok.error()));
  // Wake replies are looked at before EXEC's outcome is judged, so a refused PUBLISH is logged
  // even when the transaction turns out not to have been applied.
  for (size_t i = exec_at + 1; i < replies.size(); ++i) {
    if (auto ok = replies[i].check(); !ok) log_wake_refusal(store, ok.error().text);
  }
  if (exec.is_nil()) return ExecReply();
  // One element is owed per queued write. A different count would mean the replies are out of step
  // with the commands, and reading them by index would credit one write with another's answer.
  if (!exec.is_array() || exec.size() != writes) {
    return fail(CoreError::redis("unexpected reply: EXEC answered " + std::string(ReplyView::type_name(exec.type())) +
                                 " of " + std::to_string(exec.size()) + " for " + std::to_string(writes) +
                                 " commands"));
  }
  // The first failed element becomes the step's error, although the server has already applied the
  // elements that succeeded: EXEC does not roll back.
  for (size_t i = 0; i < exec.size(); ++i) {
    if (auto ok = exec.at(i).check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return ExecReply(std::move(exec));
}

// The error code is followed by a sentence in the server's reply, hence a prefix test and not
// equality.
bool no_script(const ReplyView& r) { return r.is_error() && r.text().starts_with("NOSCRIPT"); }

// Whether the server held no script for a transaction's EVALSHA calls:
// refused as they were queued (EXEC then aborted the whole), or answered
// NOSCRIPT inside EXEC. Every call names the one script, which the server
// cannot gain or lose while EXEC runs: each then failed alike, and the
// transaction wrote nothing of the step.
bool lost_script(const std::vector<RedisReply>& replies, size_t exec_at) {
  for (size_t i = 0; i < exec_at; ++i) {
    if (no_script(replies[i])) return true;
  }
  const RedisReply& exec = replies[exec_at];
  // A nil EXEC (a watched key changed) or an error reply has no elements to search.
  if (!exec.is_array()) return false;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (no_script(exec.at(i))) return true;
  }
  return false;
}

// MULTI's and each queued command's reply: the first refusal.
Result<void> check_queued(std::span<RedisReply> replies) {
  // Replies are taken in the order sent, so the command that caused an abort is reported ahead of
  // EXEC's own, vaguer error when the span includes EXEC's reply.
  for (RedisReply& r : replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

}  // namespace

// An empty function disarms the slot. The method can be const because it changes what write_fault_
// points to, not the store itself.
void RedisStorage::set_write_fault(RedisWriteFault fault) const {
  std::lock_guard lock(write_fault_->mu);
  write_fault_->fault = std::move(fault);
}

// A notice lost to a server that is away is the store health's to tell,
// once for the whole outage: the line is DEBUG then.
void RedisStorage::notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const {
  // Best effort: there is no result to return, and both a missing connection and a failed PUBLISH
  // end in a log line.
  auto conn = acquire_connection();
  if (!conn) {
    // A pool error counts as the server being away here, as does an unavailable store condition;
    // other connection errors stay warnings.
    const bool away = conn.error().kind() == CoreError::Kind::Pool || conn.error().store_condition().unavailable;
    log(away ? LogLevel::Debug : LogLevel::Warn, kRedisStoreLogTarget,
        "push-dispatch: redis notify conn failed: " + conn.error().message());
    return;
  }
  auto sent = conn->command({"PUBLISH", keys_.notify_channel(ns, queue), std::to_string(at)});
  if (!sent) {
    log(sent.error().store_condition().unavailable ? LogLevel::Debug : LogLevel::Warn, kRedisStoreLogTarget,
        "push-dispatch: redis PUBLISH notify failed: " + sent.error().text);
  }
}

void log_wake_refusal(const RedisStorage& store, const std::string& error) {
  // exchange returns the old value, so when several threads meet their first refusal together,
  // exactly one sees false and writes the warning.
  if (!store.wake_refusal_logged().exchange(true)) {
    log_warn(kRedisStoreLogTarget, "push-dispatch: enqueue wake PUBLISH refused (" + error +
                             "); jobs are still enqueued and dispatch on the fallback poll. Grant the connection's "
                             "ACL user PUBLISH on the notify channels to restore push latency; further refusals "
                             "log at debug");
    return;
  }
  log_debug(kRedisStoreLogTarget, "push-dispatch: enqueue wake PUBLISH refused: " + error);
}

void unwatch_after_error(RedisLease& conn) {
  // Nothing can be sent on a broken connection, and nothing needs to be: the server forgets a
  // client's watches when the connection ends.
  if (conn.broken()) return;
  if (auto r = conn.command({"UNWATCH"}); !r) {
    log_debug(kRedisStoreLogTarget, "redis UNWATCH after a failed transaction: " + r.error().text);
  }
}

namespace {

// Lets the usual path, with no probe set, skip the mutex; the pointer below is read and written
// only under the lock.
std::atomic<bool> transaction_probe_set{false};
std::mutex transaction_probe_mu;
// Shared ownership keeps a probe alive for a thread still calling it while another thread replaces
// or removes it.
std::shared_ptr<const RedisTransactionProbe> transaction_probe;

std::shared_ptr<const RedisTransactionProbe> current_transaction_probe() {
  // The flag is only a hint. If the probe is removed between this load and the lock, the pointer
  // returned is null, which is why callers test the result.
  if (!transaction_probe_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(transaction_probe_mu);
  return transaction_probe;
}

}  // namespace

void set_redis_transaction_probe(RedisTransactionProbe probe) {
  std::lock_guard lock(transaction_probe_mu);
  // An empty function is stored as a null pointer, never as a callable that would throw when
  // invoked.
  transaction_probe = probe ? std::make_shared<const RedisTransactionProbe>(std::move(probe)) : nullptr;
  transaction_probe_set.store(transaction_probe != nullptr, std::memory_order_release);
}

Result<ExecReply> run_multi(const RedisStorage& store, RedisLease& conn, std::vector<RedisCommand> writes,
                            const std::vector<RedisCommand>& publishes, const RedisScript* script,
                            const SentWrite* what) {
  // Loading has to happen ahead of MULTI, since a load sent inside the transaction would be queued
  // with the writes and add an element to EXEC's array.
  if (script != nullptr && !conn.conn().loaded(*script)) {
    if (auto loaded = conn.load_script(*script); !loaded) return fail(redis_core_error(loaded.error()));
  }
  if (auto probe = current_transaction_probe()) (*probe)(writes);
  const RedisWriteFault fault = armed_fault(store);
  // Counted before the writes are moved away; read_exec later holds EXEC's array to this number.
  const size_t write_count = writes.size();
  std::vector<RedisCommand> all;
  all.reserve(write_count + publishes.size() + 2);
  all.push_back({"MULTI"});
  std::move(writes.begin(), writes.end(), std::back_inserter(all));
  writes = {};
  if (fault) {
    // Queue first, then ask the fault, then EXEC: the fault meets the
    // transaction exactly where a dropped connection loses it.
    auto id = client_id(conn);
    if (!id) return fail(std::move(id.error()));
    auto queued = conn.pipeline(all);
    if (!queued) return fail(redis_core_error(queued.error()));
    if (auto ok = check_queued(*queued); !ok) {
      unwatch_after_error(conn);
      return fail(std::move(ok.error()));
    }
    if (auto verdict = fault(*id)) {
      (void)conn.command({"DISCARD"});
      return fail(redis_core_error(*verdict));
    }
    // The replies to MULTI and the writes have been read and checked by now, so the next pipeline
    // must hold only EXEC and the wakes.
    all.clear();
  }
  // The index of EXEC's reply among those of the next pipeline. With 3 writes and no fault it is 4
  // (MULTI and the writes come first); after a fault let the step through it is 0, and the check
  // of queued replies below covers an empty span.
  const size_t exec_at = all.size();
  all.push_back({"EXEC"});
  all.insert(all.end(), publishes.begin(), publishes.end());
  // Written from where the commands are: a large step is not copied once
  // more into the client's buffer.
  auto replies = conn.pipeline_in_place(all);
  if (!replies) {
    // Only a transaction that left whole and got no answer is reported as possibly stored. An
    // error of kind Reply is itself an answer, so it is passed on as it is.
    if (what != nullptr && conn.conn().sent_whole() && replies.error().kind != RedisError::Kind::Reply) {
      return fail(lost_answer(replies.error(), "its transaction was sent whole", *what));
    }
    return fail(redis_core_error(replies.error()));
  }
  // Tested before the queued replies are checked, because a NOSCRIPT there would otherwise end the
  // step as an error instead of an empty answer the caller can retry on.
  if (script != nullptr && lost_script(*replies, exec_at)) {
    if (auto loaded = conn.load_script(*script); !loaded) return fail(redis_core_error(loaded.error()));
    return ExecReply();
  }
  if (auto ok = check_queued(std::span<RedisReply>(replies->data(), exec_at)); !ok) {
    // EXEC answered EXECABORT for the refused queue; the refusal says more.
    return fail(std::move(ok.error()));
  }
  return read_exec(store, *replies, exec_at, write_count);
}

namespace {

std::atomic<int64_t> g_wait_per_unit_us{kTransactionWaitPerUnit.count()};

}  // namespace

void set_transaction_wait_per_unit(std::chrono::microseconds per_unit) {
  // Negative allowances become 0 and larger ones are cut to 1,000,000 microseconds;
  // transaction_reply_wait relies on this range to keep its product from overflowing.
  g_wait_per_unit_us.store(std::clamp<int64_t>(per_unit.count(), 0, 1'000'000), std::memory_order_relaxed);
}

std::chrono::milliseconds transaction_reply_wait(std::chrono::milliseconds io_timeout, uint64_t units,
                                                 uint64_t bytes) {
  // At the cap and the largest allowance the product is 2^32 times 1,000,000, about 4.3e15
  // microseconds, well inside a signed 64-bit count.
  constexpr uint64_t kAtMostUnits = uint64_t{1} << 32;  // no batch comes near; keeps the product in range
  const std::chrono::microseconds per_unit{g_wait_per_unit_us.load(std::memory_order_relaxed)};
  // The cast drops the fraction of a millisecond after multiplying: at 250 microseconds a unit, 3
  // units add 0 ms and 10,000 units add 2,500 ms. Converting one unit first would always give 0.
  const auto per_units = std::chrono::duration_cast<std::chrono::milliseconds>(
      per_unit * static_cast<int64_t>(std::min(units, kAtMostUnits)));
  return wait_for_write_of(io_timeout, bytes) + per_units;
}

// The store condition of `e` is carried over, so a caller can still tell an unavailable server
// from another failure.
CoreError lost_answer(const RedisError& e, std::string_view sent, const SentWrite& what) {
  CoreError error = CoreError::redis(e.text).with_store_condition(e.store_condition());
  // The list of ids is built only when no single job is named; with neither given, the error
  // carries the noun alone.
  if (!what.job_id && what.job_ids) return std::move(error).with_lost_answer(sent, what.noun, what.job_ids());
  return std::move(error).with_lost_answer(sent, what.noun, what.job_id);
}

namespace {

// The exact word or the word and a space: a bare prefix test would also take other codes, such as
// BUSYGROUP, for a busy server.
bool busy_reply(const ReplyView& r) { return r.is_error() && (r.text() == "BUSY" || r.text().starts_with("BUSY ")); }

// One sending of a sliced transaction: every reply, MULTI's first, EXEC's
// at `exec_at`.
struct SlicedSent {
  // `exec_at` counts the commands ahead of EXEC, MULTI included, and `slices` counts the check
  // calls, or is 1 for a lone call.
  std::vector<RedisReply> replies;
  size_t exec_at = 0;
  size_t slices = 0;
};

// The words' bytes of `c`.
uint64_t bytes_of(const RedisCommand& c) {
  // Counts argument bytes only, without the protocol's framing; it feeds a time allowance, not a
  // buffer size.
  uint64_t n = 0;
  for (const std::string& w : c) n += w.size();
  return n;
}

// Every write of the transaction at once, for the transaction probe (tests
// only: their batches are small).
std::vector<RedisCommand> all_sliced_writes(TransactionSlices& slices, const std::string& verdict) {
  // Repeats the order of send_sliced without MULTI and EXEC: three slices give 3 checks, 3 writes
  // and the DEL, 7 commands. It leaves `slices` at its end, so the sender must restart it.
  std::vector<RedisCommand> out;
  slices.restart();
  if (!slices.next()) return out;
  if (!slices.more()) {
    out.push_back(slices.call(TransactionSlices::Mode::Alone));
    return out;
  }
  do {
    out.push_back(slices.call(TransactionSlices::Mode::Check));
  } while (slices.next());
  slices.restart();
  while (slices.next()) out.push_back(slices.call(TransactionSlices::Mode::Write));
  out.push_back({"DEL", verdict});
  return out;
}

// Writes the transaction slice by slice and reads every reply; the fault
// armed is asked once the writes are queued, before EXEC is written.
Result<SlicedSent> send_sliced(const RedisStorage& store, RedisLease& conn, TransactionSlices& slices,
                               const std::string& verdict, const std::vector<RedisCommand>& publishes,
                               const SentWrite& what) {
  const RedisWriteFault fault = armed_fault(store);
  std::optional<int64_t> client;
  // The id is fetched while no reply is owed on the connection; once MULTI is written it could not
  // be asked.
  if (fault) {
    auto id = client_id(conn);
    if (!id) return fail(std::move(id.error()));
    client = *id;
  }
  SlicedSent out;
  uint64_t units = 0, bytes = 0;
  // Each command is written on its own so that its slice can be released before the next is made.
  // The counter moves only after a successful write, which keeps it equal to the number of replies
  // owed ahead of EXEC.
  auto write = [&](const RedisCommand& c) -> Result<void> {
    bytes += bytes_of(c);
    if (auto w = conn.write_in_place(std::span<const RedisCommand>(&c, 1)); !w) {
      return fail(redis_core_error(w.error()));
    }
    ++out.exec_at;
    return {};
  };
  // An earlier attempt, the probe or the one-slice test may have left the slices part way through
  // or at their end.
  slices.restart();
  if (auto w = write({"MULTI"}); !w) return fail(std::move(w.error()));
  if (slices.next()) {
    // more() must be asked before call(), since the mode of the first call depends on whether a
    // second slice exists.
    if (!slices.more()) {
      out.slices = 1;
      units += slices.units();
      if (auto w = write(slices.call(TransactionSlices::Mode::Alone)); !w) return fail(std::move(w.error()));
    } else {
      // All checks go ahead of the first write, so that a refusal in the last slice still stops
      // the writes of the first.
      do {
        ++out.slices;
        if (auto w = write(slices.call(TransactionSlices::Mode::Check)); !w) return fail(std::move(w.error()));
      } while (slices.next());
      slices.restart();
      while (slices.next()) {
        // Units are added on the write pass alone; adding them on the check pass too would count
        // each job or node twice.
        units += slices.units();
        if (auto w = write(slices.call(TransactionSlices::Mode::Write)); !w) return fail(std::move(w.error()));
      }
      // Removes the verdict key within the same transaction. With three slices exec_at is now 8:
      // MULTI, 3 checks, 3 writes and this DEL.
      if (auto w = write({"DEL", verdict}); !w) return fail(std::move(w.error()));
    }
  }
  if (fault) {
    // With a fault armed the queued replies are all read here, before EXEC exists, so the fault is
    // asked only about a transaction the server has accepted.
    auto queued = conn.read_owed(SIZE_MAX, {});
    if (!queued) return fail(redis_core_error(queued.error()));
    if (auto ok = check_queued(*queued); !ok) {
      // EXEC was not sent: the refused transaction is still open.
      (void)conn.command({"DISCARD"});
      return fail(std::move(ok.error()));
    }
    if (auto verdict_of_fault = fault(*client)) {
      (void)conn.command({"DISCARD"});
      return fail(redis_core_error(*verdict_of_fault));
    }
    out.replies = std::move(*queued);
  }
  std::vector<RedisCommand> tail;
  tail.reserve(1 + publishes.size());
  tail.push_back({"EXEC"});
  tail.insert(tail.end(), publishes.begin(), publishes.end());
  if (auto w = conn.write_in_place(tail); !w) return fail(redis_core_error(w.error()));
  const size_t read_before = out.replies.size();
  // The first argument is the position of EXEC's reply among those still owed: 8 in the
  // three-slice example, or 0 when the fault path has read those 8 already.
  auto rest = conn.read_owed(out.exec_at - read_before, transaction_reply_wait(conn.conn().io_timeout(), units, bytes));
  if (!rest) {
    return fail(lost_answer(rest.error(), "its transaction was sent whole", what));
  }
  // Appending in the order sent keeps replies[exec_at] as EXEC's reply whether the replies came in
  // one reading or two.
  std::move(rest->begin(), rest->end(), std::back_inserter(out.replies));
  return out;
}

// A step of one slice with no WATCH in effect: its one call (run_one_script_call).
Result<SlicedExec> run_one_call(const RedisStorage& store, RedisLease& conn, TransactionSlices& slices,
                                const StoreScript& script, const std::vector<RedisCommand>& publishes,
                                const SentWrite& what) {
  // Uses the slice that run_sliced_multi has just made with next(); restarting or advancing here
  // would lose it.
  auto reply = run_one_script_call(store, conn, slices.call(TransactionSlices::Mode::Alone), script, publishes, what);
  if (!reply) return fail(std::move(reply.error()));
  return SlicedExec{.exec = std::move(*reply), .slices = 1, .one_call = true};
}

}  // namespace

Result<SlicedExec> run_sliced_multi(const RedisStorage& store, RedisLease& conn, TransactionSlices& slices,
                                    const StoreScript& script, const std::string& verdict,
                                    const std::vector<RedisCommand>& publishes, const SentWrite& what) {
  using Clock = std::chrono::steady_clock;
  if (!conn.conn().loaded(script)) {
    if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
  }
  // Read once before the loop, because EXEC ends the WATCH: asked after an attempt, the connection
  // would seem never to have been watching.
  const bool watched = conn.conn().watching();
  if (!watched) {
    slices.restart();
    // When this test fails, the first slice has already been consumed; the passes below each begin
    // with restart().
    if (slices.next() && !slices.more()) return run_one_call(store, conn, slices, script, publishes, what);
  }
  // The probe is told once per step, not once per attempt, and sees the store before the first
  // sending.
  if (auto probe = current_transaction_probe()) (*probe)(all_sliced_writes(slices, verdict));
  // The clock starts at the first BUSY refusal, not at the first sending, so time spent sending a
  // large transaction does not shorten the wait.
  std::optional<Clock::time_point> busy_since;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto sent = send_sliced(store, conn, slices, verdict, publishes, what);
    if (!sent) return fail(std::move(sent.error()));
    std::vector<RedisReply>& replies = sent->replies;
    const size_t exec_at = sent->exec_at;
    // A wake refused for BUSY is sent again on its own (pipeline waits it
    // out); any other refusal is only logged.
    std::vector<size_t> refused_at;
    std::vector<RedisCommand> refused_wakes;
    // Wake replies follow EXEC's in the order of `publishes`: with exec_at at 8, reply 10 belongs
    // to publishes[1].
    for (size_t i = exec_at + 1; i < replies.size(); ++i) {
      if (!busy_reply(replies[i])) continue;
      refused_at.push_back(i);
      refused_wakes.push_back(publishes[i - exec_at - 1]);
    }
    if (!refused_wakes.empty()) {
      auto again = conn.pipeline(refused_wakes);
      if (!again) return fail(redis_core_error(again.error()));
      // The second answer takes the place of the first, so read_exec logs a wake only if its last
      // sending was refused.
      for (size_t k = 0; k < refused_at.size(); ++k) replies[refused_at[k]] = std::move((*again)[k]);
    }
    bool refused_busy = exec_refused_busy(replies[exec_at]);
    // Starts at 1 to pass over MULTI's reply; a BUSY at any queued command counts, as does EXEC's
    // own.
    for (size_t i = 1; i < exec_at; ++i) refused_busy = refused_busy || busy_reply(replies[i]);
    const bool lost = lost_script(replies, exec_at);
    if (lost) {
      if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
    }
    // For BUSY, EXEC must also have answered an error. An array means the transaction ran, and
    // sending it again would apply its writes twice.
    if (lost || (refused_busy && replies[exec_at].is_error())) {
      // The server discarded the whole transaction (nothing of it ran).
      if (watched) return SlicedExec{};
      // A lost script is sent again at once, since it has just been reloaded; only a busy server
      // is given a pause.
      if (refused_busy) {
        const auto now = Clock::now();
        if (!busy_since) busy_since = now;
        if (now - *busy_since >= conn.conn().io_timeout()) {
          // The first refusal, EXEC's own when each command was queued.
          return fail(std::move(check_queued(std::span<RedisReply>(replies.data(), exec_at + 1)).error()));
        }
        std::this_thread::sleep_for(pause);
        // Successive pauses are 5, 10, 20, 40 and 80 ms, then 100 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
      }
      continue;
    }
    if (auto ok = check_queued(std::span<RedisReply>(replies.data(), exec_at)); !ok) return fail(std::move(ok.error()));
    // MULTI has a reply but no element in EXEC's array: exec_at 8 means 7 elements.
    const size_t writes = exec_at - 1;
    auto exec = read_exec(store, replies, exec_at, writes);
    if (!exec) return fail(std::move(exec.error()));
    return SlicedExec{.exec = std::move(*exec), .slices = sent->slices};
  }
}

// One call that checks and then writes in one script (as atomic as a
// transaction of it), and the wakes, in one round trip. A BUSY or NOSCRIPT
// reply refused the call (nothing of it ran): it is sent again, as a
// transaction would be.
Result<RedisReply> run_one_script_call(const RedisStorage& store, RedisLease& conn, RedisCommand call,
                                       const StoreScript& script, std::vector<RedisCommand> publishes,
                                       const SentWrite& what) {
  using Clock = std::chrono::steady_clock;
  if (!conn.conn().loaded(script)) {
    if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
  }
  std::vector<RedisCommand> sent;
  sent.reserve(1 + publishes.size());
  // The call stays first in the list, so its reply is the front one and the replies after it
  // belong to the wakes.
  sent.push_back(std::move(call));
  if (auto probe = current_transaction_probe()) (*probe)(std::span<const RedisCommand>(sent.data(), 1));
  sent.insert(sent.end(), std::make_move_iterator(publishes.begin()), std::make_move_iterator(publishes.end()));
  std::optional<Clock::time_point> busy_since;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // Asked again for each attempt, so a fault armed between two sendings still takes effect on
    // the next.
    if (auto allowed = consult_write_fault(store, conn); !allowed) return fail(std::move(allowed.error()));
    // `sent` must stay intact, as a refused call goes round the loop with the same list. The wakes
    // are sent along each time, so a wake may go out before the attempt that stores the jobs.
    auto replies = conn.pipeline_in_place(sent);
    if (!replies) return fail(lost_answer(replies.error(), "its call was sent", what));
    RedisReply& reply = replies->front();
    for (size_t i = 1; i < replies->size(); ++i) {
      if (auto ok = (*replies)[i].check(); !ok) log_wake_refusal(store, ok.error().text);
    }
    // Neither pauses nor starts the BUSY clock: the script is loaded and the call goes out again
    // immediately.
    if (no_script(reply)) {
      if (auto loaded = conn.load_script(script); !loaded) return fail(redis_core_error(loaded.error()));
      continue;
    }
    if (busy_reply(reply)) {
      const auto now = Clock::now();
      if (!busy_since) busy_since = now;
      if (now - *busy_since >= conn.conn().io_timeout()) return fail(redis_core_error(reply.check().error()));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      continue;
    }
    if (auto ok = reply.check(); !ok) return fail(redis_core_error(script.located(std::move(ok.error()))));
    return std::move(reply);
  }
}

// The key count is what lets the server split the words into KEYS and ARGV. Two keys and three
// arguments make 8 words: EVALSHA, the digest, "2", then the five.
RedisCommand evalsha_call(const StoreScript& script, const ScriptArgs& args) {
  RedisCommand out;
  out.reserve(3 + args.keys().size() + args.args().size());
  out.emplace_back("EVALSHA");
  out.push_back(script.sha());
  out.push_back(format_i64_decimal(static_cast<int64_t>(args.keys().size())));
  out.insert(out.end(), args.keys().begin(), args.keys().end());
  out.insert(out.end(), args.args().begin(), args.args().end());
  return out;
}

RedisCommand evalsha_call(const StoreScript& script, ScriptArgs&& args) {
  // Made in its place, sized once: a list of words would be copied in.
  RedisCommand out;
  out.reserve(3 + args.keys().size() + args.args().size());
  out.emplace_back("EVALSHA");
  out.push_back(script.sha());
  // The count must be taken before the next step moves the words out of `args`.
  out.push_back(format_i64_decimal(static_cast<int64_t>(args.keys().size())));
  std::move(args).move_into(out);
  return out;
}

// Costs no round trip unless a fault is armed. It needs a connection with no replies owed, because
// it may ask for the client id.
Result<void> consult_write_fault(const RedisStorage& store, RedisLease& conn) {
  const RedisWriteFault fault = armed_fault(store);
  if (!fault) return {};
  auto id = client_id(conn);
  if (!id) return fail(std::move(id.error()));
  if (auto verdict = fault(*id)) return fail(redis_core_error(*verdict));
  return {};
}

Result<RedisReply> eval_write(const RedisStorage& store, RedisLease& conn, const StoreScript& script,
                              std::span<const std::string> keys, std::span<const std::string> args) {
  if (auto allowed = consult_write_fault(store, conn); !allowed) return fail(std::move(allowed.error()));
  auto reply = conn.eval(script, keys, args);
  if (!reply) return fail(redis_core_error(script.located(std::move(reply.error()))));
  return std::move(*reply);
}

Result<std::optional<int64_t>> pipeline_client_id(const RedisStorage& store, RedisLease& conn) {
  // The fault is only tested for presence here; send_write fetches it afresh for each call, so
  // disarming it midway takes effect.
  if (!armed_fault(store)) return std::optional<int64_t>();
  auto id = client_id(conn);
  if (!id) return fail(std::move(id.error()));
  return std::optional<int64_t>(*id);
}

Result<void> send_write(const RedisStorage& store, RedisLease& conn, std::optional<int64_t> client,
                        const StoreScript& script, std::span<const std::string> keys,
                        std::span<const std::string> args) {
  // An error from the fault returns before anything is written, so no reply is owed for this call
  // and receive_write must not be called for it.
  if (const RedisWriteFault fault = armed_fault(store); fault && client) {
    if (auto verdict = fault(*client)) return fail(redis_core_error(*verdict));
  }
  if (auto sent = conn.eval_send(script, keys, args); !sent) return fail(redis_core_error(sent.error()));
  return {};
}

// Each call takes one reply, in the order of the sends. The error stays a RedisError, so the
// caller can still examine it before turning it into a CoreError.
RedisResult<RedisReply> receive_write(RedisLease& conn, const StoreScript& script) {
  auto reply = conn.receive();
  if (!reply) return redis_fail(script.located(std::move(reply.error())));
  return reply;
}

Result<int64_t> eval_write_int(const RedisStorage& store, RedisLease& conn, const StoreScript& script,
                               std::span<const std::string> keys, std::span<const std::string> args) {
  auto reply = eval_write(store, conn, script, keys, args);
  if (!reply) return fail(std::move(reply.error()));
  // The script has run by this point, so an error for a reply that is not an integer does not mean
  // that nothing was written.
  auto n = reply->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

}  // namespace tarvon

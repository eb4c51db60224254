// The atomic write steps of the job road on Redis, and the seam through
// which tests fail them.
//
// A write step is either one MULTI/EXEC transaction or one write script.
// run_multi sends MULTI, the writes and EXEC, followed in the same round
// trip by the wake PUBLISH commands: the data is applied wholly or not at
// all (a connection dropped before EXEC discards the queued writes), and a
// refused PUBLISH, outside the transaction, aborts nothing. EXEC's reply is
// read element by element, because Redis applies the other commands when
// one fails at run time (WRONGTYPE): a failed element is a Redis error,
// never success.
//
// The seam: a test arms a fault that is asked right before a step is
// sent (for a transaction: after its writes are queued, before EXEC) with
// the server's id of the connection. It may kill that connection (CLIENT
// KILL from elsewhere: the step then meets a real dropped connection) or
// answer an error that the step returns without sending it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

class RedisStorage;

using RedisWriteFault = std::function<std::optional<RedisError>(int64_t client_id)>;

// Shared by the copies of one store.
struct RedisWriteFaultSlot {
  std::mutex mu;
  RedisWriteFault fault;
};

// What the step's EXEC answered: the array, or none when a WATCHed key
// changed and the transaction was not applied.
using ExecReply = std::optional<RedisReply>;

// MULTI, `writes`, EXEC, then `publishes` (all PUBLISH commands), in one
// round trip on `conn`. A refused PUBLISH is logged (once per store as a
// warning, then at debug) and is no failure. `writes` is taken by value: a
// caller that moves a large step in is spared its copy.
//
// `script`: the one script whose EVALSHA calls make up the transaction's
// writes, when the server is not sent its text with each transaction: it
// is loaded first on a connection that has not loaded it. A server that
// lost it since (its scripts flushed) answers NOSCRIPT for every call,
// which then wrote nothing: the script is loaded again and the step
// answers as if a WATCHed key had changed (none), so that the caller reads
// and tries again.
//
// `what`: what the transaction stores, named by the error when the
// transaction was written whole and its answer did not come (lost_answer).
struct SentWrite;
Result<ExecReply> run_multi(const RedisStorage& store, RedisLease& conn, std::vector<RedisCommand> writes,
                            const std::vector<RedisCommand>& publishes, const RedisScript* script = nullptr,
                            const SentWrite* what = nullptr);

// The script calls of a transaction cut into slices (a large batch's jobs,
// a wide run's nodes), made one slice at a time, the same slices in the
// same order on every pass from restart(): the caller holds one slice at a
// time, never the whole step.
class TransactionSlices {
 public:
  // A slice's call: its checks (which write only a refusal's verdict), its
  // writes (which write nothing once a check refused), or both in one call
  // for a step of one slice.
  enum class Mode { Check, Write, Alone };
  virtual ~TransactionSlices() = default;
  // Back to before the first slice.
  virtual void restart() = 0;
  // Makes the next slice; false after the last.
  virtual bool next() = 0;
  // Another slice follows the one made.
  virtual bool more() const = 0;
  // The call of the slice made, in `mode`; asked once per slice made (its
  // words may be moved into the call).
  virtual RedisCommand call(Mode mode) = 0;
  // The jobs or nodes of the slice made: what the server's time for the
  // transaction grows with.
  virtual size_t units() const = 0;
};

// How long the reply of a transaction of `units` jobs or nodes and `bytes`
// of arguments is waited for: the read timeout, plus an allowance for the
// work (kTransactionWaitPerUnit a unit, and the bytes at
// kSlowestWriteBytesPerSecond). The reply comes only once the server has
// run the whole transaction, so a large one must not be cut by the bound
// meant for a small call; a server that stopped answering is still told
// within this bound.
inline constexpr std::chrono::microseconds kTransactionWaitPerUnit{250};
std::chrono::milliseconds transaction_reply_wait(std::chrono::milliseconds io_timeout, uint64_t units,
                                                 uint64_t bytes);
// The allowance a unit of the transactions sent from now on
// (kTransactionWaitPerUnit otherwise, at most a second); a test that needs
// a large transaction waited for by its work, whatever the machine's speed,
// sets it far beyond what any server needs.
void set_transaction_wait_per_unit(std::chrono::microseconds per_unit);

// What a sliced transaction's EXEC answered: the array (its first
// `slices` elements the checks' replies, or the one call's when the step
// was one slice), or none when a WATCHed key changed; for a step of one
// slice sent as its call alone (`one_call`), that call's reply.
struct SlicedExec {
  ExecReply exec;
  size_t slices = 0;
  bool one_call = false;
  // The reply of slice `i`'s check (of the one call, for a step of one).
  ReplyView reply(size_t i) const { return one_call ? ReplyView(*exec) : exec->at(i); }
};

// MULTI, every slice's check call, every slice's write call, DEL of
// `verdict` (a key of this transaction alone, where a refused check leaves
// its word), EXEC, then `publishes`, written slice by slice as the slices
// are made; one slice is sent as one call that checks and writes (no
// verdict then), and without MULTI and EXEC when no WATCH is in effect
// (the one script is atomic already): the call and `publishes` in one
// round trip. Every call is an EVALSHA of `script`, loaded first on a
// connection that has not loaded it. The reply of EXEC is waited for by
// transaction_reply_wait.
//
// What a write sends, as the error of its lost answer names it: `noun`
// ("the batch", "the nodes"), or one job by its id, or the jobs of a batch
// (`job_ids`, made only once the answer is lost).
struct SentWrite {
  std::string_view noun;
  std::optional<std::string_view> job_id;
  std::function<std::vector<std::string>()> job_ids = {};
};

// The error of a write whose answer did not come after `sent` ("its call
// was sent", "its transaction was sent whole"): `e` told as a lost answer
// (CoreError::with_lost_answer). Every Redis write that can lose its answer
// says so through it.
CoreError lost_answer(const RedisError& e, std::string_view sent, const SentWrite& what);

// A transaction the server refused as a whole, for a BUSY reply to one of
// its commands or for a script it had lost (NOSCRIPT), is sent again after
// a pause, the script loaded again, until the wait reaches the read
// timeout (BUSY) — unless a WATCH was in effect, which that refusal ended:
// the answer is then none, as when a watched key changed, and the caller
// judges again. A failure after EXEC was written says that `what` (the
// batch, the nodes) may have been stored: the server runs the whole or
// nothing, and the answer that would say which did not come.
Result<SlicedExec> run_sliced_multi(const RedisStorage& store, RedisLease& conn, TransactionSlices& slices,
                                    const StoreScript& script, const std::string& verdict,
                                    const std::vector<RedisCommand>& publishes, const SentWrite& what);

// A step that is one script call, made by the caller (`call`, an EVALSHA
// of `script`, which checks all before its first write and so is as atomic
// as a transaction of it), followed by `publishes` in the same round trip:
// run_sliced_multi's step of one slice. The script is loaded first on a
// connection that has not loaded it; a call the server refused (BUSY, a
// lost script) is sent again as run_sliced_multi sends a transaction again.
// A failure after the call was written says that `what` may have been
// stored. The call's reply; an error reply is the step's error, located in
// the script's files (StoreScript::located).
// The wakes are taken by value: a caller's own list moves into the call.
Result<RedisReply> run_one_script_call(const RedisStorage& store, RedisLease& conn, RedisCommand call,
                                       const StoreScript& script, std::vector<RedisCommand> publishes,
                                       const SentWrite& what);

// The EVALSHA of `script` with `args` (its KEYS, then its ARGV), the call
// run_one_script_call sends.
RedisCommand evalsha_call(const StoreScript& script, const ScriptArgs& args);
// The same, its words moved out of `args`.
RedisCommand evalsha_call(const StoreScript& script, ScriptArgs&& args);

// Tests only: told of the writes of every transaction run_multi sends (a
// script run inside one among them), on the calling thread right before
// they are sent, so that a test can see the store as the transaction finds
// it. None is set in production; set_redis_transaction_probe(nullptr)
// removes one.
using RedisTransactionProbe = std::function<void(std::span<const RedisCommand> writes)>;
void set_redis_transaction_probe(RedisTransactionProbe probe);

// The armed fault, asked on `conn` right before a write step that is neither
// a transaction nor a script (a purge's XTRIM, XDEL or HDEL): its error, or
// nothing when no fault is armed or it lets the step through.
Result<void> consult_write_fault(const RedisStorage& store, RedisLease& conn);

// One write script: the armed fault, then EVALSHA (with its load). An
// error of the script names its .lua file and line (StoreScript::located).
Result<RedisReply> eval_write(const RedisStorage& store, RedisLease& conn, const StoreScript& script,
                              std::span<const std::string> keys, std::span<const std::string> args);
// The same for a script whose reply is an integer (a count, a 1/0 flag);
// another reply is CoreError::Redis.
Result<int64_t> eval_write_int(const RedisStorage& store, RedisLease& conn, const StoreScript& script,
                               std::span<const std::string> keys, std::span<const std::string> args);
// The same for `call` (a packer, script_args.h): its script with its packed
// arguments.
template <class Call>
Result<RedisReply> eval_write(const RedisStorage& store, RedisLease& conn, const Call& call) {
  const ScriptArgs a = packed(call);
  return eval_write(store, conn, Call::script(), a.keys(), a.args());
}
template <class Call>
Result<int64_t> eval_write_int(const RedisStorage& store, RedisLease& conn, const Call& call) {
  const ScriptArgs a = packed(call);
  return eval_write_int(store, conn, Call::script(), a.keys(), a.args());
}

// Write scripts in a pipeline (RedisConn::eval_send). The armed fault is
// given the connection's server id, which cannot be asked while replies are
// owed: pipeline_client_id asks it before the first send (none when no
// fault is armed), and send_write hands it to the fault (a fault armed
// after that is met by the next pipeline), then sends the script's call
// without reading its reply. receive_write reads the oldest reply owed, an
// error of the script named as eval_write names it (a NOSCRIPT error
// included: nothing is loaded again while replies are owed).
Result<std::optional<int64_t>> pipeline_client_id(const RedisStorage& store, RedisLease& conn);
Result<void> send_write(const RedisStorage& store, RedisLease& conn, std::optional<int64_t> client,
                        const StoreScript& script, std::span<const std::string> keys,
                        std::span<const std::string> args);
RedisResult<RedisReply> receive_write(RedisLease& conn, const StoreScript& script);
template <class Call>
Result<void> send_write(const RedisStorage& store, RedisLease& conn, std::optional<int64_t> client, const Call& call) {
  const ScriptArgs a = packed(call);
  return send_write(store, conn, client, Call::script(), a.keys(), a.args());
}

// Sends UNWATCH after an error on a watching connection; a failure is only
// logged at debug level.
void unwatch_after_error(RedisLease& conn);

// Logs one refused wake PUBLISH: a warning the first time in the store's
// life, then debug records.
void log_wake_refusal(const RedisStorage& store, const std::string& error);

}  // namespace tarvon

#include "core/storage/redis/redis_write_step.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {


RedisWriteFault armed_fault(const RedisStorage& store) {
  RedisWriteFaultSlot& slot = store.write_fault_slot();
  std::lock_guard lock(slot.mu);
  return slot.fault;
}

// The server's id of `conn`, which the armed fault is given.
Result<int64_t> client_id(RedisLease& conn) {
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
  for (size_t i = exec_at + 1; i < replies.size(); ++i) {
    if (auto ok = replies[i].check(); !ok) log_wake_refusal(store, ok.error().text);
  }
  if (exec.is_nil()) return ExecReply();
  if (!exec.is_array() || exec.size() != writes) {
    return fail(CoreError::redis("unexpected reply: EXEC answered " + std::string(ReplyView::type_name(exec.type())) +
                                 " of " + std::to_string(exec.size()) + " for " + std::to_string(writes) +
                                 " commands"));
  }
  for (size_t i = 0; i < exec.size(); ++i) {
    if (auto ok = exec.at(i).check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return ExecReply(std::move(exec));
}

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
  if (!exec.is_array()) return false;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (no_script(exec.at(i))) return true;
  }
  return false;
}

// MULTI's and each queued command's reply: the first refusal.
Result<void> check_queued(std::span<RedisReply> replies) {
  for (RedisReply& r : replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

}  // namespace

void RedisStorage::set_write_fault(RedisWriteFault fault) const {
  std::lock_guard lock(write_fault_->mu);
  write_fault_->fault = std::move(fault);
}

// A notice lost to a server that is away is the store health's to tell,
// once for the whole outage: the line is DEBUG then.
void RedisStorage::notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const {
  auto conn = acquire_connection();
  if (!conn) {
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
  if (conn.broken()) return;
  if (auto r = conn.command({"UNWATCH"}); !r) {
    log_debug(kRedisStoreLogTarget, "redis UNWATCH after a failed transaction: " + r.error().text);
  }
}

namespace {

std::atomic<bool> transaction_probe_set{false};
std::mutex transaction_probe_mu;
std::shared_ptr<const RedisTransactionProbe> transaction_probe;

std::shared_ptr<const RedisTransactionProbe> current_transaction_probe() {
  if (!transaction_probe_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(transaction_probe_mu);
  return transaction_probe;
}

}  // namespace

void set_redis_transaction_probe(RedisTransactionProbe probe) {
  std::lock_guard lock(transaction_probe_mu);
  transaction_probe = probe ? std::make_shared<const RedisTransactionProbe>(std::move(probe)) : nullptr;
  transaction_probe_set.store(transaction_probe != nullptr, std::memory_order_release);
}

Result<ExecReply> run_multi(const RedisStorage& store, RedisLease& conn, std::vector<RedisCommand> writes,
                            const std::vector<RedisCommand>& publishes, const RedisScript* script) {
  if (script != nullptr && !conn.conn().loaded(*script)) {
    if (auto loaded = conn.load_script(*script); !loaded) return fail(redis_core_error(loaded.error()));
  }
  if (auto probe = current_transaction_probe()) (*probe)(writes);
  const RedisWriteFault fault = armed_fault(store);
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
    all.clear();
  }
  const size_t exec_at = all.size();
  all.push_back({"EXEC"});
  all.insert(all.end(), publishes.begin(), publishes.end());
  // Written from where the commands are: a large step is not copied once
  // more into the client's buffer.
  auto replies = conn.pipeline_in_place(all);
  if (!replies) return fail(redis_core_error(replies.error()));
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
  if (!armed_fault(store)) return std::optional<int64_t>();
  auto id = client_id(conn);
  if (!id) return fail(std::move(id.error()));
  return std::optional<int64_t>(*id);
}

Result<void> send_write(const RedisStorage& store, RedisLease& conn, std::optional<int64_t> client,
                        const StoreScript& script, std::span<const std::string> keys,
                        std::span<const std::string> args) {
  if (const RedisWriteFault fault = armed_fault(store); fault && client) {
    if (auto verdict = fault(*client)) return fail(redis_core_error(*verdict));
  }
  if (auto sent = conn.eval_send(script, keys, args); !sent) return fail(redis_core_error(sent.error()));
  return {};
}

RedisResult<RedisReply> receive_write(RedisLease& conn, const StoreScript& script) {
  auto reply = conn.receive();
  if (!reply) return redis_fail(script.located(std::move(reply.error())));
  return reply;
}

Result<int64_t> eval_write_int(const RedisStorage& store, RedisLease& conn, const StoreScript& script,
                               std::span<const std::string> keys, std::span<const std::string> args) {
  auto reply = eval_write(store, conn, script, keys, args);
  if (!reply) return fail(std::move(reply.error()));
  auto n = reply->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

}  // namespace tarvon
